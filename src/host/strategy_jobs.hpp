// Strategy jobs on the host: checks, backtests, sweeps and bar ranges. Each runs the engine once
// per job through the job layer (engine_jobs.cpp) and turns its output into the page's reply.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/registry.hpp"
#include "host/host.hpp"

namespace tovik::host {

using LiveAccount = std::shared_ptr<accounts::AccountRuntime>;

inline constexpr const char* kSampleLabel = "SAMPLE DATA (synthetic, not market prices)";

// White space as Unicode defines it cut from both ends of UTF-8 text.
std::string trim_unicode(std::string_view text);

// The CheckReply of a finished check run: the summary, or the error with its line.
nlohmann::json check_reply(const EngineOutput& run);
// POST "/api/check": the reply, or the job file's or the engine start's error text.
Result<nlohmann::json> check_script(Engine& engine, const std::string& script);

// Bars [trunc(a n), trunc(b n)) of the named part; all bars for any other text.
BarList select_test_part(const BarList& bars, std::string_view part);
BarList clip_bars(const BarList& bars, std::optional<double> from, std::optional<double> to);
std::optional<std::string> parse_side(const nlohmann::json& value);
std::optional<std::string> parse_model(const nlohmann::json& value);
std::string report_parse_error(const std::string& message);
nlohmann::json text_list_to_json(const std::vector<std::string>& texts);

// The backtest's command line after "backtest" and the script's path: --bars ... --sub.
std::vector<std::string> backtest_flags(const nlohmann::json& request, const nlohmann::json& spec,
                                        std::int64_t tf_seconds, const std::string& bars_path,
                                        const std::optional<std::string>& sub_path);

// POST "/api/backtest" and each point of a sweep: never an error text, always a reply.
nlohmann::json handle_backtest(Engine& engine, const nlohmann::json& request,
                               const LiveAccount& live);
Result<nlohmann::json> run_backtest(Engine& engine, const nlohmann::json& request,
                                    const LiveAccount& live);
// POST "/api/sweep": a backtest per value, each with its own check, job files and engine run,
// all of them on the bars (and their bars CSV) made once at the first point.
nlohmann::json run_sweep(Engine& engine, const nlohmann::json& request, const LiveAccount& live);
// POST "/api/bars_range".
nlohmann::json bars_range(Engine& engine, const nlohmann::json& body, const LiveAccount& live);

}  // namespace tovik::host
