// The gateway's configuration as read from the environment; the end-to-end
// tests start the binary with these values, this checks the defaults a
// gateway would take without binding their fixed ports.
#include "cmd/tavrin/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace tavrin::testing {
namespace {

// Sets one variable (or unsets it, for nullopt) for the life of the object
// and puts back what was there.
class scopedEnv {
  public:
    scopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~scopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    scopedEnv(const scopedEnv&) = delete;
    scopedEnv& operator=(const scopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Unset and empty select the default alike; a value is taken as it is.
TEST(configTest, coreAddressesAndTheirDefaults) {
    struct addressCase {
        const char* variable;
        std::string cmd::config::*field;
        std::string fallback;
        std::string given;
    };
    for (const auto& c : {
             addressCase{"TAVRIN_LISTEN", &cmd::config::listen, ":8092", "127.0.0.1:0"},
             addressCase{"TAVRIN_MCP_URL", &cmd::config::mcpURL, "http://127.0.0.1:8090/mcp",
                         "http://[::1]:1/x"},
             addressCase{"TAVRIN_AGENT_SLUG", &cmd::config::agentSlug, "agent:tavrin", "agent:x"},
         }) {
        SCOPED_TRACE(c.variable);
        for (const auto& [value, want] :
             {std::pair{std::optional<std::string>{}, c.fallback},
              std::pair{std::optional<std::string>{""}, c.fallback},
              std::pair{std::optional<std::string>{c.given}, c.given}}) {
            scopedEnv env(c.variable, value);
            const auto cfg = cmd::readConfig();
            ASSERT_TRUE(cfg) << cfg.error().message();
            EXPECT_EQ((*cfg).*c.field, want) << (value ? "\"" + *value + "\"" : "unset");
        }
    }
}

// Whole seconds from 0: unset or empty keep a second; a bad value stops
// start-up with the variable, the value and the range.
TEST(configTest, flightSpacingsInWholeSeconds) {
    struct spacingCase {
        const char* variable;
        std::chrono::seconds cmd::config::*field;
    };
    for (const auto& c : {
             spacingCase{"TAVRIN_MCP_TOKEN_INTERVAL", &cmd::config::mcpTokenInterval},
             spacingCase{"TAVRIN_READY_CACHE", &cmd::config::readyCache},
         }) {
        SCOPED_TRACE(c.variable);
        for (const auto& [value, want] : {
                 std::pair{std::optional<std::string>{}, std::chrono::seconds(1)},
                 std::pair{std::optional<std::string>{""}, std::chrono::seconds(1)},
                 std::pair{std::optional<std::string>{"0"}, std::chrono::seconds(0)},
                 std::pair{std::optional<std::string>{"3600"}, std::chrono::seconds(3600)},
             }) {
            scopedEnv env(c.variable, value);
            const auto cfg = cmd::readConfig();
            ASSERT_TRUE(cfg) << cfg.error().message();
            EXPECT_EQ(((*cfg).*c.field).count(), want.count()) << value.value_or("unset");
        }
        for (const char* bad : {"3601", "-1", "1s", "0.5"}) {
            scopedEnv env(c.variable, bad);
            const auto cfg = cmd::readConfig();
            ASSERT_FALSE(cfg) << bad;
            EXPECT_EQ(cfg.error().message(),
                      std::string(c.variable) + "=" + bad + ": want whole seconds from 0 to 3600");
        }
    }
}

}  // namespace
}  // namespace tavrin::testing
