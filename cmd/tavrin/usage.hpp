// What `tavrin --help` and `tavrin --version` print: the command lines and
// every environment variable the gateway reads, from the settings table
// (settings.hpp).
#pragma once

#include <string>

namespace tavrin::cmd {

// "tavrin 2.0" and a line feed.
std::string versionText();

// The usage lines, then each variable with its meaning and default.
std::string helpText();

}  // namespace tavrin::cmd
