#include "oauth/bearer_credential.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "logging/log.hpp"
#include "oauth/well_known.hpp"

namespace tavrin::oauth {

namespace asio = boost::asio;

namespace {

// Passes an answer on unless it is a 401, whose challenge it keeps instead:
// the reader above never sees a refusal that a new token may mend.
// With a sign-in, a 403 insufficient_scope is kept too: only the person can
// grant more.
class challengeCatcher final : public http::bodySink {
  public:
    challengeCatcher(http::bodySink& sink, bool scopeToo) : sink_(sink), scopeToo_(scopeToo) {}

    void onHead(const http::responseHead& head) override {
        if (head.status == 403 && scopeToo_) {
            auto challenge = findBearerChallenge(head);
            if (challenge && challenge->error == "insufficient_scope") {
                scopeAsked_ = true;
                challenge_ = std::move(*challenge);
                return;
            }
        }
        if (head.status != 401) return sink_.onHead(head);
        caught_ = true;
        challenge_ = findBearerChallenge(head).value_or(bearerChallenge{});
    }
    bool onBody(std::string_view bytes) override {
        return !caught_ && !scopeAsked_ && sink_.onBody(bytes);
    }

    bool caught() const noexcept { return caught_; }
    bool scopeAsked() const noexcept { return scopeAsked_; }
    bearerChallenge& challenge() noexcept { return challenge_; }

  private:
    http::bodySink& sink_;
    const bool scopeToo_;
    bool caught_ = false;
    bool scopeAsked_ = false;
    bearerChallenge challenge_;
};

std::string bearerHeader(std::string_view token) {
    return "Bearer " + std::string(token);
}

// When to renew a token that lives for life: 60 s before its end, but not
// before 90% of it has passed.
std::chrono::milliseconds renewAfter(std::chrono::milliseconds life) {
    // 3600 s gives max(3240, 3540) = 3540 s; 300 s gives max(270, 240) = 270 s; the two rules meet
    // at 600 s. Taking the larger also keeps the delay from going negative: 30 s gives 27 s, not
    // -30 s.
    return std::max(life * 9 / 10, life - std::chrono::milliseconds(std::chrono::seconds(60)));
}

constexpr std::chrono::minutes warnSpacing{1};
constexpr std::chrono::seconds renewBeforeEnd{60};

base::error signInError(std::string text) {
    return base::error(base::errorKind::protocol, std::move(text));
}

const char* const signInExpired = "sign-in expired; run tavrin login";

std::string scopeAskedText(const std::string& scope) {
    return "the server asks for scope \"" + scope + "\"; run tavrin login";
}

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The file's entry for issuer, when the file reads and holds one.
std::optional<signedIn> entryOf(const std::string& path, const std::string& issuer) {
    auto file = readCredentialsFile(path, false);
    if (!file) {
        logging::logError("tavrin: credentials file", {{"error", file.error().message()}});
        return std::nullopt;
    }
    const auto found = file->find(issuer);
    if (found == file->end()) return std::nullopt;
    return found->second;
}

// The entry's token as a renewal's outcome: its life what is left of it.
issuedToken fromEntry(const signedIn& entry) {
    issuedToken t{entry.accessToken, std::nullopt, entry.refreshToken, entry.scope};
    if (entry.expiresAt != 0) t.expiresIn = std::chrono::seconds(entry.expiresAt - unixNow());
    return t;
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

bearerCredential::bearerCredential(std::string mcpURL, signInFile signIn,
                                   std::chrono::milliseconds limit, renewalRules rules)
    : fixedToken_(false),
      fixed_(std::string()),
      mcpURL_(std::move(mcpURL)),
      limit_(limit),
      signIn_(std::move(signIn)),
      renewal_(rules.interval, clock::duration::zero(), std::move(rules.now)) {
    adoptEntry(signIn_->entry);
}

void bearerCredential::adoptEntry(const signedIn& entry) {
    token_ = entry.accessToken;
    renewAt_.reset();
    expiresAt_.reset();
    if (entry.expiresAt == 0) return;
    const auto now = renewal_.now();
    const std::chrono::seconds left(entry.expiresAt - unixNow());
    expiresAt_ = now + left;
    renewAt_ = *expiresAt_ - renewBeforeEnd;
}

bool bearerCredential::rereadSignIn() {
    if (!signIn_) return false;
    std::optional<signedIn> entry = entryOf(signIn_->path, signIn_->issuer);
    if (!entry) return false;
    std::lock_guard lock(mutex_);
    if (entry->accessToken != signIn_->entry.accessToken) {
        signIn_->entry = *entry;
        adoptEntry(*entry);
    }
    return true;
}

void bearerCredential::warnSignIn(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        const auto now = renewal_.now();
        if (warnedAt_ && now - *warnedAt_ < warnSpacing) return;
        warnedAt_ = now;
    }
    logging::logWarn("tavrin: sign in again", {{"error", text}});
}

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
    const bool signedInFile = signIn_.has_value();
    challengeCatcher first(sink, signedInFile);
    auto sent = co_await http::send(std::move(req), first);
    if (sent && first.scopeAsked()) {
        base::error asked("oauth", signInError(scopeAskedText(first.challenge().scope)));
        warnSignIn(asked.message());
        co_return std::unexpected(std::move(asked));
    }
    if (!sent || !first.caught()) co_return sent;

    outcome renewed = co_await loops::waitAs<outcome>([this, &token, &first](waiter w) {
        enlistAfter(*token, std::move(first.challenge()), std::move(w));
    });
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    again.authorization = bearerHeader(*renewed);
    challengeCatcher second(sink, signedInFile);
    sent = co_await http::send(std::move(again), second);
    if (sent && second.scopeAsked()) {
        base::error asked("oauth", signInError(scopeAskedText(second.challenge().scope)));
        warnSignIn(asked.message());
        co_return std::unexpected(std::move(asked));
    }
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
    if (self->signIn_) {
        bearerChallenge given = asked.value_or(bearerChallenge{});
        co_await renewSignIn(self, std::move(given));
        co_return;
    }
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
        const bool withKey = credentials.key != nullptr;
        base::result<tokenPlan> found = co_await discover(
            self->mcpURL_, std::move(challenge), credentials.issuer, self->limit_, withKey);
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

namespace {

// Where a sign-in's refresh token goes, from what discovery found: the
// authorization server must still be the one signed in to.
base::result<tokenPlan> signInPlan(base::result<discovered> found, const signInFile& signIn) {
    if (!found) return std::unexpected(std::move(found.error()));
    if (!sameIssuer(found->issuer, signIn.issuer)) {
        return std::unexpected(
            signInError("the server now uses " + found->issuer + "; run tavrin login"));
    }
    const std::string endpoint = serverText(*found, "token_endpoint");
    if (endpoint.empty()) {
        return std::unexpected(
            base::error("authorization server metadata",
                        base::error(base::errorKind::protocol, "no token_endpoint")));
    }
    clientAuth auth = clientAuth::none;
    if (signIn.key) {
        auto chosen = chooseKeyAuth(found->server.find("token_endpoint_auth_methods_supported"));
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        auth = *chosen;
    } else if (!signIn.entry.client.clientSecret.empty()) {
        auto chosen = chooseClientAuth(found->server.find("token_endpoint_auth_methods_supported"));
        if (!chosen) return std::unexpected(std::move(chosen.error()));
        auth = *chosen;
    }
    return tokenPlan{endpoint, auth, signIn.entry.resource, "", serverText(*found, "issuer")};
}

// The entry after a refresh: the new access token, the rotated refresh
// token when one came, the new end.
signedIn refreshed(signedIn entry, const issuedToken& issued) {
    entry.accessToken = issued.accessToken;
    if (!issued.refreshToken.empty()) entry.refreshToken = issued.refreshToken;
    entry.expiresAt = issued.expiresIn ? unixNow() + issued.expiresIn->count() : 0;
    if (!issued.scope.empty()) entry.scope = issued.scope;
    return entry;
}

// The entry replaced in the file, the other sign-ins kept as they are.
void writeBack(const signInFile& signIn) {
    auto file = readCredentialsFile(signIn.path, false);
    base::result<void> written =
        file ? base::result<void>{} : base::result<void>(std::unexpected(file.error()));
    if (file) {
        (*file)[signIn.issuer] = signIn.entry;
        written = writeCredentialsFile(signIn.path, *file);
    }
    if (!written) {
        logging::logError("tavrin: credentials file not written",
                          {{"error", written.error().message()}});
    }
}

}  // namespace

// A sign-in's renewal: the file's newer token if a new sign-in left one,
// else the refresh grant; discovery again on a 401, where the server may
// name another authorization server.
asio::awaitable<void> renewSignIn(bearerCredential* self, bearerChallenge challenge) {
    signInFile signIn;
    std::optional<tokenPlan> plan;
    std::string held;
    {
        std::lock_guard lock(self->mutex_);
        signIn = *self->signIn_;
        plan = self->plan_;
        held = self->token_;
    }
    if (std::optional<signedIn> now = entryOf(signIn.path, signIn.issuer)) {
        const bool newer = now->accessToken != held;
        signIn.entry = std::move(*now);
        issuedToken fresh = fromEntry(signIn.entry);
        if (newer && (!fresh.expiresIn || fresh.expiresIn->count() > 0)) {
            {
                std::lock_guard lock(self->mutex_);
                self->signIn_->entry = signIn.entry;
            }
            self->finish(std::move(fresh), std::move(plan));
            co_return;
        }
    }
    const bool refused = !challenge.resourceMetadata.empty() || !challenge.error.empty();
    if (!plan || refused) {
        std::string anyIssuer;  // the server's first: a move is to be seen
        base::result<discovered> found =
            co_await discoverServer(self->mcpURL_, std::move(challenge), std::move(anyIssuer),
                                    self->limit_, withoutMetadata::useDefaults);
        auto made = signInPlan(std::move(found), signIn);
        if (!made) {
            self->finish(std::unexpected(std::move(made.error())), std::nullopt);
            co_return;
        }
        plan = std::move(*made);
    }
    if (signIn.entry.refreshToken.empty()) {
        self->finish(std::unexpected(signInError(signInExpired)), std::move(plan));
        co_return;
    }
    const registration& client = signIn.entry.client;
    std::string secret = client.clientSecret;
    if (signIn.key) {
        auto signed_ = signIn.key->assertion(client.clientID, plan->issuer);
        if (!signed_) {
            self->finish(std::unexpected(std::move(signed_.error())), std::move(plan));
            co_return;
        }
        secret = std::move(*signed_);
    }
    tokenRequest form = makeGrantRequest(refreshTokenGrant(signIn.entry.refreshToken), plan->auth,
                                         client.clientID, secret, plan->resource, "");
    std::string endpoint = plan->tokenEndpoint;
    base::result<issuedToken> issued =
        co_await postTokenRequest(std::move(endpoint), std::move(form), self->limit_);
    if (!issued && issued.error().kind() == base::errorKind::protocol) {
        // The server answered, and not with a token: only a new sign-in helps.
        logging::logError("tavrin: refresh token refused", {{"error", issued.error().message()}});
        self->finish(std::unexpected(signInError(signInExpired)), std::move(plan));
        co_return;
    }
    if (issued) {
        signIn.entry = refreshed(std::move(signIn.entry), *issued);
        // On disk before it is used: a rotated refresh token is never lost.
        writeBack(signIn);
        std::lock_guard lock(self->mutex_);
        self->signIn_->entry = signIn.entry;
    }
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
                // A sign-in's token is renewed 60 s before its end.
                renewAt_ = now + (signIn_ ? life - std::chrono::milliseconds(renewBeforeEnd)
                                          : renewAfter(life));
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
        if (signIn_ && result.error().message().ends_with("; run tavrin login"))
            warnSignIn(result.error().message());
    }
    // Once the token is in place: an exchange handed this outcome finds it.
    renewal_.settle(std::move(result));
}

}  // namespace tavrin::oauth
