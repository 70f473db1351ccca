// How TAVRIN_MCP_COMMAND is shown in answers ("mcp_url") and log lines: as
// written, but with every value that reads as a secret's masked as URL
// passwords are (http/client/url_redaction.hpp). The program is shown as it
// is; after it, the value of a word NAME=VALUE whose NAME is a secret's
// name ("--api-key=sk-1", "API_TOKEN=t"), and the word after a flag whose
// name is a secret's ("--api-key sk-1", a next word not itself starting
// with "-"), read "xxxxx". A masked word is written anew (quoted only where
// its name part needs it); every other byte stays as written. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::cmd {

// command is one splitCommand reads (readConfig checked it).
std::string shownCommand(std::string_view command);

}  // namespace tavrin::cmd
