#include "oauth/authorization_code.hpp"

#include <algorithm>
#include <boost/url/parse_query.hpp>
#include <optional>
#include <vector>

#include "oauth/token_exchange.hpp"

namespace tavrin::oauth {

namespace {

void addParam(std::string& url, std::string_view name, std::string_view value) {
    url.append(name).append("=").append(formEncode(value)).append("&");
}

void addScopes(std::vector<std::string>& into, std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        std::string one(text.substr(at, end - at));
        if (!one.empty() && std::find(into.begin(), into.end(), one) == into.end())
            into.push_back(std::move(one));
        at = end + 1;
    }
}

base::error refused(std::string text) {
    return base::error(base::errorKind::protocol, std::move(text));
}

}  // namespace

std::string authorizationURL(const authorizationAsk& ask) {
    std::string url = ask.endpoint;
    if (url.find('?') == std::string::npos) {
        url += '?';
    } else if (url.back() != '?' && url.back() != '&') {
        url += '&';
    }
    addParam(url, "response_type", "code");
    addParam(url, "client_id", ask.clientID);
    addParam(url, "redirect_uri", ask.redirectURI);
    addParam(url, "state", ask.state);
    addParam(url, "code_challenge", ask.challenge);
    addParam(url, "code_challenge_method", "S256");
    addParam(url, "resource", ask.resource);
    if (!ask.scope.empty()) addParam(url, "scope", ask.scope);
    url.pop_back();
    return url;
}

std::string chosenScope(std::string_view override, std::string_view challenge,
                        std::string_view supported, bool offlineOffered, std::string_view held) {
    std::vector<std::string> scopes;
    if (!override.empty()) {
        addScopes(scopes, override);
    } else {
        addScopes(scopes, !challenge.empty() ? challenge : supported);
        if (offlineOffered) addScopes(scopes, "offline_access");
    }
    addScopes(scopes, held);
    std::string out;
    for (const std::string& s : scopes) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

base::result<std::string> readCallback(std::string_view query, const callbackRules& rules) {
    std::optional<std::string> state, iss, code, error, description;
    auto params = boost::urls::parse_query(query);
    if (!params) return std::unexpected(refused("the callback's query does not read"));
    // A form's "+" is a space, as a browser's form sends it.
    const boost::urls::encoding_opts plusSpace(true);
    for (const auto& p : *params) {
        const std::string key = p.key.decode(plusSpace);
        std::string value = p.value.decode(plusSpace);
        if (key == "state") state = std::move(value);
        if (key == "iss") iss = std::move(value);
        if (key == "code") code = std::move(value);
        if (key == "error") error = std::move(value);
        if (key == "error_description") description = std::move(value);
    }
    if (state != rules.state)
        return std::unexpected(refused("the callback's state is not this sign-in's"));
    if (!iss && rules.issRequired) {
        return std::unexpected(
            refused("the callback has no iss, which " + rules.issuer + " says it sends"));
    }
    if (iss && *iss != rules.issuer) {
        const std::string shown = isErrorCode(*iss) ? *iss : std::string("?");
        return std::unexpected(
            refused("the callback's iss \"" + shown + "\" is not \"" + rules.issuer + "\""));
    }
    if (error) {
        std::string text = "the sign-in was refused: ";
        text += isErrorCode(*error) ? *error : std::string("?");
        if (description && isErrorCode(*description)) text.append(": ").append(*description);
        return std::unexpected(refused(std::move(text)));
    }
    if (!code || code->empty()) return std::unexpected(refused("the callback has no code"));
    return std::move(*code);
}

}  // namespace tavrin::oauth
