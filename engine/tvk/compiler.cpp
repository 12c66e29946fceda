// Compiling a checked program into the machine's code (machine.hpp) once, as its runtime is made.
#include "tvk/interpreter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "tvk/machine.hpp"

namespace tovik::tvk {

namespace {

// Where bar value `v` (open .. time) lies in a Bar, in bytes.
int bar_offset(BarValue v) {
    const strategy::Bar bar{};
    return static_cast<int>(reinterpret_cast<const char*>(&(bar.*kFields[static_cast<int>(v)])) -
                            reinterpret_cast<const char*>(&bar));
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
