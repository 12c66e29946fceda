// Coded rigs: the user's strategy scripts run live by the desk on one market and timeframe,
// through the runtime a backtest uses. A rig's bar builds from its market's quotes; the first
// quote of a later period closes it, runs the code and places its orders at that quote through
// the gate, under the requester "bot:<id>" at the rig's level.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "desk/autonomy.hpp"
#include "desk/desk_commands.hpp"
#include "strategy/runtime.hpp"

namespace tovik::desk {

struct RestingEntry {
    strategy::OrderRequest order;
    std::size_t last_bar = 0;  // the last bar it lives on; 0: until cancelled
    std::string why;
};

struct Rig {
    std::string id, name, lang;  // lang: "js", "py" or "script"
    std::string symbol;
    double tf = 0;
    std::string script;
    json inputs = json::object();  // the changed inputs, as sent
    Grant grant;
    bool running = true;
    std::string error;  // the fault that paused it
    strategy::Runtime rt;
    std::string file;  // a Python rig's private copy of its script
    std::vector<strategy::Bar> bars;
    bool building = false;
    std::int64_t evaluations = 0;
    double last_eval = 0;             // the time of the last bar checked, seconds
    std::deque<json> explains;        // newest first
    std::deque<std::string> skipped;  // newest first
    std::vector<RestingEntry> resting;
    std::vector<std::optional<std::string>> cancels;
    json ui;         // {dash, draw, plots} after its last live bar, or null
    int placed = 0;  // its orders the gate approved or proposed
    ~Rig();
};

constexpr std::size_t kMostRigs = 50;
// The most inputs a rig takes, and the largest and deepest chart it shows in the state.
constexpr std::size_t kMostInputs = 200;
constexpr std::size_t kLargestUi = 1024 * 1024;
constexpr std::size_t kDeepestUi = 16;

Rig* find_rig(Desk& d, const std::string& id);
const Rig* find_rig(const Desk& d, const std::string& id);

json rigs_json(const Desk& d);
// Stop all pauses every rig; "reset" ends them.
void pause_all_rigs(Desk& d);
void end_all_rigs(Desk& d);

// `nextEvent` of every rig sees the desk's calendar; sent again when it changes.
void calendar_to_rigs(Desk& d);

// The quote step's part: resting entries, then bars that close, for the rigs of this market.
void run_rigs(Desk& d, const std::string& symbol, const Quote& q, Effects& fx);

void cmd_bot_start(Desk& d, const json& cmd, Effects& fx);
void cmd_bot_restart(Desk& d, const json& cmd, Effects& fx);
void cmd_bot_stop(Desk& d, const json& cmd, Effects& fx);
void cmd_bot_pause(Desk& d, const json& cmd, Effects& fx);
void cmd_bot_level(Desk& d, const json& cmd, Effects& fx);
void cmd_bot_event(Desk& d, const json& cmd, Effects& fx);

}  // namespace tovik::desk
