/*
 * Checks how a method and path are sorted into a route, the workspace branch or the router, and
 * what the chosen handler answers. Classification is tested alone from a table of rows, with the
 * query cut off beforehand by exact_path. The fixture tests then run real calls through an App
 * whose exit hook only counts, first synchronously and then through callbacks that fulfil
 * promises.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>

#include "test_env.hpp"

using namespace tovik::app;
using nlohmann::json;

namespace {
// The exit hook is replaced before each test body, so a quit call raises a counter instead of
// ending the test process.
struct Fixture : ::testing::Test {
    App app;
    int exits = 0;
    void SetUp() override {
        app.shell.exit = [this](int) { ++exits; };
    }
};
}  // namespace

TEST(ClassifyCall, ExactCaseSensitiveLookupThenWorkspaceThenRouter) {
    using T = CallTarget;
    struct Case {
        const char* method;
        const char* path;
        T target;
        const char* route;  // the table path reached, for routes
    } cases[] = {
        {"GET", "/api/about", T::route, "/api/about"},
        {"GET", "/api/about?x=1&y=/api/quit", T::route, "/api/about"},  // cut at the first "?"
        {"POST", "/api/quit", T::route, "/api/quit"},
        {"POST", "/api/save-file?name=x", T::route, "/api/save-file"},
        {"get", "/api/about", T::router, nullptr},  // the method is compared exactly
        {"GET", "/api/About", T::router, nullptr},
        {"GET", "/api/about/", T::router, nullptr},    // no trailing-slash tolerance
        {"GET", "/api/about%20", T::router, nullptr},  // no decoding
        {"POST", "/api/about", T::router, nullptr},    // GET and POST tables are apart
        {"GET", "/api/quit", T::router, nullptr},
        {"PUT", "/api/quit", T::router, nullptr},
        {"POST", "/api/ws/", T::workspace, nullptr},  // exactly the prefix
        {"POST", "/api/ws/list?x=1", T::workspace, nullptr},
        {"POST", "/api/ws", T::router, nullptr},
        {"GET", "/api/ws/list", T::router, nullptr},  // GET never takes the workspace branch
        {"PUT", "/api/ws/list", T::router, nullptr},
        {"GET", "/api/info", T::router, nullptr},
        {"POST", "/api/desk", T::router, nullptr},
        {"", "", T::router, nullptr},
    };
    for (const auto& c : cases) {
        // Reset for each row, so a route found for an earlier row cannot satisfy the checks below.
        const Route* route = nullptr;
        EXPECT_EQ(classify_call(c.method, exact_path(c.path), route), c.target)
            << c.method << " " << c.path;
        // Only rows that expect a route look at the pointer; the ASSERT stops the test before a
        // null one is dereferenced.
        if (c.route) {
            ASSERT_NE(route, nullptr) << c.path;
            EXPECT_EQ(route->path, c.route);
            EXPECT_EQ(route->method, c.method);
        }
    }
}

TEST_F(Fixture, RoutesRunTheirHandlersAndTheWorkspaceBranchNeedsADataFolder) {
    const Reply about = dispatch_markets_call(app, "GET", "/api/about?x", nullptr);
    ASSERT_TRUE(about.resolved) << about.error;
    EXPECT_EQ(about.value["version"], "0.3.0");

    // All three variables are cleared together, because leaving one set could still yield a data
    // folder; the old values return at the end of the scope.
    ScopedEnv d("TOVIK_MARKETS_DATA", nullptr), x("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
    const Reply ws = dispatch_markets_call(app, "POST", "/api/ws/", nullptr);
    EXPECT_FALSE(ws.resolved);
    EXPECT_NE(ws.error.find("data folder"), std::string::npos) << ws.error;
    EXPECT_EQ(exits, 0);
}

TEST_F(Fixture, MarketsCallAnswersOnAPoolAndQuitEndsTheLoop) {
    // The callbacks may run on another thread, so each reply travels through a promise, and get()
    // blocks until it has arrived.
    std::promise<Reply> about, quit;
    markets_call(app, "GET", "/api/about", nullptr,
                 [&](Reply r) { about.set_value(std::move(r)); });
    EXPECT_TRUE(about.get_future().get().resolved);
    markets_call(app, "POST", "/api/quit", json::object(),
                 [&](Reply r) { quit.set_value(std::move(r)); });
    const Reply q = quit.get_future().get();
    EXPECT_EQ(q.value, json({{"ok", true}}));
    // This read comes after the quit reply has been received, so it holds only if the exit hook
    // ran before the reply was delivered.
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(quitting().load());
}
