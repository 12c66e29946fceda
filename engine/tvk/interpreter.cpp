// A tree walk over the program's flat node list. Series functions and crossings keep their
// memory per place in the text ("site"), fed once on each bar on which that place runs.
#include "tvk/interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

struct Machine {
    Program p;
    std::vector<double> inputs;
    std::vector<double> vars;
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

double eval(Machine& m, int id);

double bar_value(Machine& m, const Node& n) {
    const auto& st = *m.step;
    auto v = static_cast<BarValue>(n.slot);
    std::size_t index = st.index;
    if (n.a >= 0) {
        double back = eval(m, n.a);
        if (!std::isfinite(back) || back < 0)
            runtime_fault(
                m, n.line,
                "a history such as close[1] counts back from 0, not " + number_text(back) + ".");
        double k = std::floor(back);
        if (k > static_cast<double>(index)) return kNa;
        index -= static_cast<std::size_t>(k);
    }
    const auto& b = st.bars[index];
    switch (v) {
        case BarValue::open:
            return b.open;
        case BarValue::high:
            return b.high;
        case BarValue::low:
            return b.low;
        case BarValue::close:
            return b.close;
        case BarValue::volume:
            return b.tick_volume;
        case BarValue::spread:
            return b.spread;
        case BarValue::time:
            return b.time;
        case BarValue::hour:
        case BarValue::minute:
        case BarValue::weekday: {
            double t = std::floor(b.time);
            double day = std::floor(t / 86400);
            double in_day = t - day * 86400;
            if (v == BarValue::hour) return std::floor(in_day / 3600);
            if (v == BarValue::minute) return std::floor(std::fmod(in_day, 3600) / 60);
            double w = std::fmod(day + 4, 7);  // 1970-01-01 was a Thursday; 0 is Sunday
            return w < 0 ? w + 7 : w;
        }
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
    }
    return kNa;
}

double call(Machine& m, const Node& n) {
    auto f = static_cast<Func>(n.slot);
    auto arg = [&](std::size_t k) { return eval(m, n.args[k]); };
    switch (f) {
        case Func::abs:
            return std::fabs(arg(0));
        case Func::floor:
            return std::floor(arg(0));
        case Func::ceil:
            return std::ceil(arg(0));
        case Func::round:
            return std::round(arg(0));
        case Func::sqrt:
            return std::sqrt(arg(0));
        case Func::min:
        case Func::max: {
            double r = arg(0);
            for (std::size_t k = 1; k < n.args.size(); ++k) {
                double x = arg(k);
                if (std::isnan(x) || std::isnan(r))
                    r = kNa;
                else
                    r = f == Func::min ? std::min(r, x) : std::max(r, x);
            }
            return r;
        }
        default:
            break;
    }
    SeriesState& s = m.series[static_cast<std::size_t>(n.site)];
    static const char* names[] = {"ema", "sma", "rsi", "atr", "highest", "lowest"};
    const char* fn = names[static_cast<int>(f)];
    double x = f == Func::atr ? 0 : arg(0);
    int length = m.fixed_length[static_cast<std::size_t>(n.site)];
    if (!length) length = length_of(m, f == Func::atr ? arg(0) : arg(1), n.line, fn);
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

double eval(Machine& m, int id) {
    const Node& n = m.p.nodes[static_cast<std::size_t>(id)];
    switch (n.op) {
        case Op::number:
            return n.value;
        case Op::input:
            return m.inputs[static_cast<std::size_t>(n.slot)];
        case Op::variable:
            return m.vars[static_cast<std::size_t>(n.slot)];
        case Op::bar_value:
            return bar_value(m, n);
        case Op::call:
            return call(m, n);
        case Op::neg:
            return -eval(m, n.a);
        case Op::not_: {
            double x = eval(m, n.a);
            return std::isnan(x) ? kNa : (x == 0 ? 1.0 : 0.0);
        }
        case Op::add:
            return eval(m, n.a) + eval(m, n.b);
        case Op::sub:
            return eval(m, n.a) - eval(m, n.b);
        case Op::mul:
            return eval(m, n.a) * eval(m, n.b);
        case Op::div: {
            double a = eval(m, n.a), b = eval(m, n.b);
            return b == 0 ? kNa : a / b;
        }
        case Op::lt:
            return eval(m, n.a) < eval(m, n.b);
        case Op::le:
            return eval(m, n.a) <= eval(m, n.b);
        case Op::gt:
            return eval(m, n.a) > eval(m, n.b);
        case Op::ge:
            return eval(m, n.a) >= eval(m, n.b);
        case Op::eq:
            return eval(m, n.a) == eval(m, n.b);
        case Op::ne: {
            double a = eval(m, n.a), b = eval(m, n.b);
            return !std::isnan(a) && !std::isnan(b) && a != b;
        }
        // Both sides always run, so the memory of a crossing on either side sees every bar.
        case Op::and_: {
            bool a = truth(eval(m, n.a));
            bool b = truth(eval(m, n.b));
            return a && b;
        }
        case Op::or_: {
            bool a = truth(eval(m, n.a));
            bool b = truth(eval(m, n.b));
            return a || b;
        }
        case Op::crosses_above:
        case Op::crosses_below: {
            double a = eval(m, n.a), b = eval(m, n.b);
            CrossState& c = m.crosses[static_cast<std::size_t>(n.site)];
            bool hit = false;
            if (!std::isnan(a) && !std::isnan(b) && !std::isnan(c.a) && !std::isnan(c.b))
                hit = n.op == Op::crosses_above ? (c.a <= c.b && a > b) : (c.a >= c.b && a < b);
            c.a = a;
            c.b = b;
            return hit;
        }
    }
    return kNa;
}

std::string value_text(double x) {
    if (std::isnan(x)) return "na";
    double r = std::round(x * 1e5) / 1e5;
    return number_text(r == 0 ? 0 : r);
}

void run_block(Machine& m, const std::vector<Statement>& body) {
    for (const auto& s : body) {
        switch (s.kind) {
            case Stmt::assign:
                m.vars[static_cast<std::size_t>(s.slot)] = eval(m, s.expr);
                break;
            case Stmt::if_:
                for (std::size_t k = 0; k < s.bodies.size(); ++k) {
                    if (s.conditions[k] < 0 || truth(eval(m, s.conditions[k]))) {
                        run_block(m, s.bodies[k]);
                        break;
                    }
                }
                break;
            case Stmt::buy:
            case Stmt::sell: {
                strategy::Action a;
                a.kind =
                    s.kind == Stmt::buy ? strategy::ActionKind::buy : strategy::ActionKind::sell;
                if (s.stop >= 0) a.stop = eval(m, s.stop);
                if (s.target >= 0) a.target = eval(m, s.target);
                a.line = s.line;
                m.out->actions.push_back(a);
                break;
            }
            case Stmt::exit:
                m.out->actions.push_back({strategy::ActionKind::exit, {}, {}, s.line});
                break;
            case Stmt::explain: {
                std::string text = s.text;
                if (!s.values.empty()) {
                    text += " (";
                    for (std::size_t k = 0; k < s.values.size(); ++k) {
                        if (k) text += ", ";
                        text += value_text(eval(m, s.values[k]));
                    }
                    text += ")";
                }
                m.out->explains.push_back(std::move(text));
                break;
            }
        }
    }
}

bool on_bar(void* self, const strategy::BarStep& step, strategy::BarOutcome* out,
            std::string* error) {
    auto& m = *static_cast<Machine*>(self);
    m.step = &step;
    m.out = out;
    try {
        run_block(m, m.p.body);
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
    for (const auto& in : m->p.inputs) {
        auto it = set.find(in.name);
        double raw = it != set.end() ? it->second : in.value;
        m->inputs.push_back(raw * (in.unit_text == " pips" ? pip : in.unit));
    }
    for (int id : m->p.pip_nodes)
        m->p.nodes[static_cast<std::size_t>(id)].value *= pip;
    m->vars.assign(m->p.variables.size(), kNa);
    m->series.resize(static_cast<std::size_t>(m->p.series_sites));
    m->fixed_length.assign(m->series.size(), 0);
    for (const Node& n : m->p.nodes) {
        if (n.op != Op::call || n.site < 0) continue;
        const int len_arg = static_cast<Func>(n.slot) == Func::atr ? 0 : 1;
        if (n.args.size() <= static_cast<std::size_t>(len_arg)) continue;
        const Node& l = m->p.nodes[static_cast<std::size_t>(n.args[len_arg])];
        double v = l.op == Op::number  ? l.value
                   : l.op == Op::input ? m->inputs[static_cast<std::size_t>(l.slot)]
                                       : 0;
        if ((l.op == Op::number || l.op == Op::input) && std::isfinite(v) && v >= 1 && v <= 1e7)
            m->fixed_length[static_cast<std::size_t>(n.site)] = static_cast<int>(v + 0.5);
    }
    m->crosses.resize(static_cast<std::size_t>(m->p.cross_sites));
    strategy::Runtime r;
    r.self = m;
    r.info = {m->p.name, m->p.risk_pct};
    r.on_bar = on_bar;
    r.destroy = destroy;
    return r;
}

}  // namespace tovik::tvk
