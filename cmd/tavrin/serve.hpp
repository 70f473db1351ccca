// `tavrin serve`: signals, configuration, the MCP session, the route table,
// the server, and the graceful stop. Runs on the main thread; returns the
// process exit status.
#pragma once

namespace tavrin::cmd {

int serve();

}  // namespace tavrin::cmd
