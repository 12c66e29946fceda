// The program compiled once into straight-line code over numbered registers: every value an
// expression makes, every name and every input has its own register, so a bar runs the code
// from top to bottom with no lookup, recursion or allocation. The bar's own values and the
// account's that it reads are loaded into registers as the bar starts (a series call on the
// bar's own value reads the bar itself). Series functions and crossings keep their memory per
// place in the text ("site"), fed once on each bar on which that place runs.
#include "tvk/interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace tovik::tvk {

namespace {

constexpr double kNa = std::numeric_limits<double>::quiet_NaN();

struct SeriesState {
    int length = 0;
    // The length and its neighbours as the formulas use them, made once per length.
    double n = 0, n_less = 0, alpha = 0;
    long seen = 0;     // values taken (na values are skipped)
    long warming = 0;  // ema, atr: values still to take before the first value; one test a bar
    double sum = 0;
    double value = kNa;
    double last_input = kNa;  // rsi: the previous value; atr: unused
    double gain = 0, loss = 0;
    std::vector<double> ring;  // sma: the last `length` values
    std::size_t ring_at = 0;   // sma: where the next value goes
    // highest/lowest: the candidates by arrival, a ring of length + 1 from `head`, `count` long.
    std::vector<std::pair<long, double>> window;
    std::size_t head = 0, count = 0;
    std::size_t fed_bar = static_cast<std::size_t>(-1);
};

struct CrossState {
    double a = kNa, b = kNa;
};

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

struct Stop {};

[[noreturn]] void runtime_fault(Machine& m, int line, std::string message) {
    m.error_line = line;
    m.error = std::move(message);
    throw Stop{};
}

int length_of(Machine& m, double v, int line, const char* fn) {
    if (!std::isfinite(v) || v < 1 || v > 1e7)
        runtime_fault(
            m, line,
            std::string(fn) + " needs a length from 1 to 10000000, not " + number_text(v) + ".");
    return static_cast<int>(v + 0.5);  // exact for these lengths: llround without the call
}

void reset(SeriesState& s, int length) {
    s = SeriesState{};
    s.length = length;
    s.warming = length;
    s.n = length;
    s.n_less = length - 1;
    s.alpha = 2.0 / (length + 1);
}

// An sma whose window is full.
[[gnu::always_inline]] inline double sma_step(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    std::size_t at = s.ring_at;
    s.ring_at = at + 1 == s.ring.size() ? 0 : at + 1;
    s.sum -= s.ring[at];
    s.ring[at] = x;
    s.sum += x;
    ++s.seen;
    s.value = s.sum / s.n;
    return s.value;
}

[[gnu::always_inline]] inline double feed_sma(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    if (s.ring.empty()) s.ring.assign(static_cast<std::size_t>(s.length), 0.0);
    std::size_t at = s.ring_at;  // seen % length, counted rather than divided for
    s.ring_at = at + 1 == s.ring.size() ? 0 : at + 1;
    if (s.seen >= s.length) s.sum -= s.ring[at];
    s.ring[at] = x;
    s.sum += x;
    ++s.seen;
    if (s.seen >= s.length) s.value = s.sum / s.n;
    return s.value;
}

// An ema past its warm-up.
[[gnu::always_inline]] inline double ema_step(SeriesState& s, double x) {
    if (!std::isnan(x)) s.value += (x - s.value) * s.alpha;
    return s.value;
}

// Seeded with the simple average of the first `length` values.
[[gnu::always_inline]] inline double feed_ema(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    if (s.warming) {
        s.sum += x;
        if (--s.warming == 0) s.value = s.sum / s.n;
        return s.value;
    }
    return ema_step(s, x);
}

[[gnu::always_inline]] inline double rsi_value(SeriesState& s) {
    if (s.loss == 0)
        s.value = s.gain == 0 ? 50 : 100;
    else
        s.value = 100 - 100 / (1 + s.gain / s.loss);
    return s.value;
}

// An rsi past its seed.
[[gnu::always_inline]] inline double rsi_step(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    double change = x - s.last_input;
    s.last_input = x;
    double g = change > 0 ? change : 0, l = change < 0 ? -change : 0;
    ++s.seen;
    s.gain = (s.gain * s.n_less + g) / s.n;
    s.loss = (s.loss * s.n_less + l) / s.n;
    return rsi_value(s);
}

// Wilder's smoothing of gains and losses, seeded by their simple average over `length` changes.
[[gnu::always_inline]] inline double feed_rsi(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    if (std::isnan(s.last_input)) {
        s.last_input = x;
        return s.value;
    }
    double change = x - s.last_input;
    s.last_input = x;
    double g = change > 0 ? change : 0, l = change < 0 ? -change : 0;
    ++s.seen;
    if (s.seen <= s.length) {
        s.gain += g;
        s.loss += l;
        if (s.seen < s.length) return s.value;
        s.gain /= s.n;
        s.loss /= s.n;
    } else {
        s.gain = (s.gain * s.n_less + g) / s.n;
        s.loss = (s.loss * s.n_less + l) / s.n;
    }
    return rsi_value(s);
}

// True range from the bars themselves, so the previous close is right however often it runs.
// `prev`: the bar before `b`, or null on the first bar.
[[gnu::always_inline]] inline double true_range(const strategy::Bar& b, const strategy::Bar* prev) {
    double tr = b.high - b.low;
    if (prev) {
        double pc = prev->close;
        tr = std::max({tr, std::fabs(b.high - pc), std::fabs(b.low - pc)});
    }
    return tr;
}

// An atr past its warm-up.
[[gnu::always_inline]] inline double atr_step(SeriesState& s, double tr) {
    s.value = (s.value * s.n_less + tr) / s.n;
    return s.value;
}

[[gnu::always_inline]] inline double feed_atr(SeriesState& s, const strategy::Bar& b,
                                              const strategy::Bar* prev) {
    double tr = true_range(b, prev);
    if (s.warming) {
        s.sum += tr;
        if (--s.warming == 0) s.value = s.sum / s.n;
        return s.value;
    }
    return atr_step(s, tr);
}

[[gnu::always_inline]] inline double feed_extreme(SeriesState& s, double x, bool highest) {
    if (std::isnan(x)) return s.value;
    const std::size_t cap = static_cast<std::size_t>(s.length) + 1;
    if (s.window.empty()) s.window.resize(cap);
    // head < cap and count <= cap, so one subtraction wraps an index.
    auto wrap = [cap](std::size_t i) { return i >= cap ? i - cap : i; };
    auto back = [&]() -> std::pair<long, double>& { return s.window[wrap(s.head + s.count - 1)]; };
    long at = s.seen++;
    while (s.count && (highest ? back().second <= x : back().second >= x))
        --s.count;
    s.window[wrap(s.head + s.count)] = {at, x};
    ++s.count;
    while (s.window[s.head].first <= at - s.length) {
        s.head = wrap(s.head + 1);
        --s.count;
    }
    if (s.seen >= s.length) s.value = s.window[s.head].second;
    return s.value;
}

constexpr double strategy::Bar::*kFields[] = {
    &strategy::Bar::open,        &strategy::Bar::high,   &strategy::Bar::low, &strategy::Bar::close,
    &strategy::Bar::tick_volume, &strategy::Bar::spread, &strategy::Bar::time};

// Where bar value `v` (open .. time) lies in a Bar, in bytes.
int bar_offset(BarValue v) {
    const strategy::Bar bar{};
    return static_cast<int>(reinterpret_cast<const char*>(&(bar.*kFields[static_cast<int>(v)])) -
                            reinterpret_cast<const char*>(&bar));
}

// The bar `back` bars before this one (a register's value), or nothing before the first bar.
const strategy::Bar* bar_back(Machine& m, double back, int line) {
    if (!std::isfinite(back) || back < 0)
        runtime_fault(
            m, line,
            "a history such as close[1] counts back from 0, not " + number_text(back) + ".");
    double k = std::floor(back);
    if (k > static_cast<double>(m.step->index)) return nullptr;
    return &m.step->bars[m.step->index - static_cast<std::size_t>(k)];
}

double clock_value(BarValue v, double time) {
    // Within 10^12 seconds of 1970 every quotient below stays far enough from a whole number to
    // round the same way, so whole-number arithmetic gives exactly the same values, without
    // floor's and fmod's calls.
    if (std::fabs(time) < 1e12) {
        auto t = static_cast<std::int64_t>(time);
        if (static_cast<double>(t) > time) --t;  // floor
        std::int64_t day = t / 86400, in_day = t % 86400;
        if (in_day < 0) {
            in_day += 86400;
            --day;
        }
        if (v == BarValue::hour) return static_cast<double>(in_day / 3600);
        if (v == BarValue::minute) return static_cast<double>(in_day % 3600 / 60);
        std::int64_t w = (day + 4) % 7;
        if (w == 0 && day + 4 < 0) return -0.0;  // fmod keeps the dividend's sign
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

const char* const kSeriesNames[] = {"ema", "sma", "rsi", "atr", "highest", "lowest"};

// The length of a series call that takes it from a register (ema_n ..), checked.
int site_length(Machine& m, const Ins& in, const double* r) {
    return length_of(m, r[in.b], in.line,
                     kSeriesNames[static_cast<int>(in.code) - static_cast<int>(Code::ema_n)]);
}

// The state of such a call's site for this bar, made again for a new length.
SeriesState& sized_site(Machine& m, const Ins& in, const double* r, std::size_t index) {
    SeriesState& s = *in.series;
    int length = site_length(m, in, r);
    if (s.length != length) reset(s, length);
    s.fed_bar = index;
    return s;
}

// On a bar run again: whether the site of series call `in` took this bar already, with the
// same length (its value stands then).
bool fed_already(Machine& m, const Ins& in, const double* r, std::size_t index) {
    const SeriesState& s = *in.series;
    if (!is_sized(in.code)) return s.fed_bar == index;
    int length = site_length(m, in, r);  // its fault comes first, as on any bar
    return s.fed_bar == index && s.length == length;
}

// Whether a crossing happened: on the previous run a <= b (>= below) and now a > b (< below),
// all four present (a comparison with na is false, so na in any of them is no crossing). The
// values are kept for the next run.
[[gnu::always_inline]] inline bool crossed(CrossState& c, double a, double b, bool above) {
    const bool hit = above ? (c.a <= c.b && a > b) : (c.a >= c.b && a < b);
    c.a = a;
    c.b = b;
    return hit;
}

bool truth(double x) {
    return !std::isnan(x) && x != 0;
}

std::string value_text(double x) {
    if (std::isnan(x)) return "na";
    double r = std::round(x * 1e5) / 1e5;
    return number_text(r == 0 ? 0 : r);
}

// Turns the checked program into code. Operands are worked out in the order the language runs
// them, so series memory and faults come in the same order as in the text.
struct Compiler {
    Machine& m;
    std::vector<int> input_reg, var_reg;
    // Whether the code being made runs on every bar. Two such places that call one series
    // function on the same values hold the same memory at every bar, so they share one.
    bool always = true;
    std::map<std::string, int> shared_sites;
    // The register of each site's value once code running on every bar has made it; a later call
    // that shares the site reads it from there.
    std::map<int, int> site_reg;
    std::map<int, int> bar_reg, step_reg;  // BarValue to its register
    std::vector<int> set_count;            // how many statements set each name

    void count_sets(const std::vector<Statement>& body) {
        for (const auto& st : body) {
            if (st.kind == Stmt::assign) ++set_count[static_cast<std::size_t>(st.slot)];
            for (const auto& b : st.bodies)
                count_sets(b);
        }
    }

    // The text of a value that reads no name and keeps no memory; false for any other.
    bool pure_text(int id, std::string* out) const {
        const Node& n = m.p.nodes[static_cast<std::size_t>(id)];
        if (n.op == Op::variable || n.op == Op::crosses_above || n.op == Op::crosses_below ||
            (n.op == Op::call && n.site >= 0))
            return false;
        char head[64];
        std::snprintf(head, sizeof head, "%d:%d:%a(", static_cast<int>(n.op), n.slot, n.value);
        *out += head;
        for (int child : {n.a, n.b})
            if (child >= 0 && !pure_text(child, out)) return false;
        for (int child : n.args)
            if (!pure_text(child, out)) return false;
        *out += ')';
        return true;
    }
    int site_of(const Node& n) {
        if (!always) return n.site;
        std::string key = std::to_string(n.slot) + "(";
        for (int arg : n.args)
            if (!pure_text(arg, &key)) return n.site;
        return shared_sites.emplace(key, n.site).first->second;
    }

    int value_reg(std::map<int, int>& regs, std::vector<std::pair<int, BarValue>>& fill,
                  BarValue v) {
        auto [it, added] = regs.emplace(static_cast<int>(v), 0);
        if (added) {
            it->second = fresh();
            fill.emplace_back(it->second, v);
        }
        return it->second;
    }

    int fresh(double value = kNa) {
        m.regs.push_back(value);
        return static_cast<int>(m.regs.size()) - 1;
    }
    int emit(Ins in) {
        if (in.dst < 0) in.dst = 0;  // the scratch register
        m.code.push_back(in);
        return static_cast<int>(m.code.size()) - 1;
    }
    int op(Code c, int line, int a = -1, int b = -1, int extra = 0, int site = -1) {
        Ins in;
        in.code = c;
        in.line = line;
        in.a = a;
        in.b = b;
        in.extra = extra;
        in.site = site;
        in.dst = fresh();
        emit(in);
        return in.dst;
    }

    // The value of node `id` when it is a number or an input (their registers are never
    // written), na otherwise.
    double constant(int id) const {
        const Node& n = m.p.nodes[static_cast<std::size_t>(id)];
        if (n.op == Op::number) return n.value;
        if (n.op == Op::input) return m.regs[static_cast<std::size_t>(input_reg[n.slot])];
        return kNa;
    }

    // The register that holds node `id`'s value once the code emitted so far has run.
    int expr(int id) {
        const Node& n = m.p.nodes[static_cast<std::size_t>(id)];
        switch (n.op) {
            case Op::number:
                return fresh(n.value);
            case Op::input:
                return input_reg[static_cast<std::size_t>(n.slot)];
            case Op::variable:
                return var_reg[static_cast<std::size_t>(n.slot)];
            case Op::bar_value: {
                auto v = static_cast<BarValue>(n.slot);
                if (v >= BarValue::bar_index) return value_reg(step_reg, m.step_regs, v);
                // A count back that is a number or an input is checked and counted once.
                double k = n.a >= 0 ? constant(n.a) : kNa;
                if (v < BarValue::hour && k >= 0 && k <= 1e9) {
                    int dst = op(Code::history_at, n.line, -1, -1, bar_offset(v));
                    m.code.back().count = static_cast<int>(std::floor(k));
                    return dst;
                }
                int back = n.a >= 0 ? expr(n.a) : -1;
                if (v >= BarValue::hour) return op(Code::clock, n.line, back, -1, n.slot);
                if (back < 0) return value_reg(bar_reg, m.bar_regs, v);
                return op(Code::history, n.line, back, -1, n.slot);
            }
            case Op::call:
                return call(n);
            case Op::neg:
                return op(Code::neg, n.line, expr(n.a));
            case Op::not_:
                return op(Code::not_, n.line, expr(n.a));
            case Op::crosses_above:
            case Op::crosses_below: {
                int a = expr(n.a);
                int b = expr(n.b);
                return op(n.op == Op::crosses_above ? Code::crosses_above : Code::crosses_below,
                          n.line, a, b, 0, n.site);
            }
            default: {
                static const std::pair<Op, Code> binary[] = {
                    {Op::add, Code::add}, {Op::sub, Code::sub},   {Op::mul, Code::mul},
                    {Op::div, Code::div}, {Op::lt, Code::lt},     {Op::le, Code::le},
                    {Op::gt, Code::gt},   {Op::ge, Code::ge},     {Op::eq, Code::eq},
                    {Op::ne, Code::ne},   {Op::and_, Code::and_}, {Op::or_, Code::or_}};
                int a = expr(n.a);
                int b = expr(n.b);
                for (auto [o, c] : binary)
                    if (o == n.op) return op(c, n.line, a, b);
                return fresh();
            }
        }
    }

    int call(const Node& n) {
        auto f = static_cast<Func>(n.slot);
        switch (f) {
            case Func::abs:
                return op(Code::abs, n.line, expr(n.args[0]));
            case Func::floor:
                return op(Code::floor, n.line, expr(n.args[0]));
            case Func::ceil:
                return op(Code::ceil, n.line, expr(n.args[0]));
            case Func::round:
                return op(Code::round, n.line, expr(n.args[0]));
            case Func::sqrt:
                return op(Code::sqrt, n.line, expr(n.args[0]));
            case Func::min:
            case Func::max: {
                std::vector<int> regs;
                for (int arg : n.args)
                    regs.push_back(expr(arg));
                int at = static_cast<int>(m.lists.size());
                m.lists.insert(m.lists.end(), regs.begin(), regs.end());
                int dst = op(f == Func::min ? Code::min : Code::max, n.line, -1, -1, at);
                m.code.back().count = static_cast<int>(regs.size());
                return dst;
            }
            default:
                break;
        }
        const int site = site_of(n);
        // A shared site's value was made earlier in this bar's code: the call reads it (its
        // arguments read no name and keep no memory, so leaving them out changes nothing).
        if (always)
            if (auto it = site_reg.find(site); it != site_reg.end()) return it->second;
        // A length that is a number or an input is known already and is not worked out per bar.
        const int fixed = m.fixed_length[static_cast<std::size_t>(n.site)];
        int x = -1, len = -1, from_bar = -1;
        if (f == Func::atr) {
            if (!fixed) len = expr(n.args[0]);
        } else {
            // A fixed length's call on the bar's own value (ema(close, 20)) reads it from the bar.
            const Node& v = m.p.nodes[static_cast<std::size_t>(n.args[0])];
            if (fixed && v.op == Op::bar_value && v.a < 0 &&
                static_cast<BarValue>(v.slot) < BarValue::hour)
                from_bar = bar_offset(static_cast<BarValue>(v.slot));
            else
                x = expr(n.args[0]);
            if (!fixed) len = expr(n.args[1]);
        }
        const Code first = from_bar >= 0 ? Code::ema_bar : fixed ? Code::ema : Code::ema_n;
        const int code = static_cast<int>(first) + static_cast<int>(f);
        int dst = op(static_cast<Code>(code), n.line, x, len, std::max(from_bar, 0), site);
        m.code.back().count = fixed;
        if (always) site_reg.emplace(site, dst);
        return dst;
    }

    void block(const std::vector<Statement>& body) {
        for (const auto& s : body) {
            switch (s.kind) {
                case Stmt::assign: {
                    const std::size_t before = m.code.size();
                    Ins in;
                    in.code = Code::move;
                    in.a = expr(s.expr);
                    in.dst = var_reg[static_cast<std::size_t>(s.slot)];
                    in.line = s.line;
                    // The value's own last step writes the name instead of a scratch register.
                    // A series value shared with later calls may be read from the name only
                    // when nothing else sets the name.
                    Ins* last = m.code.size() > before ? &m.code.back() : nullptr;
                    if (last && last->dst == in.a) {
                        auto shared = std::find_if(site_reg.begin(), site_reg.end(),
                                                   [&](const auto& e) { return e.second == in.a; });
                        if (shared == site_reg.end()) {
                            last->dst = in.dst;
                            break;
                        }
                        if (set_count[static_cast<std::size_t>(s.slot)] == 1) {
                            last->dst = in.dst;
                            shared->second = in.dst;
                            break;
                        }
                    }
                    emit(in);
                    break;
                }
                case Stmt::if_: {
                    std::vector<int> to_end;
                    const bool was_always = always;
                    for (std::size_t k = 0; k < s.bodies.size(); ++k) {
                        int skip = -1;
                        if (s.conditions[k] >= 0) {
                            const std::size_t before = m.code.size();
                            Ins in;
                            in.code = Code::jump_unless;
                            in.a = expr(s.conditions[k]);
                            in.line = s.line;
                            // A condition made by its last step jumps from that step.
                            Ins* last = m.code.size() > before ? &m.code.back() : nullptr;
                            if (last && last->dst == in.a && last->code == Code::crosses_above)
                                last->code = Code::crosses_above_jump;
                            else if (last && last->dst == in.a && last->code == Code::crosses_below)
                                last->code = Code::crosses_below_jump;
                            else if (last && last->dst == in.a && last->code == Code::and_)
                                last->code = Code::and_jump;
                            else
                                last = nullptr;
                            skip = last ? static_cast<int>(m.code.size()) - 1 : emit(in);
                        }
                        // Only the first condition runs on every bar that reaches the `if`.
                        always = false;
                        block(s.bodies[k]);
                        if (skip < 0) break;  // an else branch ends the chain
                        if (k + 1 < s.bodies.size()) {
                            Ins j;
                            j.code = Code::jump;
                            to_end.push_back(emit(j));
                        }
                        m.code[static_cast<std::size_t>(skip)].extra =
                            static_cast<int>(m.code.size());
                    }
                    for (int j : to_end)
                        m.code[static_cast<std::size_t>(j)].extra = static_cast<int>(m.code.size());
                    always = was_always;
                    break;
                }
                case Stmt::buy:
                case Stmt::sell: {
                    Ins in;
                    in.code = s.kind == Stmt::buy ? Code::buy : Code::sell;
                    in.a = s.stop >= 0 ? expr(s.stop) : -1;
                    in.b = s.target >= 0 ? expr(s.target) : -1;
                    in.line = s.line;
                    emit(in);
                    break;
                }
                case Stmt::exit: {
                    Ins in;
                    in.code = Code::exit;
                    in.line = s.line;
                    emit(in);
                    break;
                }
                case Stmt::explain: {
                    std::vector<int> regs;
                    for (int v : s.values)
                        regs.push_back(expr(v));
                    Ins in;
                    in.code = Code::explain;
                    in.extra = static_cast<int>(m.explains.size());
                    in.b = static_cast<int>(m.explain_regs.size());
                    in.count = static_cast<int>(regs.size());
                    in.line = s.line;
                    m.explains.push_back(&s);
                    m.explain_regs.insert(m.explain_regs.end(), regs.begin(), regs.end());
                    emit(in);
                    break;
                }
            }
        }
    }
};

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
    return *reinterpret_cast<const double*>(reinterpret_cast<const char*>(bar) + offset);
}

// Out of the bar's code, as most bars give no order: the code's registers stay free for the rest.
[[gnu::noinline]] void order(Machine& m, const Ins& in) {
    if (in.code == Code::exit) {
        m.out->actions.push_back({strategy::ActionKind::exit, {}, {}, in.line});
        return;
    }
    strategy::Action a;
    a.kind = in.code == Code::buy ? strategy::ActionKind::buy : strategy::ActionKind::sell;
    if (in.a >= 0) a.stop = m.regs[static_cast<std::size_t>(in.a)];
    if (in.b >= 0) a.target = m.regs[static_cast<std::size_t>(in.b)];
    a.line = in.line;
    m.out->actions.push_back(a);
}

// "line N: ..." for the fault that stopped the bar.
[[gnu::noinline]] void fault_text(const Machine& m, std::string* error) {
    *error = "line " + std::to_string(m.error_line) + ": " + m.error;
}

// Threaded: each step jumps straight to the next one's handler, whose address it holds (GCC's
// labels as values), which costs a bar a fraction of a switch's dispatch. The first run writes
// those addresses into the machine's code; the labels follow `Code`'s order. The code runs in
// the runtime's on_bar itself, so a bar makes one call.
bool on_bar(void* self, const strategy::BarStep& step, strategy::BarOutcome* out,
            std::string* error) {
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
    Ins* ip = step.index == m.last_index ? m.again.data() : m.code.data();
    m.last_index = step.index;
    if (!ip->go) [[unlikely]] {
        for (Ins& in : m.code)
            in.go = labels[static_cast<int>(in.code)];
        for (Ins& in : m.again)
            in.go = labels[static_cast<int>(is_series(in.code) ? Code::series_again : in.code)];
    }
    double* const r = m.regs.data();
    // Held here: the series' stores could otherwise alias them and make every site reload them.
    const std::size_t index = step.index;
    const strategy::Bar* const bar = step.bars + index;
    const char* const step_bytes = reinterpret_cast<const char*>(&step);
#define TVK_DISPATCH() goto * ip->go
#define TVK_NEXT()      \
    do {                \
        ++ip;           \
        TVK_DISPATCH(); \
    } while (0)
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
    history : {
        const strategy::Bar* b = bar_back(m, r[ip->a], ip->line);
        r[ip->dst] = b ? b->*kFields[ip->extra] : kNa;
        TVK_NEXT();
    }
    history_at:
        r[ip->dst] =
            index >= static_cast<std::size_t>(ip->count) ? field(bar - ip->count, ip->extra) : kNa;
        TVK_NEXT();
    clock : {
        const strategy::Bar* b = ip->a >= 0 ? bar_back(m, r[ip->a], ip->line) : bar;
        r[ip->dst] = b ? clock_value(static_cast<BarValue>(ip->extra), b->time) : kNa;
        TVK_NEXT();
    }
    neg:
        r[ip->dst] = -r[ip->a];
        TVK_NEXT();
    not_ : {
        double x = r[ip->a];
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
        r[ip->dst] = r[ip->b] == 0 ? kNa : r[ip->a] / r[ip->b];
        TVK_NEXT();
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
        r[ip->dst] = !std::isnan(a) && !std::isnan(b) && a != b;
        TVK_NEXT();
    }
    and_:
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
        double v = r[regs[0]];
        for (int k = 1; k < ip->count; ++k) {
            double x = r[regs[k]];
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
        ip->series->fed_bar = index;
        r[ip->dst] = feed_ema(*ip->series, r[ip->a]);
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
        if (fed_already(m, *ip, r, index)) {
            r[ip->dst] = ip->series->value;
            TVK_NEXT();
        }
        goto* labels[static_cast<int>(ip->code)];
    crosses_above_jump:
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
        if (!truth(r[ip->a])) TVK_JUMP();
        TVK_NEXT();
    buy:
    sell:
    exit:
        order(m, *ip);
        TVK_NEXT();
    explain:
        explain(m, *ip);
        TVK_NEXT();
    end:
        return true;
    } catch (const Stop&) {
        fault_text(m, error);
        return false;
    }
#undef TVK_JUMP
#undef TVK_NEXT
#undef TVK_DISPATCH
}

void destroy(void* self) {
    delete static_cast<Machine*>(self);
}

}  // namespace

strategy::Runtime make_runtime(Program program, const std::map<std::string, double>& set,
                               double pip) {
    auto* m = new Machine;
    m->p = std::move(program);
    std::vector<double> inputs;
    for (const auto& in : m->p.inputs) {
        auto it = set.find(in.name);
        double raw = it != set.end() ? it->second : in.value;
        inputs.push_back(raw * (in.unit_text == " pips" ? pip : in.unit));
    }
    for (int id : m->p.pip_nodes)
        m->p.nodes[static_cast<std::size_t>(id)].value *= pip;
    m->series.resize(static_cast<std::size_t>(m->p.series_sites));
    m->fixed_length.assign(m->series.size(), 0);
    for (const Node& n : m->p.nodes) {
        if (n.op != Op::call || n.site < 0) continue;
        const int len_arg = static_cast<Func>(n.slot) == Func::atr ? 0 : 1;
        if (n.args.size() <= static_cast<std::size_t>(len_arg)) continue;
        const Node& l = m->p.nodes[static_cast<std::size_t>(n.args[len_arg])];
        double v = l.op == Op::number  ? l.value
                   : l.op == Op::input ? inputs[static_cast<std::size_t>(l.slot)]
                                       : 0;
        if ((l.op == Op::number || l.op == Op::input) && std::isfinite(v) && v >= 1 && v <= 1e7)
            m->fixed_length[static_cast<std::size_t>(n.site)] = static_cast<int>(v + 0.5);
    }
    m->crosses.resize(static_cast<std::size_t>(m->p.cross_sites));
    // Register 0 is a scratch for codes that make no value.
    m->regs.push_back(0);
    Compiler c{*m, {}, {}, true, {}, {}, {}, {}, {}};
    c.set_count.assign(m->p.variables.size(), 0);
    c.count_sets(m->p.body);
    for (double v : inputs)
        c.input_reg.push_back(c.fresh(v));
    for (std::size_t k = 0; k < m->p.variables.size(); ++k)
        c.var_reg.push_back(c.fresh());
    c.block(m->p.body);
    Ins end;
    end.code = Code::end;
    c.emit(end);
    // The loads of the bar's and the step's values go first, so the code moves down by as many.
    std::vector<Ins> code;
    const strategy::BarStep step{};
    auto offset = [](const auto& whole, const auto& part) {
        return static_cast<int>(reinterpret_cast<const char*>(&part) -
                                reinterpret_cast<const char*>(&whole));
    };
    for (auto [reg, v] : m->bar_regs) {
        Ins in;
        in.code = Code::load_bar;
        in.dst = reg;
        in.extra = bar_offset(v);
        code.push_back(in);
    }
    for (auto [reg, v] : m->step_regs) {
        Ins in;
        in.code = Code::load_step;
        in.dst = reg;
        switch (v) {
            case BarValue::bar_index:
                in.code = Code::load_index;
                break;
            case BarValue::position:
                in.code = Code::load_step_int;
                in.extra = offset(step, step.position);
                break;
            case BarValue::open_trades:
                in.code = Code::load_step_int;
                in.extra = offset(step, step.open_trades);
                break;
            case BarValue::equity:
                in.extra = offset(step, step.equity);
                break;
            case BarValue::balance:
                in.extra = offset(step, step.balance);
                break;
            case BarValue::pip:
                in.extra = offset(step, step.pip);
                break;
            default:
                in.extra = offset(step, step.point);
                break;
        }
        code.push_back(in);
    }
    const int moved = static_cast<int>(code.size());
    code.insert(code.end(), m->code.begin(), m->code.end());
    m->code = std::move(code);
    for (Ins& in : m->code) {
        const auto site = static_cast<std::size_t>(in.site);
        if (is_jump(in.code)) {
            in.extra += moved;
            in.to = &m->code[static_cast<std::size_t>(in.extra)];
        }
        if (is_series(in.code)) {
            in.series = &m->series[site];
            if (!is_sized(in.code) && in.series->length != in.count) reset(*in.series, in.count);
        }
        if (in.code == Code::crosses_above || in.code == Code::crosses_below ||
            in.code == Code::crosses_above_jump || in.code == Code::crosses_below_jump)
            in.cross = &m->crosses[site];
    }
    m->again = m->code;
    for (Ins& in : m->again)
        if (is_jump(in.code)) in.to = &m->again[static_cast<std::size_t>(in.extra)];
    strategy::Runtime r;
    r.self = m;
    r.info = {m->p.name, m->p.risk_pct};
    r.on_bar = on_bar;
    r.destroy = destroy;
    return r;
}

}  // namespace tovik::tvk
