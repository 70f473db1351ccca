// tavrin's answer to a client's initialize: the MCP server's serverInfo and
// instructions as the server gave them at tavrin's own handshake, its
// capabilities less what tavrin does not relay yet (the list_changed
// notifications and resource subscriptions, which need a stream to the
// client), and the revision negotiated with this client. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "face/downstream_revision.hpp"

namespace tavrin::face {

// The result member of the answer, from the raw result of the server's
// initialize (empty or unreadable: an empty serverInfo and no capabilities).
std::string initializeResult(std::string_view serverResult, downstreamRevision revision);

}  // namespace tavrin::face
