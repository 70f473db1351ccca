// The credential the MCP client sends as "Authorization: Bearer <token>":
// a fixed token, one obtained with OAuth client credentials from the
// authorization server the MCP server names, or one `tavrin login` signed in
// for and keeps in the credentials file.
//
// With client credentials there is no token until the MCP server first
// answers 401. Such an answer is kept from the caller's reader: the token
// endpoint is found (once, see discovery.hpp), a token asked for, and the
// request sent once more with it; a second 401 fails the exchange. A token
// whose expires_in is known is renewed in the background on the first
// exchange after 90% of its life, or 60 s before its end when that is
// later; past its end, exchanges wait for the new one. One renewal at a time
// for the whole process (loops/single_flight.hpp): every exchange that needs
// it, on any loop, waits for that one; and one starts at most once an
// interval (a second unless the credential is given another): within it an
// exchange that needs another fails at once with the last one's error.
// Renewals are logged ("tavrin: mcp token obtained" / "tavrin: mcp token
// request failed"); the token and the secret never are, nor stand in any
// error text. Failures read "oauth: ...".
//
// With the credentials file, the token is the sign-in's, renewed with its
// refresh token 60 s before its end, and on a 401, by the same single
// flight. A renewal first reads the file again (a new `tavrin login` is
// taken as it is, without a restart); a rotated refresh token is written
// back to the file before the new access token is used. When no renewal
// can help, the exchange fails with "oauth: sign-in expired; run tavrin
// login" (no refresh token, or one the server refused), "oauth: the server
// now uses ISSUER; run tavrin login" (its metadata names another
// authorization server) or, for a 403 insufficient_scope, "oauth: the
// server asks for scope \"X\"; run tavrin login" (never asked for here: a
// person must grant it), each logged at WARN at most once a minute
// ("tavrin: sign in again").
//
// The fixed token, or the client secret, may be replaced while exchanges run
// (a reload): an exchange under way keeps what it sent; the next sends the
// new token, and the next token request uses the new secret.
//
// Thread rules: send() may run on any number of loops at once, and the
// replacements on any thread. The fixed token is read without a lock
// (loops/published_text.hpp). The obtained token, its times and the secret
// are guarded by one mutex held only around reads and stores, never across
// a network wait; the renewal's own state is the flight's. A renewal runs
// on the loop of the exchange that started it, and each waiter resumes on
// its own loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "http/client/client.hpp"
#include "loops/published_text.hpp"
#include "loops/single_flight.hpp"
#include "oauth/challenge.hpp"
#include "oauth/credentials_file.hpp"
#include "oauth/discovery.hpp"

namespace tavrin::oauth {

// How renewals are spaced, and the clock they and the token's times are
// read on (steady_clock's, or a test's own).
// The least time from one token request's start to the next unless set.
inline constexpr std::chrono::seconds defaultRenewalInterval{1};

struct renewalRules {
    std::chrono::steady_clock::duration interval = defaultRenewalInterval;  // start to start
    loops::singleFlight<base::result<std::string>>::nowFunction now =
        &std::chrono::steady_clock::now;
};

// A sign-in of the credentials file: the file, the issuer its entry is
// kept under, and the entry as it was read.
struct signInFile {
    std::string path;
    std::string issuer;
    signedIn entry;
    std::shared_ptr<const signingKey> key;  // signs the refresh requests, when given
};

class bearerCredential {
  public:
    // A fixed token, sent as it is: a 401 is the server's answer like any other.
    explicit bearerCredential(std::string token);
    // Tokens for the resource at mcpURL, asked for with credentials; every
    // OAuth exchange has the time limit limit.
    bearerCredential(std::string mcpURL, clientCredentials credentials,
                     std::chrono::milliseconds limit, renewalRules rules = {});
    // The sign-in's tokens, renewed as above.
    bearerCredential(std::string mcpURL, signInFile signIn, std::chrono::milliseconds limit,
                     renewalRules rules = {});

    // For the next exchanges: the fixed token (a credential made with one),
    // or the client secret (one made with client credentials).
    void replaceToken(std::string token);
    void replaceSecret(std::string secret);
    // A credential made with the credentials file reads it again and takes
    // its entry's tokens when they changed (a reload); false when the file
    // does not read (logged), or for another credential.
    bool rereadSignIn();

    // Sends req (whose authorization it sets) through the HTTP client, the
    // answer to sink, as above.
    boost::asio::awaitable<base::result<http::clientResponse>> send(http::clientRequest req,
                                                                    http::bodySink& sink);

  private:
    using outcome = base::result<std::string>;  // a token to send, or why there is none
    using flight = loops::singleFlight<outcome>;
    using clock = flight::clock;
    using waiter = flight::waiter;

    friend boost::asio::awaitable<void> runRenewal(bearerCredential* self,
                                                   std::optional<bearerChallenge> challenge);
    friend boost::asio::awaitable<void> renewSignIn(bearerCredential* self,
                                                    bearerChallenge challenge);

    boost::asio::awaitable<base::result<http::clientResponse>> sendRenewing(http::clientRequest req,
                                                                            http::bodySink& sink);
    // The token to send now (empty before the first), starting a renewal on
    // loop when it is due; nullopt when the exchange must wait for one.
    std::optional<std::string> tokenNow(const boost::asio::any_io_executor& loop);
    // Waiters for the token to send, and for one to replace rejected, which
    // the server refused with challenge.
    void enlistForToken(waiter w);
    void enlistAfter(const std::string& rejected, bearerChallenge challenge, waiter w);
    // Stores what a renewal brought and hands it to its waiters.
    void finish(base::result<issuedToken> issued, std::optional<tokenPlan> plan);
    // Takes the entry's tokens (and their end, on the flight's clock) as
    // the ones to send; under mutex_.
    void adoptEntry(const signedIn& entry);
    // Logs that a person must sign in again, at most once a minute.
    void warnSignIn(const std::string& text);

    const bool fixedToken_;
    loops::publishedText fixed_;  // "Bearer <token>" of a fixed token, else empty
    std::string mcpURL_;
    clientCredentials credentials_;
    std::chrono::milliseconds limit_{0};

    std::mutex mutex_;
    std::string token_;  // the last token obtained, empty before the first
    std::optional<clock::time_point> renewAt_, expiresAt_;
    std::optional<tokenPlan> plan_;     // once discovery has succeeded
    std::optional<signInFile> signIn_;  // with the credentials file
    std::optional<clock::time_point> warnedAt_;

    flight renewal_;
};

}  // namespace tavrin::oauth
