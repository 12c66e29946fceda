/*
 * Checks the in-memory store of plug-in pages without a server. A page is staged for a
 * 32-character token, and serving that token's path hands the page out once and removes it. Size,
 * number of pages and age are limited, and age is measured on a clock the tests move by hand, so
 * no test waits. The store's size after each step shows whether a request took a page or left it.
 */
#include "plugins/staging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using tovik::plugins::StagedPluginPages;
using time_point = std::chrono::steady_clock::time_point;

// Time stands still until a test changes `now`. The returned function keeps a pointer to this
// object, so the clock must outlive the store and is declared before it in each test.
struct FakeClock {
    time_point now{};
    tovik::plugins::Clock fn() {
        return [this] { return now; };
    }
};

constexpr const char* kAncestors = "tovik://app";

TEST(PluginStaging, SizeIsCountedInBytes) {
    FakeClock clock;
    StagedPluginPages pages(clock.fn());
    const std::string euro = "\xe2\x82\xac";  // three bytes, one character
    std::string at_limit;
    // 98304 is 96 * 1024 and divides by three, so the loop stops at exactly 32768 euro signs and
    // the append below adds nothing. A limit counted in characters would let this text and the one
    // with an extra "x" through.
    while (at_limit.size() + euro.size() <= 98304)
        at_limit += euro;
    at_limit.append(98304 - at_limit.size(), 'x');
    struct Case {
        std::string html;
        bool ok;
    } cases[] = {{"", false}, {"x", true}, {at_limit, true}, {at_limit + "x", false}};
    for (const auto& c : cases) {
        const auto r = pages.stage(c.html);
        EXPECT_EQ(!r.token.empty(), c.ok) << c.html.size();
        if (c.ok) {
            EXPECT_EQ(r.token.size(), 32u);
        } else {
            EXPECT_EQ(r.error, "a plugin page is 1 to 96 KB");
        }
    }
    // The two accepted pages remain; the refused ones left nothing behind.
    EXPECT_EQ(pages.size(), 2u);
}

TEST(PluginStaging, SixtyFifthPageWaitsForThePurgeAt120Seconds) {
    FakeClock clock;
    StagedPluginPages pages(clock.fn());
    for (int i = 0; i < 64; ++i)
        ASSERT_FALSE(pages.stage("<p>" + std::to_string(i)).token.empty());
    // At 119 s the 64 pages still count and the next is refused. One second later they have
    // reached 120 s and staging makes room.
    clock.now += 119s;
    const auto refused = pages.stage("<p>65");
    EXPECT_TRUE(refused.token.empty());
    EXPECT_EQ(refused.error, "too many plugin frames at once");
    clock.now += 1s;
    EXPECT_FALSE(pages.stage("<p>65").token.empty());
    // Only the new page is left, so the purge removed all 64 expired ones, not just enough for one
    // more.
    EXPECT_EQ(pages.size(), 1u);
}

TEST(PluginStaging, PageIsServedOnceWithItsHeadersInOrder) {
    FakeClock clock;
    StagedPluginPages pages(clock.fn());
    const auto token = pages.stage("<b>tile</b>").token;
    const auto first = pages.serve("/" + token, kAncestors);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "<b>tile</b>");
    // A vector of pairs, not a map, so the comparison covers the order of the headers as well as
    // their values.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src "
         "data:; font-src data:; frame-ancestors tovik://app"},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
    };
    EXPECT_EQ(first.headers, headers);
    const auto second = pages.serve("/" + token, kAncestors);
    EXPECT_EQ(second.status, 404);
    EXPECT_EQ(second.body, "gone");
    EXPECT_EQ(second.headers, (decltype(headers){{"Content-Type", "text/plain"}}));
}

TEST(PluginStaging, PathFormsOfTheToken) {
    FakeClock clock;
    StagedPluginPages pages(clock.fn());
    // The lambdas capture nothing, so they convert to plain function pointers. Each builds a path
    // from that round's fresh token. Extra or absent leading slashes, a query and a fragment are
    // tolerated; a wrong length, a non-hex letter or a further path segment is not.
    struct Case {
        std::string (*path)(const std::string&);
        int status;
    } cases[] = {
        {[](const std::string& t) { return "/" + t + "?x=1"; }, 200},
        {[](const std::string& t) { return "/" + t + "#top"; }, 200},
        {[](const std::string& t) { return "//" + t; }, 200},
        {[](const std::string& t) { return t; }, 200},
        {[](const std::string& t) { return "/" + t.substr(1); }, 404},  // 31
        {[](const std::string& t) { return "/" + t + "0"; }, 404},      // 33
        {[](const std::string& t) { return "/" + t.substr(1) + "g"; }, 404},
        {[](const std::string& t) { return "/p/" + t; }, 404},
    };
    for (const auto& c : cases) {
        const auto token = pages.stage("page").token;
        const std::string path = c.path(token);
        EXPECT_EQ(pages.serve(path, kAncestors).status, c.status) << path;
        // A malformed path leaves the page in place; a served one takes it away.
        EXPECT_EQ(pages.size(), c.status == 200 ? 0u : 1u) << path;
        // Takes away the page a malformed path left, so each round starts with an empty store and
        // the size check above holds. After a served page this is a harmless miss.
        pages.serve("/" + token, kAncestors);
    }
}

TEST(PluginStaging, UpperCaseTokenPassesTheFormButMatchesNothing) {
    FakeClock clock;
    StagedPluginPages pages(clock.fn());
    const auto token = pages.stage("page").token;
    std::string upper = token;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing changes nothing in a token without letters, and the rest of the test would then
    // prove nothing.
    ASSERT_NE(upper, token) << "a token of digits alone";
    EXPECT_EQ(tovik::plugins::plugin_token("/" + upper), upper);
    // The form check accepts either letter case but the lookup is exact, and a miss leaves the
    // page for the correct spelling.
    EXPECT_EQ(pages.serve("/" + upper, kAncestors).status, 404);
    EXPECT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages.serve("/" + token, kAncestors).status, 200);
}

TEST(PluginStaging, PageAskedFor120SecondsLateIsGoneAndRemoved) {
    FakeClock clock;
    StagedPluginPages pages(clock.fn());
    const auto late = pages.stage("late").token;
    const auto in_time = pages.stage("in time").token;
    // One millisecond short of the limit a page is still served; at exactly 120 s it is gone.
    clock.now += 119s + 999ms;
    EXPECT_EQ(pages.serve("/" + in_time, kAncestors).status, 200);
    clock.now += 1ms;
    EXPECT_EQ(pages.serve("/" + late, kAncestors).status, 404);
    // One page left by being served and the other by its age. No further staging was needed to
    // drop the expired one.
    EXPECT_EQ(pages.size(), 0u);
}

}  // namespace
