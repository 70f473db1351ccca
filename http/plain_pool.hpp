// The keep-alive connections of one event loop's plain-HTTP hops, an
// io_context service found by of(executor) like the curl loop. A connection
// comes back only after its answer was read to its end; before one is handed
// out again it is checked, and one that has anything to read (stray bytes,
// EOF, an error) is closed instead, so it is never reused. All members run on
// the one thread that runs the io_context.
#pragma once

#include <zlib.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::http::detail {

// One TCP connection and what its exchanges reuse: the read buffer, the
// request head's text and the gzip inflater.
class plainConnection {
  public:
    plainConnection(boost::asio::io_context& context, std::string key);
    plainConnection(const plainConnection&) = delete;
    plainConnection& operator=(const plainConnection&) = delete;
    ~plainConnection();

    const std::string& key() const { return key_; }
    // Readies the inflater for a new gzip body; false when zlib has no memory.
    bool startInflating();
    z_stream& inflater() { return inflater_; }

    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    std::string head;

  private:
    std::string key_;  // the host and port it was opened to
    z_stream inflater_{};
    bool inflaterReady_ = false;
};

class plainPool : public boost::asio::execution_context::service {
  public:
    static const boost::asio::execution_context::id id;

    explicit plainPool(boost::asio::io_context& context);
    plainPool(const plainPool&) = delete;
    plainPool& operator=(const plainPool&) = delete;
    ~plainPool() override;

    // The pool of the io_context whose executor ex is, created on first use;
    // nullptr when ex is another kind of executor.
    static plainPool* of(const boost::asio::any_io_executor& ex);
    const std::shared_ptr<const bool>& aliveToken() const { return alive_; }

    // The most recently idle connection to the key `to` that has stayed quiet, or nullptr.
    std::unique_ptr<plainConnection> take(std::string_view to);
    // A new, unopened connection to the key `to`.
    std::unique_ptr<plainConnection> fresh(std::string to);
    // A connection whose last answer was read to its end, for a later hop.
    void give(std::unique_ptr<plainConnection> connection);

    boost::asio::ip::tcp::resolver& resolver() { return resolver_; }
    // Room for inflated bytes, valid until the loop next runs something else.
    std::span<char> inflateSpace() { return inflated_; }

  private:
    struct idleList {
        std::string key;
        std::vector<std::unique_ptr<plainConnection>> connections;
    };

    void shutdown() override;

    boost::asio::io_context& context_;
    boost::asio::ip::tcp::resolver resolver_;
    std::vector<idleList> idle_;
    std::size_t idleCount_ = 0;
    bool stopped_ = false;
    std::array<char, 16384> inflated_{};
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tavrin::http::detail
