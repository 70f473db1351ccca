// How many event loops the gateway runs: TAVRIN_LOOPS when set, otherwise
// the smaller of the CPUs in its affinity mask and its cgroup's CPU quota.
// Counted as the loop threads the process really runs (/proc/PID/task) and
// as the start-up line names them.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::size_t affinityCPUs() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof mask, &mask);
    return static_cast<std::size_t>(CPU_COUNT(&mask));
}

// The lines of /proc/self/cgroup or mountinfo.
std::vector<std::string> linesOf(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(fileText(path));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A child cgroup of this process's own with a quota of two CPUs, made with
// cgroup v2 (cpu.max) where the cpu controller can be had, otherwise v1
// (cpu.cfs_quota_us); removed again when the test is done. Processes are
// moved in by a launcher that writes its own pid to cgroup.procs, then execs.
class twoCPUCgroup {
  public:
    twoCPUCgroup() {
        if (::geteuid() != 0) {
            why_ = "not root";
            return;
        }
        const std::string name = "tavrin-loops-test-" + std::to_string(::getpid());
        for (const auto& [version, parent] : parents()) {
            const fs::path child = parent / name;
            std::error_code ec;
            fs::create_directory(child, ec);
            if (ec) {
                why_ += version + ": cannot create " + child.string() + " (" + ec.message() + "); ";
                continue;
            }
            const bool set = version == "v2" ? limitV2(parent, child) : limitV1(child);
            if (set) {
                dir_ = child;
                version_ = version;
                return;
            }
            why_ += version + ": cannot set a quota in " + child.string() + "; ";
            fs::remove(child, ec);
        }
        if (why_.empty()) why_ = "no cgroup hierarchy with the cpu controller";
    }
    ~twoCPUCgroup() {
        // Empty once the processes started in it have exited.
        std::error_code ec;
        if (!dir_.empty()) fs::remove(dir_, ec);
    }

    bool made() const { return !dir_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& version() const { return version_; }
    // A launcher that enters this cgroup, then runs the rest (then is
    // appended, a launcher of its own such as taskset).
    std::vector<std::string> launcher(std::vector<std::string> then = {}) const {
        std::vector<std::string> out{"sh", "-c", R"(echo $$ >"$0" && exec "$@")",
                                     (dir_ / "cgroup.procs").string()};
        out.insert(out.end(), then.begin(), then.end());
        return out;
    }

  private:
    // Where this process sits in each hierarchy that can hold a CPU quota.
    static std::vector<std::pair<std::string, fs::path>> parents() {
        std::string v2Path;
        std::string v1Path;
        for (const auto& line : linesOf("/proc/self/cgroup")) {
            const std::size_t a = line.find(':');
            const std::size_t b = line.find(':', a + 1);
            const std::string controllers = line.substr(a + 1, b - a - 1);
            if (line.starts_with("0::")) v2Path = line.substr(b + 1);
            if (("," + controllers + ",").find(",cpu,") != std::string::npos)
                v1Path = line.substr(b + 1);
        }
        std::vector<std::pair<std::string, fs::path>> out;
        for (const auto& line : linesOf("/proc/self/mountinfo")) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;)
                f.push_back(w);
            const auto dash = std::find(f.begin(), f.end(), "-");
            if (dash - f.begin() < 6 || f.end() - dash < 4 || f[3] != "/") continue;
            const std::string& type = dash[1];
            if (type == "cgroup2" && !v2Path.empty()) out.push_back({"v2", f[4] + v2Path});
            if (type == "cgroup" && !v1Path.empty() &&
                ("," + dash[3] + ",").find(",cpu,") != std::string::npos)
                out.push_back({"v1", f[4] + v1Path});
        }
        // v2 first: where both are mounted, only one holds the controller.
        std::stable_partition(out.begin(), out.end(),
                              [](const auto& p) { return p.first == "v2"; });
        return out;
    }
    static bool limitV2(const fs::path& parent, const fs::path& child) {
        if (!fs::exists(child / "cpu.max")) {
            const std::string offered = fileText(parent / "cgroup.controllers");
            if (("\n " + offered).find(" cpu") == std::string::npos) return false;
            writeFile(parent / "cgroup.subtree_control", "+cpu");
        }
        return fs::exists(child / "cpu.max") && writeFile(child / "cpu.max", "200000 100000");
    }
    static bool limitV1(const fs::path& child) {
        return writeFile(child / "cpu.cfs_period_us", "100000") &&
               writeFile(child / "cpu.cfs_quota_us", "200000");
    }

    fs::path dir_;
    std::string version_;
    std::string why_;
};

class loopsTest : public ::testing::Test {
  protected:
    // Starts the gateway (through launcher, when given) and waits until it
    // listens; the start-up line without its time stamp.
    std::string start(std::map<std::string, std::string> env,
                      std::vector<std::string> launcher = {}) {
        env["TAVRIN_MCP_URL"] = mcp.url();
        env["TAVRIN_LISTEN"] = "127.0.0.1:0";
        gateway = std::make_unique<tavrinProcess>(std::vector<std::string>{"serve"}, std::move(env),
                                                  std::move(launcher));
        const auto line = gateway->waitForLine("tavrin: gateway listening");
        if (!line) {
            ADD_FAILURE() << "no start-up line: " << gateway->errText();
            return {};
        }
        const unsigned short port = waitForListeningPort(gateway->pid(), "127.0.0.1");
        EXPECT_NE(port, 0u);
        // Every loop serves: a call still goes through.
        EXPECT_NE(bodyOf(post(port, "/query", R"({"tool":"t"})")).find(R"("name":"t")"),
                  std::string::npos);
        return withoutStamp(*line);
    }
    std::string listening(std::string_view loops) const {
        return "INFO tavrin: gateway listening addr=127.0.0.1:0 mcp=" + mcp.url() + " " +
               std::string(loops);
    }
    void TearDown() override {
        if (gateway) {
            gateway->signal(SIGTERM);
            EXPECT_EQ(gateway->wait(), 0) << gateway->errText();
        }
    }

    fakeMCPServer mcp;
    std::unique_ptr<tavrinProcess> gateway;
};

TEST_F(loopsTest, settingNamesTheCount) {
    for (const auto& [value, threads] :
         std::vector<std::pair<std::string, std::size_t>>{{"3", 3}, {"1", 1}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(start({{"TAVRIN_LOOPS", value}}),
                  listening("loops=" + std::to_string(threads) + " from=TAVRIN_LOOPS"));
        EXPECT_EQ(loopThreads(gateway->pid()), threads);
        TearDown();
        gateway.reset();
    }
}

TEST_F(loopsTest, withoutSettingTheAffinityMaskDecides) {
    // One CPU in the mask: one loop, whatever quota the machine sets.
    EXPECT_EQ(start({}, {"taskset", "-c", "0"}), listening("loops=1 from=affinity"));
    EXPECT_EQ(loopThreads(gateway->pid()), 1u);
}

TEST_F(loopsTest, cgroupQuotaOfTwoCPUsGivesTwoLoops) {
    if (affinityCPUs() < 3) GTEST_SKIP() << "needs three CPUs or more to tell a quota of two";
    twoCPUCgroup cgroup;
    if (!cgroup.made()) GTEST_SKIP() << "cannot make a cgroup with a CPU quota: " << cgroup.why();
    SCOPED_TRACE("cgroup " + cgroup.version());

    EXPECT_EQ(start({}, cgroup.launcher()), listening("loops=2 from=cgroup"));
    EXPECT_EQ(loopThreads(gateway->pid()), 2u);
    TearDown();
    gateway.reset();

    // The mask wins when it is smaller, the setting over both.
    EXPECT_EQ(start({}, cgroup.launcher({"taskset", "-c", "0"})),
              listening("loops=1 from=affinity"));
    EXPECT_EQ(loopThreads(gateway->pid()), 1u);
    TearDown();
    gateway.reset();

    EXPECT_EQ(start({{"TAVRIN_LOOPS", "3"}}, cgroup.launcher()),
              listening("loops=3 from=TAVRIN_LOOPS"));
    EXPECT_EQ(loopThreads(gateway->pid()), 3u);
    TearDown();
    gateway.reset();
}

}  // namespace
}  // namespace tavrin::testing
