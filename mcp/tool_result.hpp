// The normalisation of a tool's result into one JSON value. Pure and thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace tavrin::mcp {

// A tool's normalised result, and whether the tool flagged the result as its
// own failure (an unknown tool, bad arguments, a handler that threw).
struct toolResult {
    json::value value;
    bool isError = false;  // the result's "isError" member is true
};

// The normalised form of a tool result's raw JSON text:
//   the first "text" item whose whole text is one JSON document, held in its
//   written form (json::writtenText, exactly what writing its parsed value
//   gives);
//   otherwise one text as a string, several as an array of strings, none as
//   null; and the raw text itself as a string when it does not have the shape
//   {"content":[{"type":string,"text":string},...]} (null counting as absent).
// isError is set only by an object result whose "isError" member is true;
// any other value of that member leaves it unset and the shape unchanged.
// With extras, the same scan also keeps what the normalised value leaves
// out (toolExtras).
struct toolExtras;
toolResult normaliseToolResult(std::string_view rawResult, toolExtras* extras = nullptr);

// What a tool result holds that the normalised value leaves out: the items
// of its "content" that are not text (images, audio, resources, links, as
// the server sent them, in order) and its "structuredContent" when not
// null; both read only from a result that reads as an object.
struct toolExtras {
    json::array content;
    std::optional<json::value> structured;
};

}  // namespace tavrin::mcp
