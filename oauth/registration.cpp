#include "oauth/registration.hpp"

#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"
#include "oauth/discovery.hpp"

namespace tavrin::oauth {

namespace {

// What both documents say of the client.
json::object clientMetadata(std::string_view redirectURI) {
    return json::object{
        {"client_name", "tavrin"},
        {"grant_types", json::array{"authorization_code", "refresh_token"}},
        {"redirect_uris", json::array{redirectURI}},
        {"response_types", json::array{"code"}},
        {"token_endpoint_auth_method", "none"},
    };
}

}  // namespace

std::string registrationDocument(std::string_view redirectURI) {
    json::object doc = clientMetadata(redirectURI);
    doc.set("application_type", "native");
    std::string out;
    json::write(out, doc);
    return out;
}

std::string clientMetadataDocument(std::string_view clientID, std::string_view redirectURI) {
    json::object doc = clientMetadata(redirectURI);
    doc.set("client_id", clientID);
    std::string out;
    json::write(out, doc);
    return out;
}

base::result<registeredClient> readRegistration(unsigned status, std::string_view body) {
    if (status != 200 && status != 201) {
        // The token endpoint's error form is the registration endpoint's too.
        auto asToken = readTokenAnswer(status, body);
        return std::unexpected(std::move(asToken.error()));
    }
    const auto doc = json::parse(body);
    const json::value* id = doc && doc->isObject() ? doc->asObject().find("client_id") : nullptr;
    if (id == nullptr || !id->isString() || id->asString().empty())
        return std::unexpected(base::error(base::errorKind::protocol, "answer has no client_id"));
    registeredClient client{id->asString(), {}};
    const json::value* secret = doc->asObject().find("client_secret");
    if (secret != nullptr && secret->isString()) client.clientSecret = secret->asString();
    return client;
}

boost::asio::awaitable<base::result<registeredClient>> registerClient(
    std::string endpoint, std::string redirectURI, std::chrono::milliseconds limit) {
    std::string doc = registrationDocument(redirectURI);
    auto answer = co_await postJSON(std::move(endpoint), std::move(doc), limit);
    if (!answer) co_return std::unexpected(base::error("client registration", answer.error()));
    auto client = readRegistration(answer->first, answer->second);
    if (!client) co_return std::unexpected(base::error("client registration", client.error()));
    co_return std::move(*client);
}

}  // namespace tavrin::oauth
