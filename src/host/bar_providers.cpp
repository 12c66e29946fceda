// Sample bars at the tester's timeframes, the time filter, a live account's bars over a range,
// and bars as the page receives them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "host/host.hpp"

namespace tovik::host {

namespace {

// The newest buckets sample_bars keeps, whatever the timeframe; older ones are cut after
// aggregation.
constexpr std::size_t kMostSampleBars = 5000;

// Drops the fraction and clamps, because casting a NaN or an out-of-range double to an integer is
// undefined. The limit is 2^63, the first double too large for the type, so equality clamps too.
std::int64_t whole_seconds(double t) {
    if (std::isnan(t)) return 0;
    if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

// An overflow needs two operands of the same sign, so the sign of `b` alone tells which end to
// clamp to.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

// The count of bars a range of `span` seconds holds, at least 1, as a saturated whole number.
std::int64_t bars_in(double span, std::int64_t tf_seconds) {
    const double n = std::ceil(span / static_cast<double>(tf_seconds));
    // Written as a negation so that a NaN count, like a zero or negative one, gives 1. A span of
    // 5400 at 3600 is 1.5, rounded up to 2.
    if (!(n >= 1)) return 1;
    return whole_seconds(n);
}

// Works on bars in any order. An empty list, or one with nothing earlier, returns `than`, which
// leaves the paging position where it was.
double earliest(const BarList& bars, double than) {
    for (const Bar& b : bars)
        if (b.time < than) than = b.time;
    return than;
}

// Rounds down to a multiple of `seconds`, which must be above zero. Division truncates towards
// zero, so times before 1970 need the extra step: with 60, 125 gives 120 and -30 gives -60, not 0.
std::int64_t bucket_of(std::int64_t t, std::int64_t seconds) {
    std::int64_t q = t / seconds;
    if (t % seconds != 0 && t < 0) --q;
    return q * seconds;
}

}  // namespace

std::optional<std::int64_t> tester_tf_seconds(std::string_view name) {
    static constexpr std::pair<std::string_view, std::int64_t> kTable[] = {
        {"M1", 60},   {"M5", 300},   {"M15", 900},  {"M30", 1800},
        {"H1", 3600}, {"H4", 14400}, {"D1", 86400},
    };
    for (const auto& [n, s] : kTable)
        if (n == name) return s;
    return std::nullopt;
}

// One pass that compares each bar with the last bucket only, so `m1` must be in time order; a bar
// out of order would open a second bucket with the same time. At M5, bars at 300 to 540 merge into
// 300 and the one at 600 opens the next.
BarList aggregate_bars(const BarList& m1, std::int64_t seconds, std::size_t keep) {
    BarList out;
    // The 2 extra leave room for a partly filled bucket at each end: 1000 bars at M5 reserve 202.
    out.reserve(seconds <= 60 ? m1.size() : m1.size() / static_cast<std::size_t>(seconds / 60) + 2);
    for (const Bar& b : m1) {
        const double bucket = static_cast<double>(bucket_of(whole_seconds(b.time), seconds));
        if (!out.empty() && out.back().time == bucket) {
            Bar& last = out.back();
            // A NaN in the new bar leaves the old value.
            if (b.high > last.high) last.high = b.high;
            if (b.low < last.low) last.low = b.low;
            last.close = b.close;
            last.spread = b.spread;
            last.tick_volume += b.tick_volume;
        } else {
            out.push_back({bucket, b.open, b.high, b.low, b.close, b.tick_volume, b.spread});
        }
    }
    if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
    return out;
}

Result<BarList> sample_bars(Engine& engine, const std::string& symbol, const std::string& tf) {
    using R = Result<BarList>;
    const auto seconds = tester_tf_seconds(tf);
    if (!seconds) return R::fail("unknown timeframe " + tf);
    return engine.m1_bars.with([&](const std::map<std::string, BarList>& all) {
        const auto it = all.find(symbol);
        if (it == all.end()) return R::fail("unknown symbol " + symbol);
        return R::ok(aggregate_bars(it->second, *seconds, kMostSampleBars));
    });
}

// Both bounds are inclusive and a missing one does not filter. A failed result passes through with
// its error.
Result<BarList> filter_bars_by_time(Result<BarList> bars, std::optional<double> from,
                                    std::optional<double> to) {
    if (!bars) return bars;
    std::erase_if(*bars.value, [&](const Bar& b) {
        // The negated comparisons also drop a bar whose time is NaN.
        return (from && !(b.time >= *from)) || (to && !(b.time <= *to));
    });
    return bars;
}

// Asks once for the whole stretch, pages backwards if the answer falls short, then sorts, removes
// duplicates and trims. `fetch` and `now` come from the caller, so the logic itself touches
// neither clock nor account.
Result<BarsRange> bars_range_from(const HistoryFetch& fetch, double now, std::int64_t tf_seconds,
                                  std::optional<double> from, std::optional<double> to,
                                  std::int64_t default_count, std::int64_t cap) {
    using R = Result<BarsRange>;
    using nlohmann::json;
    const double T = static_cast<double>(tf_seconds);
    // One bar past the last wanted time, so that a request for bars before `end` still covers the
    // bar opening at `to`.
    double end = (to ? *to : now) + T;
    // With `from` 0, `to` 36000 and H1, `end` is 39600: 11 bars plus 10 spare make 21. The sum
    // saturates because bars_in can already return the largest integer.
    const std::int64_t needed =
        from ? saturating_add(bars_in(end - *from, tf_seconds), 10) : default_count;
    const std::int64_t wanted = std::min(cap, needed);

    const json first_ask =
        from && needed <= cap ? json{{"since", whole_seconds(*from)}, {"until", whole_seconds(end)}}
                              : json{{"before", whole_seconds(end)}, {"count", wanted}};
    accounts::BarsOrError first = fetch(first_ask);
    // With `from`, a first bar up to 1440 bars late still counts as whole, which at M1 is one day.
    // Without it, half the wanted count is enough.
    const bool whole = first.bars && !first.bars->empty() &&
                       (from ? first.bars->front().time <= *from + 1440 * T
                             : static_cast<std::int64_t>(first.bars->size()) >= wanted / 2);

    BarList got;
    if (whole) {
        got = std::move(*first.bars);
    } else {
        // Page backwards from what arrived; smaller pages get past gaps where a large one fails.
        if (first.bars) got = std::move(*first.bars);
        end = earliest(got, end);
        std::int64_t page = 5000;
        while (static_cast<std::int64_t>(got.size()) < cap) {
            accounts::BarsOrError more = fetch({{"before", whole_seconds(end)}, {"count", page}});
            BarList older;
            // Keeping only bars strictly before `end` moves the position back on every useful
            // page, so the loop cannot circle on the same bars.
            if (more.bars)
                for (const Bar& b : *more.bars)
                    if (b.time < end) older.push_back(b);
            if (older.empty()) {
                // An empty page is retried at half the size from the same position: 5000, 2500,
                // 1250, 625, 312, 156, then it gives up. The reduced size stays for later pages.
                if (page <= 250) break;
                page /= 2;
                continue;
            }
            end = earliest(older, end);
            got.insert(got.end(), older.begin(), older.end());
            if (from ? end <= *from : static_cast<std::int64_t>(got.size()) >= wanted) break;
        }
        // Fails only when the first request failed and paging found nothing; an empty first answer
        // ends as an empty success.
        if (got.empty() && !first.bars) return R::fail(first.error);
    }

    // Pages were appended newest first, and std::unique removes only neighbours, so the sort must
    // come first. Being stable, it lets the bar fetched first win among equal times.
    std::stable_sort(got.begin(), got.end(),
                     [](const Bar& a, const Bar& b) { return a.time < b.time; });
    got.erase(std::unique(got.begin(), got.end(),
                          [](const Bar& a, const Bar& b) { return a.time == b.time; }),
              got.end());
    BarsRange out;
    out.capped = from && needed > cap && !got.empty() && got.front().time > *from + T;
    if (from) std::erase_if(got, [&](const Bar& b) { return b.time < *from; });
    if (static_cast<std::int64_t>(got.size()) > cap)
        got.erase(got.begin(), got.end() - static_cast<std::ptrdiff_t>(cap));
    // Removes the extra bar that `end` let in; a bar exactly at `to` stays.
    if (to) std::erase_if(got, [&](const Bar& b) { return b.time > *to; });
    out.bars = std::move(got);
    return R::ok(std::move(out));
}

Result<BarsRange> account_bars_range(accounts::AccountRuntime& account, const std::string& symbol,
                                     const std::string& tf, std::optional<double> from,
                                     std::optional<double> to, std::int64_t default_count,
                                     std::int64_t cap) {
    using namespace std::chrono;
    const double now = duration<double>(system_clock::now().time_since_epoch()).count();
    return bars_range_from(
        [&](const nlohmann::json& extra) {
            return accounts::bridge_history(account, symbol, tf, extra);
        },
        now, accounts::timeframe_seconds(tf), from, to, default_count, cap);
}

// Each bar becomes an array read by position, so the order of the seven values is part of the
// format. NaN and infinity become null.
nlohmann::json bars_to_json(const BarList& bars) {
    nlohmann::json out = nlohmann::json::array();
    auto num = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); };
    for (const Bar& b : bars) {
        out.push_back(nlohmann::json::array({num(b.time), num(b.open), num(b.high), num(b.low),
                                             num(b.close), num(b.tick_volume), num(b.spread)}));
    }
    return out;
}

}  // namespace tovik::host
