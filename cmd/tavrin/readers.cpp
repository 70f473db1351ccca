#include "cmd/tavrin/readers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "http/credentials.hpp"
#include "http/server/server.hpp"
#include "query/routes.hpp"
#include "text/text.hpp"

namespace tavrin::cmd {

namespace {

// More than any real token or secret; also keeps a mistaken path such as
// /dev/zero from being read for ever.
constexpr std::size_t maxSecretBytes = 4096;
// More than an RSA key of 8192 bits in PEM.
constexpr std::size_t maxKeyBytes = 16 * 1024;
// Room for long entity lists; keeps /dev/zero from being read for ever.
constexpr std::size_t maxRoutesBytes = std::size_t{16} << 20;

base::result<void> refused(std::string why) {
    return std::unexpected(base::error(base::errorKind::config, std::move(why)));
}

// Client identifiers and secrets may hold any printable ASCII character, the
// space too.
bool isPrintableASCII(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::string errnoText(int code) {
    return text::toLower(std::error_code(code, std::generic_category()).message());
}

// "what: why".
base::error fileError(std::string_view what, std::string why) {
    return base::error(what, base::error(base::errorKind::config, std::move(why)));
}

// The file's first limit bytes, or all of it when shorter.
base::result<std::string> readFileHead(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fileError("open " + path, errnoText(errno)));
    std::string contents;
    char chunk[16384];
    while (contents.size() < limit) {
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - contents.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(fileError("read " + path, errnoText(code)));
        }
        if (n == 0) break;
        contents.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

base::result<std::string> readSecret(const std::string& path, const secretKind& kind) {
    // Room for a line feed after the longest secret, and one byte more to see
    // that a file is longer.
    auto read = readFileHead(path, maxSecretBytes + 2);
    if (!read) return read;
    std::string& secret = *read;
    if (secret.ends_with('\n')) secret.pop_back();
    if (secret.size() > maxSecretBytes) {
        return std::unexpected(
            fileError(path, "longer than " + std::to_string(maxSecretBytes) + " bytes"));
    }
    if (secret.empty()) return std::unexpected(fileError(path, "empty"));
    if (!kind.fits(secret)) return std::unexpected(fileError(path, kind.want));
    return secret;
}

}  // namespace

const secretKind bearerToken{&http::isBearerToken,
                             "not a bearer token (letters, digits and -._~+/, then =)"};
const secretKind clientSecret{&isPrintableASCII, "not a client secret (printable ASCII)"};

settingReader onOff(bool config::*field) {
    return {[field](std::string_view value, config& cfg) -> base::result<void> {
        if (value != "1" && value != "0") return refused("want 1 or 0");
        cfg.*field = value == "1";
        return {};
    }};
}

settingReader number(numberRange range, void (*store)(config& cfg, std::size_t n)) {
    return {[range, store](std::string_view value, config& cfg) -> base::result<void> {
        std::size_t n = 0;
        const char* end = value.data() + value.size();
        const auto [at, ec] = std::from_chars(value.data(), end, n);
        if (ec != std::errc() || at != end || n < range.low || n > range.high) {
            return refused("want " + std::string(range.unit) + " from " +
                           std::to_string(range.low) + " to " + std::to_string(range.high));
        }
        store(cfg, n);
        return {};
    }};
}

std::string rangeText(const numberRange& range) {
    return std::to_string(range.low) + " to " + std::to_string(range.high);
}

settingReader secretFile(std::string config::*field, const secretKind& kind) {
    return {[field, &kind](std::string_view value, config& cfg) -> base::result<void> {
                auto secret = readSecret(std::string(value), kind);
                if (!secret) return std::unexpected(std::move(secret.error()));
                cfg.*field = std::move(*secret);
                return {};
            },
            false};
}

settingReader address(std::string config::*field) {
    return {[field](std::string_view value, config& cfg) -> base::result<void> {
        // Read as the listener reads its own, but the port must be named:
        // one chosen at random could not be scraped.
        if (value.ends_with(':') || !http::checkListenAddress(value)) {
            return refused("want host:port");
        }
        cfg.*field = std::string(value);
        return {};
    }};
}

settingReader list(std::vector<std::string> config::*field,
                   base::result<std::vector<std::string>> (*parse)(std::string_view)) {
    return {[field, parse](std::string_view value, config& cfg) -> base::result<void> {
        auto entries = parse(value);
        if (!entries) return std::unexpected(std::move(entries.error()));
        cfg.*field = std::move(*entries);
        return {};
    }};
}

settingReader text(std::string config::*field) {
    return {[field](std::string_view value, config& cfg) -> base::result<void> {
        cfg.*field = std::string(value);
        return {};
    }};
}

settingReader printable(std::string config::*field) {
    return {[field](std::string_view value, config& cfg) -> base::result<void> {
        if (!isPrintableASCII(value)) return refused("want printable ASCII");
        cfg.*field = std::string(value);
        return {};
    }};
}

settingReader routesFile() {
    return {[](std::string_view value, config& cfg) -> base::result<void> {
                const std::string path(value);
                auto read = readFileHead(path, maxRoutesBytes + 1);
                if (!read) return std::unexpected(std::move(read.error()));
                if (read->size() > maxRoutesBytes) {
                    return std::unexpected(fileError(
                        path, "longer than " + std::to_string(maxRoutesBytes) + " bytes"));
                }
                auto routes = query::readRoutes(*read);
                if (!routes) return std::unexpected(base::error(path, std::move(routes.error())));
                cfg.routesFile = path;
                cfg.routes = std::move(*routes);
                return {};
            },
            false};
}

settingReader privateKeyFile() {
    return {[](std::string_view value, config& cfg) -> base::result<void> {
                const std::string path(value);
                auto read = readFileHead(path, maxKeyBytes + 1);
                if (!read) return std::unexpected(std::move(read.error()));
                if (read->size() > maxKeyBytes) {
                    return std::unexpected(
                        fileError(path, "longer than " + std::to_string(maxKeyBytes) + " bytes"));
                }
                auto key = oauth::signingKey::fromPEM(*read);
                if (!key) return std::unexpected(base::error(path, std::move(key.error())));
                cfg.mcpClientKey = std::move(*key);
                return {};
            },
            false};
}

}  // namespace tavrin::cmd
