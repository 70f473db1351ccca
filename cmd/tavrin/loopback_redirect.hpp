// The redirect listener of `tavrin login`: a plain HTTP listener on the
// loopback address that waits for the browser's GET /callback, answers any
// other path 404, and answers the callback with a short plain-text page.
// Blocking calls on the calling thread, one connection at a time: the
// command does nothing else meanwhile.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrin::cmd {

class loopbackRedirect {
  public:
    // Listens on hostPort ("127.0.0.1:0": an ephemeral port). Fails with
    // "TAVRIN_LOGIN_LISTEN=ADDRESS: REASON".
    static base::result<loopbackRedirect> listen(const std::string& hostPort);

    loopbackRedirect(loopbackRedirect&& other) noexcept;
    loopbackRedirect& operator=(loopbackRedirect&&) = delete;
    ~loopbackRedirect();

    // The redirect a client metadata document lists for the listen setting
    // hostPort: "http://HOST:PORT/callback", or "http://HOST/callback" for
    // port 0, as an authorization server takes a loopback redirect on any
    // port.
    static std::string uriFor(const std::string& hostPort);
    // The port of a redirect this listener made ("http://HOST:PORT/callback"),
    // for listening there again; none for another form.
    static std::optional<std::string> portOf(std::string_view redirectURI);

    // "http://HOST:PORT/callback", the port the one listened on.
    const std::string& redirectURI() const noexcept { return uri_; }

    // The query of the first GET /callback before deadline (its connection
    // kept for reply). Fails with "no sign-in came back within N minutes".
    base::result<std::string> awaitCallback(std::chrono::steady_clock::time_point deadline);
    // Answers the callback with page (plain text) and closes its connection.
    void reply(unsigned status, std::string_view page);

  private:
    loopbackRedirect(int listener, std::string uri) : listener_(listener), uri_(std::move(uri)) {}

    int listener_ = -1;
    int callback_ = -1;
    std::string uri_;
};

}  // namespace tavrin::cmd
