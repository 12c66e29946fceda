// Running the compiled code (machine.hpp) on one bar: the threaded loop, the steps it takes
// out of line (orders, explanations) and the faults that stop a bar.
#include "tvk/machine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace tovik::tvk {

namespace {

// Runs the compiled steps of one bar over the machine's registers and reports whether the bar
// reached its end step. on_bar picks one of two copies of the code, depending on whether the bar
// is new or run again, and each handler then jumps to the next step's. Values pass between steps
// in registers, series keep their memory in sites that outlive the bar, and orders and
// explanations are appended to the outcome. A helper that meets a bad value records the line and
// message in the machine and throws Stop, which carries nothing itself; on_bar catches it and
// returns false with the text.
struct Stop {};

[[noreturn]] void runtime_fault(Machine& m, int line, std::string message) {
    m.error_line = line;
    m.error = std::move(message);
    throw Stop{};
}

// Lengths are rounded to the nearest whole number, halves up: 14.4 gives 14 and 14.5 gives 15. The
// upper bound keeps the result well inside an int. NaN would pass both comparisons, so the finite
// test is needed as well.
int length_of(Machine& m, double v, int line, const char* fn) {
    if (!std::isfinite(v) || v < 1 || v > 1e7)
        runtime_fault(
            m, line,
            std::string(fn) + " needs a length from 1 to 10000000, not " + number_text(v) + ".");
    return static_cast<int>(v + 0.5);  // exact for these lengths: llround without the call
}

// The bar `back` bars before this one (a register's value), or nothing before the first bar.
const strategy::Bar* bar_back(Machine& m, double back, int line) {
    if (!std::isfinite(back) || back < 0)
        runtime_fault(
            m, line,
            "a history such as close[1] counts back from 0, not " + number_text(back) + ".");
    // A fraction is dropped, so close[1.7] reads one bar back.
    double k = std::floor(back);
    // Compared as doubles before the cast below, since a huge count such as 1e300 does not fit a
    // size_t. At index 3, a count of 3 gives the first bar and a count of 4 gives nullptr.
    if (k > static_cast<double>(m.step->index)) return nullptr;
    return &m.step->bars[m.step->index - static_cast<std::size_t>(k)];
}

// The hour, the minute or, for any other `v`, the weekday of a time in seconds since 1970. Time
// 90061 is day 1 with 3661 seconds left: hour 1, minute 1, weekday (1 + 4) % 7 = 5, a Friday. A
// NaN time fails the range test, takes the floating-point path and comes out as NaN.
double clock_value(BarValue v, double time) {
    // Within 10^12 seconds of 1970 every quotient below stays far enough from a whole number to
    // round the same way, so whole-number arithmetic gives exactly the same values, without
    // floor's and fmod's calls.
    if (std::fabs(time) < 1e12) {
        auto t = static_cast<std::int64_t>(time);
        // The cast cuts toward zero, so a negative fraction lands one too high: -0.5 becomes 0 and
        // is moved to -1.
        if (static_cast<double>(t) > time) --t;  // floor
        std::int64_t day = t / 86400, in_day = t % 86400;
        // Before 1970 the remainder is negative and is borrowed from the day before: second -1
        // becomes day -1 with 86399 seconds, which is 23:59.
        if (in_day < 0) {
            in_day += 86400;
            --day;
        }
        if (v == BarValue::hour) return static_cast<double>(in_day / 3600);
        if (v == BarValue::minute) return static_cast<double>(in_day % 3600 / 60);
        std::int64_t w = (day + 4) % 7;
        if (w == 0 && day + 4 < 0) return -0.0;  // fmod keeps the dividend's sign
        // Day -5 gives -1 here, moved up to 6, a Saturday.
        return static_cast<double>(w < 0 ? w + 7 : w);
    }
    double t = std::floor(time);
    double day = std::floor(t / 86400);
    double in_day = t - day * 86400;
    if (v == BarValue::hour) return std::floor(in_day / 3600);
    if (v == BarValue::minute) return std::floor(std::fmod(in_day, 3600) / 60);
    double w = std::fmod(day + 4, 7);  // 1970-01-01 was a Thursday; 0 is Sunday
    return w < 0 ? w + 7 : w;
}

// In the order of the codes from ema_n on, since site_length finds a name by its distance from
// ema_n.
const char* const kSeriesNames[] = {"ema", "sma", "rsi", "atr", "highest", "lowest"};

// The length of a series call that takes it from a register (ema_n ..), checked.
int site_length(Machine& m, const Ins& in, const double* r) {
    return length_of(m, r[in.b], in.line,
                     kSeriesNames[static_cast<int>(in.code) - static_cast<int>(Code::ema_n)]);
}

// The state of such a call's site for this bar, made again for a new length.
SeriesState& sized_site(Machine& m, const Ins& in, const double* r, std::size_t index) {
    // The length is checked before the site is touched, so a fault leaves its state and its
    // fed_bar as they were. The mark is set last, after any reset, and the caller feeds the value
    // straight away.
    SeriesState& s = *in.series;
    int length = site_length(m, in, r);
    if (s.length != length) reset(s, length);
    s.fed_bar = index;
    return s;
}

// On a bar run again: whether the site of series call `in` took this bar already, with the
// same length (its value stands then).
bool fed_already(Machine& m, const Ins& in, const double* r, std::size_t index) {
    // A fixed length cannot differ between runs, so the bar's index is enough. For a length from a
    // register, a site fed on bar 7 with 14 and now asked for 15 answers false, and sized_site
    // then starts it over with the new length.
    const SeriesState& s = *in.series;
    if (!is_sized(in.code)) return s.fed_bar == index;
    int length = site_length(m, in, r);  // its fault comes first, as on any bar
    return s.fed_bar == index && s.length == length;
}

// na counts as false. The NaN test is needed because NaN != 0 is true.
bool truth(double x) {
    return !std::isnan(x) && x != 0;
}

// Rounds to five decimals: 1.234567 becomes 1.23457. A tiny negative such as -0.000001 rounds to
// -0.0, which the last line turns into a plain 0.
std::string value_text(double x) {
    if (std::isnan(x)) return "na";
    double r = std::round(x * 1e5) / 1e5;
    return number_text(r == 0 ? 0 : r);
}

// `extra` picks the statement, and `b` and `count` mark its slice of explain_regs, which names the
// registers to print. Two values give "text (x, y)", none leaves the text bare. The statement is
// reached by a pointer into the machine's own program, so that program must stay in place while
// the code can run.
[[gnu::noinline]] void explain(Machine& m, const Ins& in) {
    const Statement& s = *m.explains[static_cast<std::size_t>(in.extra)];
    std::string text = s.text;
    if (in.count) {
        text += " (";
        for (int k = 0; k < in.count; ++k) {
            if (k) text += ", ";
            text += value_text(m.regs[static_cast<std::size_t>(
                m.explain_regs[static_cast<std::size_t>(in.b + k)])]);
        }
        text += ")";
    }
    m.out->explains.push_back(std::move(text));
}

// The double at byte `offset` of the bar.
[[gnu::always_inline]] inline double field(const strategy::Bar* bar, int offset) {
    // The offset must be that of a double member, as the compiler's bar_offset gives; nothing here
    // checks it.
    return *reinterpret_cast<const double*>(reinterpret_cast<const char*>(bar) + offset);
}

// Out of the bar's code, as most bars give no order: the code's registers stay free for the rest.
[[gnu::noinline]] void order(Machine& m, const Ins& in) {
    // An exit has no stop or target, so it leaves before any register is read.
    if (in.code == Code::exit) {
        m.out->actions.push_back({strategy::ActionKind::exit, {}, {}, in.line});
        return;
    }
    strategy::Action a;
    a.kind = in.code == Code::buy ? strategy::ActionKind::buy : strategy::ActionKind::sell;
    // A negative register means the statement gave no stop, and the action's field is left as it
    // was made. The target below works the same way.
    if (in.a >= 0) a.stop = m.regs[static_cast<std::size_t>(in.a)];
    if (in.b >= 0) a.target = m.regs[static_cast<std::size_t>(in.b)];
    a.line = in.line;
    m.out->actions.push_back(a);
}

// "line N: ..." for the fault that stopped the bar.
[[gnu::noinline]] void fault_text(const Machine& m, std::string* error) {
    *error = "line " + std::to_string(m.error_line) + ": " + m.error;
}

}  // namespace

// Threaded: each step jumps straight to the next one's handler, whose address it holds (GCC's
// labels as values), which costs a bar a fraction of a switch's dispatch. The first run writes
// those addresses into the machine's code; the labels follow `Code`'s order. The code runs in
// the runtime's on_bar itself, so a bar makes one call.
bool on_bar(void* self, const strategy::BarStep& step, strategy::BarOutcome* out,
            std::string* error) {
    // Indexed by Code, so a new code needs its label at the same place. The assert below checks
    // only the count: two labels swapped would still pass. The _warm handlers have no code of
    // their own and are entered only through a step's `go`.
    static void* const labels[] = {&&move,
                                   &&load_bar,
                                   &&load_step,
                                   &&load_step_int,
                                   &&load_index,
                                   &&history,
                                   &&history_at,
                                   &&clock,
                                   &&neg,
                                   &&not_,
                                   &&add,
                                   &&sub,
                                   &&mul,
                                   &&div,
                                   &&lt,
                                   &&le,
                                   &&gt,
                                   &&ge,
                                   &&eq,
                                   &&ne,
                                   &&and_,
                                   &&or_,
                                   &&crosses_above,
                                   &&crosses_below,
                                   &&abs,
                                   &&floor,
                                   &&ceil,
                                   &&round,
                                   &&sqrt,
                                   &&min,
                                   &&max,
                                   &&ema,
                                   &&sma,
                                   &&rsi,
                                   &&atr,
                                   &&highest,
                                   &&lowest,
                                   &&ema_n,
                                   &&sma_n,
                                   &&rsi_n,
                                   &&atr_n,
                                   &&highest_n,
                                   &&lowest_n,
                                   &&ema_bar,
                                   &&sma_bar,
                                   &&rsi_bar,
                                   &&atr_bar,
                                   &&highest_bar,
                                   &&lowest_bar,
                                   &&jump,
                                   &&jump_unless,
                                   &&crosses_above_jump,
                                   &&crosses_below_jump,
                                   &&and_jump,
                                   &&buy,
                                   &&sell,
                                   &&exit,
                                   &&explain,
                                   &&end,
                                   &&series_again};
    static_assert(sizeof labels / sizeof labels[0] == static_cast<int>(Code::series_again) + 1);
    auto& m = *static_cast<Machine*>(self);
    m.step = &step;
    m.out = out;
    // A bar with the same index as the last one runs the `again` copy, whose series steps first
    // ask whether their site already took this bar. The index is noted before the code runs, so a
    // bar stopped by a fault is also treated as run again; sites it did not reach still carry an
    // older mark and are fed then.
    Ins* ip = step.index == m.last_index ? m.again.data() : m.code.data();
    m.last_index = step.index;
    // Both copies are filled together, so testing the first step of either is enough. There is at
    // least one step, as the compiler closes the code with `end`.
    if (!ip->go) [[unlikely]] {
        for (Ins& in : m.code)
            in.go = labels[static_cast<int>(in.code)];
        // Series steps lose their own address here, but keep their `code`, from which series_again
        // finds the real handler.
        for (Ins& in : m.again)
            in.go = labels[static_cast<int>(is_series(in.code) ? Code::series_again : in.code)];
    }
    // A raw pointer for the whole bar: the register vector must not grow while the code runs.
    double* const r = m.regs.data();
    // Held here: the series' stores could otherwise alias them and make every site reload them.
    const std::size_t index = step.index;
    const strategy::Bar* const bar = step.bars + index;
    const char* const step_bytes = reinterpret_cast<const char*>(&step);
#define TVK_DISPATCH() goto * ip->go
// The do-while makes each macro one statement, so it can stand after an `if` without braces.
#define TVK_NEXT()      \
    do {                \
        ++ip;           \
        TVK_DISPATCH(); \
    } while (0)
// `to` points into the same copy of the code, so a bar run again stays in `again` across jumps.
// Moving the steps to other memory would break these pointers.
#define TVK_JUMP()      \
    do {                \
        ip = ip->to;    \
        TVK_DISPATCH(); \
    } while (0)
    try {
        TVK_DISPATCH();
    move:
        r[ip->dst] = r[ip->a];
        TVK_NEXT();
    load_bar:
        r[ip->dst] = field(bar, ip->extra);
        TVK_NEXT();
    load_step:
        r[ip->dst] = *reinterpret_cast<const double*>(step_bytes + ip->extra);
        TVK_NEXT();
    load_step_int:
        r[ip->dst] = *reinterpret_cast<const int*>(step_bytes + ip->extra);
        TVK_NEXT();
    load_index:
        r[ip->dst] = static_cast<double>(index);
        TVK_NEXT();
    // The count back comes from a register, so it is checked on every run and may stop the bar.
    // `extra` is an index into kFields here, but a byte offset in history_at.
    history : {
        const strategy::Bar* b = bar_back(m, r[ip->a], ip->line);
        r[ip->dst] = b ? b->*kFields[ip->extra] : kNa;
        TVK_NEXT();
    }
    history_at:
        // The compiler has already checked this count, so it cannot fault. The index is tested
        // before the pointer moves back: with a count of 3, bar 2 gives na and bar 3 reads the
        // first bar.
        r[ip->dst] =
            index >= static_cast<std::size_t>(ip->count) ? field(bar - ip->count, ip->extra) : kNa;
        TVK_NEXT();
    clock : {
        // A negative register means no count back was written, so this bar's own time is used.
        const strategy::Bar* b = ip->a >= 0 ? bar_back(m, r[ip->a], ip->line) : bar;
        r[ip->dst] = b ? clock_value(static_cast<BarValue>(ip->extra), b->time) : kNa;
        TVK_NEXT();
    }
    neg:
        r[ip->dst] = -r[ip->a];
        TVK_NEXT();
    not_ : {
        double x = r[ip->a];
        // na stays na instead of turning true, so neither a condition nor its negation holds on a
        // missing value.
        r[ip->dst] = std::isnan(x) ? kNa : (x == 0 ? 1.0 : 0.0);
        TVK_NEXT();
    }
    add:
        r[ip->dst] = r[ip->a] + r[ip->b];
        TVK_NEXT();
    sub:
        r[ip->dst] = r[ip->a] - r[ip->b];
        TVK_NEXT();
    mul:
        r[ip->dst] = r[ip->a] * r[ip->b];
        TVK_NEXT();
    div:
        // A zero divisor, -0.0 included, gives na instead of an infinity.
        r[ip->dst] = r[ip->b] == 0 ? kNa : r[ip->a] / r[ip->b];
        TVK_NEXT();
    // The comparisons store 1 or 0. With na on either side, these and `eq` give 0 by the rules for
    // NaN.
    lt:
        r[ip->dst] = r[ip->a] < r[ip->b];
        TVK_NEXT();
    le:
        r[ip->dst] = r[ip->a] <= r[ip->b];
        TVK_NEXT();
    gt:
        r[ip->dst] = r[ip->a] > r[ip->b];
        TVK_NEXT();
    ge:
        r[ip->dst] = r[ip->a] >= r[ip->b];
        TVK_NEXT();
    eq:
        r[ip->dst] = r[ip->a] == r[ip->b];
        TVK_NEXT();
    ne : {
        double a = r[ip->a], b = r[ip->b];
        // NaN != x is true, so na is ruled out by hand to make `ne` give 0 like the other
        // comparisons.
        r[ip->dst] = !std::isnan(a) && !std::isnan(b) && a != b;
        TVK_NEXT();
    }
    and_:
        // Both sides were worked out by earlier steps, so a false left side does not keep series
        // on the right from being fed.
        r[ip->dst] = truth(r[ip->a]) && truth(r[ip->b]);
        TVK_NEXT();
    or_:
        r[ip->dst] = truth(r[ip->a]) || truth(r[ip->b]);
        TVK_NEXT();
    crosses_above:
        r[ip->dst] = crossed(*ip->cross, r[ip->a], r[ip->b], true);
        TVK_NEXT();
    crosses_below:
        r[ip->dst] = crossed(*ip->cross, r[ip->a], r[ip->b], false);
        TVK_NEXT();
    abs:
        r[ip->dst] = std::fabs(r[ip->a]);
        TVK_NEXT();
    floor:
        r[ip->dst] = std::floor(r[ip->a]);
        TVK_NEXT();
    ceil:
        r[ip->dst] = std::ceil(r[ip->a]);
        TVK_NEXT();
    round:
        r[ip->dst] = std::round(r[ip->a]);
        TVK_NEXT();
    sqrt:
        r[ip->dst] = std::sqrt(r[ip->a]);
        TVK_NEXT();
    min:
    max : {
        const int* regs = m.lists.data() + ip->extra;
        // The first argument is read unchecked, so the list needs at least one register.
        double v = r[regs[0]];
        for (int k = 1; k < ip->count; ++k) {
            double x = r[regs[k]];
            // Once na, `v` stays na: max(3, na, 5) goes 3, na, na. Without the test, std::min and
            // std::max would give a result that depends on the order of the arguments.
            if (std::isnan(x) || std::isnan(v))
                v = kNa;
            else
                v = ip->code == Code::min ? std::min(v, x) : std::max(v, x);
        }
        r[ip->dst] = v;
        TVK_NEXT();
    }
    // Once warm, an ema, sma, rsi or atr of the bar's code with a fixed length takes the handler
    // with no warm-up test (the same code of a bar run again keeps series_again).
    ema:
        // Marks the site as fed on this bar, which series_again looks at if the bar is run again.
        ip->series->fed_bar = index;
        r[ip->dst] = feed_ema(*ip->series, r[ip->a]);
        // On a bar run again `go` holds series_again and must stay so; replaced by ema_warm, the
        // next run of that bar would feed the same value twice. The other warm switches test `go`
        // for the same reason.
        if (!ip->series->warming && ip->go == &&ema) ip->go = &&ema_warm;
        TVK_NEXT();
    ema_warm : {
        SeriesState& s = *ip->series;
        s.fed_bar = index;
        r[ip->dst] = ema_step(s, r[ip->a]);
        TVK_NEXT();
    }
    sma:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_sma(*ip->series, r[ip->a]);
        if (ip->series->seen >= ip->series->length && ip->go == &&sma) ip->go = &&sma_warm;
        TVK_NEXT();
    sma_warm:
        ip->series->fed_bar = index;
        r[ip->dst] = sma_step(*ip->series, r[ip->a]);
        TVK_NEXT();
    rsi:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_rsi(*ip->series, r[ip->a]);
        if (ip->series->seen >= ip->series->length && ip->go == &&rsi) ip->go = &&rsi_warm;
        TVK_NEXT();
    rsi_warm:
        ip->series->fed_bar = index;
        r[ip->dst] = rsi_step(*ip->series, r[ip->a]);
        TVK_NEXT();
    atr:
        ip->series->fed_bar = index;
        // An atr takes the whole bar and the one before it, not a register; the first bar has none
        // before it and passes nullptr.
        r[ip->dst] = feed_atr(*ip->series, *bar, index ? bar - 1 : nullptr);
        if (!ip->series->warming && ip->go == &&atr) ip->go = &&atr_warm;
        TVK_NEXT();
    atr_warm : {
        SeriesState& s = *ip->series;
        s.fed_bar = index;
        r[ip->dst] = atr_step(s, true_range(*bar, index ? bar - 1 : nullptr));
        TVK_NEXT();
    }
    highest:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_extreme(*ip->series, r[ip->a], true);
        TVK_NEXT();
    lowest:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_extreme(*ip->series, r[ip->a], false);
        TVK_NEXT();
    // The length may change from bar to bar and start the site over, so the _n steps have no warm
    // handler to switch to.
    ema_n:
        r[ip->dst] = feed_ema(sized_site(m, *ip, r, index), r[ip->a]);
        TVK_NEXT();
    sma_n:
        r[ip->dst] = feed_sma(sized_site(m, *ip, r, index), r[ip->a]);
        TVK_NEXT();
    rsi_n:
        r[ip->dst] = feed_rsi(sized_site(m, *ip, r, index), r[ip->a]);
        TVK_NEXT();
    atr_n:
        r[ip->dst] = feed_atr(sized_site(m, *ip, r, index), *bar, index ? bar - 1 : nullptr);
        TVK_NEXT();
    highest_n:
        r[ip->dst] = feed_extreme(sized_site(m, *ip, r, index), r[ip->a], true);
        TVK_NEXT();
    lowest_n:
        r[ip->dst] = feed_extreme(sized_site(m, *ip, r, index), r[ip->a], false);
        TVK_NEXT();
    // The _bar steps take their input straight from the bar at byte offset `extra`, which spares a
    // register and the step that loads it.
    ema_bar:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_ema(*ip->series, field(bar, ip->extra));
        if (!ip->series->warming && ip->go == &&ema_bar) ip->go = &&ema_bar_warm;
        TVK_NEXT();
    ema_bar_warm : {
        SeriesState& s = *ip->series;
        s.fed_bar = index;
        r[ip->dst] = ema_step(s, field(bar, ip->extra));
        TVK_NEXT();
    }
    sma_bar:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_sma(*ip->series, field(bar, ip->extra));
        if (ip->series->seen >= ip->series->length && ip->go == &&sma_bar) ip->go = &&sma_bar_warm;
        TVK_NEXT();
    sma_bar_warm:
        ip->series->fed_bar = index;
        r[ip->dst] = sma_step(*ip->series, field(bar, ip->extra));
        TVK_NEXT();
    rsi_bar:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_rsi(*ip->series, field(bar, ip->extra));
        if (ip->series->seen >= ip->series->length && ip->go == &&rsi_bar) ip->go = &&rsi_bar_warm;
        TVK_NEXT();
    rsi_bar_warm:
        ip->series->fed_bar = index;
        r[ip->dst] = rsi_step(*ip->series, field(bar, ip->extra));
        TVK_NEXT();
    // An atr reads the bar itself either way, so the work is the same. The code must keep its
    // place, as the compiler adds the function's number to ema_bar to find a step's code.
    atr_bar:
        goto* labels[static_cast<int>(Code::atr)];
    highest_bar:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_extreme(*ip->series, field(bar, ip->extra), true);
        TVK_NEXT();
    lowest_bar:
        ip->series->fed_bar = index;
        r[ip->dst] = feed_extreme(*ip->series, field(bar, ip->extra), false);
        TVK_NEXT();
    series_again:
        // A site that took this bar gives its stored value and is not fed. One that did not, say
        // because its branch was skipped in the first run, is fed as on a new bar.
        if (fed_already(m, *ip, r, index)) {
            r[ip->dst] = ip->series->value;
            TVK_NEXT();
        }
        // Goes by `code`, not `go`: `go` leads back here and would loop for ever.
        goto* labels[static_cast<int>(ip->code)];
    crosses_above_jump:
        // Jumps when there is no cross and falls through into the branch when there is. The result
        // is not stored in `dst`, so no later step may rely on it.
        if (!crossed(*ip->cross, r[ip->a], r[ip->b], true)) TVK_JUMP();
        TVK_NEXT();
    crosses_below_jump:
        if (!crossed(*ip->cross, r[ip->a], r[ip->b], false)) TVK_JUMP();
        TVK_NEXT();
    and_jump:
        if (!(truth(r[ip->a]) && truth(r[ip->b]))) TVK_JUMP();
        TVK_NEXT();
    jump:
        TVK_JUMP();
    jump_unless:
        // na counts as false, so a condition on a missing value skips its branch.
        if (!truth(r[ip->a])) TVK_JUMP();
        TVK_NEXT();
    buy:
    sell:
    exit:
        // One handler serves all three codes, as order() tells them apart by `code`.
        order(m, *ip);
        TVK_NEXT();
    explain:
        explain(m, *ip);
        TVK_NEXT();
    end:
        // The only way out without a fault. Nothing compares `ip` with the end of the code, so
        // each copy must finish with this step.
        return true;
    } catch (const Stop&) {
        // `error` is written only here. Orders and explanations given before the fault are still
        // in `out`, and series fed before it keep the bar.
        fault_text(m, error);
        return false;
    }
#undef TVK_JUMP
#undef TVK_NEXT
#undef TVK_DISPATCH
}

// `self` must be the Machine that make_runtime created with new, since the cast back is what lets
// delete run the right destructor.
void destroy(void* self) {
    delete static_cast<Machine*>(self);
}

}  // namespace tovik::tvk
