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
        char tmpl[] = "/tmp/tavrin-lookup-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char* dir : {"/a", "/b"})
            ASSERT_EQ(::mkdir((root + dir).c_str(), 0755), 0);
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
}  // namespace
}  // namespace tavrin::mcp
