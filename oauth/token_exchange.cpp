#include "oauth/token_exchange.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cmath>

#include "http/credentials.hpp"
#include "json/read.hpp"
#include "oauth/client_assertion.hpp"

namespace tavrin::oauth {

namespace {

// Entries that are not strings are passed over, so one odd element does not spoil the list.
bool offers(const json::array& methods, std::string_view name) {
    return std::any_of(methods.begin(), methods.end(), [name](const json::value& m) {
        return m.isString() && m.asString() == name;
    });
}

// The status alone is enough for a message: a body that is not JSON, is no object or has no
// well-formed error code just adds nothing to it.
std::string statusText(unsigned status, std::string_view body) {
    std::string out = "unexpected HTTP status " + std::to_string(status);
    const auto doc = json::parse(body);
    if (!doc || !doc->isObject()) return out;
    const json::value* code = doc->asObject().find("error");
    if (code != nullptr && code->isString() && isErrorCode(code->asString())) {
        out.append(": ").append(code->asString());
    }
    return out;
}

// expires_in as a number of seconds, or as a decimal string as some servers send it.
std::optional<std::chrono::seconds> lifetime(const json::value& v) {
    // Stays -1 for a value of any other type (null, a boolean, an array), which the range check
    // below then turns into nullopt.
    double seconds = -1;
    if (v.isInteger()) {
        seconds = static_cast<double>(v.asInteger());
    } else if (v.isNumber()) {
        seconds = v.asNumber();
    } else if (v.isString()) {
        const std::string& s = v.asString();
        std::int64_t n = -1;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole string must be the number: "3600" passes, while "3600s", an empty string and a
        // value too large for 64 bits give nullopt.
        if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
        seconds = static_cast<double>(n);
    }
    // Past ten years is no end worth keeping.
    if (!(seconds > 0) || seconds > 315360000.0) return std::nullopt;
    // The check above also drops NaN, since it asks for "not greater than 0", and its upper bound
    // keeps this cast in range. 3599.9 becomes 3599, so a lifetime is never rounded up.
    return std::chrono::seconds(static_cast<std::int64_t>(std::floor(seconds)));
}

}  // namespace

// An error code as OAuth allows it (printable ASCII but '"' and '\'), so it
// can stand in an error text.
bool isErrorCode(std::string_view code) {
    return !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
        return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    });
}

base::result<clientAuth> chooseClientAuth(const json::value* methodsSupported) {
    // Only an absent or non-array value falls back to the default; an empty array is a list that
    // offers nothing and ends in the error below.
    if (methodsSupported == nullptr || !methodsSupported->isArray()) return clientAuth::secretBasic;
    const json::array& methods = methodsSupported->asArray();
    if (offers(methods, "client_secret_basic")) return clientAuth::secretBasic;
    if (offers(methods, "client_secret_post")) return clientAuth::secretPost;
    return std::unexpected(
        base::error(base::errorKind::protocol,
                    "token endpoint offers neither client_secret_basic nor client_secret_post"));
}

base::result<clientAuth> chooseKeyAuth(const json::value* methodsSupported) {
    if (methodsSupported != nullptr && methodsSupported->isArray() &&
        offers(methodsSupported->asArray(), "private_key_jwt"))
        return clientAuth::privateKeyJWT;
    return std::unexpected(
        base::error(base::errorKind::protocol, "token endpoint does not offer private_key_jwt"));
}

std::string formEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that bytes above 0x7F index hex correctly: 0xE9 gives 14 and 9, written
        // "%E9", where a signed char could give a negative index.
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

tokenRequest makeGrantRequest(std::string grant, clientAuth auth, std::string_view clientID,
                              std::string_view secret, std::string_view resource,
                              std::string_view scope) {
    tokenRequest req;
    req.body = std::move(grant);
    if (auth == clientAuth::secretBasic) {
        req.authorization = http::basicCredential(formEncode(clientID), formEncode(secret));
    } else {
        req.body.append("&client_id=").append(formEncode(clientID));
        if (auth == clientAuth::secretPost)
            req.body.append("&client_secret=").append(formEncode(secret));
        if (auth == clientAuth::privateKeyJWT) {
            req.body.append("&client_assertion_type=").append(formEncode(jwtBearerAssertion));
            req.body.append("&client_assertion=").append(formEncode(secret));
        }
    }
    req.body.append("&resource=").append(formEncode(resource));
    if (!scope.empty()) req.body.append("&scope=").append(formEncode(scope));
    return req;
}

tokenRequest makeTokenRequest(clientAuth auth, std::string_view clientID, std::string_view secret,
                              std::string_view resource, std::string_view scope) {
    return makeGrantRequest("grant_type=client_credentials", auth, clientID, secret, resource,
                            scope);
}

std::string authorizationCodeGrant(std::string_view code, std::string_view redirectURI,
                                   std::string_view verifier) {
    return "grant_type=authorization_code&code=" + formEncode(code) +
           "&redirect_uri=" + formEncode(redirectURI) + "&code_verifier=" + formEncode(verifier);
}

std::string refreshTokenGrant(std::string_view refreshToken) {
    return "grant_type=refresh_token&refresh_token=" + formEncode(refreshToken);
}

base::result<issuedToken> readTokenAnswer(unsigned status, std::string_view body) {
    if (status != 200)
        return std::unexpected(base::error(base::errorKind::protocol, statusText(status, body)));
    const auto doc = json::parse(body);
    if (!doc)
        return std::unexpected(
            base::error("answer", base::error(base::errorKind::protocol, doc.error().message())));
    if (!doc->isObject())
        return std::unexpected(
            base::error(base::errorKind::protocol, "answer is not a JSON object"));
    const json::object& answer = doc->asObject();
    const json::value* token = answer.find("access_token");
    if (token == nullptr || !token->isString()) {
        return std::unexpected(
            base::error(base::errorKind::protocol, "answer has no access_token"));
    }
    if (!http::isBearerToken(token->asString())) {
        return std::unexpected(
            base::error(base::errorKind::protocol, "access_token is not a bearer token"));
    }
    const json::value* type = answer.find("token_type");
    if (type == nullptr || !type->isString() ||
        !boost::beast::iequals(type->asString(), "Bearer")) {
        return std::unexpected(base::error(base::errorKind::protocol, "token_type is not Bearer"));
    }
    issuedToken issued{token->asString(), std::nullopt, {}, {}};
    if (const json::value* expires = answer.find("expires_in"))
        issued.expiresIn = lifetime(*expires);
    const json::value* refresh = answer.find("refresh_token");
    // Sent back only in a form body, so any visible ASCII will do.
    if (refresh != nullptr && refresh->isString() && !refresh->asString().empty() &&
        std::all_of(refresh->asString().begin(), refresh->asString().end(),
                    [](char c) { return c > 0x20 && c < 0x7F; }))
        issued.refreshToken = refresh->asString();
    const json::value* granted = answer.find("scope");
    if (granted != nullptr && granted->isString()) issued.scope = granted->asString();
    return issued;
}

}  // namespace tavrin::oauth
