// The page GET /docs serves: one self-contained HTML document (its style
// and script inline, nothing loaded from elsewhere) that reads
// /openapi.json and lists each tool with its title, description and a form
// built from its input schema (text, number, checkbox, a select for an
// enum, a JSON text area for objects and arrays), whose Call button posts
// to /tools/NAME and shows the answer, pretty-printed. When the document
// names a bearer scheme the page asks for the token once and keeps it in
// memory only. Its calls carry the page's Origin, which /query's rules
// refuse unless the operator lists it; a refused call says so. Served
// under a Content-Security-Policy that allows only the
// page's own style and script (by their hashes) and requests to its own
// origin. Pure and thread-safe.
#pragma once

#include <string_view>

namespace tavrin::rest {

std::string_view docsPage() noexcept;
// The Content-Security-Policy the page is served with.
std::string_view docsPolicy() noexcept;

}  // namespace tavrin::rest
