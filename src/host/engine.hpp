// The trading core's records: the Engine held by Markets and the paper desk it runs.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The running paper desk. Its output pipe belongs to the reader thread, not to this record.
struct PaperDesk {
    Child child;
    std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
    std::uint64_t next_id = 1;
    // Set when its output ended or it stopped answering: the next call starts a new desk.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    PaperDesk() = default;
    PaperDesk(const PaperDesk&) = delete;
    PaperDesk& operator=(const PaperDesk&) = delete;
    // Closes the input, gives the desk a moment to end, then kills and reaps it.
    ~PaperDesk();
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
    std::mutex desk_lock;  // over `paper_desk`; taken before its pending map
    std::unique_ptr<PaperDesk> paper_desk;
    DeskState desk_state;
    Locked<std::uint64_t> job_counter{0};
};

// Ends the running engine jobs, kills the paper desk and stops every account, in that order
// (called under the Markets lock).
void stop_engine_children(Engine& engine);

}  // namespace tovik::host
