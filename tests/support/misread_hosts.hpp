// Authorities whose host Boost.URL 1.81 reads otherwise than curl, a
// resolver or a browser would, and the reason the gateway's URL parse
// (http/client/url.hpp) refuses each for. Every place that reads a URL is
// tested with all of them. "PORT" stands for a port the test chooses: a
// gateway that misread any of them would still reach only 127.0.0.1.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::testing {

struct misreadHost {
    const char* authority;
    const char* reason;
    const char* shown = nullptr;  // the authority as texts show it, when not as it is
};

inline constexpr misreadHost misreadHosts[] = {
    // A dotted quad followed by more: read as the quad, the rest as the path.
    {"127.0.0.1.nip.io:PORT", R"(cannot read the authority "127.0.0.1.nip.io:PORT")"},
    {"127.0.0.1x:PORT", R"(cannot read the authority "127.0.0.1x:PORT")"},
    {"127.0.0.1.:PORT", R"(cannot read the authority "127.0.0.1.:PORT")"},
    {"127.0.0.1%2e.nip.io:PORT", R"(cannot read the authority "127.0.0.1%2e.nip.io:PORT")"},
    {"127.0.0.1:PORT.nip.io", R"(cannot read the authority "127.0.0.1:PORT.nip.io")"},
    {"127.0.0.1:PORT:80", R"(cannot read the authority "127.0.0.1:PORT:80")"},
    // User information: two "@", the password masked in the reason.
    {"u@127.0.0.1@evil.example", R"(cannot read the authority "u@127.0.0.1@evil.example")"},
    {"u:pw@127.0.0.1:PORT@evil.example", R"(cannot read the authority "u:xxxxx@evil.example")",
     "u:xxxxx@evil.example"},
    // IPv6 literals followed by more, and one without brackets.
    {"[::1]x:PORT", R"(cannot read the authority "[::1]x:PORT")"},
    {"[::1].nip.io:PORT", R"(cannot read the authority "[::1].nip.io:PORT")"},
    {"[::1]:PORTx", R"(cannot read the authority "[::1]:PORTx")"},
    {"::1:PORT", R"(cannot read the authority "::1:PORT")"},
    // Names that resolvers and browsers read as IPv4 addresses.
    {"127.1:PORT", R"(host "127.1" ends in a number but is no dotted quad)"},
    {"127.1.:PORT", R"(host "127.1." ends in a number but is no dotted quad)"},
    {"0x7f.0.0.1:PORT", R"(host "0x7f.0.0.1" ends in a number but is no dotted quad)"},
    {"2130706433:PORT", R"(host "2130706433" ends in a number but is no dotted quad)"},
    {"127.0.0.01:PORT", R"(host "127.0.0.01" ends in a number but is no dotted quad)"},
    // Hosts that name nothing curl and Boost.URL agree on.
    {"%31%32%37.0.0.1:PORT", R"(unsupported host "%31%32%37.0.0.1")"},
    {"[v1.127.0.0.1]:PORT", R"(unsupported host "[v1.127.0.0.1]")"},
};

// The authority as error texts and logs show it, with port for "PORT".
inline std::string shownAuthority(const misreadHost& h, unsigned short port);

// text with each "PORT" replaced by port.
inline std::string withPort(std::string_view text, unsigned short port) {
    std::string out(text);
    const std::string number = std::to_string(port);
    for (std::size_t at; (at = out.find("PORT")) != std::string::npos;)
        out.replace(at, 4, number);
    return out;
}

inline std::string shownAuthority(const misreadHost& h, unsigned short port) {
    return withPort(h.shown != nullptr ? h.shown : h.authority, port);
}

}  // namespace tavrin::testing
