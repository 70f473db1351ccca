// The bearer token /query asks its callers for (TAVRIN_API_TOKEN_FILE), which
// a reload may replace while requests are being admitted on every loop: a
// request whose head was admitted stays admitted; the heads checked after the
// replacement need the new token.
//
// Thread rules: admits() on any number of loops at once, without a lock;
// replace() on any thread.
#pragma once

#include <string>

#include "http/message.hpp"
#include "loops/published_text.hpp"

namespace tavrin::query {

class tokenHolder {
  public:
    explicit tokenHolder(std::string token);

    // Whether req carries "Authorization: Bearer <token>" with the token
    // now held (bearer.hpp).
    bool admits(const http::request& req) const;
    void replace(std::string token);

  private:
    loops::publishedText token_;
};

}  // namespace tavrin::query
