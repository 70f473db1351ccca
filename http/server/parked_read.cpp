// The parked read: the socket's readiness is awaited with its own public
// wait, whose operation Asio allocates from the connection's parkRoom; the
// bytes are read only once they are there.
#include "http/server/parked_read.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>

#include "http/server/loop_state.hpp"
#include "http/server/serving.hpp"

namespace tavrin::http::serving {

namespace {

namespace asio = boost::asio;
using errorCode = boost::system::error_code;

// Hands out a connection's parkRoom. A connection has at most one wait
// outstanding, and Asio gives the block back before it calls the handler, so
// the room is always free when asked for. An operation too large for the
// room (another Boost's) comes from the heap instead.
template <class T>
constexpr bool fitsRoom = sizeof(T) <= sizeof(parkRoom) && alignof(T) <= alignof(parkRoom);

template <class T>
class parkAllocator {
  public:
    using value_type = T;

    explicit parkAllocator(parkRoom& room) noexcept : room_(&room) {}
    template <class U>
    parkAllocator(const parkAllocator<U>& other) noexcept : room_(other.room_) {}

    T* allocate(std::size_t n) const {
        if constexpr (fitsRoom<T>)
            return reinterpret_cast<T*>(room_->bytes);
        else
            return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) const noexcept {
        if constexpr (!fitsRoom<T>) std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const parkAllocator<U>& other) const noexcept {
        return room_ == other.room_;
    }

  private:
    template <class>
    friend class parkAllocator;

    parkRoom* room_;
};

// Reads what woke the connection: bytes, or the peer's end of stream or reset
// as the read's error (a wait finds those as it finds bytes, so one queued
// behind bytes read earlier is not missed). A wake with nothing to read
// waits again; a wait ended by closing the socket passes its error on. Left
// unrun when the loop is destroyed, the handler destroys conn with it.
struct wake {
    std::unique_ptr<connection> conn;

    void operator()(const errorCode& waited) {
        if (waited) return woken(std::move(conn), waited);
        connection& c = *conn;
        loopState& loop = *c.loop;
        for (;;) {
            errorCode ec;
            const std::size_t n = c.socket.read_some(asio::buffer(loop.scratch), ec);
            if (ec == asio::error::interrupted) continue;
            if (ec == asio::error::would_block) return parkRead(std::move(conn));
            if (!ec) {
                c.ex = loop.takeExchange();
                auto& buffer = c.ex->buffer;
                buffer.commit(
                    asio::buffer_copy(buffer.prepare(n), asio::buffer(loop.scratch.data(), n)));
            }
            return woken(std::move(conn), ec);
        }
    }
};

}  // namespace

void parkRead(std::unique_ptr<connection> conn) {
    connection& c = *conn;
    c.socket.async_wait(asio::socket_base::wait_read,
                        asio::bind_allocator(parkAllocator<void>(c.parked), wake{std::move(conn)}));
}

}  // namespace tavrin::http::serving
