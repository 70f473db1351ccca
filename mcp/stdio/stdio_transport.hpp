// The MCP session over the pipes of a server tavrin started
// (stdio_channel.hpp): a message is one line on the server's stdin and its
// answer the line that carries its id, given to the client's sink whole.
// The pipe is the session: no identifier, no headers, and the close stops
// the server.
//
// Thread rules: as transport.hpp and stdio_channel.hpp (exchanges from any
// loop; close() on the channel's home loop).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mcp/client.hpp"
#include "mcp/stdio/stdio_channel.hpp"
#include "mcp/transport.hpp"

namespace tavrin::mcp {

class stdioTransport final : public transport {
  public:
    explicit stdioTransport(std::unique_ptr<stdioChannel> channel);

    boost::asio::awaitable<base::result<http::clientResponse>> exchange(
        outboundMessage message, sessionHeaders headers, answerSink& sink,
        std::chrono::milliseconds limit) override;
    // Stops the server (stdioChannel::stop); one that is still running is
    // logged as "tavrin: mcp server still running" with its pid.
    boost::asio::awaitable<bool> close(sessionHeaders headers) override;

    const std::string& shownURL() const noexcept override { return shownURL_; }
    std::size_t messageBytes() const noexcept override { return channel_->messageBytes(); }
    streamRules rules() const noexcept override { return streamRules::classic; }
    bool namesSessions() const noexcept override { return false; }
    bool carrying() const noexcept override { return channel_->pid() >= 0; }

    stdioChannel& channel() noexcept { return *channel_; }

  private:
    std::unique_ptr<stdioChannel> channel_;
    std::string shownURL_;
};

// How envelopes and log lines name a stdio server: "stdio:" and the command
// as written.
std::string stdioURL(std::string_view command);

// Creates the client of a stdio server on the calling loop, the channel's
// home: starts the server, opens the session and logs "tavrin: mcp
// connected" with the command and the server's pid. A server that fails its
// handshake is stopped. The channel restarts its server by itself
// (stdioOptions::restart), so the client never re-opens a session.
boost::asio::awaitable<base::result<std::unique_ptr<mcpClient>>> newStdioMCPClient(
    clientOptions options, stdioOptions stdio);

}  // namespace tavrin::mcp
