// Browser pages against the real gateway, in headless Chromium: a page from
// a listed origin reads the gateway's answers (after the preflight its JSON
// POST with a token sets off), and a page from another origin can neither
// read them nor make the browser deliver a query, not even the text/plain
// POST that needs no preflight. Each page writes what its fetches gave into
// the DOM, which Chromium prints once the page is done; the fake MCP server
// shows which calls arrived.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>

#include "tests/e2e/gateway_fixture.hpp"

namespace tavrin::testing {
namespace {

constexpr std::string_view token = "br0wser-T0ken";

// The page's script: run (a JavaScript async function body returning the
// lines to show) is awaited and its lines replace "pending".
std::string pageHTML(std::string_view run) {
    return R"(<!doctype html><title>pending</title><pre id="out">pending</pre><script>
async function attempt(label, url, init) {
  try {
    const r = await fetch(url, init);
    return label + ': ' + r.type + ' ' + r.status + ' ' + (r.type === 'opaque' ? '' : await r.text());
  } catch (e) {
    return label + ': ' + e.name + ': ' + e.message;
  }
}
async function run() {)" +
           std::string(run) + R"(}
run().then(lines => { document.getElementById('out').textContent = lines.join('|'); });
</script>)";
}

// A site on its own port, so of its own origin: "/" is its page, anything
// else (the favicon) 404.
struct site {
    void serve(std::string html) {
        server.setScript(
            [html = std::move(html)](const receivedRequest& req, fakeMCPConnection& conn) {
                conn.write(req.target == "/"
                               ? httpAnswer(200, {"Content-Type: text/html; charset=utf-8"}, html)
                               : httpAnswer(404, {}, ""));
            });
    }
    std::string url() const { return server.url("/"); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
    fakeMCPServer server;
};

// Runs headless Chromium on url and returns what the page shows in "out",
// or the whole output when the page never got so far.
std::string shownBy(const std::string& url, const std::string& profile) {
    const std::string command = "timeout 60 " TAVRIN_CHROMIUM
                                " --headless --no-sandbox --disable-gpu --no-first-run"
                                " --user-data-dir=" +
                                profile + " --virtual-time-budget=10000 --dump-dom " + url +
                                " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return "popen failed";
    std::string dom;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out))
        dom.append(buffer, n);
    ::pclose(out);
    static const std::regex shownRE(R"re(<pre id="out">([^<]*)</pre>)re");
    std::smatch m;
    if (!std::regex_search(dom, m, shownRE)) return dom;
    std::string shown = m[1];
    for (const auto& [entity, ch] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        for (std::size_t at; (at = shown.find(entity)) != std::string::npos;)
            shown.replace(at, std::string_view(entity).size(), ch);
    }
    return shown;
}

// fetch's options for a POST of body.
std::string postInit(std::string_view mode, std::string_view headers, std::string_view body) {
    return "{method: 'POST', mode: '" + std::string(mode) + "', headers: {" + std::string(headers) +
           "}, body: '" + std::string(body) + "'}";
}

std::string attempt(std::string_view label, std::string_view url, std::string_view init) {
    return "await attempt('" + std::string(label) + "', '" + std::string(url) + "', " +
           std::string(init) + ")";
}

std::string queryURL(const runningGateway& gateway) {
    return "http://127.0.0.1:" + std::to_string(gateway.port) + "/query";
}

TEST(browserTest, onlyListedOriginsReachTheGateway) {
    fakeMCPServer mcp;
    const tempDir dir;
    site listedSite;
    site otherSite;
    // Two gateways listing the same origin: one asks for a token, which a
    // page cannot send without a preflight; the other asks for none, as by
    // default, where a text/plain POST is all an attack needs.
    const std::map<std::string, std::string> listed = {
        {"TAVRIN_CORS_ORIGINS", listedSite.origin()}};
    auto guardedEnv = listed;
    guardedEnv["TAVRIN_API_TOKEN_FILE"] = dir.write("token", std::string(token) + "\n");
    auto guarded = startGateway(mcp.url(), guardedEnv);
    auto open = startGateway(mcp.url(), listed);

    const std::string json = "'Content-Type': 'application/json'";
    const std::string bearer = "'Authorization': 'Bearer " + std::string(token) + "'";
    const std::string call = R"({"tool":"get_entity","args":{"slug_or_id":"service:caddy"}})";
    const std::string calledJSON =
        R"({"arguments":{"slug_or_id":"service:caddy"},"name":"get_entity"})";
    // JSON with a token sets off a preflight; so does JSON alone.
    listedSite.serve(pageHTML(
        "return [" +
        attempt("json", queryURL(guarded), postInit("cors", json + ", " + bearer, call)) + ", " +
        attempt("no token", queryURL(guarded), postInit("cors", json, call)) + "];"));
    otherSite.serve(pageHTML(
        "return [" +
        attempt("json", queryURL(guarded), postInit("cors", json + ", " + bearer, call)) + ", " +
        attempt(
            "form", queryURL(open),
            postInit("no-cors", "'Content-Type': 'text/plain'", R"({"query":"restart caddy"})")) +
        "];"));

    auto listedShows = std::async(std::launch::async, shownBy, listedSite.url(), dir.path + "/a");
    auto otherShows = std::async(std::launch::async, shownBy, otherSite.url(), dir.path + "/b");
    static const std::regex elapsedRE("\"elapsed_ms\":[0-9]+");
    EXPECT_EQ(std::regex_replace(listedShows.get(), elapsedRE, "\"elapsed_ms\":0"),
              R"(json: cors 200 {"agent_slug":"agent:tavrin","elapsed_ms":0,"mcp_url":")" +
                  mcp.url() + R"(","result":)" + calledJSON +
                  "}\n|no token: cors 401 unauthorized\n");
    EXPECT_EQ(otherShows.get(), "json: TypeError: Failed to fetch|form: opaque 0 ");

    // The listed page's one call, and nothing from the other.
    std::vector<std::string> calls;
    for (const auto& r : mcp.requests())
        if (r.jsonRPCMethod == "tools/call") calls.push_back(r.body);
    EXPECT_EQ(calls,
              std::vector<std::string>{
                  R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":)" + calledJSON + "}"});

    for (auto* gateway : {&guarded, &open}) {
        gateway->process->signal(SIGTERM);
        EXPECT_EQ(gateway->process->wait(), 0) << gateway->process->errText();
    }
}

}  // namespace
}  // namespace tavrin::testing
