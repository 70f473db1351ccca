// The tavrin process entry: the command word, then `serve`.
#include <cstdio>
#include <string_view>

#include "cmd/tavrin/serve.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tavrin serve\n", stderr);
        return 1;
    }
    if (std::string_view(argv[1]) != "serve") {
        std::fprintf(stderr, "unknown command: %s\n", argv[1]);
        return 1;
    }
    return tavrin::cmd::serve();
}
