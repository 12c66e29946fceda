// The risk gate: the user's rules and the checks every new order and every change passes, in a
// fixed order, each refusal with a sentence the user understands. Closing always passes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/account.hpp"
#include "desk/fields.hpp"

namespace tovik::desk {

// The rules of the "limits" command; 0 (or false, or empty) turns a rule off.
struct Limits {
    double risk = 0;    // per cent of equity at the stop, per order
    double lots = 0;    // largest order
    double pos = 0;     // most open positions and pending orders
    double daily = 0;   // per cent of the day's start
    double dd = 0;      // per cent of the initial balance
    double news = 0;    // minutes either side of each calendar event
    double cool = 0;    // minutes after a losing close
    double streak = 0;  // losses in a row today
    double trades = 0;  // new orders a day
    bool sl = false;    // a stop is required
    bool real = false;  // kept for the host; the paper desk is never real money
    std::string pack;   // "ftmo" or empty
    std::vector<std::pair<int, int>> windows;  // [start, end) minutes after 00:00 UTC
};

// Merges the fields a "limits" command carries into `limits`; fields it leaves out keep their
// value. Nothing changes and a sentence comes back when a field does not read.
std::optional<std::string> apply_limits(Limits& limits, const json& cmd);
json limits_json(const Limits& limits);

struct CalendarEvent {
    std::string name;
    std::int64_t time = 0;  // seconds since the Unix epoch
};

// What the gate looks at besides the order.
struct BrokerLink;

struct GateView {
    const Account& account;
    const Limits& limits;
    const std::vector<CalendarEvent>& calendar;
    bool kill = false;
    std::int64_t now_ms = 0;
    const BrokerLink* broker = nullptr;  // set for a live account's desk
    bool free = false;  // the sender is at "free": the user's own rules do not apply to it
};

struct OrderRequest {
    std::string symbol;
    Side side = Side::buy;
    std::optional<OrderKind> kind;  // none: market
    double volume = 0;
    std::optional<double> price;
    std::optional<double> sl;
    std::optional<double> tp;
    std::string requester = "human";
};

struct Decision {
    std::vector<std::string> reasons;  // empty: approved
    double volume = 0;                 // normalised to the step when approved
    double entry = 0;                  // the price it fills at, or the pending order's price
    bool approved() const { return reasons.empty(); }
};

Decision check_order(const GateView& view, const SymbolSpec* spec, const Quote* quote,
                     const OrderRequest& order);

// A change of a position's stop or target, or of a pending order's price, stop or target.
struct Change {
    NumberField sl;
    NumberField tp;
    NumberField price;
    std::string requester = "human";
};

// The value after a change: the old one when the field is absent, none when it is null.
inline std::optional<double> changed_value(const NumberField& f, std::optional<double> old) {
    if (!f.present) return old;
    if (f.is_null) return std::nullopt;
    return std::optional<double>(f.value);
}

Decision check_position_change(const GateView& view, const SymbolSpec& spec, const Quote& quote,
                               const Position& p, const Change& change);
Decision check_order_change(const GateView& view, const SymbolSpec& spec, const Quote& quote,
                            const PendingOrder& o, const Change& change);

// Risk in account money of `volume` lots from `entry` to a stop at `sl` (0 when the stop is not on
// the losing side).
double risk_at_stop(const SymbolSpec& s, Side side, double entry, double sl, double volume);

}  // namespace tovik::desk
