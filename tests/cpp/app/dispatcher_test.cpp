#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>

#include "test_env.hpp"

using namespace tovik::app;
using nlohmann::json;

namespace {
struct Fixture : ::testing::Test {
    App app;
    int exits = 0;
    void SetUp() override {
        app.shell.exit = [this](int) { ++exits; };
    }
};
}  // namespace

TEST_F(Fixture, RouteLookupIsExactAndCaseSensitive) {
    struct Case {
        const char* method;
        const char* path;
        const char* expect;  // "about" for the about reply, else the rejection text
    } cases[] = {
        {"GET", "/api/about", "about"},
        {"GET", "/api/about?x=1&y=/api/quit", "about"},  // cut at the first "?"
        {"get", "/api/about", "unknown call get /api/about"},
        {"GET", "/api/About", "unknown call GET /api/About"},
        {"GET", "/api/about/", "unknown call GET /api/about/"},
        {"GET", "/api/about%20", "unknown call GET /api/about%20"},
        {"POST", "/api/about", "unknown call POST /api/about"},
        {"PUT", "/api/quit", "unknown call PUT /api/quit"},
        {"GET", "/api/quit", "unknown call GET /api/quit"},
        {"GET", "/api/nothing?token=1", "unknown call GET /api/nothing"},
        {"GET", "/api/ws/list", "unknown call GET /api/ws/list"},  // GET never takes the ws branch
        {"", "", "unknown call  "},
    };
    for (const auto& c : cases) {
        const Reply r = dispatch_markets_call(app, c.method, c.path, nullptr);
        if (std::string(c.expect) == "about") {
            ASSERT_TRUE(r.resolved) << c.method << " " << c.path << ": " << r.error;
            EXPECT_EQ(r.value["version"], "0.3.0");
        } else {
            EXPECT_FALSE(r.resolved) << c.method << " " << c.path;
            EXPECT_EQ(r.error, c.expect);
        }
    }
    EXPECT_EQ(exits, 0);  // no quit was reached by a near miss
}

TEST_F(Fixture, WorkspaceBranchTakesOnlyPostUnderTheWsPrefix) {
    {
        // The branch resolves the data folder first: without one the call is rejected with its
        // text.
        ScopedEnv d("TOVIK_MARKETS_DATA", nullptr), x("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
        for (const char* path : {"/api/ws/", "/api/ws/list?x=1"}) {
            const Reply r = dispatch_markets_call(app, "POST", path, nullptr);
            EXPECT_FALSE(r.resolved);
            EXPECT_NE(r.error.find("data folder"), std::string::npos) << path << ": " << r.error;
        }
        // "/api/ws" itself and a GET are not workspace operations.
        EXPECT_EQ(dispatch_markets_call(app, "POST", "/api/ws", nullptr).error,
                  "unknown call POST /api/ws");
        EXPECT_EQ(dispatch_markets_call(app, "GET", "/api/ws/x", nullptr).error,
                  "unknown call GET /api/ws/x");
    }
}

TEST_F(Fixture, MarketsCallAnswersOnAPoolAndQuitEndsTheLoop) {
    std::promise<Reply> about, quit;
    markets_call(app, "GET", "/api/about", nullptr,
                 [&](Reply r) { about.set_value(std::move(r)); });
    EXPECT_TRUE(about.get_future().get().resolved);
    markets_call(app, "POST", "/api/quit", json::object(),
                 [&](Reply r) { quit.set_value(std::move(r)); });
    const Reply q = quit.get_future().get();
    EXPECT_EQ(q.value, json({{"ok", true}}));
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(quitting().load());
}

TEST(ReplyText, AReplyThatCannotBeWrittenRejectsTheCall) {
    std::string text;
    EXPECT_TRUE(reply_text(Reply::of({{"ok", true}}), text));
    EXPECT_EQ(text, R"({"ok":true})");
    EXPECT_FALSE(reply_text(Reply::of(json("bad \xFF utf-8")), text));
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(reply_text(Reply::reject("no"), text));
    EXPECT_EQ(text, "no");
}
