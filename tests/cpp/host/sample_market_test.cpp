/*
 * Checks how the sample market is made and kept moving. The engine's printed rows become rescaled
 * bars, the bars give each symbol its first quote, and feed_cycle then moves quotes and minute
 * bars by random draws. The feed tests build an Engine by hand, script the draws and put a pipe
 * where the desk's input would be, so that they can read what the desk is sent. Bars, quotes,
 * registry and desk must be in place before a cycle runs, since feed_cycle works on that shared
 * state.
 */
#include <cmath>

#include "fixture.hpp"

using namespace tovik::host;
using namespace hosttest;

namespace {

// The reference points into the list that sample_symbols() hands out, so that list has to outlive
// the call. A mistyped name throws and ends the test.
const SampleSymbol& symbol(const std::string& name) {
    for (const auto& s : sample_symbols())
        if (s.name == name) return s;
    throw std::runtime_error("no symbol");
}

// The exit code comes before the error text here, though EngineOutput stores it last, because more
// tests need only a code or nothing.
EngineOutput output(std::string out, int code = 0, std::string err = "") {
    return {std::move(out), std::move(err), code};
}

// A fixed sequence of draws, repeated.
Draw draws(std::vector<double> seq) {
    // The position sits behind a shared pointer, so copies of the returned Draw go on from the
    // same place. `seq` must not be empty, as the index is taken modulo its size.
    auto i = std::make_shared<std::size_t>(0);
    return [seq, i] { return seq[(*i)++ % seq.size()]; };
}

}  // namespace

TEST(SampleMarket, BarsAreRescaledAndShortRowsSkipped) {
    const auto& jpy = symbol("USDJPY");
    auto bars = sample_bars_from_output(
        output("  [[60,1.1,1.2,1.0,1.14,5,13],[120,1,1,1,1,1],[180,1.1,1.1,1.1,1.1,2,9,99]]\n"),
        jpy);
    ASSERT_TRUE(bars) << bars.error;
    // The row at 120 has six numbers and is dropped; the ones with seven and eight stay.
    ASSERT_EQ(bars.value->size(), 2u);
    const Bar& b = bars.value->front();
    EXPECT_EQ(b.time, 60);
    EXPECT_DOUBLE_EQ(b.open, 150.04);                         // 1.1 * 136.4
    // The distance from 1.1 is cut to a quarter before scaling: a high of 1.2 becomes 1.125, which
    // gives 153.45. The close of 1.14 becomes 1.11, which gives 151.404.
    EXPECT_DOUBLE_EQ(b.high, round_price(1.125 * 136.4, 3));  // (0.1 * 0.25 + 1.1) * 136.4
    EXPECT_DOUBLE_EQ(b.close, round_price(1.11 * 136.4, 3));
    EXPECT_EQ(b.tick_volume, 5);
    EXPECT_EQ(b.spread, 13);
    EXPECT_EQ(bars.value->back().spread, 9);  // an eighth number is ignored

    const auto& eur = symbol("EURUSD");
    // With a nonzero exit code the error text is passed on word for word, newline included.
    EXPECT_EQ(sample_bars_from_output(output("", 2, "bad seed\n"), eur).error,
              "sample-bars failed: bad seed\n");
    // Short rows are skipped without an error, so a list of nothing else ends like an empty one.
    EXPECT_EQ(sample_bars_from_output(output("[[1,2,3,4,5,6]]"), eur).error, "no sample bars");
    EXPECT_EQ(sample_bars_from_output(output("[]"), eur).error, "no sample bars");
    // Only the prefix is compared here; the wording after it is left open.
    EXPECT_EQ(sample_bars_from_output(output("{}"), eur).error.rfind("sample-bars: ", 0), 0u);
    EXPECT_EQ(sample_bars_from_output(output("[[1,\"x\",3,4,5,6,7]]"), eur)
                  .error.rfind("sample-bars: ", 0),
              0u);
    EXPECT_EQ(sample_bars_from_output(output("[[1,2"), eur).error.rfind("sample-bars: ", 0), 0u);
    const std::string not_rows = "sample-bars: the output is not an array of number arrays";
    // All of these are valid JSON of the wrong shape. One wrong row refuses the whole output, as
    // with the null after a good row, whereas a short row is merely skipped.
    for (const char* text : {"5", "\"x\"", "[1,2,3,4,5,6,7]", "[[[1,2,3,4,5,6,7]]]",
                             "[[1,2,3,4,5,6,7],null]", "[[1,2,3,4,5,6,{}]]"})
        EXPECT_EQ(sample_bars_from_output(output(text), eur).error, not_rows) << text;
}

TEST(SampleMarket, SpecsAndFirstQuote) {
    const json jpy = symbol_spec(symbol("USDJPY"));
    EXPECT_DOUBLE_EQ(jpy["point"].get<double>(), 0.001);
    EXPECT_DOUBLE_EQ(jpy["pip"].get<double>(), 0.01);
    EXPECT_EQ(jpy["tick_value"], 0.67);
    // Gold has two digits, so its pip equals its point; the yen pair has three digits and a pip of
    // ten points.
    const json xau = symbol_spec(symbol("XAUUSD"));
    EXPECT_DOUBLE_EQ(xau["point"].get<double>(), 0.01);
    EXPECT_DOUBLE_EQ(xau["pip"].get<double>(), 0.01);
    EXPECT_EQ(xau["volume_min"], 0.01);
    EXPECT_EQ(xau["volume_max"], 100.0);

    // Each open is 1 plus the bar's index, so the opening price tells which bar was picked.
    BarList bars;
    for (int i = 0; i < 1500; ++i)
        bars.push_back({60.0 * i, 1.0 + i, 0, 0, 1.23456, 0, 12});
    const json q = first_quote(symbol("EURUSD"), bars, 777);
    EXPECT_EQ(q["bid"], 1.23456);
    // The last bar's spread of 12 points is added to the bid: 1.23456 + 12 * 0.00001 = 1.23468.
    EXPECT_DOUBLE_EQ(q["ask"].get<double>(), 1.23468);
    // 1500 - 1440 gives index 60, whose open is 61.
    EXPECT_EQ(q["day_open"], 1.0 + 60);  // the bar 1440 from the end
    EXPECT_EQ(q["time_msc"], 777);
    bars.resize(100);
    // With fewer than 1440 bars the first one gives the day's open.
    EXPECT_EQ(first_quote(symbol("EURUSD"), bars, 0)["day_open"], 1.0);

    // 0.125 is exact in binary, so this is a true tie. Ties go away from zero; rounding to even
    // would give 0.12.
    EXPECT_EQ(round_price(0.125, 2), 0.13);
    EXPECT_EQ(round_price(-0.125, 2), -0.13);
    EXPECT_EQ(round_price(-0.5, 0), -1);
}

TEST(QuoteFeed, MovesQuotesIntoTheMinuteBarAndPassesThemToTheDesk) {
    Engine engine;
    Events events;
    engine.emit = events.emitter();
    // The file does not exist, so no account is connected and the ticks are free to reach the
    // page.
    engine.registry = tovik::accounts::load_registry("/nonexistent/accounts.json", "", nullptr);
    std::map<std::string, BarList> bars;
    std::map<std::string, json> quotes;
    for (const auto& s : sample_symbols()) {
        bars[s.name] = {{60.0 * 1000, 1, 1, 1, 1, 1, 10}};
        quotes[s.name] = {
            {"symbol", s.name}, {"bid", 1.0}, {"ask", 1.0}, {"time_msc", 0}, {"day_open", 0.5}};
    }
    bars["XAUUSD"].back().close = 1890.0;
    quotes["XAUUSD"]["bid"] = 1890.0;
    engine.m1_bars.set(bars);
    engine.quotes.set(quotes);

    // Without a desk the feed ends.
    EXPECT_FALSE(feed_cycle(engine, draws({0.9}), 0));

    // Nothing is read from the pipe until the desk is gone, so everything sent must fit in its
    // buffer; six short lines do.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    engine.paper_desk = std::make_unique<PaperDesk>();
    engine.paper_desk->child.in = fds[1];
    engine.paper_desk->start_writer();

    // EURUSD stays (0.2), the others move up; r4 = 1 gives the widest spread.
    const std::int64_t minute_ms = 60000LL * 1001;
    // EURUSD uses one draw because it stays, the other three symbols use five each. That makes 16,
    // the length of the sequence, so each value meets its intended symbol.
    ASSERT_TRUE(feed_cycle(engine, draws({0.2, 0.9, 1, 1, 1, 1, 0.9, 1, 1, 1, 1, 0.9, 1, 1, 1, 1}),
                           minute_ms + 5));
    ASSERT_TRUE(feed_cycle(engine, draws({0.2, 0.9, 0, 0, 0, 0, 0.9, 0, 0, 0, 0, 0.9, 0, 0, 0, 0}),
                           minute_ms + 500));
    const auto after = engine.m1_bars.get();
    EXPECT_EQ(after.at("EURUSD").size(), 1u);  // never moved
    const BarList& gold = after.at("XAUUSD");
    ASSERT_EQ(gold.size(), 2u);  // one new bar for the new minute, updated by the second move
    EXPECT_EQ(gold[1].time, 60.0 * 1001);
    // The new bar opens at the previous close.
    EXPECT_EQ(gold[1].open, 1890.0);
    EXPECT_EQ(gold[1].tick_volume, 2);
    // The bar keeps the 14 of the first move, although the second move draws a narrower spread.
    EXPECT_EQ(gold[1].spread, 14);
    // 1890 * 1.00003 rounds to 1890.06. The step down starts from there and rounds to 1890.00,
    // which leaves the high as it was.
    EXPECT_DOUBLE_EQ(gold[1].high, round_price(1.00003 * 1890.0, 2));
    EXPECT_DOUBLE_EQ(gold[1].close, round_price((1 - 0.00003) * gold[1].high, 2));

    const auto ticks = events.of("tick");
    // Three symbols moved in each of two cycles.
    ASSERT_EQ(ticks.size(), 6u);
    for (const auto& t : ticks) {
        const auto& s = symbol(t["symbol"]);
        const double points =
            (t["ask"].get<double>() - t["bid"].get<double>()) / point_of(s.digits);
        EXPECT_GE(std::round(points), 8) << t;
        EXPECT_LE(std::round(points), 14) << t;
        // `day_open` stays in the stored quote but is left out of the tick.
        EXPECT_FALSE(t.contains("day_open"));
    }
    EXPECT_EQ(engine.quotes.get().at("XAUUSD")["day_open"], 0.5);

    // Every move reached the desk as a "quote" line with `time_ms`.
    engine.paper_desk.reset();  // its writer sends what is queued, then closes the pipe
    std::string lines;
    char buf[4096];
    // The loop ends at end of file, which comes only because the reset above closed the writing
    // end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        lines.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::istringstream in(lines);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        const json q = json::parse(line);
        EXPECT_EQ(q["cmd"], "quote");
        EXPECT_TRUE(q.contains("time_ms"));
        EXPECT_FALSE(q.contains("id"));
    }
    EXPECT_EQ(count, 6);
}

TEST(QuoteFeed, SilentToThePageWhileALiveAccountIsConnected) {
    Engine engine;
    Events events;
    engine.emit = events.emitter();
    const fs::path dir = fresh_dir("host-feed");
    std::ofstream(dir / "accounts.json")
        << R"({"active":"mt5-7","accounts":[{"id":"mt5-7","login":7}],"autostart":[]})";
    engine.registry = tovik::accounts::load_registry(dir / "accounts.json", "", nullptr);
    // The status is set by hand, as no terminal is there to connect to.
    tovik::accounts::find_account(*engine.registry, "mt5-7")->status.set({"connected", {}});
    for (const auto& s : sample_symbols()) {
        engine.m1_bars.with([&](auto& m) { m[s.name] = {{0, 1, 1, 1, 1, 1, 10}}; });
        engine.quotes.with([&](auto& m) { m[s.name] = {{"bid", 1.0}}; });
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    engine.paper_desk = std::make_unique<PaperDesk>();
    engine.paper_desk->child.in = fds[1];
    engine.paper_desk->start_writer();
    // Every draw is 0.9, so each symbol moves; missing ticks are then due to the connected account
    // and not to a still market.
    ASSERT_TRUE(feed_cycle(engine, draws({0.9}), 60000));
    EXPECT_TRUE(events.of("tick").empty());
    char buf[4096];
    EXPECT_GT(::read(fds[0], buf, sizeof buf), 0);  // the desk still got its quotes
    ::close(fds[0]);
    fs::remove_all(dir);
}
