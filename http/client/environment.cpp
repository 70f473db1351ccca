/*
 * Reads environment variables through one lookup that passes over unset and empty ones alike, and
 * fixes the certificate locations at the first call in a function-local static.
 */
#include "http/client/environment.hpp"

#include <cstdlib>

namespace tavrin::http::outbound {

std::string firstSet(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        if (name == nullptr) continue;
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

const trustedCAs& trustedCAs::fromProcess() {
    static const trustedCAs cas{firstSet("SSL_CERT_FILE"), firstSet("SSL_CERT_DIR")};
    return cas;
}

}  // namespace tavrin::http::outbound
