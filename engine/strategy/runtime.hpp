// The one interface between the backtester and a strategy, whatever language it is written in:
// plain records and a table of functions. The backtester owns the bars and the account; a
// runtime reads them for one bar and answers with actions.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovik::strategy {

// time (seconds since the epoch, start of the bar), prices, tick volume, spread in points.
struct Bar {
    double time = 0, open = 0, high = 0, low = 0, close = 0, tick_volume = 0, spread = 0;
};

enum class ActionKind { buy, sell, exit };

struct Action {
    ActionKind kind = ActionKind::buy;
    // Price distances from the fill price; nothing when not given. A given distance that is not
    // a finite number above 0 makes the backtester skip the order (indicators still warming up).
    std::optional<double> stop;
    std::optional<double> target;
    int line = 0;
};

// A resting stop or limit order as the strategy sees it.
struct OrderView {
    bool sell = false;
    bool limit = false;  // else a stop entry
    double price = 0;
    std::string tag;
    int bars_left = 0;  // bars it still lives; 0: until cancelled
};

struct Ahead;

// What a strategy sees at the close of bar `index`.
struct BarStep {
    const Bar* bars = nullptr;  // bars[0 .. index]
    std::size_t index = 0;
    double point = 0;
    double pip = 0;
    int position = 0;  // 1 long, -1 short, 0 flat
    int open_trades = 0;
    double equity = 0;
    double balance = 0;
    // The open position's details (when `position` is not 0) and the resting orders.
    double entry = 0, lots = 0, entry_time = 0;
    std::optional<double> sl, tp;
    const std::vector<OrderView>* orders = nullptr;
    // The bars after this one as the strategy will see them if it gives nothing until then.
    const Ahead* ahead = nullptr;
};

// The steps of bars index + 1, index + 2, ... as they will be when the strategy gives nothing on
// bar `index` and those between, the stops, targets and resting entries they fill included. A
// runtime that pays a round trip per bar hands a block of them to its strategy at once.
struct Ahead {
    virtual ~Ahead() = default;
    // At most `most` steps into `steps`; their `orders` point into `views`, which holds one list
    // per step.
    virtual std::size_t steps(std::size_t most, std::vector<BarStep>* steps,
                              std::vector<std::vector<OrderView>>* views) const = 0;
    // The steps after the ones the last `steps` call and the `more` calls since gave, appended
    // to `steps` (and one list each to `views`; the earlier steps are pointed again at their
    // lists when those move); 0 when there are no more. A runtime hands them to a strategy that
    // ran through the first ones without giving anything, instead of foreseeing many at once
    // and throwing away the ones after the bar that gives.
    virtual std::size_t more(std::size_t, std::vector<BarStep>*,
                             std::vector<std::vector<OrderView>>*) const {
        return 0;
    }
    // How many bars come after bar `index` in all; 0 when that is not known.
    virtual std::size_t after() const { return 0; }
};

// A stop or limit entry for the bars after this one; stop and target are distances from the
// fill, as for market orders. It fills only while no position is open.
struct OrderRequest {
    bool sell = false;
    bool limit = false;
    double price = 0;
    std::optional<double> stop;
    std::optional<double> target;
    int expiry_bars = 0;  // 0: until cancelled
    std::string tag;
};

// What the strategy did on one bar: orders for the next open, and its explanations.
struct BarOutcome {
    std::vector<Action> actions;
    std::vector<std::string> explains;
    std::vector<OrderRequest> orders;
    // Cancels done before the next bar opens: the resting orders with this tag (none: all).
    std::vector<std::optional<std::string>> cancels;
    void clear() {
        actions.clear();
        explains.clear();
        orders.clear();
        cancels.clear();
    }
};

struct Info {
    std::string name;
    std::optional<double> risk_pct;  // per cent of equity risked per trade
};

struct Runtime {
    void* self = nullptr;
    Info info;
    // False and a sentence ("line N: ..." when the language knows the line) when the strategy
    // fails on this bar; the test then ends.
    bool (*on_bar)(void* self, const BarStep& step, BarOutcome* out, std::string* error) = nullptr;
    void (*destroy)(void* self) = nullptr;
    // The chart record of a visual test as JSON text, `{"ui": [[time, {draw, dash}], ...],
    // "ui_last": {draw, plots}}`; nothing for runtimes without one.
    std::string (*ui)(void* self) = nullptr;
    // Cuts every later call of on_bar that runs past `seconds` (0 lifts the limit); the call then
    // fails. Runtimes whose bars cannot run long leave it unset.
    void (*time_limit)(void* self, double seconds) = nullptr;
    // The releases `nextEvent` sees besides the built-in one, as a JSON list of {name, time}
    // (seconds); for a rig on a desk with a calendar.
    void (*calendar)(void* self, const std::string& events_json) = nullptr;
    // A live rig's chart after its last bar, `{dash, draw, plots}` as JSON text; "" when it drew
    // nothing.
    std::string (*live_ui)(void* self) = nullptr;
    // A live rig's event (JSON text) to the strategy's onEvent: 1 and its orders in `out`, 0 when
    // the strategy has no onEvent, -1 and a sentence when it failed.
    int (*on_event)(void* self, const std::string& event_json, BarOutcome* out,
                    std::string* error) = nullptr;
};

// Frees the runtime's state; safe on an empty runtime.
inline void release(Runtime& r) {
    if (r.destroy && r.self) r.destroy(r.self);
    r.self = nullptr;
}

}  // namespace tovik::strategy
