// The program compiled once into straight-line code over numbered registers: every value an
// expression makes, every name and every input has its own register, so a bar runs the code
// from top to bottom with no lookup, recursion or allocation. The bar's own values and the
// account's that it reads are loaded into registers as the bar starts (a series call on the
// bar's own value reads the bar itself). Series functions and crossings keep their memory per
// place in the text ("site"), fed once on each bar on which that place runs.
// compiler.cpp makes the code, bar_loop.cpp runs it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "strategy/runtime.hpp"
#include "tvk/program.hpp"
#include "tvk/series.hpp"

namespace tovik::tvk {

// One step of the compiled code. Operands are registers; `extra` says more for some codes.
enum class Code : std::uint8_t {
    move,
    // The bar's and the step's values the code reads, loaded as the bar starts: extra: the
    // field's byte offset in the Bar (the BarStep for the step's).
    load_bar,
    load_step,      // a double of the step
    load_step_int,  // an int of the step
    load_index,     // the bar's number
    history,        // extra: the bar value; a: how many bars back
    history_at,     // a history whose count back is fixed: `count` bars, extra: byte offset
    clock,          // extra: hour, minute or weekday; a: how many bars back or -1
    neg,
    not_,
    add,
    sub,
    mul,
    div,
    lt,
    le,
    gt,
    ge,
    eq,
    ne,
    and_,
    or_,
    crosses_above,  // site
    crosses_below,  // site
    abs,
    floor,
    ceil,
    round,
    sqrt,
    min,  // extra: first of `count` registers in `lists`
    max,
    // Series functions, one code each: a: the value (not atr); site. The first six have a fixed
    // length (`count`), the state made for it; the next six take it from register b; the last
    // six have a fixed length and take the bar's own value at byte offset `extra` (atr_bar is
    // never made: atr reads the bars itself).
    ema,
    sma,
    rsi,
    atr,
    highest,
    lowest,
    ema_n,
    sma_n,
    rsi_n,
    atr_n,
    highest_n,
    lowest_n,
    ema_bar,
    sma_bar,
    rsi_bar,
    atr_bar,
    highest_bar,
    lowest_bar,
    jump,         // extra: the target
    jump_unless,  // a: the condition; extra: the target
    // A crossing or an `and` that is an `if`'s whole condition, with its jump: extra: the target.
    crosses_above_jump,
    crosses_below_jump,
    and_jump,
    buy,  // a: stop or -1; b: target or -1
    sell,
    exit,
    explain,  // extra: the statement in `explains`
    end,
    // Only in the code of a bar run again: a series call whose site took this bar already keeps
    // its value; any other runs as its own code.
    series_again,
};

constexpr bool is_series(Code c) {
    return c >= Code::ema && c <= Code::lowest_bar;
}
// A series code whose length comes from a register.
constexpr bool is_sized(Code c) {
    return c >= Code::ema_n && c <= Code::lowest_n;
}
constexpr bool is_jump(Code c) {
    return c >= Code::jump && c <= Code::and_jump;
}

struct Ins {
    const void* go = nullptr;  // the code's handler in on_bar()
    Code code = Code::move;
    int dst = -1;
    int a = -1, b = -1;
    int extra = 0;
    int site = -1;
    int count = 0;
    int line = 0;
    Ins* to = nullptr;              // a jump's target
    SeriesState* series = nullptr;  // the site's state, for series codes
    CrossState* cross = nullptr;    // the site's state, for crossings
};

struct Machine {
    Program p;
    std::vector<double> regs;
    // The code of a bar, and the same for a bar run again (a live bar closing after its
    // warm-up), whose sites already fed keep their value rather than taking the bar twice.
    std::vector<Ins> code, again;
    std::vector<int> lists;  // operand lists of min and max
    std::vector<const Statement*> explains;
    std::vector<int> explain_regs;  // each explain's value registers, from its `count` start
    std::vector<SeriesState> series;
    // A series call's length when it is a number or an input (valid), found once; 0 otherwise.
    std::vector<int> fixed_length;
    std::vector<CrossState> crosses;
    // The registers of this bar's values (open .. time) and of the step's (bar_index .. point)
    // that the code reads, loaded as each bar starts.
    std::vector<std::pair<int, BarValue>> bar_regs, step_regs;
    std::size_t last_index = static_cast<std::size_t>(-1);
    const strategy::BarStep* step = nullptr;
    strategy::BarOutcome* out = nullptr;
    std::string error;
    int error_line = 0;
};

// The bar values open .. time, in BarValue's order.
constexpr double strategy::Bar::*kFields[] = {
    &strategy::Bar::open,        &strategy::Bar::high,   &strategy::Bar::low, &strategy::Bar::close,
    &strategy::Bar::tick_volume, &strategy::Bar::spread, &strategy::Bar::time};

// The runtime's on_bar and destroy over a Machine (bar_loop.cpp).
bool on_bar(void* self, const strategy::BarStep& step, strategy::BarOutcome* out,
            std::string* error);
void destroy(void* self);

}  // namespace tovik::tvk
