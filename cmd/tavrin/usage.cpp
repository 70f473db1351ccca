#include "cmd/tavrin/usage.hpp"

#include "cmd/tavrin/settings.hpp"

namespace tavrin::cmd {

std::string versionText() {
    // Adjacent literals are joined at compile time, so the macro must expand to a quoted string:
    // "2.0" gives "tavrin 2.0" and a line feed.
    return "tavrin " TAVRIN_BUILD_VERSION "\n";
}

std::string helpText() {
    std::string out =
        "usage: tavrin serve\n"
        "       tavrin login [--client-metadata]\n"
        "       tavrin --version\n"
        "       tavrin --help\n"
        "\n"
        "tavrin serve opens one session with the MCP server, then answers POST /query\n"
        "and /healthz until SIGINT or SIGTERM. It is configured by the environment only,\n"
        "read once at start; unset and empty are the same.\n"
        "\n"
        "tavrin login signs in to the MCP server's authorization server in a browser\n"
        "and keeps the tokens in TAVRIN_MCP_CREDENTIALS_FILE for tavrin serve; with\n"
        "--client-metadata it prints the client metadata document to host at\n"
        "TAVRIN_MCP_CLIENT_METADATA_URL.\n"
        "\n";
    for (const setting& s : settings()) {
        out += "  ";
        out += s.name;
        out += "\n      ";
        out += s.meaning;
        out += "\n      default: ";
        out += s.fallback;
        out += '\n';
    }
    out += "\nSee tavrin(1) and /usr/share/doc/tavrin/README.md.\n";
    return out;
}

}  // namespace tavrin::cmd
