// A real Prometheus server scrapes the admin listener and sees the queries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <thread>

#include "tests/e2e/admin_fixture.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable.
extern char** environ;

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

// A child process started with posix_spawn, its output in a file, killed
// and reaped on destruction.
class childProcess {
  public:
    // The arguments are taken by value because argv points into their buffers, which must be
    // writable and live until the spawn returns. posix_spawn does not search PATH, so the first
    // argument has to be a path.
    childProcess(std::vector<std::string> args, const std::string& logFile) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // File actions run in the order added: descriptor 1 must already be the log file when 2 is
        // made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // After a failed spawn the content of pid_ is unspecified, so it is set to the value that
        // the destructor and running() test for.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~childProcess() {
        // Needed because kill with -1 would signal every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would signal and wait for the same process ID twice, the second time after it may
    // have been reused.
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;
    // Tells that the spawn succeeded; a child that has exited since still counts as running.
    bool running() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }

  private:
    pid_t pid_ = -1;
};

// The value of the one sample of an instant query, or "" while there is none.
std::string instantValue(unsigned short port, const std::string& query) {
    std::string encoded;
    for (const char ch : query) {
        // A negative char would be undefined in isalnum and would give a wrong index in the shift
        // below.
        const auto c = static_cast<unsigned char>(ch);
        static const char hex[] = "0123456789ABCDEF";
        if (std::isalnum(c) || c == '_') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // High half first: '{' is 0x7B and becomes %7B.
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    const std::string answer =
        rawExchange(port,
                    "GET /api/v1/query?query=" + encoded +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                    5s);
    static const std::regex valueRE(R"re("value":\[[0-9.]+,"([^"]*)"\])re");
    std::smatch m;
    // Kept in a variable because the match holds iterators into it.
    const std::string body = bodyOf(answer);
    return std::regex_search(body, m, valueRE) ? m[1].str() : std::string();
}

TEST_F(adminTest, prometheusScrapesTheAdminListener) {
    const std::string prometheus = findProgram("prometheus");
    if (prometheus.empty())
        GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh test)";
    startWithAdmin();
    constexpr int queries = 5;
    // For i from 0 to 4 the even ones, 0, 2 and 4, name a tool: three tool queries and two of the
    // other kind.
    for (int i = 0; i < queries; ++i)
        query(i % 2 == 0 ? R"({"tool":"get_health_summary"})" : R"({"query":"health"})");

    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      ("tavrin_prometheus_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server reads it.
    std::ofstream(dir / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: tavrin\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << adminPort << "']\n";
    childProcess server(
        {prometheus, "--config.file=" + (dir / "prometheus.yml").string(),
         "--storage.tsdb.path=" + (dir / "data").string(), "--web.listen-address=127.0.0.1:0"},
        (dir / "prometheus.log").string());
    ASSERT_TRUE(server.running());
    // The server was given port 0, so the system chose the port and it has to be looked up by
    // process ID.
    const unsigned short webPort = waitForListeningPort(server.pid(), "127.0.0.1", 30s);
    ASSERT_NE(webPort, 0);

    std::string up;
    std::string counted;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        up = instantValue(webPort, R"(up{job="tavrin"})");
        counted = instantValue(webPort, R"(sum(tavrin_queries_total{job="tavrin",outcome="ok"}))");
        // All queries ended before the server started, so the first count it scrapes is already
        // the final 5.
        if (up == "1" && !counted.empty()) break;
        // Prometheus tells no one when it has scraped: ask again shortly.
        std::this_thread::sleep_for(200ms);
    }
    std::ifstream logFile(dir / "prometheus.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), {});
    EXPECT_EQ(up, "1") << log;
    EXPECT_EQ(counted, std::to_string(queries)) << log;
    EXPECT_EQ(instantValue(webPort, R"(tavrin_queries_total{kind="tool",outcome="ok"})"), "3");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::testing
