// Proxy selection in the manner of the usual *_PROXY conventions: the
// scheme's proxy variable, loopback always direct, then the NO_PROXY entries
// (host names with their subdomains, ".name" or "*.name" for subdomains
// only, IP addresses, CIDR ranges, each optionally limited to one ":port";
// "*" exempts every host). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::http {

// The proxy URL to use for url under the
// given variables, or empty for a direct connection.
struct proxyEnvironment {
    std::string httpProxy;   // HTTP_PROXY, else http_proxy
    std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
    std::string noProxy;     // NO_PROXY, else no_proxy
    // The process's variables, read on first use; a variable set to the empty
    // string counts as unset.
    static const proxyEnvironment& fromProcess();
};
std::string selectProxy(const proxyEnvironment& env, std::string_view url);

}  // namespace tavrin::http
