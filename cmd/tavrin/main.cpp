// The tavrin process entry: the command word, then `serve` or `login`.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "cmd/tavrin/login.hpp"
#include "cmd/tavrin/serve.hpp"
#include "cmd/tavrin/usage.hpp"
#include "logging/log.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tavrin serve|login\n", stderr);
        return 1;
    }
    const std::string_view command = argv[1];
    if (command == "--version" || command == "--help") {
        const std::string text =
            command == "--version" ? tavrin::cmd::versionText() : tavrin::cmd::helpText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (command == "login")
        return tavrin::cmd::login(
            std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
    if (command != "serve") {
        std::fprintf(stderr, "unknown command: %s\n", argv[1]);
        return 1;
    }
    // Settings come from the environment only; a flag that looks like one
    // (--listen ...) would otherwise be dropped without a word.
    if (argc > 2) {
        std::string ignored = argv[2];
        for (int i = 3; i < argc; ++i)
            ignored.append(" ").append(argv[i]);
        tavrin::logging::logWarn("tavrin: arguments ignored", {{"args", ignored}});
    }
    return tavrin::cmd::serve();
}
