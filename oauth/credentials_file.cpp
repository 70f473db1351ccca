#include "oauth/credentials_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "json/read.hpp"
#include "json/write.hpp"

namespace tavrin::oauth {

namespace {

// More than any number of sign-ins.
constexpr std::size_t maxFileBytes = 1 << 20;

base::error fileError(base::errorKind kind, const std::string& path, std::string what) {
    return base::error(kind, path + ": " + std::move(what));
}

std::string textOf(const json::object& o, std::string_view name) {
    const json::value* v = o.find(name);
    return v != nullptr && v->isString() ? v->asString() : std::string();
}

std::optional<signedIn> readEntry(const json::value& v) {
    if (!v.isObject()) return std::nullopt;
    const json::object& o = v.asObject();
    const json::value* reg = o.find("registration");
    if (reg == nullptr || !reg->isObject()) return std::nullopt;
    signedIn entry;
    entry.client = {textOf(reg->asObject(), "client_id"), textOf(reg->asObject(), "client_secret"),
                    textOf(reg->asObject(), "redirect_uri")};
    entry.accessToken = textOf(o, "access_token");
    entry.refreshToken = textOf(o, "refresh_token");
    entry.scope = textOf(o, "scope");
    entry.resource = textOf(o, "resource");
    if (const json::value* at = o.find("expires_at"); at != nullptr && at->isInteger())
        entry.expiresAt = at->asInteger();
    if (entry.client.clientID.empty()) return std::nullopt;
    return entry;
}

json::object writeEntry(const signedIn& entry) {
    json::object reg{{"client_id", entry.client.clientID},
                     {"redirect_uri", entry.client.redirectURI}};
    if (!entry.client.clientSecret.empty()) reg.set("client_secret", entry.client.clientSecret);
    json::object o{{"access_token", entry.accessToken},
                   {"registration", std::move(reg)},
                   {"resource", entry.resource},
                   {"scope", entry.scope}};
    if (!entry.refreshToken.empty()) o.set("refresh_token", entry.refreshToken);
    if (entry.expiresAt != 0) o.set("expires_at", json::value(entry.expiresAt));
    return o;
}

struct descriptor {
    int fd = -1;
    ~descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

base::result<credentialSet> readCredentialsFile(const std::string& path, bool missingIsEmpty) {
    descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) {
        if (errno == ENOENT && missingIsEmpty) return credentialSet{};
        return std::unexpected(fileError(base::errorKind::config, path,
                                         std::string("cannot be read: ") + std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(
            fileError(base::errorKind::config, path, "cannot be read: not a regular file"));
    }
    if (st.st_uid != ::geteuid())
        return std::unexpected(fileError(base::errorKind::config, path, "belongs to another user"));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return std::unexpected(fileError(base::errorKind::config, path,
                                         "may be read by other users: chmod 600 " + path));
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return std::unexpected(
                fileError(base::errorKind::config, path,
                          std::string("cannot be read: ") + std::strerror(errno)));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > maxFileBytes)
            return std::unexpected(
                fileError(base::errorKind::config, path, "not a credentials file"));
    }
    const auto doc = json::parse(text);
    if (!doc || !doc->isObject())
        return std::unexpected(fileError(base::errorKind::config, path, "not a credentials file"));
    credentialSet set;
    for (const auto& [issuer, v] : doc->asObject()) {
        auto entry = readEntry(v);
        if (!entry)
            return std::unexpected(
                fileError(base::errorKind::config, path, "not a credentials file"));
        set.emplace(issuer, std::move(*entry));
    }
    return set;
}

base::result<void> writeCredentialsFile(const std::string& path, const credentialSet& set) {
    json::object doc;
    for (const auto& [issuer, entry] : set)
        doc.set(issuer, writeEntry(entry));
    std::string text;
    json::write(text, doc);
    text += '\n';

    auto failed = [&path](const char* step) {
        return std::unexpected(
            fileError(base::errorKind::system, path,
                      std::string("cannot be written: ") + step + ": " + std::strerror(errno)));
    };
    std::string temp = path + ".XXXXXX";
    descriptor file{::mkostemp(temp.data(), O_CLOEXEC)};  // mode 0600
    if (file.fd < 0) return failed("create");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto err = failed("write");
            ::unlink(temp.c_str());
            return err;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.fd) != 0) {
        auto err = failed("fsync");
        ::unlink(temp.c_str());
        return err;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto err = failed("rename");
        ::unlink(temp.c_str());
        return err;
    }
    // The rename itself reaches the disk with the folder's entry.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

}  // namespace tavrin::oauth
