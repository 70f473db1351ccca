// Reads one MCP answer body into the response record as it arrives: an
// event stream line by line ("data: " lines decoded, everything else
// skipped), or, when the answer is labelled application/json, the whole body
// as one JSON-RPC message. Lines are bounded: a line must fit with its "\n"
// in 65,536 bytes. Not thread-safe: one reader per exchange, on its loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "logging/error.hpp"
#include "mcp/client.hpp"

namespace tavrin::mcp {

inline constexpr std::size_t maxLineBytes = 65535;

class answerReader final : public http::bodySink {
  public:
    explicit answerReader(mcpJSONRPCResponse& record) : record_(record) {}

    void onHead(const http::responseHead& head) override;
    bool onBody(std::string_view bytes) override;
    // Delivers the last line when the body ended without "\n".
    void finish();

    // The decoding failure that stopped the reading, if any.
    const std::optional<logging::error>& failure() const noexcept { return failure_; }
    // True when a line longer than the bound ended the reading.
    bool overlong() const noexcept { return overlong_; }
    // True when a "result" or "error" member has been decoded.
    bool decodedAny() const noexcept { return !record_.Result.empty() || !record_.Error.empty(); }

  private:
    bool takeLine(std::string_view line);
    bool decodeMessage(std::string_view text);

    mcpJSONRPCResponse& record_;
    bool jsonBody_ = false;
    bool finished_ = false;
    bool overlong_ = false;
    std::string pending_;  // a line not yet ended, or the whole JSON body
    std::optional<logging::error> failure_;
};

// Decodes one JSON-RPC message (a data line's payload or a JSON body) into
// the record: "result" and "error" replace the raw texts, null changes
// nothing. Fails with "parse response: ..." for anything but an object or null.
logging::result<void> decodeInto(mcpJSONRPCResponse& record, std::string_view text);

}  // namespace tavrin::mcp
