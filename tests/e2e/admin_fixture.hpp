// The gateway with its admin listener on a loopback port of its own, and
// helpers for probing it. Both listeners take a port the kernel chooses; the
// admin one is bound as the IPv4-mapped IPv6 address of 127.0.0.1, which
// takes the same IPv4 traffic but stands apart in the kernel's tables.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {

class adminTest : public gatewayTest {
  protected:
    void startWithAdmin(std::map<std::string, std::string> env = {}) {
        env["TAVRIN_ADMIN_LISTEN"] = "[::ffff:127.0.0.1]:0";
        startGateway(std::move(env));
        ASSERT_TRUE(gateway.process->waitForLine("tavrin: admin listening"));
        adminPort = waitForListeningPort(gateway.process->pid(), "::ffff:127.0.0.1");
        ASSERT_NE(adminPort, 0) << gateway.process->errText();
    }
    std::string adminGet(std::string_view path) const {
        return rawExchange(adminPort,
                           "GET " + std::string(path) +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    // The pings the fake received.
    std::vector<receivedRequest> pings() const {
        std::vector<receivedRequest> out;
        for (const auto& r : mcp.requests())
            if (r.jsonRPCMethod == "ping") out.push_back(r);
        return out;
    }
    unsigned short adminPort = 0;
};

// The program's path on PATH, or "".
inline std::string findProgram(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path == nullptr ? "" : path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

}  // namespace tavrin::testing
