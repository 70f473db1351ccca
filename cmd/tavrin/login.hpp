// `tavrin login`: one sign-in to the MCP server's authorization server with
// the authorization code grant and PKCE (S256), whose tokens go to
// TAVRIN_MCP_CREDENTIALS_FILE. Prints the address to open on standard
// output, waits up to 5 minutes for the browser to come back to the loopback
// redirect, then "signed in to ISSUER scope=\"...\"" and 0; any failure is one
// line on standard error, "tavrin login: ...", and 1. Runs its exchanges on
// an io_context of its own on the calling thread. With --client-metadata
// (args, the words after "login"), prints the client metadata document to
// host at TAVRIN_MCP_CLIENT_METADATA_URL instead, and 0.
#pragma once

#include <span>

namespace tavrin::cmd {

int login(std::span<char* const> args);

}  // namespace tavrin::cmd
