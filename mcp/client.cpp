#include "mcp/client.hpp"

#include <utility>

#include "json/write.hpp"
#include "logging/log.hpp"
#include "mcp/answer_reader.hpp"

namespace tavrin::mcp {

namespace {

// The message with members in sorted order, so every request begins with its id.
std::string frameMessage(std::int64_t id, bool notification, std::string_view method,
                         const std::optional<json::object>& params) {
    std::string out;
    out.reserve(96);
    out += '{';
    if (!notification) {
        out += "\"id\":";
        json::writeInteger(out, id);
        out += ',';
    }
    out += "\"jsonrpc\":\"2.0\",\"method\":";
    json::writeString(out, method);
    out += ",\"params\":";
    if (params) {
        json::write(out, *params);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

std::string statusText(unsigned status) {
    std::string s = std::to_string(status);
    while (s.size() < 3)
        s.insert(s.begin(), '0');
    return s;
}

// The exchange, not yet started. The request is built here and moved into
// send's frame, so doRequest's frame keeps no copy for the whole wait.
boost::asio::awaitable<logging::result<http::clientResponse>> startExchange(
    const mcpClient& client, std::chrono::milliseconds limit, std::int64_t id, bool notification,
    std::string_view method, std::optional<json::object> params, answerReader& reader) {
    http::clientRequest req;
    req.url = client.baseURL();
    req.limit = limit;
    req.body = frameMessage(id, notification, method, params);
    req.headers.reserve(3);
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json, text/event-stream"});
    if (std::string session = client.sessionID(); !session.empty()) {
        req.headers.push_back({"Mcp-Session-Id", std::move(session)});
    }
    return http::send(std::move(req), reader);
}

// The outcome of an exchange from what send returned and the reader decoded;
// a good answer's session identifier becomes the client's.
logging::result<mcpJSONRPCResponse> takeAnswer(mcpClient& client,
                                               logging::result<http::clientResponse> sent,
                                               answerReader& reader, mcpJSONRPCResponse& record,
                                               answerNeed need) {
    if (!sent) return std::unexpected(std::move(sent.error()));

    const http::responseHead& head = sent->head;
    if (const std::string* session = head.findHeader("Mcp-Session-Id")) record.sessionID = *session;

    if (!sent->stoppedBySink) reader.finish();
    if (reader.failure()) return std::unexpected(*reader.failure());

    // Reading that ended early counts only when nothing was decoded before it;
    // otherwise the answer stands with what it gave.
    if (!reader.decodedAny()) {
        if (reader.overlong()) {
            return std::unexpected(
                logging::error("parse response", logging::error("line longer than 65535 bytes")));
        }
        if (sent->bodyError) return std::unexpected(*sent->bodyError);
    }

    if (!record.Error.empty()) return std::unexpected(logging::error("rpc error: " + record.Error));
    if ((head.status < 200 || head.status > 299) && record.Result.empty()) {
        return std::unexpected(logging::error("unexpected HTTP status " + statusText(head.status)));
    }
    if (need == answerNeed::required && !reader.decodedAny()) {
        return std::unexpected(
            logging::error("parse response", logging::error("no JSON-RPC response in answer")));
    }
    if (!record.sessionID.empty()) client.setSessionID(record.sessionID);
    return std::move(record);
}

}  // namespace

mcpClient::mcpClient(std::string baseURL, std::chrono::milliseconds limit)
    : baseURL_(std::move(baseURL)), limit_(limit) {}

std::string mcpClient::sessionID() const {
    std::lock_guard lock(sessionMutex_);
    return sessionID_;
}

void mcpClient::setSessionID(std::string id) {
    std::lock_guard lock(sessionMutex_);
    sessionID_ = std::move(id);
}

boost::asio::awaitable<logging::result<mcpJSONRPCResponse>> mcpClient::doRequest(
    std::string method, std::optional<json::object> params, answerNeed need, bool notification) {
    const std::int64_t id = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
    mcpJSONRPCResponse record;
    answerReader reader(record, notification ? std::nullopt : std::optional<std::int64_t>(id));
    co_return takeAnswer(
        *this,
        co_await startExchange(*this, limit_, id, notification, method, std::move(params), reader),
        reader, record, need);
}

boost::asio::awaitable<logging::result<std::unique_ptr<mcpClient>>> newMCPClient(
    std::string baseURL) {
    auto client = std::make_unique<mcpClient>(std::move(baseURL));

    json::object params{
        {"capabilities", json::object{}},
        {"clientInfo", json::object{{"name", "tavrin"}, {"version", "2.0"}}},
        {"protocolVersion", "2024-11-05"},
    };
    auto init = co_await client->doRequest("initialize", std::move(params));
    if (!init) co_return std::unexpected(logging::error("initialize", std::move(init.error())));
    if (init->sessionID.empty()) {
        co_return std::unexpected(logging::error("no session ID in initialize response"));
    }
    client->setSessionID(init->sessionID);

    // The server may refuse or fail the notification; the session stands either way.
    (void)co_await client->doRequest("notifications/initialized", json::object{},
                                     answerNeed::optional, true);

    std::string shown = client->sessionID().substr(0, 16) + "...";
    logging::logInfo("tavrin: mcp connected", {{"session", shown}});
    co_return client;
}

}  // namespace tavrin::mcp
