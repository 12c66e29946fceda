// A fresh read of a full 200,000-bar cache (load, merge the broker's newest bars, save, reply),
// against reading and parsing the cache file alone, in the same run (medians of 10).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "accounts/bars.hpp"
#include "core/files.hpp"
#include "host/host.hpp"

using namespace tovik;
using namespace tovik::accounts;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Must stay even and above zero, since median() averages the two middle times.
constexpr int kRuns = 10;
constexpr std::int64_t kTf = 60;

// Sorts its own copy, so the caller's list keeps its order. Ten times give the mean of indices 4
// and 5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Uses no random source, so equal arguments give equal bars. Each bar opens at the close of the
// one before, and times rise by kTf seconds from start_time.
BarList walk(std::size_t n, double start_time) {
    BarList bars;
    bars.reserve(n);
    double price = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        // Scatters the steps between -0.0005 and +0.000499: i = 0 gives -0.0005, and i = 1 leaves
        // a remainder of 761, so +0.000261.
        const double step = ((i * 2654435761u) % 1000) / 1e6 - 0.0005;
        const double open = price;
        price += step;
        bars.push_back({start_time + static_cast<double>(i) * kTf, open,
                        std::max(open, price) + 0.0002, std::min(open, price) - 0.0002, price,
                        static_cast<double>(100 + i % 50), 12});
    }
    return bars;
}

}  // namespace

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("bars-cache-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "EURUSDm_M1.json";
    const double t0 = 1'700'000'000;
    const BarList full = walk(kCachedBarsKept, t0);
    const double last = full.back().time;
    std::size_t reply_bytes = 0;

    std::vector<double> fresh, parse;
    for (int i = 0; i < kRuns; ++i) {
        // The fresh read below saves its merged bars over this file, so each run writes the full
        // list again, before the clock starts.
        save_cache_file(file, full);
        const std::uint64_t file_bytes = fs::file_size(file);
        auto t = Clock::now();
        const BarList read = parse_cache(*read_file(file));
        parse.push_back(ms_since(t));
        if (read.size() != full.size()) std::fprintf(stderr, "the cache did not parse\n");

        // The broker has three new minutes; the last cached one is re-sent as it closed.
        BarAccess access;
        access.load = [&] { return parse_cache(read_file(file).value_or("")); };
        access.save = [&](const BarList& bars) { save_cache_file(file, bars); };
        // The four bars start at last, last + 60, last + 120 and last + 180. The first shares its
        // time with the last cached bar, so the merge meets one overlap and three new bars.
        access.fetch = [&](const nlohmann::json&) { return BarsOrError{walk(4, last), ""}; };
        // Equals the opening time of the newest fetched bar, last + 180.
        access.now_s = [&] { return static_cast<std::int64_t>(last) + 3 * kTf; };
        t = Clock::now();
        const FreshBars got = fresh_bars(access, kTf);
        // Turning the bars into text is part of the timed reply, so this stays ahead of the clock
        // reading.
        reply_bytes = host::bars_to_json(*got.bars).dump().size();
        fresh.push_back(ms_since(t));
        if (i == 0)
            std::printf("cache file %.1f MB, %zu bars; reply %.1f MB\n", file_bytes / 1e6,
                        got.bars->size(), reply_bytes / 1e6);
    }
    fs::remove_all(dir);
    const double f = median(fresh), p = median(parse);
    std::printf(
        "fresh read of a 200,000-bar cache (load, merge, save, reply): %.1f ms; read and parse "
        "alone: %.1f ms; ratio %.2f (medians of %d)\n",
        f, p, f / p, kRuns);
}
