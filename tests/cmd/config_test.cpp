// The gateway's configuration, read in-process from an environment of the
// test's own: every refusal with its exact text in one table, what the
// readers take, the defaults the settings table states, and the help text
// it prints. One end-to-end case (lifecycle_test.cpp) keeps the exit status
// and the log line of a refusal.
#include "cmd/tavrin/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrin/settings.hpp"
#include "cmd/tavrin/usage.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

using variables = std::map<std::string, std::string, std::less<>>;

// "<dir>" in a case stands for the directory holding the test's files.
constexpr std::string_view dirMark = "<dir>";

std::string placed(std::string text, const std::string& dir) {
    for (std::size_t at = text.find(dirMark); at != std::string::npos;
         at = text.find(dirMark, at + dir.size())) {
        text.replace(at, dirMark.size(), dir);
    }
    return text;
}

base::result<cmd::config> readFrom(const variables& vars,
                                   cmd::command command = cmd::command::serve) {
    return cmd::readConfig(
        [&vars](std::string_view name) {
            const auto found = vars.find(name);
            return found == vars.end() ? std::string() : found->second;
        },
        command);
}

// The files the cases name. Every secret in them holds "s3cr3t", so that a
// text showing one is caught.
class configTest : public ::testing::Test {
  protected:
    configTest() {
        dir.write("token", "s3cr3ttoken\n");
        dir.write("secret", "s3cr3t value\n");
        dir.write("badSecret", "s3cr3t\tvalue\n");
        dir.write("empty", "");
        dir.write("lineFeedOnly", "\n");
        dir.write("twoLineFeeds", "s3cr3tvalue\n\n");
        dir.write("carriageReturn", "s3cr3tvalue\r\n");
        dir.write("innerSpace", "s3cr3t value\n");
        dir.write("paddingInside", "s3cr3t=value\n");
        dir.write("longest", "s3cr3t" + std::string(4090, 'a') + "\n");
        dir.write("tooLong", "s3cr3t" + std::string(4091, 'a') + "\n");
        std::filesystem::create_directory(dir.path + "/directory");
        dir.write("routes", R"({"rules":[{"phrases":["Hello"],"tool":"greet"}]})");
        // Throw-away keys, made for this test and used nowhere else.
        dir.write("p256Key",
                  "-----BEGIN PRIVATE KEY-----\n"
                  "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgg7s/ys3hEmZLusxE\n"
                  "eAFRza5Zy29W9hCQ1MrgH5JAR7+hRANCAATczkoZVgVz4oFFv9WPeS7c6tZEof63\n"
                  "UHI8Ccu7Cu+ak5fBvrNXKOHjSIn+j+R45Ir9mpwCSlDX0OrVxwNN5JOQ\n"
                  "-----END PRIVATE KEY-----\n");
        dir.write("ed25519Key",
                  "-----BEGIN PRIVATE KEY-----\n"
                  "MC4CAQAwBQYDK2VwBCIEIFgmSMExh3oKWIAWTZnbnmWueggCHAC5xpiwbL6P/X9Z\n"
                  "-----END PRIVATE KEY-----\n");
        dir.write("notAKey", "-----BEGIN PRIVATE KEY-----\ns3cr3t\n-----END PRIVATE KEY-----\n");
        dir.write("routesNotJSON", "rules: []\n");
        dir.write("routesUnknownMember",
                  R"({"rules":[{"phrases":["a"],"tool":"t"},{"tool":"t","tol":1}]})");
        dir.write("routesTooLong", "{\"rules\":[" + std::string(std::size_t{16} << 20, ' ') + "]}");
    }

    base::result<cmd::config> read(const variables& given,
                                   cmd::command command = cmd::command::serve) const {
        variables vars;
        for (const auto& [name, value] : given)
            vars[name] = placed(value, dir.path);
        return readFrom(vars, command);
    }

    tempDir dir;
};

std::string shown(const variables& vars) {
    std::string out;
    for (const auto& [name, value] : vars)
        out += name + "=" + value + " ";
    return out;
}

struct refusal {
    variables env;
    std::string text;  // the error's message, as "tavrin: config" logs it in error=
};

const std::string notABearerToken = "not a bearer token (letters, digits and -._~+/, then =)";
const std::string revisions =
    "want 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25, 2026-07-28 or auto";
const std::string passwordURL = "http://gw:pw@127.0.0.1:1/mcp";

// Every setting that can be refused, in the table's order, then the
// settings that cannot go together. TAVRIN_MCP_URL, TAVRIN_AGENT_SLUG and
// TAVRIN_LISTEN are taken as they are: a bad URL fails the handshake, a bad
// listen address the listener.
const std::vector<refusal> refusals = {
    {{{"TAVRIN_MCP_COMMAND", "node 'server.js"}}, "TAVRIN_MCP_COMMAND: unterminated quote"},
    {{{"TAVRIN_MCP_COMMAND", "node \"server.js"}}, "TAVRIN_MCP_COMMAND: unterminated quote"},
    {{{"TAVRIN_MCP_COMMAND", " \t "}}, "TAVRIN_MCP_COMMAND: no program named"},

    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/missing"}},
     "TAVRIN_API_TOKEN_FILE: open <dir>/missing: no such file or directory"},
    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/directory"}},
     "TAVRIN_API_TOKEN_FILE: read <dir>/directory: is a directory"},
    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/empty"}}, "TAVRIN_API_TOKEN_FILE: <dir>/empty: empty"},
    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/lineFeedOnly"}},
     "TAVRIN_API_TOKEN_FILE: <dir>/lineFeedOnly: empty"},
    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/twoLineFeeds"}},
     "TAVRIN_API_TOKEN_FILE: <dir>/twoLineFeeds: " + notABearerToken},
    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/carriageReturn"}},
     "TAVRIN_API_TOKEN_FILE: <dir>/carriageReturn: " + notABearerToken},
    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/innerSpace"}},
     "TAVRIN_API_TOKEN_FILE: <dir>/innerSpace: " + notABearerToken},
    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/paddingInside"}},
     "TAVRIN_API_TOKEN_FILE: <dir>/paddingInside: " + notABearerToken},
    {{{"TAVRIN_API_TOKEN_FILE", "<dir>/tooLong"}},
     "TAVRIN_API_TOKEN_FILE: <dir>/tooLong: longer than 4096 bytes"},

    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/missing"}},
     "TAVRIN_MCP_TOKEN_FILE: open <dir>/missing: no such file or directory"},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/directory"}},
     "TAVRIN_MCP_TOKEN_FILE: read <dir>/directory: is a directory"},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/empty"}}, "TAVRIN_MCP_TOKEN_FILE: <dir>/empty: empty"},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/lineFeedOnly"}},
     "TAVRIN_MCP_TOKEN_FILE: <dir>/lineFeedOnly: empty"},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/twoLineFeeds"}},
     "TAVRIN_MCP_TOKEN_FILE: <dir>/twoLineFeeds: " + notABearerToken},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/carriageReturn"}},
     "TAVRIN_MCP_TOKEN_FILE: <dir>/carriageReturn: " + notABearerToken},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/innerSpace"}},
     "TAVRIN_MCP_TOKEN_FILE: <dir>/innerSpace: " + notABearerToken},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/paddingInside"}},
     "TAVRIN_MCP_TOKEN_FILE: <dir>/paddingInside: " + notABearerToken},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/tooLong"}},
     "TAVRIN_MCP_TOKEN_FILE: <dir>/tooLong: longer than 4096 bytes"},

    {{{"TAVRIN_MCP_CLIENT_ID", "g\x01w"}, {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"}},
     "TAVRIN_MCP_CLIENT_ID=g\x01w: want printable ASCII"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw\x7f"}}, "TAVRIN_MCP_CLIENT_ID=gw\x7f: want printable ASCII"},

    {{{"TAVRIN_MCP_CLIENT_ID", "gw"}, {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/badSecret"}},
     "TAVRIN_MCP_CLIENT_SECRET_FILE: <dir>/badSecret: not a client secret (printable ASCII)"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw"}, {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/missing"}},
     "TAVRIN_MCP_CLIENT_SECRET_FILE: open <dir>/missing: no such file or directory"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw"}, {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/lineFeedOnly"}},
     "TAVRIN_MCP_CLIENT_SECRET_FILE: <dir>/lineFeedOnly: empty"},

    {{{"TAVRIN_MCP_PROTOCOL", "2025-01-01"}}, "TAVRIN_MCP_PROTOCOL=2025-01-01: " + revisions},
    {{{"TAVRIN_MCP_PROTOCOL", "latest"}}, "TAVRIN_MCP_PROTOCOL=latest: " + revisions},
    {{{"TAVRIN_MCP_PROTOCOL", "2024-11-5"}}, "TAVRIN_MCP_PROTOCOL=2024-11-5: " + revisions},
    {{{"TAVRIN_MCP_PROTOCOL", "2025-11-25 "}}, "TAVRIN_MCP_PROTOCOL=2025-11-25 : " + revisions},

    {{{"TAVRIN_REOPEN_SESSION", "yes"}}, "TAVRIN_REOPEN_SESSION=yes: want 1 or 0"},
    {{{"TAVRIN_REOPEN_SESSION", "true"}}, "TAVRIN_REOPEN_SESSION=true: want 1 or 0"},
    {{{"TAVRIN_REOPEN_SESSION", "2"}}, "TAVRIN_REOPEN_SESSION=2: want 1 or 0"},
    {{{"TAVRIN_REOPEN_SESSION", "01"}}, "TAVRIN_REOPEN_SESSION=01: want 1 or 0"},
    {{{"TAVRIN_REOPEN_SESSION", " 1"}}, "TAVRIN_REOPEN_SESSION= 1: want 1 or 0"},

    {{{"TAVRIN_ADMIN_LISTEN", "nonsense"}}, "TAVRIN_ADMIN_LISTEN=nonsense: want host:port"},
    {{{"TAVRIN_ADMIN_LISTEN", "127.0.0.1:99999"}},
     "TAVRIN_ADMIN_LISTEN=127.0.0.1:99999: want host:port"},
    {{{"TAVRIN_ADMIN_LISTEN", "127.0.0.1:"}}, "TAVRIN_ADMIN_LISTEN=127.0.0.1:: want host:port"},
    {{{"TAVRIN_ADMIN_LISTEN", "127.0.0.1:8o"}}, "TAVRIN_ADMIN_LISTEN=127.0.0.1:8o: want host:port"},
    {{{"TAVRIN_ADMIN_LISTEN", "::1:9100"}}, "TAVRIN_ADMIN_LISTEN=::1:9100: want host:port"},

    {{{"TAVRIN_MCP_ROOTS", "/srv/data"}},
     "TAVRIN_MCP_ROOTS=/srv/data: /srv/data: want a file:// URI"},
    {{{"TAVRIN_MCP_ROOTS", "file:///a,https://example.com/b"}},
     "TAVRIN_MCP_ROOTS=file:///a,https://example.com/b: https://example.com/b: want a file:// URI"},
    {{{"TAVRIN_MCP_ROOTS", "file:/srv"}},
     "TAVRIN_MCP_ROOTS=file:/srv: file:/srv: want a file:// URI"},
    {{{"TAVRIN_MCP_ROOTS", "file:///a b"}},
     "TAVRIN_MCP_ROOTS=file:///a b: file:///a b: want a file:// URI"},
    {{{"TAVRIN_MCP_ROOTS", "file:///a,,file:///b"}},
     "TAVRIN_MCP_ROOTS=file:///a,,file:///b: empty entry"},
    {{{"TAVRIN_MCP_ROOTS", "file:///a,"}}, "TAVRIN_MCP_ROOTS=file:///a,: empty entry"},
    {{{"TAVRIN_CORS_ORIGINS", "*"}}, "TAVRIN_CORS_ORIGINS=*: *: no wildcard: list each origin"},
    {{{"TAVRIN_CORS_ORIGINS", "https://chat.example,http://127.0.0.1:8080/"}},
     "TAVRIN_CORS_ORIGINS=https://chat.example,http://127.0.0.1:8080/: "
     "http://127.0.0.1:8080/: want scheme://host[:port]"},
    {{{"TAVRIN_CORS_ORIGINS", "chat.example"}},
     "TAVRIN_CORS_ORIGINS=chat.example: chat.example: want scheme://host[:port]"},
    {{{"TAVRIN_CORS_ORIGINS", "null"}},
     "TAVRIN_CORS_ORIGINS=null: null: want scheme://host[:port]"},
    {{{"TAVRIN_CORS_ORIGINS", "http://chat.example:65536"}},
     "TAVRIN_CORS_ORIGINS=http://chat.example:65536: http://chat.example:65536: want "
     "scheme://host[:port]"},
    {{{"TAVRIN_CORS_ORIGINS", "https://chat.example,,http://b.example"}},
     "TAVRIN_CORS_ORIGINS=https://chat.example,,http://b.example: empty entry"},
    {{{"TAVRIN_CORS_ORIGINS", "https://chat.example,"}},
     "TAVRIN_CORS_ORIGINS=https://chat.example,: empty entry"},
    {{{"TAVRIN_CORS_ORIGINS", "https://a.example https://b.example"}},
     "TAVRIN_CORS_ORIGINS=https://a.example https://b.example: https://a.example "
     "https://b.example: want scheme://host[:port]"},

    // A routes file: the file, then where in it and what is wrong.
    {{{"TAVRIN_ROUTES_FILE", "<dir>/missing"}},
     "TAVRIN_ROUTES_FILE: open <dir>/missing: no such file or directory"},
    {{{"TAVRIN_ROUTES_FILE", "<dir>/directory"}},
     "TAVRIN_ROUTES_FILE: read <dir>/directory: is a directory"},
    {{{"TAVRIN_ROUTES_FILE", "<dir>/empty"}},
     "TAVRIN_ROUTES_FILE: <dir>/empty: not JSON: unexpected end of JSON input"},
    {{{"TAVRIN_ROUTES_FILE", "<dir>/routesNotJSON"}},
     "TAVRIN_ROUTES_FILE: <dir>/routesNotJSON: not JSON: invalid character 'r' looking for "
     "beginning of value"},
    {{{"TAVRIN_ROUTES_FILE", "<dir>/routesUnknownMember"}},
     "TAVRIN_ROUTES_FILE: <dir>/routesUnknownMember: rule 2: unknown member \"tol\""},
    {{{"TAVRIN_ROUTES_FILE", "<dir>/routesTooLong"}},
     "TAVRIN_ROUTES_FILE: <dir>/routesTooLong: longer than 16777216 bytes"},

    {{{"TAVRIN_LOOPS", "0"}}, "TAVRIN_LOOPS=0: want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", "1025"}}, "TAVRIN_LOOPS=1025: want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", "-1"}}, "TAVRIN_LOOPS=-1: want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", "+2"}}, "TAVRIN_LOOPS=+2: want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", "3 "}}, "TAVRIN_LOOPS=3 : want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", " 3"}}, "TAVRIN_LOOPS= 3: want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", "three"}}, "TAVRIN_LOOPS=three: want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", "2.5"}}, "TAVRIN_LOOPS=2.5: want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", "0x10"}}, "TAVRIN_LOOPS=0x10: want a number from 1 to 1024"},
    {{{"TAVRIN_LOOPS", "18446744073709551617"}},
     "TAVRIN_LOOPS=18446744073709551617: want a number from 1 to 1024"},

    {{{"TAVRIN_REQUEST_TIMEOUT", "0"}},
     "TAVRIN_REQUEST_TIMEOUT=0: want whole seconds from 1 to 3600"},
    {{{"TAVRIN_REQUEST_TIMEOUT", "30s"}},
     "TAVRIN_REQUEST_TIMEOUT=30s: want whole seconds from 1 to 3600"},
    {{{"TAVRIN_REQUEST_TIMEOUT", "3601"}},
     "TAVRIN_REQUEST_TIMEOUT=3601: want whole seconds from 1 to 3600"},
    {{{"TAVRIN_IDLE_TIMEOUT", "0"}}, "TAVRIN_IDLE_TIMEOUT=0: want whole seconds from 1 to 3600"},
    {{{"TAVRIN_IDLE_TIMEOUT", "75s"}},
     "TAVRIN_IDLE_TIMEOUT=75s: want whole seconds from 1 to 3600"},
    {{{"TAVRIN_IDLE_TIMEOUT", "3601"}},
     "TAVRIN_IDLE_TIMEOUT=3601: want whole seconds from 1 to 3600"},
    {{{"TAVRIN_CALL_TIMEOUT", "0"}}, "TAVRIN_CALL_TIMEOUT=0: want whole seconds from 1 to 3600"},
    {{{"TAVRIN_CALL_TIMEOUT", "30s"}},
     "TAVRIN_CALL_TIMEOUT=30s: want whole seconds from 1 to 3600"},
    {{{"TAVRIN_CALL_TIMEOUT", "3601"}},
     "TAVRIN_CALL_TIMEOUT=3601: want whole seconds from 1 to 3600"},

    {{{"TAVRIN_MCP_TOKEN_INTERVAL", "3601"}},
     "TAVRIN_MCP_TOKEN_INTERVAL=3601: want whole seconds from 0 to 3600"},
    {{{"TAVRIN_MCP_TOKEN_INTERVAL", "-1"}},
     "TAVRIN_MCP_TOKEN_INTERVAL=-1: want whole seconds from 0 to 3600"},
    {{{"TAVRIN_MCP_TOKEN_INTERVAL", "1s"}},
     "TAVRIN_MCP_TOKEN_INTERVAL=1s: want whole seconds from 0 to 3600"},
    {{{"TAVRIN_MCP_TOKEN_INTERVAL", "0.5"}},
     "TAVRIN_MCP_TOKEN_INTERVAL=0.5: want whole seconds from 0 to 3600"},
    {{{"TAVRIN_READY_CACHE", "3601"}},
     "TAVRIN_READY_CACHE=3601: want whole seconds from 0 to 3600"},
    {{{"TAVRIN_READY_CACHE", "-1"}}, "TAVRIN_READY_CACHE=-1: want whole seconds from 0 to 3600"},
    {{{"TAVRIN_READY_CACHE", "1s"}}, "TAVRIN_READY_CACHE=1s: want whole seconds from 0 to 3600"},
    {{{"TAVRIN_READY_CACHE", "0.5"}}, "TAVRIN_READY_CACHE=0.5: want whole seconds from 0 to 3600"},
    {{{"TAVRIN_FAILURE_STATUS", "HTTP"}}, "TAVRIN_FAILURE_STATUS=HTTP: want 200 or http"},
    {{{"TAVRIN_FAILURE_STATUS", "502"}}, "TAVRIN_FAILURE_STATUS=502: want 200 or http"},
    {{{"TAVRIN_FAILURE_STATUS", "http "}}, "TAVRIN_FAILURE_STATUS=http : want 200 or http"},
    {{{"TAVRIN_REQUEST_MEMORY", "-1"}}, "TAVRIN_REQUEST_MEMORY=-1: want whole MiB from 1 to 65536"},
    {{{"TAVRIN_REQUEST_MEMORY", "0"}}, "TAVRIN_REQUEST_MEMORY=0: want whole MiB from 1 to 65536"},
    {{{"TAVRIN_REQUEST_MEMORY", "65537"}},
     "TAVRIN_REQUEST_MEMORY=65537: want whole MiB from 1 to 65536"},
    {{{"TAVRIN_REQUEST_MEMORY", "99999999999"}},
     "TAVRIN_REQUEST_MEMORY=99999999999: want whole MiB from 1 to 65536"},

    {{{"TAVRIN_MAX_MESSAGE_BYTES", "65534"}},
     "TAVRIN_MAX_MESSAGE_BYTES=65534: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "1073741825"}},
     "TAVRIN_MAX_MESSAGE_BYTES=1073741825: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "0"}},
     "TAVRIN_MAX_MESSAGE_BYTES=0: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "-1"}},
     "TAVRIN_MAX_MESSAGE_BYTES=-1: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "+65536"}},
     "TAVRIN_MAX_MESSAGE_BYTES=+65536: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", " 65536"}},
     "TAVRIN_MAX_MESSAGE_BYTES= 65536: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "65536 "}},
     "TAVRIN_MAX_MESSAGE_BYTES=65536 : want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "16MiB"}},
     "TAVRIN_MAX_MESSAGE_BYTES=16MiB: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "1e6"}},
     "TAVRIN_MAX_MESSAGE_BYTES=1e6: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "0x10000"}},
     "TAVRIN_MAX_MESSAGE_BYTES=0x10000: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_MAX_MESSAGE_BYTES", "18446744073709551616"}},
     "TAVRIN_MAX_MESSAGE_BYTES=18446744073709551616: want bytes from 65535 to 1073741824"},
    {{{"TAVRIN_ACCESS_LOG", "on"}}, "TAVRIN_ACCESS_LOG=on: want 1 or 0"},
    {{{"TAVRIN_ACCESS_LOG", "true"}}, "TAVRIN_ACCESS_LOG=true: want 1 or 0"},
    {{{"TAVRIN_REST_TOOLS", "yes"}}, "TAVRIN_REST_TOOLS=yes: want 1 or 0"},
    {{{"TAVRIN_LOG_FORMAT", "JSON"}}, "TAVRIN_LOG_FORMAT=JSON: want text or json"},
    {{{"TAVRIN_LOG_FORMAT", "logfmt"}}, "TAVRIN_LOG_FORMAT=logfmt: want text or json"},
    {{{"TAVRIN_LOG_FORMAT", "json "}}, "TAVRIN_LOG_FORMAT=json : want text or json"},
    {{{"TAVRIN_MCP_FACE", "yes"}}, "TAVRIN_MCP_FACE=yes: want 1 or 0"},
    {{{"TAVRIN_MCP_FACE_IDLE", "0"}}, "TAVRIN_MCP_FACE_IDLE=0: want whole seconds from 1 to 86400"},
    {{{"TAVRIN_MCP_FACE_IDLE", "86401"}},
     "TAVRIN_MCP_FACE_IDLE=86401: want whole seconds from 1 to 86400"},
    {{{"TAVRIN_MCP_FACE_SESSIONS", "0"}},
     "TAVRIN_MCP_FACE_SESSIONS=0: want a number from 1 to 1000000"},
    {{{"TAVRIN_MCP_FACE_SESSIONS", "1000001"}},
     "TAVRIN_MCP_FACE_SESSIONS=1000001: want a number from 1 to 1000000"},

    // Settings that cannot go together: named, never a value.
    {{{"TAVRIN_MCP_COMMAND", "node server.js"}, {"TAVRIN_MCP_URL", "http://127.0.0.1:1/mcp"}},
     "TAVRIN_MCP_COMMAND and TAVRIN_MCP_URL: both set: set only one"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw"}}, "TAVRIN_MCP_CLIENT_ID: needs TAVRIN_MCP_CLIENT_SECRET_FILE"},
    {{{"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"}},
     "TAVRIN_MCP_CLIENT_SECRET_FILE: needs TAVRIN_MCP_CLIENT_ID"},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/token"},
      {"TAVRIN_MCP_CLIENT_ID", "gw"},
      {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"}},
     "TAVRIN_MCP_TOKEN_FILE: cannot be used with TAVRIN_MCP_CLIENT_ID"},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/token"}, {"TAVRIN_MCP_COMMAND", "true"}},
     "TAVRIN_MCP_COMMAND: cannot be used with TAVRIN_MCP_TOKEN_FILE"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw"},
      {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"},
      {"TAVRIN_MCP_COMMAND", "true"}},
     "TAVRIN_MCP_COMMAND: cannot be used with TAVRIN_MCP_CLIENT_ID"},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/token"}, {"TAVRIN_MCP_URL", passwordURL}},
     "TAVRIN_MCP_URL: a user name or password: cannot be used with TAVRIN_MCP_TOKEN_FILE"},
    {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/token"}, {"TAVRIN_MCP_URL", "http://gw@127.0.0.1:1/mcp"}},
     "TAVRIN_MCP_URL: a user name or password: cannot be used with TAVRIN_MCP_TOKEN_FILE"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw"},
      {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"},
      {"TAVRIN_MCP_URL", passwordURL}},
     "TAVRIN_MCP_URL: a user name or password: cannot be used with TAVRIN_MCP_CLIENT_ID"},
    {{{"TAVRIN_MCP_ISSUER", "https://as.example"}},
     "TAVRIN_MCP_ISSUER: needs TAVRIN_MCP_CLIENT_ID"},
    {{{"TAVRIN_MCP_ISSUER", "https://as.example"}, {"TAVRIN_MCP_TOKEN_FILE", "<dir>/token"}},
     "TAVRIN_MCP_ISSUER: needs TAVRIN_MCP_CLIENT_ID"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw"},
      {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"},
      {"TAVRIN_MCP_ISSUER", "http://as.example"}},
     "TAVRIN_MCP_ISSUER=http://as.example: want an https URL, or http to a loopback host, without "
     "query or fragment"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw"},
      {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"},
      {"TAVRIN_MCP_ISSUER", "http://127.0.0.1.nip.io:9"}},
     "TAVRIN_MCP_ISSUER=http://127.0.0.1.nip.io:9: want an https URL, or http to a loopback host, "
     "without query or fragment"},
    {{{"TAVRIN_MCP_CLIENT_ID", "gw"},
      {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"},
      {"TAVRIN_MCP_ISSUER", "https://gw:pw@as.example/t?x"}},
     "TAVRIN_MCP_ISSUER=https://gw:xxxxx@as.example/t?x: want an https URL, or http to a loopback "
     "host, without query or fragment"},
    {{{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"},
      {"TAVRIN_MCP_TOKEN_FILE", "<dir>/token"}},
     "TAVRIN_MCP_CREDENTIALS_FILE: cannot be used with TAVRIN_MCP_TOKEN_FILE"},
    {{{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"},
      {"TAVRIN_MCP_CLIENT_ID", "gw"},
      {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"}},
     "TAVRIN_MCP_CREDENTIALS_FILE: cannot be used with TAVRIN_MCP_CLIENT_ID"},
    {{{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"}, {"TAVRIN_MCP_COMMAND", "true"}},
     "TAVRIN_MCP_COMMAND: cannot be used with TAVRIN_MCP_CREDENTIALS_FILE"},
    {{{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"}, {"TAVRIN_MCP_URL", passwordURL}},
     "TAVRIN_MCP_URL: a user name or password: cannot be used with TAVRIN_MCP_CREDENTIALS_FILE"},
    {{{"TAVRIN_LOGIN_LISTEN", "127.0.0.1"}}, "TAVRIN_LOGIN_LISTEN=127.0.0.1: want host:port"},
    {{{"TAVRIN_MCP_CLIENT_METADATA_URL", "http://ops.example/client.json"}},
     "TAVRIN_MCP_CLIENT_METADATA_URL=http://ops.example/client.json: want an https URL with a "
     "path, without fragment or user"},
    {{{"TAVRIN_MCP_CLIENT_METADATA_URL", "https://ops.example"}},
     "TAVRIN_MCP_CLIENT_METADATA_URL=https://ops.example: want an https URL with a path, "
     "without fragment or user"},
    {{{"TAVRIN_MCP_CLIENT_METADATA_URL", "https://ops.example/"}},
     "TAVRIN_MCP_CLIENT_METADATA_URL=https://ops.example/: want an https URL with a path, "
     "without fragment or user"},
    {{{"TAVRIN_MCP_CLIENT_METADATA_URL", "https://ops.example/c.json#x"}},
     "TAVRIN_MCP_CLIENT_METADATA_URL=https://ops.example/c.json#x: want an https URL with a "
     "path, without fragment or user"},
    {{{"TAVRIN_MCP_CLIENT_METADATA_URL", "https://me@ops.example/c.json"}},
     "TAVRIN_MCP_CLIENT_METADATA_URL=https://me@ops.example/c.json: want an https URL with a "
     "path, without fragment or user"},
    {{{"TAVRIN_MCP_CLIENT_METADATA_URL", "ops.example/c.json"}},
     "TAVRIN_MCP_CLIENT_METADATA_URL=ops.example/c.json: want an https URL with a path, "
     "without fragment or user"},
    {{{"TAVRIN_MCP_CLIENT_KEY_FILE", "<dir>/ed25519Key"}},
     "TAVRIN_MCP_CLIENT_KEY_FILE: <dir>/ed25519Key: want an RSA or P-256 key"},
    {{{"TAVRIN_MCP_CLIENT_KEY_FILE", "<dir>/p256Key"}},
     "TAVRIN_MCP_CLIENT_KEY_FILE: needs TAVRIN_MCP_CLIENT_ID"},
    {{{"TAVRIN_MCP_CLIENT_KEY_FILE", "<dir>/p256Key"},
      {"TAVRIN_MCP_CLIENT_ID", "gw"},
      {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"}},
     "TAVRIN_MCP_CLIENT_KEY_FILE: cannot be used with TAVRIN_MCP_CLIENT_SECRET_FILE"},
    {{{"TAVRIN_MCP_CLIENT_KEY_FILE", "<dir>/notAKey"}},
     "TAVRIN_MCP_CLIENT_KEY_FILE: <dir>/notAKey: not a PEM private key"},
    {{{"TAVRIN_MCP_CLIENT_KEY_FILE", "<dir>/missing"}},
     "TAVRIN_MCP_CLIENT_KEY_FILE: open <dir>/missing: no such file or directory"},
    {{{"TAVRIN_MCP_CLIENT_KEY_FILE", "<dir>/routesTooLong"}},
     "TAVRIN_MCP_CLIENT_KEY_FILE: <dir>/routesTooLong: longer than 16384 bytes"},
    {{{"TAVRIN_MCP_SCOPE", "a\tb"}}, "TAVRIN_MCP_SCOPE=a\tb: want printable ASCII"},
    // A setting's own fault is told before the company it keeps.
    {{{"TAVRIN_MCP_COMMAND", "node server.js"},
      {"TAVRIN_MCP_URL", "http://127.0.0.1:1/mcp"},
      {"TAVRIN_ADMIN_LISTEN", "nonsense"}},
     "TAVRIN_ADMIN_LISTEN=nonsense: want host:port"},
};

// Each refusal is a configuration error with its exact text, which shows no
// secret: neither a file's contents nor the URL's password.
TEST_F(configTest, everyRefusalAndItsText) {
    for (const refusal& r : refusals) {
        SCOPED_TRACE(shown(r.env));
        const auto cfg = read(r.env);
        ASSERT_FALSE(cfg) << "taken";
        EXPECT_EQ(cfg.error().message(), placed(r.text, dir.path));
        EXPECT_EQ(cfg.error().kind(), base::errorKind::config);
        EXPECT_EQ(cfg.error().message().find("s3cr3t"), std::string::npos);
        EXPECT_EQ(cfg.error().message().find(":pw@"), std::string::npos);
    }
}

// tavrin login's own: the credentials file is needed, and a pre-registered
// client may be public (no secret); the others are refused as for serve.
TEST_F(configTest, loginRefusalsAndWhatItTakes) {
    const refusal refused[] = {
        {{}, "TAVRIN_MCP_CREDENTIALS_FILE: needed by tavrin login"},
        {{{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"},
          {"TAVRIN_MCP_TOKEN_FILE", "<dir>/token"}},
         "TAVRIN_MCP_CREDENTIALS_FILE: cannot be used with TAVRIN_MCP_TOKEN_FILE"},
        {{{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"}, {"TAVRIN_MCP_COMMAND", "true"}},
         "TAVRIN_MCP_COMMAND: cannot be used with TAVRIN_MCP_CREDENTIALS_FILE"},
        {{{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"},
          {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"}},
         "TAVRIN_MCP_CLIENT_SECRET_FILE: needs TAVRIN_MCP_CLIENT_ID"},
    };
    for (const refusal& r : refused) {
        SCOPED_TRACE(shown(r.env));
        const auto cfg = read(r.env, cmd::command::login);
        ASSERT_FALSE(cfg) << "taken";
        EXPECT_EQ(cfg.error().message(), placed(r.text, dir.path));
    }
    const auto publicClient =
        read({{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"},
              {"TAVRIN_MCP_CLIENT_ID", "ops"},
              {"TAVRIN_MCP_ISSUER", "https://as.example"},
              {"TAVRIN_MCP_SCOPE", "mcp:tools offline_access"},
              {"TAVRIN_LOGIN_LISTEN", "127.0.0.1:8765"},
              {"TAVRIN_MCP_CLIENT_METADATA_URL", "https://ops.example/c.json"}},
             cmd::command::login);
    ASSERT_TRUE(publicClient) << publicClient.error().message();
    EXPECT_EQ(publicClient->mcpCredentialsFile, dir.path + "/credentials");
    EXPECT_EQ(publicClient->mcpClientID, "ops");
    EXPECT_EQ(publicClient->mcpClientSecret, "");
    EXPECT_EQ(publicClient->mcpIssuer, "https://as.example");
    EXPECT_EQ(publicClient->mcpScope, "mcp:tools offline_access");
    EXPECT_EQ(publicClient->loginListen, "127.0.0.1:8765");
    EXPECT_EQ(publicClient->mcpClientMetadataURL, "https://ops.example/c.json");
    // --client-metadata needs the address and no credentials file.
    const auto document = read({}, cmd::command::clientMetadata);
    ASSERT_FALSE(document) << "taken";
    EXPECT_EQ(document.error().message(),
              "TAVRIN_MCP_CLIENT_METADATA_URL: needed by tavrin login --client-metadata");
    const auto documented = read({{"TAVRIN_MCP_CLIENT_METADATA_URL", "https://ops.example/c.json"}},
                                 cmd::command::clientMetadata);
    ASSERT_TRUE(documented) << documented.error().message();
    EXPECT_EQ(documented->mcpClientMetadataURL, "https://ops.example/c.json");
    // A key in place of a secret, for serve as for login.
    const auto keyed =
        read({{"TAVRIN_MCP_CLIENT_ID", "gw"}, {"TAVRIN_MCP_CLIENT_KEY_FILE", "<dir>/p256Key"}});
    ASSERT_TRUE(keyed) << keyed.error().message();
    ASSERT_TRUE(keyed->mcpClientKey);
    EXPECT_STREQ(keyed->mcpClientKey->algorithm(), "ES256");
}

struct taken {
    variables env;
    std::function<void(cmd::config&)> change;  // what the values change in the defaults
};

// What each reader makes of good values, at the edges of their ranges, and
// the default that needs the whole configuration.
TEST_F(configTest, goodValuesAndWhatTheyGive) {
    const std::vector<taken> cases = {
        {{{"TAVRIN_MCP_COMMAND", "node 'my server.js' --stdio"}, {"TAVRIN_MCP_URL", ""}},
         [](cmd::config& c) {
             c.mcpCommand = "node 'my server.js' --stdio";
             c.mcpCommandWords = {"node", "my server.js", "--stdio"};
         }},
        {{{"TAVRIN_API_TOKEN_FILE", "<dir>/longest"}},
         [](cmd::config& c) { c.apiToken = "s3cr3t" + std::string(4090, 'a'); }},
        {{{"TAVRIN_MCP_TOKEN_FILE", "<dir>/token"}},
         [](cmd::config& c) { c.mcpToken = "s3cr3ttoken"; }},
        {{{"TAVRIN_MCP_CLIENT_ID", "g w~"}, {"TAVRIN_MCP_CLIENT_SECRET_FILE", "<dir>/secret"}},
         [](cmd::config& c) {
             c.mcpClientID = "g w~";
             c.mcpClientSecret = "s3cr3t value";
         }},
        {{{"TAVRIN_MCP_PROTOCOL", "2024-11-05"}}, [](cmd::config&) {}},
        {{{"TAVRIN_MCP_CREDENTIALS_FILE", "<dir>/credentials"},
          {"TAVRIN_MCP_ISSUER", "https://as.example"}},
         [this](cmd::config& c) {
             c.mcpCredentialsFile = dir.path + "/credentials";
             c.mcpIssuer = "https://as.example";
         }},
        {{{"TAVRIN_ACCESS_LOG", "1"}}, [](cmd::config& c) { c.accessLog = true; }},
        {{{"TAVRIN_ACCESS_LOG", "0"}}, [](cmd::config&) {}},
        {{{"TAVRIN_REST_TOOLS", "1"}}, [](cmd::config& c) { c.restTools = true; }},
        {{{"TAVRIN_LOG_FORMAT", "json"}},
         [](cmd::config& c) { c.logFormat = logging::format::json; }},
        {{{"TAVRIN_LOG_FORMAT", "text"}}, [](cmd::config&) {}},
        {{{"TAVRIN_MCP_FACE", "1"}}, [](cmd::config& c) { c.mcpFace = true; }},
        {{{"TAVRIN_MCP_FACE", "0"}}, [](cmd::config&) {}},
        {{{"TAVRIN_MCP_FACE_IDLE", "1"}}, [](cmd::config& c) { c.mcpFaceIdle = 1s; }},
        {{{"TAVRIN_MCP_FACE_IDLE", "86400"}}, [](cmd::config& c) { c.mcpFaceIdle = 86400s; }},
        {{{"TAVRIN_MCP_FACE_SESSIONS", "1"}}, [](cmd::config& c) { c.mcpFaceSessions = 1; }},
        {{{"TAVRIN_MCP_FACE_SESSIONS", "1000000"}},
         [](cmd::config& c) { c.mcpFaceSessions = 1000000; }},
        {{{"TAVRIN_MCP_PROTOCOL", "2025-11-25"}},
         [](cmd::config& c) {
             c.mcpProtocol = "2025-11-25";
             c.reopenSession = true;
         }},
        {{{"TAVRIN_MCP_PROTOCOL", "auto"}},
         [](cmd::config& c) {
             c.mcpProtocol = "auto";
             c.reopenSession = true;
         }},
        {{{"TAVRIN_MCP_PROTOCOL", "2026-07-28"}, {"TAVRIN_MCP_COMMAND", "server"}},
         [](cmd::config& c) {
             c.mcpProtocol = "2026-07-28";
             c.mcpCommand = "server";
             c.mcpCommandWords = {"server"};
         }},
        {{{"TAVRIN_MCP_PROTOCOL", "2025-03-26"}, {"TAVRIN_REOPEN_SESSION", "0"}},
         [](cmd::config& c) { c.mcpProtocol = "2025-03-26"; }},
        {{{"TAVRIN_MCP_PROTOCOL", "2025-06-18"}, {"TAVRIN_MCP_COMMAND", "server"}},
         [](cmd::config& c) {
             c.mcpProtocol = "2025-06-18";
             c.mcpCommand = "server";
             c.mcpCommandWords = {"server"};
         }},
        {{{"TAVRIN_REOPEN_SESSION", "1"}}, [](cmd::config& c) { c.reopenSession = true; }},
        {{{"TAVRIN_ADMIN_LISTEN", "127.0.0.1:9192"}},
         [](cmd::config& c) { c.adminListen = "127.0.0.1:9192"; }},
        {{{"TAVRIN_CORS_ORIGINS", "HTTPS://Chat.Example:443, http://127.0.0.1:5173"}},
         [](cmd::config& c) {
             c.corsOrigins = {"https://chat.example", "http://127.0.0.1:5173"};
         }},
        {{{"TAVRIN_MCP_ROOTS", " file:///srv/data, FILE://host/share%20x"}},
         [](cmd::config& c) {
             c.mcpRoots = {"file:///srv/data", "FILE://host/share%20x"};
         }},
        {{{"TAVRIN_MCP_TOKEN_INTERVAL", "0"}}, [](cmd::config& c) { c.mcpTokenInterval = 0s; }},
        {{{"TAVRIN_MCP_TOKEN_INTERVAL", "3600"}},
         [](cmd::config& c) { c.mcpTokenInterval = 3600s; }},
        {{{"TAVRIN_READY_CACHE", "0"}}, [](cmd::config& c) { c.readyCache = 0s; }},
        {{{"TAVRIN_READY_CACHE", "3600"}}, [](cmd::config& c) { c.readyCache = 3600s; }},
        {{{"TAVRIN_ROUTES_FILE", "<dir>/routes"}},
         [this](cmd::config& c) {
             c.routesFile = dir.path + "/routes";
             c.routes = query::routeTable{{}, {{{"hello"}, "greet", {}, false, false}}};
         }},
        {{{"TAVRIN_FAILURE_STATUS", "http"}}, [](cmd::config& c) { c.failureHTTPStatus = true; }},
        {{{"TAVRIN_FAILURE_STATUS", "200"}}, [](cmd::config&) {}},
        {{{"TAVRIN_LOOPS", "1"}}, [](cmd::config& c) { c.loops = 1; }},
        {{{"TAVRIN_LOOPS", "1024"}}, [](cmd::config& c) { c.loops = 1024; }},
        {{{"TAVRIN_REQUEST_TIMEOUT", "1"}}, [](cmd::config& c) { c.requestTimeout = 1s; }},
        {{{"TAVRIN_REQUEST_TIMEOUT", "3600"}}, [](cmd::config& c) { c.requestTimeout = 3600s; }},
        {{{"TAVRIN_IDLE_TIMEOUT", "1"}}, [](cmd::config& c) { c.idleTimeout = 1s; }},
        {{{"TAVRIN_IDLE_TIMEOUT", "3600"}}, [](cmd::config& c) { c.idleTimeout = 3600s; }},
        {{{"TAVRIN_CALL_TIMEOUT", "1"}}, [](cmd::config& c) { c.callTimeout = 1s; }},
        {{{"TAVRIN_CALL_TIMEOUT", "3600"}}, [](cmd::config& c) { c.callTimeout = 3600s; }},
        {{{"TAVRIN_REQUEST_MEMORY", "1"}}, [](cmd::config& c) { c.requestMemory = 1 << 20; }},
        {{{"TAVRIN_REQUEST_MEMORY", "65536"}},
         [](cmd::config& c) { c.requestMemory = std::size_t{65536} << 20; }},
        {{{"TAVRIN_MAX_MESSAGE_BYTES", "65535"}},
         [](cmd::config& c) { c.maxMessageBytes = 65535; }},
        {{{"TAVRIN_MAX_MESSAGE_BYTES", "0065535"}},
         [](cmd::config& c) { c.maxMessageBytes = 65535; }},
        {{{"TAVRIN_MAX_MESSAGE_BYTES", "1073741824"}},
         [](cmd::config& c) { c.maxMessageBytes = std::size_t{1} << 30; }},
    };
    for (const taken& t : cases) {
        SCOPED_TRACE(shown(t.env));
        const auto cfg = read(t.env);
        ASSERT_TRUE(cfg) << cfg.error().message();
        cmd::config want;
        t.change(want);
        EXPECT_EQ(*cfg, want);
    }
}

// Unset and empty select the default alike; a value is taken as it is.
TEST(configDefaultsTest, coreAddressesAndTheirDefaults) {
    struct addressCase {
        const char* variable;
        std::string cmd::config::*field;
        std::string fallback;
        std::string given;
    };
    for (const auto& c : {
             addressCase{"TAVRIN_LISTEN", &cmd::config::listen, ":8092", "127.0.0.1:0"},
             addressCase{"TAVRIN_MCP_URL", &cmd::config::mcpURL, "http://127.0.0.1:8090/mcp",
                         "http://[::1]:1/x"},
             addressCase{"TAVRIN_AGENT_SLUG", &cmd::config::agentSlug, "agent:tavrin", "agent:x"},
         }) {
        SCOPED_TRACE(c.variable);
        for (const auto& [vars, want] : {std::pair{variables{}, c.fallback},
                                         std::pair{variables{{c.variable, ""}}, c.fallback},
                                         std::pair{variables{{c.variable, c.given}}, c.given}}) {
            const auto cfg = readFrom(vars);
            ASSERT_TRUE(cfg) << cfg.error().message();
            EXPECT_EQ((*cfg).*c.field, want) << shown(vars);
        }
    }
}

// The value a default text begins with: up to ": ", "; " or " (".
std::string valueOf(std::string_view fallback) {
    for (std::string_view end : {": ", "; ", " ("})
        fallback = fallback.substr(0, fallback.find(end));
    return std::string(fallback);
}

// What --help says each default is, given as the value, reads as nothing
// given does: the texts cannot drift from the constants behind them.
TEST(configDefaultsTest, eachStatedDefaultIsTheDefault) {
    const auto defaults = readFrom({});
    ASSERT_TRUE(defaults) << defaults.error().message();
    EXPECT_EQ(*defaults, cmd::config{});
    for (const cmd::setting& row : cmd::settings()) {
        const std::string value = valueOf(row.fallback);
        // "none", or a default told in words ("the CPUs it may use").
        if (!row.read.take || value == "none" || value.find(' ') != std::string::npos) continue;
        SCOPED_TRACE(std::string(row.name) + "=" + value);
        const auto cfg = readFrom({{std::string(row.name), value}});
        ASSERT_TRUE(cfg) << cfg.error().message();
        EXPECT_EQ(*cfg, *defaults);
    }
}

// The help text, byte for byte: the table prints what the manual lists.
TEST(helpTest, everySettingWithItsMeaningAndDefault) {
    EXPECT_EQ(cmd::helpText(),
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
              "\n"
              "  TAVRIN_MCP_URL\n"
              "      the MCP server's endpoint\n"
              "      default: http://127.0.0.1:8090/mcp\n"
              "  TAVRIN_MCP_COMMAND\n"
              "      a command starting an MCP server spoken to over stdin and stdout\n"
              "      default: none: the server is at TAVRIN_MCP_URL\n"
              "  TAVRIN_AGENT_SLUG\n"
              "      the agent identifier echoed in every answer\n"
              "      default: agent:tavrin\n"
              "  TAVRIN_LISTEN\n"
              "      host:port to listen on; an empty host means all interfaces\n"
              "      default: :8092\n"
              "  TAVRIN_API_TOKEN_FILE\n"
              "      a file holding the bearer token /query asks callers for\n"
              "      default: none: no token asked for\n"
              "  TAVRIN_MCP_TOKEN_FILE\n"
              "      a file holding a bearer token sent to the MCP server\n"
              "      default: none\n"
              "  TAVRIN_MCP_CLIENT_ID\n"
              "      OAuth client identifier for tokens from the MCP server's authorization "
              "server\n"
              "      default: none\n"
              "  TAVRIN_MCP_CLIENT_SECRET_FILE\n"
              "      a file holding that OAuth client's secret\n"
              "      default: none\n"
              "  TAVRIN_MCP_CLIENT_KEY_FILE\n"
              "      a PEM private key (RSA or P-256) that OAuth client signs its token requests "
              "with, in place of a secret\n"
              "      default: none\n"
              "  TAVRIN_MCP_TOKEN_INTERVAL\n"
              "      seconds, 0 to 3600, from one OAuth token request's start to the next\n"
              "      default: 1\n"
              "  TAVRIN_MCP_ISSUER\n"
              "      the one authorization server that OAuth client's secret is sent to\n"
              "      default: none: the first the MCP server names\n"
              "  TAVRIN_MCP_CREDENTIALS_FILE\n"
              "      the file tavrin login writes its sign-ins to and tavrin serve takes its "
              "tokens from\n"
              "      default: none\n"
              "  TAVRIN_MCP_SCOPE\n"
              "      the scope tavrin login asks for, in place of the one it works out\n"
              "      default: none: the server's\n"
              "  TAVRIN_LOGIN_LISTEN\n"
              "      host:port of tavrin login's redirect listener\n"
              "      default: 127.0.0.1:0\n"
              "  TAVRIN_MCP_CLIENT_METADATA_URL\n"
              "      the https address where tavrin login --client-metadata's document is "
              "hosted: the client identifier where the authorization server takes such "
              "documents\n"
              "      default: none: dynamic registration\n"
              "  TAVRIN_MCP_PROTOCOL\n"
              "      the MCP revision offered: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25, "
              "2026-07-28; auto: the server's era detected, then 2026-07-28 or 2025-11-25\n"
              "      default: 2024-11-05\n"
              "  TAVRIN_MCP_ROOTS\n"
              "      comma-separated file:// URIs given to an MCP server that asks for roots\n"
              "      default: none: no roots capability; an empty list to a server that asks\n"
              "  TAVRIN_REOPEN_SESSION\n"
              "      1: open a new session when the MCP server forgot it; 0: never\n"
              "      default: 0; 1 with a later TAVRIN_MCP_PROTOCOL over HTTP\n"
              "  TAVRIN_ADMIN_LISTEN\n"
              "      host:port of the /metrics and /readyz listener\n"
              "      default: none: no admin listener\n"
              "  TAVRIN_READY_CACHE\n"
              "      seconds, 0 to 3600, for which one ping's outcome answers /readyz\n"
              "      default: 1\n"
              "  TAVRIN_FAILURE_STATUS\n"
              "      http: a failure envelope's status tells what failed (502, 503, 504, 422); "
              "200: always 200\n"
              "      default: 200\n"
              "  TAVRIN_CORS_ORIGINS\n"
              "      comma-separated origins whose web pages may call /query\n"
              "      default: none: every request carrying Origin is refused\n"
              "  TAVRIN_ROUTES_FILE\n"
              "      a JSON file of the phrase rules and entities questions are routed by\n"
              "      default: none: the built-in rules\n"
              "  TAVRIN_LOOPS\n"
              "      how many event loops to run, 1 to 1024\n"
              "      default: the CPUs it may use (affinity mask, cgroup CPU quota)\n"
              "  TAVRIN_REQUEST_TIMEOUT\n"
              "      seconds, 1 to 3600, for a request's head from its first byte and between "
              "pieces of its body, and for a connection's first byte from its accept\n"
              "      default: 30\n"
              "  TAVRIN_IDLE_TIMEOUT\n"
              "      seconds, 1 to 3600, a kept-alive connection may wait for its next request\n"
              "      default: 75\n"
              "  TAVRIN_CALL_TIMEOUT\n"
              "      seconds, 1 to 3600, one exchange with the MCP server may take, a tool call "
              "included\n"
              "      default: 30\n"
              "  TAVRIN_REQUEST_MEMORY\n"
              "      MiB, 1 to 65536, that all requests still arriving may hold together\n"
              "      default: 64\n"
              "  TAVRIN_MAX_MESSAGE_BYTES\n"
              "      the most bytes of one MCP answer line or JSON body, 65535 to 1073741824\n"
              "      default: 16777216 (16 MiB)\n"
              "  TAVRIN_ACCESS_LOG\n"
              "      1: one log line per answered request; 0: none\n"
              "      default: 0\n"
              "  TAVRIN_REST_TOOLS\n"
              "      1: every tool as POST /tools/NAME, with GET /openapi.json and GET /docs; 0: "
              "none\n"
              "      default: 0\n"
              "  TAVRIN_LOG_FORMAT\n"
              "      text: lines as key=value; json: one JSON object a line\n"
              "      default: text\n"
              "  TAVRIN_MCP_FACE\n"
              "      1: serve MCP clients at /mcp, relayed to the MCP server; 0: no /mcp\n"
              "      default: 0\n"
              "  TAVRIN_MCP_FACE_IDLE\n"
              "      seconds, 1 to 86400, after which an unused /mcp session ends\n"
              "      default: 1800\n"
              "  TAVRIN_MCP_FACE_SESSIONS\n"
              "      how many /mcp sessions may be open at once, 1 to 1000000\n"
              "      default: 10000\n"
              "  HTTP_PROXY, HTTPS_PROXY, NO_PROXY\n"
              "      proxies for MCP exchanges (never for loopback)\n"
              "      default: none\n"
              "  SSL_CERT_FILE, SSL_CERT_DIR\n"
              "      CA certificates for an https MCP server\n"
              "      default: the system's\n"
              "\n"
              "See tavrin(1) and /usr/share/doc/tavrin/README.md.\n");
}

}  // namespace
}  // namespace tavrin::testing
