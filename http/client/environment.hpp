// What the HTTP client takes from the process environment besides the proxy
// variables, and the lookup they share. Private to the client. Values are
// read once, on first use, and never change; safe from any thread after that.
#pragma once

#include <string>

namespace tavrin::http::outbound {

// The value of the first of the variables that is set and not empty, or "".
std::string firstSet(const char* upper, const char* lower = nullptr);

// The CA certificates https peers are checked against, from SSL_CERT_FILE (a
// file of PEM certificates) and SSL_CERT_DIR (directories of certificates
// named by hash, joined by ":"). Each one set replaces curl's own default
// for it; unset and empty alike leave that default.
struct trustedCAs {
    std::string file;
    std::string dir;
    static const trustedCAs& fromProcess();
};

}  // namespace tavrin::http::outbound
