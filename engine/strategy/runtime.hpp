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
};

// What the strategy did on one bar: orders for the next open, and its explanations.
struct BarOutcome {
    std::vector<Action> actions;
    std::vector<std::string> explains;
    void clear() {
        actions.clear();
        explains.clear();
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
};

// Frees the runtime's state; safe on an empty runtime.
inline void release(Runtime& r) {
    if (r.destroy && r.self) r.destroy(r.self);
    r.self = nullptr;
}

}  // namespace tovik::strategy
