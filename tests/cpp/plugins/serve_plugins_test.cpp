// Plug-in pages through `--serve`: their own origin, once, and nothing else there.
#include <gtest/gtest.h>

#include "serve_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using nlohmann::json;

// A running host with helpers that stage a page and then ask for it as a plug-in frame would. The
// process id in the data directory's name keeps parallel runs apart.
struct Host : serve::ServeHost {
    Host() : ServeHost(fs::temp_directory_path() / ("plugin-serve-" + std::to_string(::getpid()))) {
        EXPECT_GT(port, 0) << banner;
    }
    ~Host() { kill_and_remove_data(); }
    std::string plugin_host() const { return "tovikplugin.localhost:" + std::to_string(port); }
    std::string stage(const std::string& html) {
        const json r = post("/api/plugin/stage", {{"html", html}}).value();
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
        const std::string url = r.value("url", "");
        const std::string base = "http://" + plugin_host() + "/";
        EXPECT_EQ(url.rfind(base, 0), 0u) << url;
        return url.substr(base.size());
    }
    // A request on the plug-in origin, as a frame sends it: no token.
    serve::Answer on_plugin_origin(const std::string& target, http::verb verb = http::verb::get,
                                   std::map<std::string, std::string> extra = {}) {
        // emplace leaves an existing key alone, so a Host or Authorization passed in `extra` wins
        // over these defaults. The bearer cases below depend on that.
        extra.emplace("Host", plugin_host());
        extra.emplace("Authorization", "");
        return request(verb, target, verb == http::verb::post ? "{}" : "", extra);
    }
};

// One host is started on first use and shared by the tests here, so a test must not count on an
// empty staging area or a fresh process.
Host& host() {
    static Host h;
    return h;
}

TEST(ServePlugins, StagedPageIsServedOnceOnItsOwnOriginWithoutTheToken) {
    auto& h = host();
    const std::string token = h.stage("<p id=t>tile</p>");
    const serve::Answer page = h.on_plugin_origin("/" + token);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p id=t>tile</p>");
    const std::string p = std::to_string(h.port);
    // The port is known only at run time, so the expected policy is built here. Both loopback
    // names are listed because the program's page may be opened under either.
    EXPECT_EQ(page.headers.at("Content-Security-Policy"),
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "img-src data:; font-src data:; frame-ancestors http://127.0.0.1:" +
                  p + " http://localhost:" + p);
    EXPECT_EQ(page.headers.count("Set-Cookie"), 0u);
    // The first answer used the page up, so the same address now gives the plain "gone" reply.
    const serve::Answer again = h.on_plugin_origin("/" + token);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, "gone");
}

TEST(ServePlugins, TheProgramsOwnOriginsNeverServeAPage) {
    auto& h = host();
    const std::string token = h.stage("<p>kept</p>");
    for (const std::string origin : {"127.0.0.1:", "localhost:"}) {
        // Same port and path as a valid request; only the Host header differs, so it alone decides
        // which origin answers.
        const serve::Answer a = h.request(http::verb::get, "/" + token, "",
                                          {{"Host", origin + std::to_string(h.port)}});
        EXPECT_EQ(a.status, 404) << origin;
        EXPECT_EQ(a.body.find("kept"), std::string::npos);
    }
    // The two refusals did not use the page up: it can still be fetched once from its proper
    // origin.
    EXPECT_EQ(h.on_plugin_origin("/" + token).status, 200);
}

TEST(ServePlugins, EveryOtherPathOnThePluginOriginIsGone) {
    auto& h = host();
    // A valid token must not open the API on this origin either, so some cases carry it. Others
    // try to climb out of the path with dot segments, plain and percent-encoded in both letter
    // cases.
    const std::string bearer = "Bearer " + h.token;
    struct Case {
        std::string target;
        http::verb verb;
        std::map<std::string, std::string> headers;
    } cases[] = {
        {"/api/about", http::verb::get, {}},
        {"/api/about", http::verb::get, {{"Authorization", bearer}}},
        {"/index.html", http::verb::get, {}},
        {"/host-shim.js", http::verb::get, {}},
        {"/", http::verb::get, {}},
        {"/api/stream", http::verb::get, {}},
        {"/../api/about", http::verb::get, {}},
        {"/%2e%2e/api/about", http::verb::get, {}},
        {"/%2E%2E/index.html", http::verb::get, {}},
        {"/api/desk", http::verb::post, {{"Authorization", bearer}}},
        {"/api/plugin/stage", http::verb::post, {}},
    };
    for (auto& c : cases) {
        const serve::Answer a = h.on_plugin_origin(c.target, c.verb, c.headers);
        EXPECT_EQ(a.status, 404) << c.target;
        EXPECT_EQ(a.body, "gone") << c.target;
    }
    // A page staged meanwhile is still there: none of those took it or reached a route.
    const std::string token = h.stage("x");
    // A POST to a staged page's own path is refused without taking the page, as the GET after it
    // proves.
    EXPECT_EQ(h.on_plugin_origin("/" + token, http::verb::post).status, 404);
    EXPECT_EQ(h.on_plugin_origin("/" + token).status, 200);
}

TEST(ServePlugins, MainPageFramesOnlyThisPortsPluginOrigin) {
    auto& h = host();
    const serve::Answer page = h.get("/index.html");
    ASSERT_EQ(page.status, 200);
    const std::string csp = page.headers.at("Content-Security-Policy");
    // The semicolon is part of the search: it ends the directive right after this origin, so a
    // further frame source would fail the test.
    EXPECT_NE(csp.find("frame-src 'self' http://" + h.plugin_host() + ";"), std::string::npos)
        << csp;
    // The origin above reads "tovikplugin.localhost:", so this search matches only a source that
    // uses the name as a URL scheme.
    EXPECT_EQ(csp.find("tovikplugin:"), std::string::npos) << csp;
}

TEST(ServePlugins, StagingRefusesAnEmptyPage) {
    auto& h = host();
    // A missing field, an empty string and a value that is not a string get the same reply as a
    // page of the wrong size.
    for (const json& body : {json::object(), json{{"html", ""}}, json{{"html", 5}}}) {
        const json r = h.post("/api/plugin/stage", body).value();
        EXPECT_EQ(r, (json{{"ok", false}, {"error", "a plugin page is 1 to 96 KB"}})) << body;
    }
}

}  // namespace
