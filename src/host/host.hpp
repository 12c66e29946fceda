// The host's trading core, file by file: engine start, sample market and its feed, the paper desk
// and its line protocol, desk commands, markets events, engine jobs, bar providers and the router.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/bars.hpp"
#include "host/engine.hpp"
#include "state/call.hpp"

namespace tovik::host {

// A value or the sentence that says why there is none.
template <class T>
struct Result {
    std::optional<T> value;
    std::string error;
    static Result ok(T v) { return {std::move(v), {}}; }
    static Result fail(std::string e) { return {std::nullopt, std::move(e)}; }
    explicit operator bool() const { return value.has_value(); }
};

// --- engine.cpp: engine start ---------------------------------------------------------------

// `TOVIK_CLI` when it names a file, else "tovik" beside the running program.
std::optional<std::string> find_engine_exe();
// 32 random bytes as 64 lower-case hex characters; a new one for every desk.
std::string make_desk_key();
// Builds the Engine: sample market, registry, paper desk with its reader, autostart, quote feed.
Result<std::shared_ptr<Engine>> start_engine(EventEmitter emit, TextEmitter emit_text = nullptr);

// --- sample_market.cpp: the four sample symbols ---------------------------------------------

struct SampleSymbol {
    const char* name;
    std::uint64_t seed;
    double scale;
    unsigned digits;
    double tick_value;
};
const std::vector<SampleSymbol>& sample_symbols();
// Round half away from zero to `digits` decimals.
double round_price(double x, unsigned digits);
double point_of(unsigned digits);
nlohmann::json symbol_spec(const SampleSymbol& symbol);

struct EngineOutput;
// The symbol's bars from a finished "sample-bars" run, re-scaled to its price level.
Result<BarList> sample_bars_from_output(const EngineOutput& run, const SampleSymbol& symbol);
// The first quote: last close as bid, its spread on top as ask, `day_open` a day of bars back.
nlohmann::json first_quote(const SampleSymbol& symbol, const BarList& bars, std::int64_t now);
// Runs "sample-bars" for each symbol and fills the Engine's bars, quotes and specs.
Result<bool> build_sample_market(Engine& engine, std::int64_t now);

// --- quote_feed.cpp: the sample quote feed ------------------------------------------------

// Draws in [0, 1); the feed's own generator, or a fixed sequence in tests.
using Draw = std::function<double()>;
// One cycle of moves at time `now`; false when the paper desk is gone (the feed then ends).
bool feed_cycle(Engine& engine, const Draw& draw, std::int64_t now);
// The feed thread: a cycle every 330 ms while the paper desk runs. Holds the Engine.
void start_quote_feed(std::shared_ptr<Engine> engine);

// --- paper_desk.cpp: the paper desk and the desk line protocol ------------------------------

// Compact JSON and "\n"; false with the system's text on a write error.
bool write_json_line(int fd, const nlohmann::json& value, std::string* error);
// The line and "\n"; false with the system's text on a write error.
bool write_line(int fd, std::string line, std::string* error);
// The rejection of a request the desk took and did not answer: what it did is not known.
inline constexpr const char* kDeskNoAnswer = "the paper desk did not answer";
// The desk reply that says so to the page.
nlohmann::json desk_unknown_reply();
// Sends the command with a fresh `id` and waits for the reply with that `re`, for up to `wait`
// (15 s, or TOVIK_TEST_WAIT_MS_PER_S's share of it) after the desk last spoke. While the desk is
// being replaced the call waits for the new one; a command that never reached a desk that died
// goes to the new one, one that did is never sent again.
app::Reply paper_desk_request(Engine& engine, nlohmann::json command,
                              std::optional<std::chrono::milliseconds> wait = std::nullopt);
// Starts "desk --balance 10000 --saved FILE" with its key; the desk record, or the start's
// sentence.
Result<std::unique_ptr<PaperDesk>> start_paper_desk(const std::string& engine_exe,
                                                    const std::string& desk_key,
                                                    const std::filesystem::path& paper_file,
                                                    int* out_fd);
// The host's last quote of every symbol, queued for `desk`: a desk that starts or replaces one
// prices its orders and meets its stops at once instead of at the feed's next tick.
void post_last_quotes(Engine& engine, PaperDesk& desk);
// The reader thread over the desk's output; owns `out_fd` and closes it at the end, then marks
// the desk `ended` and wakes the watch and, when it was the running desk, clears the account
// state and emits the "desk" event {ev "status", running false}.
void start_paper_desk_reader(int out_fd, const PaperDesk& desk, std::weak_ptr<Engine> engine);
// The watch thread: replaces a desk that ended or stopped answering at once, restored from the
// saved account, with the triggers and rigs of `desk_arms` armed again; ends with the desk slot.
void start_desk_watch(std::shared_ptr<Engine> engine);
// One desk output line as the reader handles it; false when the reader should end. `tracked`:
// the desk's requests whose replies change `desk_arms`.
bool handle_desk_line(const nlohmann::json& line, PendingReplies& pending,
                      const std::weak_ptr<Engine>& engine,
                      Locked<std::map<std::uint64_t, nlohmann::json>>* tracked = nullptr);
// A "state" event's state as the desk's JSON text, kept and passed on unparsed; false when the
// Engine is gone.
bool handle_desk_state_text(std::string_view state, const std::weak_ptr<Engine>& engine);

// --- desk_commands.cpp: POST "/api/desk" ----------------------------------------------------

app::Reply handle_desk_command(Engine& engine, const nlohmann::json& body);
// The last 3001 sample bars of a rig command's `symbol` at its `tf`, as "bot_start" carries them.
Result<nlohmann::json> sample_rig_bars(Engine& engine, const nlohmann::json& command);

// --- markets_events.cpp: events to the page -------------------------------------------------

void emit_markets_event(const Engine& engine, const std::string& type, const nlohmann::json& data);
// The same with `data_json` already JSON text.
void emit_markets_text(const Engine& engine, const std::string& type, const std::string& data_json);
// The emitter around the shell's emit: {type, data} as "markets:event" to "main", through the
// shell's text emitter when it has one.
EventEmitter markets_event_emitter(
    std::function<void(const std::string&, const std::string&, const nlohmann::json&)> shell_emit,
    TextEmitter shell_emit_text = nullptr);
// The text emitter around the shell's, or none when the shell has none.
TextEmitter markets_text_emitter(TextEmitter shell_emit_text);
// True while no live account is active and connected: the paper desk and the feed speak.
bool sample_mode(const Engine& engine);

// --- engine_jobs.cpp: one-shot engine runs and job files ------------------------------------

struct EngineOutput {
    std::string stdout_text;  // decoded as UTF-8, invalid bytes as U+FFFD
    std::string stderr_text;
    int code = -1;
};
// The engine as a process command: TOVIK_PYTHON only when Python is an existing file.
SpawnOptions engine_command(const std::string& engine_exe);
// Runs the engine once to its end, draining both streams; "tovik: " and the system's text when it
// cannot start.
Result<EngineOutput> run_engine_cli(const std::string& engine_exe,
                                    const std::vector<std::string>& args);
// The private job folder: $XDG_RUNTIME_DIR/tovik-markets, else a 0700 folder of ours in the temp
// folder, owner and mode checked.
Result<std::filesystem::path> job_folder();
// "<pid>-<n>-<suffix>" in the job folder, created new with mode 0600.
Result<std::filesystem::path> write_job_file(Engine& engine, std::string_view suffix,
                                             std::string_view bytes);
void remove_file_quietly(const std::filesystem::path& path);
// Removes the job files of host processes that have ended; with `own`, this host's too (at quit).
void remove_stale_job_files(bool own);
// TOVIK_JOB_SECONDS when it reads as a number above 0, else 300: the engine's limit, which the
// host's wait for a job exceeds by a grace.
double job_time_limit_s();
// TOVIK_JOB_MEMORY_MB when it reads as a number of at least 1, else 4096: a strategy job's
// memory limit, where the host's cgroup lets it set one.
std::uint64_t job_memory_limit_mb();
// "s.py", "s.js" or "s.tvk".
std::string detect_script_language(std::string_view script);
std::string bars_csv_header();
// The shortest text that reads back as the same double, never with an exponent.
std::string plain_decimal(double value);
std::string bars_csv(const BarList& bars);

struct JobFile {
    std::string suffix;
    std::string bytes;
};
// Writes the job files into a folder of the job's own, runs the engine with the arguments made
// from their paths once a job slot is free (at most one job per core; a "jobs" event tells the
// page how many wait), sealed in the sandbox with that folder, and removes the folder whatever
// the outcome.
Result<EngineOutput> run_engine_job(
    Engine& engine, const std::vector<JobFile>& files,
    const std::function<std::vector<std::string>(const std::vector<std::filesystem::path>&)>&
        make_args);

// --- bar_providers.cpp: sample bars at any tester timeframe ---------------------------------

std::optional<std::int64_t> tester_tf_seconds(std::string_view name);
// Buckets one-minute bars into bars of `seconds`, keeping the newest `keep`.
BarList aggregate_bars(const BarList& m1, std::int64_t seconds, std::size_t keep);
Result<BarList> sample_bars(Engine& engine, const std::string& symbol, const std::string& tf);
Result<BarList> filter_bars_by_time(Result<BarList> bars, std::optional<double> from,
                                    std::optional<double> to);
nlohmann::json bars_to_json(const BarList& bars);

// A live account's bars over a range, and whether the range asked for more than the cap and the
// history got starts later than one bar after its start.
struct BarsRange {
    BarList bars;
    bool capped = false;
};
// One bridge bar request: the extra members ({since, until} or {before, count}) in, bars out.
using HistoryFetch = std::function<accounts::BarsOrError(const nlohmann::json& extra)>;
// The range from `fetch`: whole ranges first, pages back only when the first answer falls short.
// `now` is the current time in seconds; `from` absent asks for `default_count` bars.
Result<BarsRange> bars_range_from(const HistoryFetch& fetch, double now, std::int64_t tf_seconds,
                                  std::optional<double> from, std::optional<double> to,
                                  std::int64_t default_count, std::int64_t cap);
// The same through the account's bridge; the bridge gets the timeframe name as given.
Result<BarsRange> account_bars_range(accounts::AccountRuntime& account, const std::string& symbol,
                                     const std::string& tf, std::optional<double> from,
                                     std::optional<double> to, std::int64_t default_count,
                                     std::int64_t cap);

// --- router.cpp: the host router ------------------------------------------------------------

using accounts::query_param;

std::optional<std::string> resolve_broker_symbol(const std::string& name,
                                                 const nlohmann::json& broker_symbols);
app::Reply route_host_call(Engine& engine, const std::string& method, const std::string& path,
                           const nlohmann::json& body, bool signed_in);

}  // namespace tovik::host

namespace tovik::app {

// --- engine.cpp: the engine's end -----------------------------------------------------------

// Stops every child process of the trading side; safe without an engine and more than once. It
// stands beside the engine it stops, so the managed state needs nothing of the host.
void shutdown_engine(App& app);

}  // namespace tovik::app
