// A live account's bars: the broker's history through the bridge, and the cache of it on disk
// that the charts read ("from disk", "fresh", "older").
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/registry.hpp"
#include "core/bars.hpp"

namespace tovik::accounts {

using tovik::Bar;
using tovik::BarList;

constexpr std::size_t kCachedBarsKept = 200'000;

std::int64_t timeframe_seconds(std::string_view tf);

// Bars, or the text of why there are none.
struct BarsOrError {
    std::optional<BarList> bars;
    std::string error;
};

struct FreshBars {
    std::optional<BarList> bars;  // none: `error` says why
    std::int64_t fresh = 0;
    std::int64_t gap = 0;
    std::optional<std::string> stale;
    std::string error;
};

struct OlderBars {
    std::optional<BarList> bars;
    bool more = false;
    std::string error;
};

// What the reads need of an account, so the merge and paging can run on a test's clock and
// bridge.
struct BarAccess {
    std::function<BarList()> load;
    std::function<void(const BarList&)> save;
    std::function<BarsOrError(const nlohmann::json& extra)> fetch;
    std::function<std::int64_t()> now_s;
};

FreshBars fresh_bars(const BarAccess& access, std::int64_t tf_seconds);
OlderBars older_bars(const BarAccess& access, double before, std::size_t count);

// The bars of a bridge "bar" reply, in its order; a missing or non-numeric field reads as 0.
BarsOrError bars_of_reply(const nlohmann::json& reply);
BarsOrError bridge_history(AccountRuntime& account, const std::string& symbol,
                           const std::string& tf, const nlohmann::json& extra);

// "cache/LOGIN/SYMBOL_TF.json" beside accounts.json; none without a registry, a folder, or a
// login that is an unsigned decimal number.
std::optional<std::filesystem::path> bars_cache_path(const AccountRuntime& account,
                                                     const std::string& symbol,
                                                     const std::string& tf);
std::string cache_file_name(const std::string& symbol, const std::string& tf);

// The cache text: one array of [time, open, high, low, close, tick_volume, spread] rows.
std::string cache_text(const BarList& bars);
// Empty when the text is not such an array (a row of another length, a null, anything else).
BarList parse_cache(std::string_view text);

BarList load_cached_bars(const AccountRuntime& account, const std::string& symbol,
                         const std::string& tf);
// Writes the last 200,000 bars to the ".tmp" file and moves it over the cache; one save of a file
// at a time; failures are silent.
void save_cached_bars(const AccountRuntime& account, const std::string& symbol,
                      const std::string& tf, const BarList& bars);
void save_cache_file(const std::filesystem::path& path, const BarList& bars);

FreshBars update_account_bars(AccountRuntime& account, const std::string& symbol,
                              const std::string& tf);
OlderBars older_account_bars(AccountRuntime& account, const std::string& symbol,
                             const std::string& tf, double before, std::size_t count);

// The decoded value of the first `key=` piece of the path's query; none when absent.
std::optional<std::string> query_param(std::string_view path, std::string_view key);

}  // namespace tovik::accounts
