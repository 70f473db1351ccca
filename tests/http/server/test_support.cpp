#include "tests/http/server/test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace tavrin::http::testing {

namespace asio = boost::asio;

// A promise hands out its future once and takes one value, so a gate serves one waitEntered() call
// and one pass().
void gate::waitEntered() {
    entered_.get_future().wait();
}

// Does nothing until pass() has stored its timer, so tests call waitEntered() first. The cancel is
// posted to the timer's executor because a steady_timer must not be used from two threads at once.
void gate::open() {
    std::lock_guard lock(mutex_);
    if (timer_ != nullptr) {
        asio::steady_timer* t = timer_;
        asio::post(t->get_executor(), [t] { t->cancel(); });
    }
}

asio::awaitable<void> gate::pass(response& res) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        timer_ = &timer;
    }
    // Set after timer_ is stored, so that open() finds the timer once waitEntered() has returned.
    entered_.set_value();
    // Cancelling ends the wait with an error. as_tuple returns it as a value; plain use_awaitable
    // would throw and skip the body below.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    res.body = "passed";
}

namespace {

void healthz(const request&, response& res) {
    res.body = "ok";
}

asio::awaitable<void> echo(const request& req, response& res) {
    res.body = req.body;
    co_return;
}

asio::awaitable<void> inspect(const request& req, response& res) {
    std::ostringstream out;
    out << req.method << ' ' << req.path << " ?" << req.query << " v" << req.version << '\n';
    for (const auto& h : req.headers)
        out << h.name << ": " << h.value << '\n';
    out << "body " << req.body.size() << '\n';
    res.body = out.str();
    co_return;
}

asio::awaitable<void> status(const request& req, response& res) {
    res.status = static_cast<unsigned>(std::stoul(req.query));
    res.setHeader("Content-Length", "99");
    res.body = "body";
    co_return;
}

asio::awaitable<void> askClose(const request&, response& res) {
    res.setHeader("Connection", "close");
    res.body = "bye";
    co_return;
}

asio::awaitable<void> fail(const request&, response&) {
    throw std::runtime_error("boom");
    // Never reached, but it makes the function a coroutine: the exception surfaces when the result
    // is awaited, not from the call as in failNow().
    co_return;
}

void failNow(const request&, response&) {
    throw std::runtime_error("boom");
}

asio::awaitable<void> threadID(const request&, response& res) {
    std::ostringstream out;
    out << std::this_thread::get_id();
    res.body = out.str();
    co_return;
}

// The coroutine frame keeps the pointer parameter. A coroutine lambda would instead reach its
// captures through the lambda object, which may be gone by then.
asio::awaitable<void> gated(gate* g, const request&, response& res) {
    co_await g->pass(res);
}

// Refuses from the head a request that carries X-Refuse, and throws for one
// that carries X-Throw.
bool checkHead(const request& req, response& res) {
    if (req.findHeader("X-Throw") != nullptr) throw std::runtime_error("head check");
    if (req.findHeader("X-Refuse") == nullptr) return true;
    writeError(res, "refused", 403);
    return false;
}

}  // namespace

routeTable testRoutes(gate& g) {
    routeTable routes;
    routes.handleImmediate("/healthz", healthz);
    routes.handle("/echo", echo);
    routes.handle("/checked", echo, checkHead);
    routes.handle("/inspect", inspect);
    routes.handle("/status", status);
    routes.handle("/close", askClose);
    routes.handle("/throw", fail);
    routes.handleImmediate("/throw-now", failNow);
    routes.handle("/thread", threadID);
    routes.handle("/gate",
                  [g = &g](const request& req, response& res) { return gated(g, req, res); });
    return routes;
}

testServer::testServer(std::size_t loops) : loops_(loops), server_(loops_, testRoutes(gate_)) {
    loops_.start();
    const auto listening = server_.listen("127.0.0.1:0");
    if (!listening) throw std::runtime_error(listening.error().message());
}

void testServer::drainPosted() {
    std::vector<std::future<void>> ran;
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        auto marker = std::make_shared<std::promise<void>>();
        ran.push_back(marker->get_future());
        asio::post(loops_.at(i), [marker] { marker->set_value(); });
    }
    for (auto& r : ran)
        r.wait();
}

testServer::~testServer() {
    // Comes before stop() because shutdown() waits for requests in progress, and those need
    // running loops to finish.
    server_.shutdown();
    loops_.stop();
    loops_.join();
}

namespace {

// Whether thread tid of this process sleeps in the futex call: its state
// (after the name in stat) is S and its syscall file begins with the call's
// number.
bool asleepOnFutex(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream statFile(task + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos || stat.compare(name, 3, ") S") != 0) return false;
    std::ifstream syscallFile(task + "/syscall");
    long number = -1;
    syscallFile >> number;
    return syscallFile && number == SYS_futex;
}

}  // namespace

bool waitUntilAsleepOrDone(const std::atomic<pid_t>& tid, const std::future<void>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        if (tid != 0 && asleepOnFutex(tid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

rawClient::rawClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // A server that fails to answer fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

rawClient::rawClient(unsigned short port) : rawClient() {
    try {
        connect(port);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

void rawClient::connect(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

rawClient::~rawClient() {
    ::close(fd_);
}

void rawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void rawClient::endSending() {
    ::shutdown(fd_, SHUT_WR);
}

// Errors other than the timeout, such as a reset, count as end of stream.
bool rawClient::fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        throw std::runtime_error("no answer within the receive limit");
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::string rawClient::readAnswer(bool headOnly) {
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) throw std::runtime_error("closed inside an answer head: " + pending_);
    headEnd += 4;
    // This view points into pending_, so it is used before the next fill(), which may reallocate
    // the string.
    const std::string_view head(pending_.data(), headEnd);
    const bool noBody = headOnly || head.starts_with("HTTP/1.1 1") ||
                        head.starts_with("HTTP/1.1 204") || head.starts_with("HTTP/1.1 304");
    std::size_t total = headEnd;
    if (!noBody) {
        const std::size_t at = head.find("\r\nContent-Length: ");
        if (at == std::string_view::npos) return readToClose();
        // 18 is the length of "\r\nContent-Length: ". A 60-byte head announcing 6 gives a total of
        // 66; later bytes stay in pending_ for the next call.
        total += std::stoul(std::string(head.substr(at + 18)));
    }
    while (pending_.size() < total)
        if (!fill()) throw std::runtime_error("closed inside an answer body");
    std::string answer = pending_.substr(0, total);
    pending_.erase(0, total);
    return answer;
}

std::string rawClient::readToClose() {
    while (fill()) {
    }
    return std::exchange(pending_, {});
}

bool rawClient::closedByServer() {
    // Leftover bytes give false without a read, and silence until the receive limit throws.
    return pending_.empty() && !fill();
}

logCapture::logCapture() {
    if (::pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
    logging::setOutputFD(pipe_[1]);
}

logCapture::~logCapture() {
    finish();
    ::close(pipe_[0]);
}

bool logCapture::readMore() {
    char chunk[512];
    const ssize_t n = ::read(pipe_[0], chunk, sizeof chunk);
    if (n <= 0) return false;
    text_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::string logCapture::firstLine() {
    while (text_.find('\n') == std::string::npos)
        if (!readMore()) return text_;
    return text_.substr(0, text_.find('\n') + 1);
}

std::string logCapture::finish() {
    // The -1 set below marks the capture as ended, so the destructor can call finish() again.
    if (pipe_[1] >= 0) {
        // The log moves away before the write end closes, so no line goes to a closed descriptor.
        // That close is what lets the read loop reach end of file.
        logging::setOutputFD(2);
        ::close(pipe_[1]);
        pipe_[1] = -1;
        while (readMore()) {
        }
    }
    return text_;
}

std::string withoutDate(std::string answer) {
    const std::size_t at = answer.find("\r\nDate: ");
    if (at != std::string::npos) {
        // Starting at + 2 steps over the line break before "Date: ", and at + 8 is the value's
        // first byte.
        const std::size_t end = answer.find("\r\n", at + 2);
        answer.replace(at + 8, end - at - 8, "X");
    }
    return answer;
}

}  // namespace tavrin::http::testing
