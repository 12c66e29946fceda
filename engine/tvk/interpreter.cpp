// The program compiled once into straight-line code over numbered registers: every value an
// expression makes, every name and every input has its own register, so a bar runs the code
// from top to bottom with no lookup, recursion or allocation. Series functions and crossings keep
// their memory per place in the text ("site"), fed once on each bar on which that place runs.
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
    long seen = 0;  // values taken (na values are skipped)
    double sum = 0;
    double value = kNa;
    double last_input = kNa;  // rsi: the previous value; atr: unused
    double gain = 0, loss = 0;
    std::vector<double> ring;  // sma: the last `length` values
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
    field,       // extra: the bar value (open .. time) of this bar
    history,     // extra: the bar value; a: how many bars back
    clock,       // extra: hour, minute or weekday; a: how many bars back or -1
    step_value,  // extra: bar_index .. point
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
    series,       // extra: Func; a: the value (not atr); b: the length or -1 when fixed; site
    jump,         // extra: the target
    jump_unless,  // a: the condition; extra: the target
    buy,          // a: stop or -1; b: target or -1
    sell,
    exit,
    explain,  // extra: the statement in `explains`
};

struct Ins {
    Code code = Code::move;
    int dst = -1;
    int a = -1, b = -1;
    int extra = 0;
    int site = -1;
    int count = 0;
    int line = 0;
};

struct Machine {
    Program p;
    std::vector<double> regs;
    std::vector<Ins> code;
    std::vector<int> lists;  // operand lists of min and max
    std::vector<const Statement*> explains;
    std::vector<int> explain_regs;  // each explain's value registers, from its `count` start
    std::vector<SeriesState> series;
    // A series call's length when it is a number or an input (valid), found once; 0 otherwise.
    std::vector<int> fixed_length;
    std::vector<CrossState> crosses;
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
}

double feed_sma(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    if (s.ring.empty()) s.ring.assign(static_cast<std::size_t>(s.length), 0.0);
    std::size_t at = static_cast<std::size_t>(s.seen % s.length);
    if (s.seen >= s.length) s.sum -= s.ring[at];
    s.ring[at] = x;
    s.sum += x;
    ++s.seen;
    if (s.seen >= s.length) s.value = s.sum / s.length;
    return s.value;
}

// Seeded with the simple average of the first `length` values.
double feed_ema(SeriesState& s, double x) {
    if (std::isnan(x)) return s.value;
    ++s.seen;
    if (s.seen <= s.length) {
        s.sum += x;
        if (s.seen == s.length) s.value = s.sum / s.length;
        return s.value;
    }
    s.value += (x - s.value) * (2.0 / (s.length + 1));
    return s.value;
}

// Wilder's smoothing of gains and losses, seeded by their simple average over `length` changes.
double feed_rsi(SeriesState& s, double x) {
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
        s.gain /= s.length;
        s.loss /= s.length;
    } else {
        s.gain = (s.gain * (s.length - 1) + g) / s.length;
        s.loss = (s.loss * (s.length - 1) + l) / s.length;
    }
    if (s.loss == 0)
        s.value = s.gain == 0 ? 50 : 100;
    else
        s.value = 100 - 100 / (1 + s.gain / s.loss);
    return s.value;
}

// True range from the bars themselves, so the previous close is right however often it runs.
double feed_atr(SeriesState& s, const strategy::BarStep& st) {
    const auto& b = st.bars[st.index];
    double tr = b.high - b.low;
    if (st.index > 0) {
        double pc = st.bars[st.index - 1].close;
        tr = std::max({tr, std::fabs(b.high - pc), std::fabs(b.low - pc)});
    }
    ++s.seen;
    if (s.seen <= s.length) {
        s.sum += tr;
        if (s.seen == s.length) s.value = s.sum / s.length;
        return s.value;
    }
    s.value = (s.value * (s.length - 1) + tr) / s.length;
    return s.value;
}

double feed_extreme(SeriesState& s, double x, bool highest) {
    if (std::isnan(x)) return s.value;
    const std::size_t cap = static_cast<std::size_t>(s.length) + 1;
    if (s.window.empty()) s.window.resize(cap);
    auto back = [&]() -> std::pair<long, double>& {
        return s.window[(s.head + s.count - 1) % cap];
    };
    long at = s.seen++;
    while (s.count && (highest ? back().second <= x : back().second >= x))
        --s.count;
    s.window[(s.head + s.count) % cap] = {at, x};
    ++s.count;
    while (s.window[s.head].first <= at - s.length) {
        s.head = (s.head + 1) % cap;
        --s.count;
    }
    if (s.seen >= s.length) s.value = s.window[s.head].second;
    return s.value;
}

constexpr double strategy::Bar::*kFields[] = {
    &strategy::Bar::open,        &strategy::Bar::high,   &strategy::Bar::low, &strategy::Bar::close,
    &strategy::Bar::tick_volume, &strategy::Bar::spread, &strategy::Bar::time};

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
    double t = std::floor(time);
    double day = std::floor(t / 86400);
    double in_day = t - day * 86400;
    if (v == BarValue::hour) return std::floor(in_day / 3600);
    if (v == BarValue::minute) return std::floor(std::fmod(in_day, 3600) / 60);
    double w = std::fmod(day + 4, 7);  // 1970-01-01 was a Thursday; 0 is Sunday
    return w < 0 ? w + 7 : w;
}

double step_value(const strategy::BarStep& st, BarValue v) {
    switch (v) {
        case BarValue::bar_index:
            return static_cast<double>(st.index);
        case BarValue::position:
            return st.position;
        case BarValue::equity:
            return st.equity;
        case BarValue::balance:
            return st.balance;
        case BarValue::open_trades:
            return st.open_trades;
        case BarValue::pip:
            return st.pip;
        case BarValue::point:
            return st.point;
        default:
            return kNa;
    }
}

double series_call(Machine& m, const Ins& in, Func f, double x, double len_value) {
    SeriesState& s = m.series[static_cast<std::size_t>(in.site)];
    static const char* names[] = {"ema", "sma", "rsi", "atr", "highest", "lowest"};
    int length = m.fixed_length[static_cast<std::size_t>(in.site)];
    if (!length) length = length_of(m, len_value, in.line, names[static_cast<int>(f)]);
    if (s.fed_bar == m.step->index && s.length == length) return s.value;
    if (s.length != length) reset(s, length);
    s.fed_bar = m.step->index;
    switch (f) {
        case Func::ema:
            return feed_ema(s, x);
        case Func::sma:
            return feed_sma(s, x);
        case Func::rsi:
            return feed_rsi(s, x);
        case Func::atr:
            return feed_atr(s, *m.step);
        case Func::highest:
            return feed_extreme(s, x, true);
        case Func::lowest:
            return feed_extreme(s, x, false);
        default:
            return kNa;
    }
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
                if (v >= BarValue::bar_index) return op(Code::step_value, n.line, -1, -1, n.slot);
                int back = n.a >= 0 ? expr(n.a) : -1;
                if (v >= BarValue::hour) return op(Code::clock, n.line, back, -1, n.slot);
                return op(back >= 0 ? Code::history : Code::field, n.line, back, -1, n.slot);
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
        // A length that is a number or an input is known already and is not worked out per bar.
        const bool fixed = m.fixed_length[static_cast<std::size_t>(n.site)] != 0;
        int x = -1, len = -1;
        if (f == Func::atr) {
            if (!fixed) len = expr(n.args[0]);
        } else {
            x = expr(n.args[0]);
            if (!fixed) len = expr(n.args[1]);
        }
        return op(Code::series, n.line, x, len, static_cast<int>(f), site_of(n));
    }

    void block(const std::vector<Statement>& body) {
        for (const auto& s : body) {
            switch (s.kind) {
                case Stmt::assign: {
                    Ins in;
                    in.code = Code::move;
                    in.a = expr(s.expr);
                    in.dst = var_reg[static_cast<std::size_t>(s.slot)];
                    in.line = s.line;
                    emit(in);
                    break;
                }
                case Stmt::if_: {
                    std::vector<int> to_end;
                    const bool was_always = always;
                    for (std::size_t k = 0; k < s.bodies.size(); ++k) {
                        int skip = -1;
                        if (s.conditions[k] >= 0) {
                            Ins in;
                            in.code = Code::jump_unless;
                            in.a = expr(s.conditions[k]);
                            in.line = s.line;
                            skip = emit(in);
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

void explain(Machine& m, const Ins& in) {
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

void run(Machine& m) {
    double* r = m.regs.data();
    const Ins* code = m.code.data();
    const std::size_t end = m.code.size();
    const strategy::BarStep& st = *m.step;
    const strategy::Bar& bar = st.bars[st.index];
    for (std::size_t pc = 0; pc < end; ++pc) {
        const Ins& in = code[pc];
        double& d = r[in.dst];
        switch (in.code) {
            case Code::move:
                d = r[in.a];
                break;
            case Code::field:
                d = bar.*kFields[in.extra];
                break;
            case Code::history: {
                const strategy::Bar* b = bar_back(m, r[in.a], in.line);
                d = b ? b->*kFields[in.extra] : kNa;
                break;
            }
            case Code::clock: {
                const strategy::Bar* b = in.a >= 0 ? bar_back(m, r[in.a], in.line) : &bar;
                d = b ? clock_value(static_cast<BarValue>(in.extra), b->time) : kNa;
                break;
            }
            case Code::step_value:
                d = step_value(st, static_cast<BarValue>(in.extra));
                break;
            case Code::neg:
                d = -r[in.a];
                break;
            case Code::not_: {
                double x = r[in.a];
                d = std::isnan(x) ? kNa : (x == 0 ? 1.0 : 0.0);
                break;
            }
            case Code::add:
                d = r[in.a] + r[in.b];
                break;
            case Code::sub:
                d = r[in.a] - r[in.b];
                break;
            case Code::mul:
                d = r[in.a] * r[in.b];
                break;
            case Code::div:
                d = r[in.b] == 0 ? kNa : r[in.a] / r[in.b];
                break;
            case Code::lt:
                d = r[in.a] < r[in.b];
                break;
            case Code::le:
                d = r[in.a] <= r[in.b];
                break;
            case Code::gt:
                d = r[in.a] > r[in.b];
                break;
            case Code::ge:
                d = r[in.a] >= r[in.b];
                break;
            case Code::eq:
                d = r[in.a] == r[in.b];
                break;
            case Code::ne: {
                double a = r[in.a], b = r[in.b];
                d = !std::isnan(a) && !std::isnan(b) && a != b;
                break;
            }
            case Code::and_:
                d = truth(r[in.a]) && truth(r[in.b]);
                break;
            case Code::or_:
                d = truth(r[in.a]) || truth(r[in.b]);
                break;
            case Code::crosses_above:
            case Code::crosses_below: {
                double a = r[in.a], b = r[in.b];
                CrossState& c = m.crosses[static_cast<std::size_t>(in.site)];
                bool hit = false;
                if (!std::isnan(a) && !std::isnan(b) && !std::isnan(c.a) && !std::isnan(c.b))
                    hit = in.code == Code::crosses_above ? (c.a <= c.b && a > b)
                                                         : (c.a >= c.b && a < b);
                c.a = a;
                c.b = b;
                d = hit;
                break;
            }
            case Code::abs:
                d = std::fabs(r[in.a]);
                break;
            case Code::floor:
                d = std::floor(r[in.a]);
                break;
            case Code::ceil:
                d = std::ceil(r[in.a]);
                break;
            case Code::round:
                d = std::round(r[in.a]);
                break;
            case Code::sqrt:
                d = std::sqrt(r[in.a]);
                break;
            case Code::min:
            case Code::max: {
                const int* regs = m.lists.data() + in.extra;
                double v = r[regs[0]];
                for (int k = 1; k < in.count; ++k) {
                    double x = r[regs[k]];
                    if (std::isnan(x) || std::isnan(v))
                        v = kNa;
                    else
                        v = in.code == Code::min ? std::min(v, x) : std::max(v, x);
                }
                d = v;
                break;
            }
            case Code::series:
                d = series_call(m, in, static_cast<Func>(in.extra), in.a >= 0 ? r[in.a] : 0,
                                in.b >= 0 ? r[in.b] : 0);
                break;
            case Code::jump:
                pc = static_cast<std::size_t>(in.extra) - 1;
                break;
            case Code::jump_unless:
                if (!truth(r[in.a])) pc = static_cast<std::size_t>(in.extra) - 1;
                break;
            case Code::buy:
            case Code::sell: {
                strategy::Action a;
                a.kind =
                    in.code == Code::buy ? strategy::ActionKind::buy : strategy::ActionKind::sell;
                if (in.a >= 0) a.stop = r[in.a];
                if (in.b >= 0) a.target = r[in.b];
                a.line = in.line;
                m.out->actions.push_back(a);
                break;
            }
            case Code::exit:
                m.out->actions.push_back({strategy::ActionKind::exit, {}, {}, in.line});
                break;
            case Code::explain:
                explain(m, in);
                break;
        }
    }
}

bool on_bar(void* self, const strategy::BarStep& step, strategy::BarOutcome* out,
            std::string* error) {
    auto& m = *static_cast<Machine*>(self);
    m.step = &step;
    m.out = out;
    try {
        run(m);
        return true;
    } catch (const Stop&) {
        *error = "line " + std::to_string(m.error_line) + ": " + m.error;
        return false;
    }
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
    Compiler c{*m, {}, {}, true, {}};
    for (double v : inputs)
        c.input_reg.push_back(c.fresh(v));
    for (std::size_t k = 0; k < m->p.variables.size(); ++k)
        c.var_reg.push_back(c.fresh());
    c.block(m->p.body);
    strategy::Runtime r;
    r.self = m;
    r.info = {m->p.name, m->p.risk_pct};
    r.on_bar = on_bar;
    r.destroy = destroy;
    return r;
}

}  // namespace tovik::tvk
