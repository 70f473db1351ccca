#include "http/message.hpp"

namespace tavrin::http {

void putHeader(std::vector<header>& headers, std::size_t at, std::string_view name,
               std::string_view value) {
    if (at < headers.size()) {
        headers[at].name.assign(name);
        headers[at].value.assign(value);
    } else {
        headers.push_back({std::string(name), std::string(value)});
    }
}

const std::string* request::findHeader(std::string_view name) const {
    for (const auto& h : headers)
        if (sameHeaderName(h.name, name)) return &h.value;
    return nullptr;
}

void response::setHeader(std::string_view name, std::string_view value) {
    for (auto& h : headers) {
        if (sameHeaderName(h.name, name)) {
            h.value = value;
            return;
        }
    }
    if (spare_.empty()) {
        headers.push_back({std::string(name), std::string(value)});
        return;
    }
    header& h = headers.emplace_back(std::move(spare_.back()));
    spare_.pop_back();
    h.name.assign(name);
    h.value.assign(value);
}

void response::clear() {
    status = 200;
    for (auto& h : headers)
        spare_.push_back(std::move(h));
    headers.clear();
    body.clear();
}

const std::string* responseHead::findHeader(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (sameHeaderName(it->name, name)) return &it->value;
    }
    return nullptr;
}

// Headers set earlier under other names stay in the answer; an earlier body is replaced.
void writeError(response& res, std::string_view message, unsigned status) {
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body.assign(message);
    res.body.push_back('\n');
}

}  // namespace tavrin::http
