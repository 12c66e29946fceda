// The trading core's records: the Engine held by Markets and the paper desk it runs.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/registry.hpp"
#include "core/bars.hpp"
#include "core/locked.hpp"
#include "core/process.hpp"

namespace tovik::host {

using accounts::EventEmitter;
// A markets event whose data is already JSON text.
using TextEmitter = std::function<void(const std::string& type, const std::string& data_json)>;
using accounts::PendingReplies;
using tovik::Bar;
using tovik::BarList;

// One line on its way to a desk. A line none of whose bytes went out never reached the desk, so
// it may go to another one; any other line may have been acted on.
struct DeskLine {
    enum State : int {
        queued,     // not taken yet
        writing,    // being written: it may reach the desk
        withdrawn,  // taken back by its caller before the writer took it: never written
        unsent,     // the first write failed, nothing went out
        sent,
    };
    std::string text;        // the line with its "\n"
    bool droppable = false;  // a quote: left out when the desk is far behind
    std::atomic<int> state{queued};
    std::atomic<std::int64_t> written_ns{0};  // steady clock, once all of it went out
    // True when the line provably never reached the desk (and now never will).
    bool withdraw() {
        int expected = queued;
        return state.compare_exchange_strong(expected, withdrawn) || expected == withdrawn ||
               expected == unsent;
    }
};

// A desk's one writer: its lines go out in the order they were posted, from a thread of its own,
// so a write that waits on a full pipe holds no lock that quotes or other calls need.
class DeskWriter {
  public:
    // Owns `fd`; `on_fail` runs on the writer's thread when a write fails (the desk is gone).
    DeskWriter(int fd, std::function<void()> on_fail);
    DeskWriter(const DeskWriter&) = delete;
    DeskWriter& operator=(const DeskWriter&) = delete;
    // Writes what is queued, then closes the desk's input; waits up to `kCloseWait` for that.
    ~DeskWriter();
    // False when the writer has stopped: the line will never go out.
    bool post(std::shared_ptr<DeskLine> line);
    // Commands posted and not yet written in full; quotes are not counted.
    std::size_t backlog() const;
    static constexpr std::chrono::milliseconds kCloseWait{500};

  private:
    struct Shared;
    std::shared_ptr<Shared> s_;
};

// The running paper desk. Its output pipe belongs to the reader thread, its input to the writer.
struct PaperDesk {
    Child child;
    std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
    std::uint64_t next_id = 1;
    // Set when its output ended, a write failed or it stopped answering: the watch replaces it.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    // Steady-clock time of the desk's last output line: a desk quiet for long is asked.
    std::shared_ptr<std::atomic<std::int64_t>> heard_ns =
        std::make_shared<std::atomic<std::int64_t>>(0);
    // The last reply's id and its steady-clock time: a desk that answers what came before a
    // command is still on its way to it.
    std::shared_ptr<std::atomic<std::uint64_t>> last_re =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> last_re_ns =
        std::make_shared<std::atomic<std::int64_t>>(0);
    // Requests whose replies change what a new desk must be armed with, by request id.
    std::shared_ptr<Locked<std::map<std::uint64_t, nlohmann::json>>> tracked =
        std::make_shared<Locked<std::map<std::uint64_t, nlohmann::json>>>();
    std::unique_ptr<DeskWriter> writer;

    PaperDesk() = default;
    PaperDesk(const PaperDesk&) = delete;
    PaperDesk& operator=(const PaperDesk&) = delete;
    // The writer takes over `child.in`; a failed write marks the desk ended and calls `on_fail`.
    void start_writer(std::function<void()> on_fail = nullptr);
    // Queues the line (its text ends in "\n"); false when it will never be written.
    bool post(std::shared_ptr<DeskLine> line);
    // Closes the input, gives the desk a moment to end, then kills and reaps it.
    ~PaperDesk();
};

// What the page armed on the paper desk and has not disarmed, stopped or seen fire: a desk that
// replaces a dead one is given these again.
struct DeskArms {
    std::map<std::uint64_t, nlohmann::json> triggers;  // the desk's trigger number: its "arm"
    std::map<std::string, nlohmann::json> rigs;        // rig id: its "bot_start" as it stands now
    std::set<std::string> paused;                      // rigs paused since their start
};

// Wakes the paper desk's watch, which replaces a desk that ended or stopped answering.
struct DeskWatch {
    std::mutex m;
    std::condition_variable cv;
    bool wanted = false;
    void wake() {
        {
            std::lock_guard g(m);
            wanted = true;
        }
        cv.notify_all();
    }
};

// The engine's own threads (the feed, the desk's watch, readers and probes) are counted, so its
// stop can wait for them: none is left running when the program ends.
struct EngineThreads {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool stopping = false;
    // Sleeps for `d` unless the stop comes first; false once it has.
    bool sleep(std::chrono::milliseconds d);
    // Tells the threads to end and waits up to `limit` for the last of them.
    void stop(std::chrono::milliseconds limit);
};

// Counts one thread of the engine's from before it starts until the hold is dropped.
class ThreadHold {
  public:
    explicit ThreadHold(std::shared_ptr<EngineThreads> threads);
    ThreadHold(ThreadHold&&) = default;
    ThreadHold& operator=(ThreadHold&&) = delete;
    ~ThreadHold();
    EngineThreads& threads() const { return *threads_; }

  private:
    std::shared_ptr<EngineThreads> threads_;
};

// The desk's last state. The desk sends it after every change, far more often than anyone reads
// it, so it is kept as the desk's text and parsed only when read.
class DeskState {
  public:
    nlohmann::json get() const;
    void set(nlohmann::json value);
    void set_text(std::string text);

  private:
    mutable std::mutex m_;
    mutable nlohmann::json value_;
    mutable std::string text_;  // not empty while it has not been parsed into `value_`
};

// Shared, so a desk that ended can be replaced from inside a call.
struct Engine : std::enable_shared_from_this<Engine> {
    EventEmitter emit;      // "markets:event" to the window "main"
    TextEmitter emit_text;  // the same with data as JSON text; unset: `emit` with it parsed
    std::string engine_exe;
    nlohmann::json symbol_specs = nlohmann::json::array();
    std::filesystem::path paper_file;
    std::shared_ptr<accounts::AccountRegistry> registry;
    Locked<std::map<std::string, BarList>> m1_bars;
    Locked<std::map<std::string, nlohmann::json>> quotes;
    std::mutex desk_lock;  // over `paper_desk` and `desk_error`; taken before its pending map
    std::condition_variable desk_changed;  // with `desk_lock`: a new desk took the place
    std::unique_ptr<PaperDesk> paper_desk;
    std::string desk_error;  // why the last try to replace the desk failed
    std::shared_ptr<DeskWatch> desk_watch = std::make_shared<DeskWatch>();
    Locked<DeskArms> desk_arms;
    DeskState desk_state;
    Locked<std::uint64_t> job_counter{0};
    std::shared_ptr<EngineThreads> threads = std::make_shared<EngineThreads>();
};

// Ends the running engine jobs, kills the paper desk and stops every account, in that order, then
// waits for the engine's own threads (called under the Markets lock).
void stop_engine_children(Engine& engine);

}  // namespace tovik::host
