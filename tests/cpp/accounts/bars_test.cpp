// Live bars: the query reader, the cache file, and the fresh and older reads on a test clock and
// bridge.
#include "accounts/bars.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"

using namespace tovik;
using namespace tovik::accounts;
using nlohmann::json;

namespace {

// Bars `step` seconds apart with identical prices, so tests tell them apart by time alone:
// series(1000, 60, 3) gives 1000, 1060 and 1120.
BarList series(double from, double step, std::size_t n) {
    BarList out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({from + step * static_cast<double>(i), 1.1, 1.2, 1.0, 1.15, 10, 2});
    return out;
}

// A cache in memory and a bridge that answers from a list, recording what it was asked.
struct Store {
    BarList cache;
    // Lets a test tell a read that saved nothing from one that saved an unchanged list.
    int saves = 0;
    std::vector<json> asked;
    // Set this before any read that may fetch: calling an empty std::function throws.
    std::function<BarsOrError(const json&)> bridge;
    std::int64_t now = 0;

    // The callbacks capture `this`, so the Store must outlive the access and stay where it is.
    // Each test keeps it on the stack and passes the access straight into one read.
    BarAccess access() {
        BarAccess a;
        a.load = [this] { return cache; };
        a.save = [this](const BarList& b) {
            cache = b;
            ++saves;
        };
        a.fetch = [this](const json& extra) {
            // Recorded before the bridge answers, so a failed request counts as asked too.
            asked.push_back(extra);
            return bridge(extra);
        };
        a.now_s = [this] { return now; };
        return a;
    }
};

TEST(LiveBars, QueryParametersReadAsThePageWritesThem) {
    struct Case {
        const char* path;
        const char* key;
        std::optional<std::string> value;
    };
    // The rules these rows fix: "+" and "%20" both read as a blank, hex digits work in either
    // case, the first of two equal names wins, and names are case-sensitive. The value runs from
    // the first "=", so "a=b=c" gives "b=c". A name without "=" reads as absent, while "tf=" gives
    // an empty string.
    const std::vector<Case> cases = {
        {"/api/bars?symbol=EUR%2FUSD", "symbol", "EUR/USD"},
        {"/api/bars?symbol=EUR+USD", "symbol", "EUR USD"},
        {"/api/bars?symbol=EUR%20USD", "symbol", "EUR USD"},
        {"/api/bars?symbol=US30%23", "symbol", "US30#"},
        {"/api/bars?symbol=XAUUSD%2B", "symbol", "XAUUSD+"},
        {"/api/bars?symbol=eur%2fusd", "symbol", "eur/usd"},
        {"/api/bars?tf=H1&tf=M5", "tf", "H1"},
        {"/api/bars?only&tf=H1", "only", std::nullopt},
        {"/api/bars?symbol=X&tf=", "tf", ""},
        {"/api/bars?symbol=X", "tf", std::nullopt},
        {"/api/bars?a=b=c", "a", "b=c"},
        {"/api/bars?TF=H1", "tf", std::nullopt},
        {"/api/bars#x?tf=H1", "tf", "H1"},  // "#" means nothing of its own
        {"/api/bars", "tf", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(query_param(c.path, c.key), c.value) << c.path;
}

TEST(LiveBars, TimeframesAndCacheNames) {
    EXPECT_EQ(timeframe_seconds("H1"), 3600);
    EXPECT_EQ(timeframe_seconds("W1"), 604800);
    // Names are case-sensitive, and an unknown or empty one falls back to 30 days (30 * 86400)
    // instead of failing.
    EXPECT_EQ(timeframe_seconds("h1"), 2592000);
    EXPECT_EQ(timeframe_seconds(""), 2592000);
    // The "#" becomes "_" and a second "_" joins the timeframe, hence two in a row.
    EXPECT_EQ(cache_file_name("EURUSD#", "H1"), "EURUSD__H1.json");
    // The replacement is not reversible, so two symbols that differ only in replaced characters
    // share one cache file.
    EXPECT_EQ(cache_file_name("EUR/USD", "M1"), cache_file_name("EUR USD", "M1"));
    EXPECT_EQ(cache_file_name("GOLD€", "M5"), "GOLD__M5.json");  // one character, one "_"
    // Dots stay but the slash is replaced, so the symbol remains a single file name and cannot
    // climb out of its folder.
    EXPECT_EQ(cache_file_name("../x", "M5"), ".._x_M5.json");
}

TEST(LiveBars, TheCacheFileRoundTripsAndAnythingElseIsNoCache) {
    BarList bars = series(1700000000, 60, 3);
    // This sum is not exactly 0.3, so the equality check below holds only if the text keeps every
    // digit a double needs.
    bars[1].open = 0.1 + 0.2;
    const std::string text = cache_text(bars);
    EXPECT_EQ(text.substr(0, 33),
              "[[1.7e+09,1.1,1.2,1,1.15,10,2],[1");  // shortest forms, no blanks
    const BarList back = parse_cache(text);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].open, 0.1 + 0.2);
    // A row must be exactly seven numbers: six, eight, a null or a quoted number gives an empty
    // list, as does text that is cut short or not a list of rows. The reader reports no error, so
    // a damaged file looks the same as no cache.
    for (const char* bad :
         {"", "{}", "[[1,2,3,4,5,6]]", "[[1,2,3,4,5,6,null]]", "[[1,2,3,4,5,6,7,8]]", "[1]",
          "[[1,2,3,4,5,6,\"7\"]]", "[[1,2,3,4,5,6,7]"})
        EXPECT_TRUE(parse_cache(bad).empty()) << bad;

    // Only the last 200,000 bars are written; the ".tmp" name replaces the extension.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tovik-bars-" + std::to_string(::getpid()));
    // None of these folders exists yet, so the save has to create them. The process id in the name
    // keeps test processes running side by side apart.
    const auto path = dir / "cache" / "7" / "X_M1.json";
    save_cache_file(path, series(0, 60, kCachedBarsKept + 5));
    const BarList saved = parse_cache(*read_file(path));
    ASSERT_EQ(saved.size(), kCachedBarsKept);
    // Five bars too many were given, at 0 to 240, and the oldest are the ones dropped, so the
    // first kept is at 300.
    EXPECT_EQ(saved.front().time, 5 * 60);
    EXPECT_FALSE(std::filesystem::exists(dir / "cache" / "7" / "X_M1.tmp"));
    std::filesystem::remove_all(dir);
}

TEST(LiveBars, CacheFolderTakesOnlyAnUnsignedLogin) {
    auto registry = std::make_shared<AccountRegistry>();
    // The cache folder is derived from this path: it sits beside the accounts file, with the login
    // as its subfolder.
    registry->accounts_file = "/data/accounts.json";
    struct Case {
        json login;
        std::optional<std::string> path;
    };
    // The int literal becomes a signed json number and still gives a path, so it is the value that
    // counts, not json's unsigned kind. Text, a negative, a fraction and null give none, which
    // keeps a login like "../../etc" from becoming part of a path.
    const std::vector<Case> cases = {
        {5550101, "/data/cache/5550101/EURUSD_H1.json"},
        {"../../etc", std::nullopt},
        {-4, std::nullopt},
        {1.5, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto rt = new_account_runtime({{"id", "x"}, {"login", c.login}}, registry);
        const auto p = bars_cache_path(*rt, "EURUSD", "H1");
        EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, c.path) << c.login;
    }
    // The login is valid here; the empty weak pointer alone leaves no accounts file to start from,
    // so there is no path.
    auto orphan =
        new_account_runtime({{"id", "x"}, {"login", 1}}, std::weak_ptr<AccountRegistry>());
    EXPECT_FALSE(bars_cache_path(*orphan, "EURUSD", "H1"));
}

TEST(LiveBars, FreshReadsMergeAndFallBack) {
    const double ten = 1767261600;  // 10:00 UTC
    // One fresh read each: the cache and clock before it, the bridge's answer, the exact request
    // expected, and then the result.
    struct Case {
        const char* name;
        std::int64_t tf;
        BarList cache;
        std::int64_t now;
        std::function<BarsOrError(const json&)> bridge;
        json asked;
        std::optional<std::size_t> bars;  // none: the read fails
        std::int64_t fresh, gap;
        std::optional<std::string> stale;
    };
    // Gives the same list whatever the request says, so the request itself is checked separately
    // through `asked`.
    const auto answer = [](BarList b) { return [b](const json&) { return BarsOrError{b, {}}; }; };
    const auto silent = [](const json&) {
        return BarsOrError{std::nullopt, "no answer from the terminal"};
    };
    // In the merge case the cache runs from 07:45 to 10:00 and the answer holds 10:00, 10:15 and
    // 10:30. The 10:00 bar is in both, so 10 + 3 - 1 = 12 bars come back, 2 of them fresh. The
    // limit for "since" is inclusive: 50000 bars behind still extends the cache, and an empty
    // answer is then no failure. One bar more and the old cache is replaced, giving 600 bars, not
    // 601.
    const std::vector<Case> cases = {
        {"no cache, bridge silent", 60, {}, 0, silent, {{"count", 600}}, std::nullopt, 0, 0, {}},
        {"no cache", 900, {}, 0, answer(series(ten, 900, 600)), {{"count", 600}}, 600, 600, 0, {}},
        {"cache at 10:00, three new from 10:00",
         900,
         series(ten - 900 * 9, 900, 10),
         static_cast<std::int64_t>(ten) + 1800,
         answer(series(ten, 900, 3)),
         {{"since", static_cast<std::int64_t>(ten)}},
         12,
         2,
         1,
         {}},
        {"50000 bars behind: since",
         60,
         series(ten, 60, 1),
         static_cast<std::int64_t>(ten) + 50000 * 60,
         answer({}),
         {{"since", static_cast<std::int64_t>(ten)}},
         1,
         0,
         0,
         {}},
        {"50001 bars behind: the latest 600",
         60,
         series(ten, 60, 1),
         static_cast<std::int64_t>(ten) + 50001 * 60,
         answer(series(ten + 50001 * 60, 60, 600)),
         {{"count", 600}},
         600,
         600,
         0,
         {}},
        {"bridge fails with a cache",
         60,
         series(ten, 60, 4),
         static_cast<std::int64_t>(ten),
         silent,
         {{"since", static_cast<std::int64_t>(ten) + 180}},
         4,
         0,
         0,
         "no answer from the terminal"},
    };
    for (const auto& c : cases) {
        Store s;
        s.cache = c.cache;
        s.now = c.now;
        s.bridge = c.bridge;
        const FreshBars r = fresh_bars(s.access(), c.tf);
        // A read makes one request, with or without a cache; the assert also guards the index
        // below.
        ASSERT_EQ(s.asked.size(), 1u) << c.name;
        EXPECT_EQ(s.asked[0], c.asked) << c.name;
        ASSERT_EQ(r.bars.has_value(), c.bars.has_value()) << c.name;
        // Only a silent bridge with no cache fails outright. With a cache the same error arrives
        // in `stale`, next to the cached bars.
        if (!r.bars) {
            EXPECT_EQ(r.error, "no answer from the terminal");
            continue;
        }
        EXPECT_EQ(r.bars->size(), *c.bars) << c.name;
        EXPECT_EQ(r.fresh, c.fresh) << c.name;
        EXPECT_EQ(r.gap, c.gap) << c.name;
        EXPECT_EQ(r.stale, c.stale) << c.name;
        // Strictly rising times show that the bar shared by cache and answer was not kept twice.
        for (std::size_t i = 1; i < r.bars->size(); ++i)
            ASSERT_LT((*r.bars)[i - 1].time, (*r.bars)[i].time) << c.name;
        if (!c.stale) {
            EXPECT_EQ(s.cache.size(), *c.bars) << c.name;  // saved as replied
        }
    }
}

TEST(LiveBars, OlderPagesComeFromTheCacheOrTheBridge) {
    // The cache covers the page: no bridge, and the bar at exactly "before" is not older.
    {
        Store s;
        s.cache = series(1000, 60, 100);
        s.bridge = [](const json&) { return BarsOrError{std::nullopt, "asked"}; };
        // "before" is 4000, so 50 cached bars are older. The page is the newest 20 of them, 2800
        // to 3940, and the 30 left in front make `more` true.
        const OlderBars r = older_bars(s.access(), 1000 + 60 * 50, 20);
        EXPECT_TRUE(s.asked.empty());
        ASSERT_TRUE(r.bars);
        ASSERT_EQ(r.bars->size(), 20u);
        EXPECT_EQ(r.bars->back().time, 1000 + 60 * 49);
        EXPECT_TRUE(r.more);
    }
    // Beyond the cache: fetched before the cache's first bar and kept in front of it.
    {
        Store s;
        s.cache = series(100000, 60, 10);
        s.bridge = [](const json&) { return BarsOrError{series(100000 - 60 * 30, 60, 31), {}}; };
        // Only 5 cached bars lie before 100300, too few for a page of 20. The request starts from
        // the cache's first bar, not from the caller's "before", and asks for the full 20, not the
        // missing 15.
        const OlderBars r = older_bars(s.access(), 100000 + 60 * 5, 20);
        ASSERT_EQ(s.asked.size(), 1u);
        EXPECT_EQ(s.asked[0], json({{"before", 100000}, {"count", 20}}));
        ASSERT_TRUE(r.bars);
        // 15 fetched bars followed by the 5 cached ones.
        EXPECT_EQ(r.bars->size(), 20u);
        EXPECT_EQ(r.bars->back().time, 100000 + 60 * 4);
        EXPECT_TRUE(r.more);
        EXPECT_EQ(s.cache.size(), 40u);  // 30 older ones in front; the one at the edge is dropped
    }
    // A cache near the cap keeps neither the fetched bars nor shows them, yet says "more".
    {
        Store s;
        s.cache = series(1e9, 60, 199000);
        s.bridge = [](const json&) { return BarsOrError{series(1e9 - 60 * 2000, 60, 2000), {}}; };
        // 199000 cached and 2000 fetched bars would pass the 200,000 kept, so the cache is left
        // unsaved and the page holds just the 10 cached bars older than "before".
        const OlderBars r = older_bars(s.access(), 1e9 + 60 * 10, 2000);
        ASSERT_TRUE(r.bars);
        EXPECT_EQ(r.bars->size(), 10u);
        EXPECT_TRUE(r.more);
        EXPECT_EQ(s.saves, 0);
    }
    // The bridge's failure is the read's.
    {
        Store s;
        // With an empty cache there is nothing to show in place of the failed fetch.
        s.bridge = [](const json&) { return BarsOrError{std::nullopt, "not connected"}; };
        const OlderBars r = older_bars(s.access(), 5000, 10);
        EXPECT_FALSE(r.bars);
        EXPECT_EQ(r.error, "not connected");
    }
}

TEST(LiveBars, BridgeRowsReadLeniently) {
    const BarsOrError r = bars_of_reply(
        {{"type", "bars"},
         {"bars", {{{"time", 60}, {"open", 1}, {"high", "x"}}, 5, {{"time", 120}, {"close", 2}}}}});
    ASSERT_TRUE(r.bars);
    // A field that is not a number reads as 0, and the bare 5 becomes a bar at time 0, so the rows
    // keep their count and order.
    ASSERT_EQ(r.bars->size(), 3u);  // nothing skipped
    EXPECT_EQ((*r.bars)[0].high, 0);
    EXPECT_EQ((*r.bars)[1].time, 0);
    EXPECT_EQ((*r.bars)[2].close, 2);
    // This text stands in when the reply carries no error of its own.
    EXPECT_EQ(bars_of_reply({{"type", "error"}}).error, "no bars");
    EXPECT_EQ(bars_of_reply({{"type", "error"}, {"error", "unknown symbol"}}).error,
              "unknown symbol");
    // A reply of the right type without a list counts as success with no bars, not as an error.
    EXPECT_TRUE(bars_of_reply({{"type", "bars"}}).bars->empty());
}

}  // namespace
