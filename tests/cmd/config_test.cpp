// The gateway's configuration as read from the environment; the end-to-end
// tests start the binary with these values, this checks the defaults a
// gateway would take without binding their fixed ports.
#include "cmd/tavrin/config.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrin::testing
