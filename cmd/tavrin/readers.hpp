// The few ways a setting's value is read: each function makes the reader of
// one row of the settings table (settings.hpp); a row read in a way of its
// own gives its function as a settingReader. A reader is given a value
// that is set and not empty, takes it into the configuration or says why it
// cannot; the walk (readConfig) puts the setting in front of the reason.
// Thread rules: none; readers run once, at start.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cmd/tavrin/config.hpp"

namespace tavrin::cmd {

struct settingReader {
    // Fails with the reason alone, e.g. "want 1 or 0".
    std::function<base::result<void>(std::string_view value, config& cfg)> take;
    // Whether a refusal shows the value, "NAME=VALUE: reason", or only the
    // setting, "NAME: reason", for a file or a command, whose reason names
    // what matters of it (a file's contents are never shown).
    bool showsValue = true;
};

// "1" or "0": "want 1 or 0".
settingReader onOff(bool config::*field);

// Plain decimal digits from low to high, no sign, unit or space, stored by
// store (which scales it to what the configuration holds): "want UNIT from
// LOW to HIGH".
struct numberRange {
    std::size_t low;
    std::size_t high;
    std::string_view unit;  // "whole seconds"
};
settingReader number(numberRange range, void (*store)(config& cfg, std::size_t n));
// "LOW to HIGH", as the help text writes a range.
std::string rangeText(const numberRange& range);

// The file the value names, read whole, one trailing line feed dropped; at
// most 4096 bytes, not empty, and every byte one the secret's kind takes.
// Fails with "open PATH: ...", "read PATH: ..." or "PATH: why".
struct secretKind {
    bool (*fits)(std::string_view) noexcept;
    const char* want;
};
extern const secretKind bearerToken;   // letters, digits and -._~+/, then =
extern const secretKind clientSecret;  // printable ASCII
settingReader secretFile(std::string config::*field, const secretKind& kind);

// host:port as the listener reads it, the port named: "want host:port".
settingReader address(std::string config::*field);

// A list read by parse, which names the entry it refuses.
settingReader list(std::vector<std::string> config::*field,
                   base::result<std::vector<std::string>> (*parse)(std::string_view));

// The route table file the value names (query/routes.hpp), at most 16 MiB:
// "open PATH: ...", "read PATH: ...", "PATH: longer than N bytes", or the
// table's fault after "PATH: ".
settingReader routesFile();

// A PEM private key (RSA or P-256) from the file the value names, at most
// 16 KiB, for TAVRIN_MCP_CLIENT_KEY_FILE: "open PATH: ...", "PATH: not a PEM
// private key", "PATH: want an RSA or P-256 key".
settingReader privateKeyFile();

// Taken as it is.
settingReader text(std::string config::*field);

// Printable ASCII, the space too: "want printable ASCII".
settingReader printable(std::string config::*field);

}  // namespace tavrin::cmd
