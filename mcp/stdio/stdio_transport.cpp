#include "mcp/stdio/stdio_transport.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "logging/log.hpp"

namespace tavrin::mcp {

stdioTransport::stdioTransport(std::unique_ptr<stdioChannel> channel)
    : channel_(std::move(channel)), shownURL_(stdioURL(channel_->command())) {}

// The answer is one line, given to the reader whole; what the reader made
// of it is then taken exactly as an HTTP answer's would be.
boost::asio::awaitable<base::result<http::clientResponse>> stdioTransport::exchange(
    outboundMessage message, sessionHeaders, answerSink& sink, std::chrono::milliseconds limit) {
    auto line = co_await channel_->exchange(std::move(message.text), message.id, message.kind,
                                            message.method, limit);
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!line->empty()) sink.takeMessage(*line);
    http::clientResponse answer;
    answer.head.status = 200;
    co_return answer;
}

boost::asio::awaitable<bool> stdioTransport::close(sessionHeaders) {
    const bool stopped = co_await channel_->stop();
    if (!stopped) {
        logging::logError("tavrin: mcp server still running",
                          {{"pid", std::to_string(channel_->pid())}});
    }
    co_return stopped;
}

std::string stdioURL(std::string_view command) {
    return "stdio:" + std::string(command);
}

boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newStdioMCPClient(
    clientOptions options, stdioOptions stdio) {
    const boost::asio::any_io_executor home = co_await boost::asio::this_coro::executor;
    options.reopen = reopenPolicy::never;
    // A server that takes nothing for as long as a call may wait is given up.
    stdio.fullLimit = options.limit;
    stdio.answers = options.answers;
    auto carrier =
        std::make_unique<stdioTransport>(std::make_unique<stdioChannel>(home, std::move(stdio)));
    stdioChannel& channel = carrier->channel();
    auto client = std::make_unique<mcpClient>(options, std::move(carrier));
    auto opener = std::make_unique<clientOpener>(*client);
    auto started = co_await channel.start(std::move(opener));
    if (!started) {
        co_await channel.stop();
        co_return std::unexpected(std::move(started.error()));
    }
    if (client->adopted().stateless()) co_await client->learnTools();
    const std::string pid = std::to_string(channel.pid());
    if (client->adopted().stateless()) {
        logging::logInfo("tavrin: mcp connected", {{"command", channel.command()},
                                                   {"pid", pid},
                                                   {"protocol", std::string(modernRevision)},
                                                   {"server", client->serverShown()}});
    } else if (!options.protocol.negotiated() && !options.detectEra) {
        logging::logInfo("tavrin: mcp connected", {{"command", channel.command()}, {"pid", pid}});
    } else {
        const std::string protocol(client->adopted().name());
        logging::logInfo("tavrin: mcp connected",
                         {{"command", channel.command()}, {"pid", pid}, {"protocol", protocol}});
    }
    co_return client;
}

}  // namespace tavrin::mcp
