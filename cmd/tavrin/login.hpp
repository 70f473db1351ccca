// `tavrin login`: one sign-in to the MCP server's authorization server with
// the authorization code grant and PKCE (S256), whose tokens go to
// TAVRIN_MCP_CREDENTIALS_FILE. Prints the address to open on standard
// output, waits up to 5 minutes for the browser to come back to the loopback
// redirect, then "signed in to ISSUER scope=\"...\"" and 0; any failure is one
// line on standard error, "tavrin login: ...", and 1. Runs its exchanges on
// an io_context of its own on the calling thread.
#pragma once

namespace tavrin::cmd {

int login();

}  // namespace tavrin::cmd
