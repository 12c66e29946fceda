// The paper account: balance, open positions, pending orders and closed trades, with their P/L.
// Shared by the desk and the backtester; it knows nothing of the line protocol or the gate.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desk/symbols.hpp"

namespace tovik::desk {

enum class Side { buy, sell };
enum class OrderKind { limit, stop };

inline int direction(Side s) {
    return s == Side::buy ? 1 : -1;
}
inline Side opposite(Side s) {
    return s == Side::buy ? Side::sell : Side::buy;
}
inline const char* side_name(Side s) {
    return s == Side::buy ? "buy" : "sell";
}
inline const char* kind_name(OrderKind k) {
    return k == OrderKind::limit ? "limit" : "stop";
}

struct Quote {
    double bid = 0;
    double ask = 0;
    std::int64_t time_ms = 0;
};

struct ScaleStep {
    double price = 0;
    double fraction = 0;  // of the position's first volume, in (0, 1]
    bool done = false;
    bool operator==(const ScaleStep&) const = default;
};

// What the desk runs on every quote of a position's market. Distances are price units.
struct ManagePlan {
    std::optional<double> be_at_r;
    double be_offset = 0;
    bool be_done = false;
    std::optional<double> trail;
    std::optional<double> trail_from_r;
    std::optional<double> trail_at;
    std::vector<ScaleStep> scale;
    std::optional<double> reverse_at;
    std::optional<double> reverse_sl;
    std::optional<double> close_after_min;
    std::string summary;
    std::string by;
    std::int64_t set_ms = 0;
    bool operator==(const ManagePlan&) const = default;
};

struct Position {
    std::int64_t ticket = 0;
    std::string symbol;
    Side side = Side::buy;
    double volume = 0;
    double vol0 = 0;  // volume at the fill; scale-out fractions are of this
    double entry = 0;
    std::optional<double> sl;
    std::optional<double> tp;
    double price = 0;  // the price it would close at now
    double pnl = 0;    // at `price`
    double swap = 0;   // the terminal's, on a live account
    std::int64_t open_ms = 0;
    std::string requester;
    std::string comment;
    std::optional<double> risk0;  // distance of the first stop on the losing side
    double mae = 0;               // worst move against, price distance, >= 0
    double mfe = 0;               // best move for, price distance, >= 0
    std::optional<ManagePlan> manage;
    bool operator==(const Position&) const = default;
};

struct PendingOrder {
    std::int64_t ticket = 0;
    std::string symbol;
    Side side = Side::buy;
    OrderKind kind = OrderKind::limit;
    double volume = 0;
    double price = 0;
    std::optional<double> sl;
    std::optional<double> tp;
    std::int64_t placed_ms = 0;
    std::optional<std::int64_t> expires_ms;
    std::string requester;
    std::string comment;
    bool operator==(const PendingOrder&) const = default;
};

struct ClosedTrade {
    std::int64_t ticket = 0;
    std::string symbol;
    Side side = Side::buy;
    double volume = 0;
    double entry = 0;
    double exit = 0;
    std::int64_t open_ms = 0;
    std::int64_t close_ms = 0;
    double pnl = 0;
    std::optional<double> r;
    std::optional<double> risk0;
    double mae = 0;
    double mfe = 0;
    std::string reason;  // "manual", "stop", "target", "scale_out", "stop_all", "reverse", "time"
    std::string requester;
    std::string comment;
    mutable std::string text;  // its compact JSON, made when a state first shows it
};

struct Account {
    double balance = 0;
    double initial = 0;
    double day_start = 0;
    std::int64_t day = 0;  // UTC day number of `day_start`
    std::int64_t next_ticket = 1;
    int trades_today = 0;  // new orders approved on `day`
    std::vector<Position> positions;
    std::vector<PendingOrder> orders;
    std::vector<ClosedTrade> history;  // oldest first
};

Account new_account(double balance, std::int64_t now_ms);

inline std::int64_t utc_day(std::int64_t ms) {
    return ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
}

double equity(const Account& a);

// P/L of `volume` lots of a position moved from `entry` to `price`.
double move_pnl(const SymbolSpec& s, Side side, double entry, double price, double volume);

// A price distance as kept: at one digit more than the market's prices, so float noise of the
// subtraction does not show.
double distance(const SymbolSpec& s, double a, double b);

// Values the position at the quote (bid for a buy, ask for a sell) and widens MAE and MFE.
void mark_position(Position& p, const SymbolSpec& s, const Quote& q);

// Opens a position at `price`; the stop's distance becomes risk0 when it lies on the losing side.
Position& open_position(Account& a, std::int64_t ticket, const SymbolSpec& s, Side side,
                        double volume, double price, std::optional<double> sl,
                        std::optional<double> tp, std::int64_t now_ms, const std::string& requester,
                        const std::string& comment);

// The closed trade that closing `volume` of the position at `price` makes; the account is left
// as it is.
ClosedTrade trade_of_close(const Position& p, const SymbolSpec& s, double volume, double price,
                           std::int64_t now_ms, const std::string& reason);

// Closes `volume` of the position at index `index` at `price` (the whole when it is the position's
// volume); books the P/L and returns the closed trade. The position is removed when nothing is
// left.
ClosedTrade close_volume(Account& a, std::size_t index, const SymbolSpec& s, double volume,
                         double price, std::int64_t now_ms, const std::string& reason);

Position* find_position(Account& a, std::int64_t ticket);
PendingOrder* find_order(Account& a, std::int64_t ticket);
int position_index(const Account& a, std::int64_t ticket);

}  // namespace tovik::desk
