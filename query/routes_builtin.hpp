// The built-in route table's text: deploy/routes.example.json, compiled in
// (routes_builtin.cpp.in), so that the file and the table cannot differ.
#pragma once

#include <string_view>

namespace tavrin::query {

extern const std::string_view builtInRoutesText;

}  // namespace tavrin::query
