// The paper desk: a paper account behind the risk gate, driven by JSON lines. Every line with an
// `id` gets one reply whose `re` is that id; events carry `ev`. Time comes from the quotes.
#pragma once
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desk/account.hpp"
#include "desk/autonomy.hpp"
#include "desk/gate.hpp"
#include "desk/proposals.hpp"

namespace tovik::desk {

// One decision of the gate, as the gate log shows it.
struct LogEntry {
    std::int64_t at_ms = 0;
    std::string requester;
    std::string action;  // the order in words
    std::string result;  // "approved", "rejected" or "proposal"
    std::vector<std::string> reasons;
    std::optional<std::int64_t> ticket;
    std::optional<std::int64_t> nonce;  // an account desk's order handed to the terminal
    mutable std::string text;           // a paper desk's: its compact JSON, made once
};

// What the journal has not yet taken of the account's lists.
struct JournalMark {
    std::size_t history = 0;  // closed trades already written
    std::size_t log_new = 0;  // gate log entries since the last record
    bool log_cleared = false;
    bool note_changed = false;  // the account's note was set or dismissed
};

struct SavedFile;
struct BrokerLink;
struct Rig;

// How long a rig may take: one bar, and its start with the warm-up over past bars.
struct RigTime {
    double bar_s = 1;
    double start_s = 10;
};

struct Desk {
    std::vector<SymbolSpec> symbols;
    std::unordered_map<std::string, Quote> quotes;
    Account account;
    Limits limits;
    std::vector<CalendarEvent> calendar;
    std::deque<LogEntry> log;   // newest first
    bool kill = false;          // Stop all is on
    std::int64_t clock_ms = 0;  // time of the newest quote; 0 before the first
    double start_balance = 10000;
    JournalMark mark;
    std::shared_ptr<SavedFile> saved;    // the account on disk, when the desk keeps one
    std::shared_ptr<BrokerLink> broker;  // set on the account desk of a live account
    // A change could not be saved: the desk answers no more and ends without saving, so what a
    // new desk restores is what the file holds and no reply claimed otherwise.
    bool save_failed = false;
    // Why the saved account was not all there when it was read, until the user dismisses it
    // (empty: nothing to tell); kept with the account.
    std::string account_note;
    // Each open position's text in the state but for the numbers the quotes move (price, P/L,
    // MAE, MFE), made again only when something else of it changes; by ticket.
    struct PositionText {
        Position as_of;        // the position it was made from, those numbers zero
        std::string parts[5];  // around mae, mfe, pnl and price, in the text's order
    };
    mutable std::unordered_map<std::int64_t, PositionText> position_texts;
    mutable std::size_t state_bytes = 0;  // the length of the last state text
    // Who may act on their own, and what waits for the user. None of it is saved: after a
    // restart everyone is at "suggest" again.
    Autonomy autonomy;
    bool confirming = false;         // a proposal the user confirmed runs: autonomy passes
    std::deque<Proposal> proposals;  // oldest first
    std::int64_t next_proposal = 1;
    std::vector<Trigger> triggers;
    std::int64_t next_trigger = 1;
    std::vector<std::shared_ptr<Rig>> rigs;
    RigTime rig_time;
};

constexpr std::size_t kLogKept = 200;
constexpr std::size_t kHistoryShown = 200;

Desk new_desk(double balance);

// The desk's time: the newest quote's, else the system clock.
std::int64_t desk_now(const Desk& d);

// Handles one input line (without its ending) and appends the output lines (compact JSON, valid
// UTF-8, no ending) to `out`. A line that is not a JSON object leaves a sentence in `diagnostic`.
void handle_line(Desk& d, std::string_view line, std::vector<std::string>& out,
                 std::string& diagnostic);

// The same for a parsed command: the reply (when the command has an `id`), then its events, then
// the "state" event when the account changed. With a saved file the change is on disk first.
struct DeskAnswer {
    std::vector<nlohmann::json> lines;
    std::string diagnostic;
};
DeskAnswer handle_command(Desk& d, const nlohmann::json& cmd);

// Reads lines until the input ends; returns the exit code (0). With a saved file, the account is
// written whole at the end.
int run_desk(Desk& d, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tovik::desk
