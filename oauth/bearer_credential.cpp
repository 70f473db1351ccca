#include "oauth/bearer_credential.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "logging/log.hpp"

namespace tavrin::oauth {

namespace asio = boost::asio;

namespace {

// Passes an answer on unless it is a 401, whose challenge it keeps instead:
// the reader above never sees a refusal that a new token may mend.
class challengeCatcher final : public http::bodySink {
  public:
    explicit challengeCatcher(http::bodySink& sink) : sink_(sink) {}

    void onHead(const http::responseHead& head) override {
        if (head.status != 401) return sink_.onHead(head);
        caught_ = true;
        challenge_ = findBearerChallenge(head).value_or(bearerChallenge{});
    }
    bool onBody(std::string_view bytes) override { return !caught_ && sink_.onBody(bytes); }

    bool caught() const noexcept { return caught_; }
    bearerChallenge& challenge() noexcept { return challenge_; }

  private:
    http::bodySink& sink_;
    bool caught_ = false;
    bearerChallenge challenge_;
};

std::string bearerHeader(std::string_view token) {
    return "Bearer " + std::string(token);
}

// When to renew a token that lives for life: 60 s before its end, but not
// before 90% of it has passed.
std::chrono::milliseconds renewAfter(std::chrono::milliseconds life) {
    return std::max(life * 9 / 10, life - std::chrono::milliseconds(std::chrono::seconds(60)));
}

base::error refusedNewToken() {
    return base::error(
        "oauth", base::error(base::errorKind::protocol, "the MCP server refused a new token"));
}

// For an exchange whose token was refused: any other token will do, the
// one a renewal got since.
struct otherThan {
    std::string rejected;
    bool operator()(const base::result<std::string>& last) const {
        return last && *last != rejected;
    }
};

// What such an exchange makes of the renewal that stands (one started less
// than an interval ago, which got the very token refused, or failed).
base::result<std::string> refusedStanding(base::result<std::string> last) {
    if (last) return std::unexpected(refusedNewToken());
    return last;
}

// Starts a renewal, answering challenge if there is one, on the loop given.
auto renewer(bearerCredential* self, std::optional<bearerChallenge> challenge) {
    return [self, challenge = std::move(challenge)](const asio::any_io_executor& loop) mutable {
        asio::co_spawn(loop, runRenewal(self, std::move(challenge)), asio::detached);
    };
}

}  // namespace

bearerCredential::bearerCredential(std::string token)
    : fixedToken_(true), fixed_(bearerHeader(token)), renewal_(clock::duration::zero()) {}

bearerCredential::bearerCredential(std::string mcpURL, clientCredentials credentials,
                                   std::chrono::milliseconds limit, renewalRules rules)
    : fixedToken_(false),
      fixed_(std::string()),
      mcpURL_(std::move(mcpURL)),
      credentials_(std::move(credentials)),
      limit_(limit),
      renewal_(rules.interval, clock::duration::zero(), std::move(rules.now)) {}

// Not a coroutine itself: a fixed token costs the exchange no frame of its own.
asio::awaitable<base::result<http::clientResponse>> bearerCredential::send(http::clientRequest req,
                                                                           http::bodySink& sink) {
    if (fixedToken_) {
        req.authorization = fixed_.read();
        return http::send(std::move(req), sink);
    }
    return sendRenewing(std::move(req), sink);
}

void bearerCredential::replaceToken(std::string token) {
    fixed_.publish(bearerHeader(token));
}

void bearerCredential::replaceSecret(std::string secret) {
    std::lock_guard lock(mutex_);
    credentials_.secret = std::move(secret);
}

asio::awaitable<base::result<http::clientResponse>> bearerCredential::sendRenewing(
    http::clientRequest req, http::bodySink& sink) {
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    std::optional<std::string> ready = tokenNow(loop);
    // Apart from a condition: g++ 12 miscompiles co_await inside one.
    outcome token = std::string();
    if (ready) {
        token = std::move(*ready);
    } else {
        token = co_await loops::waitAs<outcome>([this](waiter w) { enlistForToken(std::move(w)); });
    }
    if (!token) co_return std::unexpected(std::move(token.error()));

    // Kept for the one send again, which a 401 allows: the server refused
    // the request before acting on it.
    http::clientRequest again = req;
    if (!token->empty()) req.authorization = bearerHeader(*token);
    challengeCatcher first(sink);
    auto sent = co_await http::send(std::move(req), first);
    if (!sent || !first.caught()) co_return sent;

    outcome renewed = co_await loops::waitAs<outcome>([this, &token, &first](waiter w) {
        enlistAfter(*token, std::move(first.challenge()), std::move(w));
    });
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    again.authorization = bearerHeader(*renewed);
    challengeCatcher second(sink);
    sent = co_await http::send(std::move(again), second);
    if (sent && second.caught()) co_return std::unexpected(refusedNewToken());
    co_return sent;
}

std::optional<std::string> bearerCredential::tokenNow(const asio::any_io_executor& loop) {
    std::unique_lock lock(mutex_);
    const auto now = renewal_.now();
    const bool expired = expiresAt_ && now >= *expiresAt_;
    // Before the first token, exchanges wait for the renewal under way.
    if (expired || (token_.empty() && renewal_.inFlight())) return std::nullopt;
    std::string token = token_;
    const bool due = renewAt_ && now >= *renewAt_;
    lock.unlock();
    if (due) renewal_.kick(loop, renewer(this, std::nullopt));
    return token;
}

void bearerCredential::enlistForToken(waiter w) {
    std::unique_lock lock(mutex_);
    const bool expired = expiresAt_ && renewal_.now() >= *expiresAt_;
    if (!expired && !(token_.empty() && renewal_.inFlight())) {
        outcome ready = token_;
        lock.unlock();
        loops::resume(std::move(w), std::move(ready));
        return;
    }
    lock.unlock();
    // The renewal under way, or a new one; within the interval the last
    // one's outcome: its error, or the token it got, expired as it is.
    renewal_.join(std::move(w), renewer(this, std::nullopt));
}

void bearerCredential::enlistAfter(const std::string& rejected, bearerChallenge challenge,
                                   waiter w) {
    std::unique_lock lock(mutex_);
    if (!token_.empty() && token_ != rejected) {
        // Another exchange's renewal has replaced the refused token already.
        outcome ready = token_;
        lock.unlock();
        loops::resume(std::move(w), std::move(ready));
        return;
    }
    lock.unlock();
    renewal_.join(std::move(w), renewer(this, std::move(challenge)), refusedStanding,
                  otherThan{rejected});
}

// Named steps, no temporaries inside a co_await's expression: g++ 12
// mishandles those.
asio::awaitable<void> runRenewal(bearerCredential* self, std::optional<bearerChallenge> asked) {
    std::optional<tokenPlan> plan;
    bearerChallenge challenge;
    if (asked) challenge = std::move(*asked);
    clientCredentials credentials;
    {
        std::lock_guard lock(self->mutex_);
        plan = self->plan_;
        credentials = self->credentials_;
    }
    if (!plan) {
        base::result<tokenPlan> found = co_await discover(self->mcpURL_, std::move(challenge),
                                                          credentials.issuer, self->limit_);
        if (!found) {
            self->finish(std::unexpected(std::move(found.error())), std::nullopt);
            co_return;
        }
        plan = std::move(*found);
    } else if (!challenge.scope.empty()) {
        // The resource's challenge says what it wants now.
        plan->scope = std::move(challenge.scope);
    }
    tokenPlan asking = *plan;
    base::result<issuedToken> issued =
        co_await requestToken(std::move(asking), credentials, self->limit_);
    self->finish(std::move(issued), std::move(plan));
}

void bearerCredential::finish(base::result<issuedToken> issued, std::optional<tokenPlan> plan) {
    outcome result = issued ? outcome(issued->accessToken)
                            : std::unexpected(base::error("oauth", issued.error()));
    {
        std::lock_guard lock(mutex_);
        if (plan) plan_ = std::move(plan);
        if (issued) {
            token_ = issued->accessToken;
            renewAt_.reset();
            expiresAt_.reset();
            if (issued->expiresIn) {
                const auto now = renewal_.now();
                const std::chrono::milliseconds life = *issued->expiresIn;
                renewAt_ = now + renewAfter(life);
                expiresAt_ = now + life;
            }
        }
    }
    if (issued && issued->expiresIn) {
        logging::logInfo("tavrin: mcp token obtained",
                         {{"expires_in", std::to_string(issued->expiresIn->count())}});
    } else if (issued) {
        logging::logInfo("tavrin: mcp token obtained");
    } else {
        logging::logError("tavrin: mcp token request failed",
                          {{"error", result.error().message()}});
    }
    // Once the token is in place: an exchange handed this outcome finds it.
    renewal_.settle(std::move(result));
}

}  // namespace tavrin::oauth
