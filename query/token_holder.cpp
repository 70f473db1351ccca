#include "query/token_holder.hpp"

#include <utility>

#include "query/bearer.hpp"

namespace tavrin::query {

tokenHolder::tokenHolder(std::string token) : token_(std::move(token)) {}

bool tokenHolder::admits(const http::request& req) const {
    return presentsBearer(req, token_.read());
}

void tokenHolder::replace(std::string token) {
    token_.publish(std::move(token));
}

}  // namespace tavrin::query
