// The clean form of a request path, which the server redirects to. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::http {

// The cleaned form of a request path: a leading "/", no doubled slashes, no
// "." or ".." segments, and a trailing "/" kept when the path had one.
std::string cleanPath(std::string_view path);
// cleanPath(path) == path, without building the cleaned form.
bool isCleanPath(std::string_view path) noexcept;

}  // namespace tavrin::http
