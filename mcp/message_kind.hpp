// What a JSON-RPC message the client frames is, as its transports need to
// know it without reading the message again.
#pragma once

namespace tavrin::mcp {

// A notification is framed without an "id" and expects no answer of its own.
enum class messageKind { request, notification };

}  // namespace tavrin::mcp
