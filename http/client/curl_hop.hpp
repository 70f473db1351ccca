// One hop of an exchange as a libcurl transfer, for an https URL or one
// reached through a proxy: the easy handle set up for the request, curl's
// head and body callbacks feeding the hop (with the bounds and refusals the
// client's own transport keeps), the body handed over by a read callback
// that cannot rewind, and the finished transfer turned into the hop's
// answer or failure. Curl follows no redirect itself: a redirect's head is
// reported, and the exchange loop resolves its Location. Run on the thread
// of the loop whose multi handle carries the transfer.
#pragma once

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "http/client/client.hpp"
#include "http/client/curl_loop.hpp"
#include "http/client/errors.hpp"
#include "http/client/hop.hpp"

namespace tavrin::http::outbound {

// Where a curl hop goes, worked out once per URL: the checked URL, the
// proxy chosen for it (empty: none), and its scheme, host and port.
struct curlTarget {
    targetURL url;
    std::string proxy;
    std::string origin;
};

// An easy handle taken from a loop's pool and given back when it goes;
// get() is nullptr when none could be made.
class pooledEasy {
  public:
    explicit pooledEasy(curlLoop& loop) : loop_(loop), easy_(loop.acquire()) {}
    pooledEasy(const pooledEasy&) = delete;
    pooledEasy& operator=(const pooledEasy&) = delete;
    ~pooledEasy() {
        if (easy_ != nullptr) loop_.release(easy_);
    }
    CURL* get() const { return easy_; }

  private:
    curlLoop& loop_;
    CURL* easy_;
};

// Performs one hop of req to target, within left, and reports into hop:
// the answer's head and body, or hop.failure. The handle is taken from the
// loop's pool into easy on the exchange's first curl hop and kept for its
// others.
boost::asio::awaitable<void> curlHop(curlLoop& loop, std::optional<pooledEasy>& easy,
                                     const clientRequest& req, const curlTarget& target,
                                     std::chrono::milliseconds left, hopState& hop);

}  // namespace tavrin::http::outbound
