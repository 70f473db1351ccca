#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/stdio/stdio_server.hpp"

namespace tavrin::mcp {
namespace {

struct splitCase {
    const char* command;
    std::vector<std::string> words;
};

// What `sh -c 'printf "[%s]" <command>'` prints, word by word.
TEST(stdioCommand, splitsAsAShellWithoutExpanding) {
    // Quotes make a word even with nothing between them, so '' "" x gives three words. In double
    // quotes a backslash is dropped only before ", \, $, ` or a newline; before n or a it stays.
    const std::vector<splitCase> cases = {
        {"", {}},
        {" \t\n ", {}},
        {"npx -y server", {"npx", "-y", "server"}},
        {"  lead  and   trail  ", {"lead", "and", "trail"}},
        {"tabs\tand\nnewlines", {"tabs", "and", "newlines"}},
        {"'single quoted words'", {"single quoted words"}},
        {"'keeps \\ \" $HOME and `x`'", {"keeps \\ \" $HOME and `x`"}},
        {"\"double $HOME\"", {"double $HOME"}},
        {R"("esc \" \\ \$ \` kept \n \a")", {R"(esc " \ $ ` kept \n \a)"}},
        {"a\\ b c", {"a b", "c"}},
        {"\\'x\\'", {"'x'"}},
        {"glued'to'\"gether\"", {"gluedtogether"}},
        {"'' \"\" x", {"", "", "x"}},
        {"line\\\ncontinued", {"linecontinued"}},
        {"\"in quotes\\\ncontinued\"", {"in quotescontinued"}},
        {"trailing\\", {"trailing\\"}},
        {"*.js ~ $PATH {a,b}", {"*.js", "~", "$PATH", "{a,b}"}},
        {"--dir=/srv/a\\ b", {"--dir=/srv/a b"}},
    };
    for (const auto& c : cases) {
        auto words = splitCommand(c.command);
        ASSERT_TRUE(words.has_value()) << c.command;
        EXPECT_EQ(*words, c.words) << c.command;
    }
}

TEST(stdioCommand, anUnterminatedQuoteFails) {
    for (const char* command : {"'open", "a \"open", "\"esc \\\"", "ok 'then open", "x\"\\"}) {
        auto words = splitCommand(command);
        ASSERT_FALSE(words.has_value()) << command;
        EXPECT_EQ(words.error().message(), "unterminated quote") << command;
    }
}

class programLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tavrin-lookup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* dir : {"/a", "/b"})
            ASSERT_EQ(::mkdir((root + dir).c_str(), 0755), 0);
        // /a comes first in the path and holds only things that can't be run, so a hit in /b
        // proves that the search went on.
        make("/a/plain", 0644);
        make("/b/plain", 0755);
        make("/a/only-plain", 0644);
        ASSERT_EQ(::mkdir((root + "/a/dir").c_str(), 0755), 0);
        make("/b/dir", 0755);
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }
    void make(const std::string& name, mode_t mode) {
        std::ofstream(root + name) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod((root + name).c_str(), mode), 0);
    }
    std::string root;
};

TEST_F(programLookup, takesTheFirstExecutableFileInPath) {
    const std::string path = root + "/a:" + root + "/b";
    EXPECT_EQ(findProgram("plain", path).value(), root + "/b/plain");
    EXPECT_EQ(findProgram("dir", path).value(), root + "/b/dir");
    EXPECT_EQ(findProgram("./relative/x", path).value(), "./relative/x");
    EXPECT_EQ(findProgram("missing", path).error().message(), "missing: no such file or directory");
    EXPECT_EQ(findProgram("only-plain", path).error().message(), "only-plain: permission denied");
}

struct cgroupCase {
    const char* name;
    const char* procCgroup;
    const char* mountInfo;
    const char* dir;  // "" for none
};

// The lines are as Linux 6 writes them; a hybrid host (v1 controllers and
// a v2 tree beside them) and a container whose cgroup2 mount shows only its
// own part of the tree included.
TEST(stdioCgroup, findsTheGatewaysOwnV2Directory) {
    constexpr const char* v2Mount =
        "22 1 0:21 / / rw - ext4 /dev/vda rw\n"
        "30 22 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::vector<cgroupCase> cases = {
        {"a systemd service", "0::/system.slice/tavrin.service\n", v2Mount,
         "/sys/fs/cgroup/system.slice/tavrin.service"},
        {"the root", "0::/\n", v2Mount, "/sys/fs/cgroup"},
        {"hybrid", "4:memory:/x\n1:name=systemd:/\n0::/user.slice\n",
         "30 22 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
         "31 22 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified/user.slice"},
        {"a mount of a part of the tree", "0::/docker/abc/app\n",
         "40 22 0:30 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", "/sys/fs/cgroup/app"},
        {"a mount of another part", "0::/docker/abcdef\n",
         "40 22 0:30 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", ""},
        {"v1 only", "4:memory:/x\n1:name=systemd:/\n",
         "30 22 0:26 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", ""},
        {"no cgroup2 mount", "0::/user.slice\n", "22 1 0:21 / / rw - ext4 /dev/vda rw\n", ""},
        {"optional fields before the dash", "0::/a\n",
         "30 22 0:26 / /cg rw shared:9 master:2 - cgroup2 cgroup2 rw\n", "/cg/a"},
        {"an escaped mount point", "0::/a\n", "30 22 0:26 / /my\\040cg rw - cgroup2 cgroup2 rw\n",
         ""},
    };
    for (const cgroupCase& c : cases)
        EXPECT_EQ(cgroupDirOf(c.procCgroup, c.mountInfo), c.dir) << c.name;
}

}  // namespace
}  // namespace tavrin::mcp
