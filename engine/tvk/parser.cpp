// The parser: tokens to a checked Program. Recursive descent, one function per grammar rule of
// engine/README.md; every fault names its line.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "tvk/lexer.hpp"
#include "tvk/program.hpp"

namespace tovik::tvk {

namespace {

// Turns script text into a Program in one forward pass over the tokens, or gives nothing and fills
// the ParseError. parse_program() tokenizes, then a Parser consumes header, inputs and bar block
// in that order, appending expressions to one flat node list where children precede their parent
// and are named by index. Assignments hand out variable slots as they are met; names read are only
// noted, and a last pass gives them their slots. A fault throws out of the recursion to run(), so
// only the first is reported.
struct FuncInfo {
    const char* name;
    Func func;
    // Inclusive bounds, checked in call() after the arguments are parsed.
    int min_args;
    int max_args;
    // True when each place the function is written needs its own memory; call() then numbers that
    // place as a site.
    bool series;
    const char* usage;
};

// Searched from top to bottom by name. Each row carries its own Func, so the order of the rows
// need not follow the enum. The names here are also closed to inputs and variables, through
// check_new_name().
const FuncInfo kFuncs[] = {
    {"ema", Func::ema, 2, 2, true, "ema(value, length)"},
    {"sma", Func::sma, 2, 2, true, "sma(value, length)"},
    {"rsi", Func::rsi, 2, 2, true, "rsi(value, length)"},
    {"atr", Func::atr, 1, 1, true, "atr(length)"},
    {"highest", Func::highest, 2, 2, true, "highest(value, length)"},
    {"lowest", Func::lowest, 2, 2, true, "lowest(value, length)"},
    {"abs", Func::abs, 1, 1, false, "abs(value)"},
    {"min", Func::min, 2, 16, false, "min(a, b, ...)"},
    {"max", Func::max, 2, 16, false, "max(a, b, ...)"},
    {"floor", Func::floor, 1, 1, false, "floor(value)"},
    {"ceil", Func::ceil, 1, 1, false, "ceil(value)"},
    {"round", Func::round, 1, 1, false, "round(value)"},
    {"sqrt", Func::sqrt, 1, 1, false, "sqrt(value)"},
};

// Built on the first call and shared afterwards. A name in this map can be neither an input nor a
// variable, which is why primary() may test it before both without hiding a script's own name.
const std::map<std::string, BarValue>& bar_values() {
    static const std::map<std::string, BarValue> m = {
        {"open", BarValue::open},
        {"high", BarValue::high},
        {"low", BarValue::low},
        {"close", BarValue::close},
        {"volume", BarValue::volume},
        {"spread", BarValue::spread},
        {"time", BarValue::time},
        {"hour", BarValue::hour},
        {"minute", BarValue::minute},
        {"weekday", BarValue::weekday},
        {"bar_index", BarValue::bar_index},
        {"position", BarValue::position},
        {"equity", BarValue::equity},
        {"balance", BarValue::balance},
        {"open_trades", BarValue::open_trades},
        {"pip", BarValue::pip},
        {"point", BarValue::point},
    };
    return m;
}

// Only words that would make a line ambiguous are held back. Words that are recognised by their
// position alone, such as bar, above, risk, stop and target, stay free, so "stop = 20 pips"
// followed by "buy stop: stop" parses.
const std::set<std::string>& reserved() {
    static const std::set<std::string> s = {
        "strategy", "input", "on",   "if",   "elif",    "else", "and",  "or",   "not",
        "crosses",  "buy",   "sell", "exit", "explain", "pips", "true", "false"};
    return s;
}

// Times become seconds and per cents become fractions: 30m gives 30 * 60 = 1800 and 0.5% gives
// 0.005. Pips fall to the default of 1, since the size of a pip belongs to the market and is not
// known while parsing.
double unit_factor(Unit u) {
    switch (u) {
        case Unit::percent:
            return 0.01;
        case Unit::minutes:
            return 60;
        case Unit::hours:
            return 3600;
        case Unit::days:
            return 86400;
        default:
            return 1;
    }
}

// The suffix is appended straight to the number, hence the space in front of pips: "0.5%" but "20
// pips".
const char* unit_text(Unit u) {
    switch (u) {
        case Unit::percent:
            return "%";
        case Unit::minutes:
            return "m";
        case Unit::hours:
            return "h";
        case Unit::days:
            return "d";
        case Unit::pips:
            return " pips";
        default:
            return "";
    }
}

// Carries nothing, because fail() has already put the line and message in the ParseError when it
// throws this.
struct Failed {};

class Parser {
  public:
    // The error is kept as a pointer and must outlive the parser; fail() writes through it without
    // a null test.
    Parser(std::vector<Token> toks, ParseError* error) : t_(std::move(toks)), error_(error) {}

    // Good for one call: the program is moved out of the parser and the token position is left at
    // the end. Names are resolved last, so a fault of grammar anywhere is reported before an
    // unknown name on an earlier line.
    std::optional<Program> run() {
        try {
            program();
            resolve_pending();
            return std::move(p_);
        } catch (const Failed&) {
            return std::nullopt;
        }
    }

  private:
    std::vector<Token> t_;
    std::size_t i_ = 0;
    ParseError* error_;
    Program p_;
    // Variable name to slot, where the slot is the name's index in p_.variables. Both grow
    // together in statement().
    std::map<std::string, int> variables_;
    // Names read before any assignment to them was seen; checked at the end.
    std::vector<std::pair<std::string, int>> reads_;

    [[noreturn]] void fail(int line, std::string message) {
        error_->line = line;
        error_->message = std::move(message);
        throw Failed{};
    }
    // Past the end this keeps giving the last token, so lookahead needs no bounds checks. The
    // token list must not be empty, or size() - 1 would wrap around.
    const Token& peek(std::size_t k = 0) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
    // The reference stays good after further calls because t_ does not change while parsing;
    // statement(), sum() and product() hold on to a token while they read beyond it.
    const Token& next() { return t_[std::min(i_++, t_.size() - 1)]; }
    bool is_punct(const char* p, std::size_t k = 0) const {
        return peek(k).kind == Tok::punct && peek(k).text == p;
    }
    bool is_name(const char* n, std::size_t k = 0) const {
        return peek(k).kind == Tok::name && peek(k).text == n;
    }
    std::string what(const Token& t) const {
        switch (t.kind) {
            case Tok::newline:
                return "the end of the line";
            case Tok::indent:
                return "an indented line";
            case Tok::dedent:
            case Tok::end:
                return "the end of the block";
            case Tok::string:
                return "a text";
            default:
                return "\"" + t.text + "\"";
        }
    }
    // The token is consumed only when it matches. The second argument is the tail of the message,
    // telling where the mark was expected.
    void expect_punct(const char* p, const std::string& after) {
        if (!is_punct(p))
            fail(peek().line,
                 "expected \"" + std::string(p) + "\" " + after + ", found " + what(peek()) + ".");
        next();
    }
    // Closes the one-line statements, the header and the inputs. An if does not use it, since
    // block() consumes the newline after the colon.
    void end_of_line(const std::string& after) {
        if (peek().kind != Tok::newline)
            fail(peek().line, "unexpected " + what(peek()) + " after " + after + ".");
        next();
    }
    // Running a program walks its expressions recursively, so their depth is bounded here.
    static constexpr int kDeepest = 400;
    // Height of the tree under each node, index for index with p_.nodes; a leaf has 1.
    std::vector<int> depth_;
    // Appends a node and returns its index, which stays valid because nodes are never removed or
    // reordered. The children must have been added before, as their heights are read here. A chain
    // such as a + b + c is built by a loop and leans left, with heights 1, 2, 3, so nesting_ does
    // not see it grow: 400 terms reach height 400 and pass, a 401st is refused.
    int add(Node n) {
        int d = 0;
        for (int child : {n.a, n.b})
            if (child >= 0) d = std::max(d, depth_[static_cast<std::size_t>(child)]);
        for (int child : n.args)
            d = std::max(d, depth_[static_cast<std::size_t>(child)]);
        if (d + 1 > kDeepest)
            fail(n.line,
                 "this expression is too long or nests too deep; split it over a few names.");
        depth_.push_back(d + 1);
        p_.nodes.push_back(std::move(n));
        return static_cast<int>(p_.nodes.size()) - 1;
    }
    // Parsing recurses too: brackets, signs, "not" and blocks.
    int nesting_ = 0;
    // Counts one level of recursion for as long as it lives, so every return path gives the level
    // back. One bracket costs three levels, since expr(), not_expr() and unary() each hold a
    // guard: inside the bar block, "x = 1" reaches level 4 and "x = (1)" level 7.
    struct Nest {
        Parser& p;
        int line;
        Nest(Parser& parser, int l) : p(parser), line(l) {
            if (++p.nesting_ > kDeepest) p.fail(line, "this line nests too deep.");
        }
        ~Nest() { --p.nesting_; }
    };

    void program() {
        if (!is_name("strategy"))
            fail(peek().line,
                 "a strategy starts with its header, such as: strategy \"My idea\" (risk: 0.5%).");
        header();
        while (is_name("input"))
            input();
        if (!is_name("on")) {
            // The end of the text and a stray indent are told apart first, because the general
            // message would describe them poorly.
            if (peek().kind == Tok::end)
                fail(peek().line, "the strategy has no \"on bar:\" block.");
            if (peek().kind == Tok::indent) fail(peek().line, "this line should not be indented.");
            fail(peek().line, "expected an input line or \"on bar:\", found " + what(peek()) + ".");
        }
        int line = next().line;
        if (!is_name("bar")) fail(line, "the block is written \"on bar:\".");
        next();
        expect_punct(":", "after \"on bar\"");
        p_.body = block(line, "\"on bar:\"");
        // block() stops at its closing dedent, so whatever is left here stands outside the bar
        // block.
        if (peek().kind != Tok::end) {
            if (is_name("on")) fail(peek().line, "a strategy has only one \"on bar:\" block.");
            fail(peek().line,
                 "everything after the header and the inputs belongs indented under "
                 "\"on bar:\".");
        }
    }

    void header() {
        int line = next().line;
        if (peek().kind != Tok::string)
            fail(line, "the strategy's name goes in double quotes after \"strategy\".");
        p_.name = next().text;
        if (p_.name.empty()) fail(line, "the strategy's name is empty.");
        if (is_punct("(")) {
            next();
            // Each round consumes at least one token or fails, so the loop ends on any input. An
            // empty pair of brackets is accepted and leaves the risk unset.
            while (!is_punct(")")) {
                if (!is_name("risk"))
                    fail(peek().line, "the header takes only risk, as in (risk: 0.5%).");
                next();
                expect_punct(":", "after risk");
                const Token& n = next();
                if (n.kind != Tok::number || n.unit != Unit::percent)
                    fail(line, "risk is a per cent of equity, such as risk: 0.5%.");
                if (n.value <= 0 || n.value > 100)
                    fail(line, "risk must be above 0% and at most 100%.");
                // Kept in per cent as written, not as a fraction: 0.5% is stored as 0.5, unlike a
                // per cent inside an expression.
                p_.risk_pct = n.value;
                if (is_punct(","))
                    next();
                else if (!is_punct(")"))
                    fail(line, "the header's options end with \")\".");
            }
            next();
        }
        end_of_line("the header");
    }

    void input() {
        int line = next().line;
        if (peek().kind != Tok::name) fail(line, "an input line reads: input name = number.");
        std::string name = next().text;
        check_new_name(name, line);
        for (const auto& in : p_.inputs)
            if (in.name == name) fail(line, "the input \"" + name + "\" is declared twice.");
        expect_punct("=", "after the input's name");
        double sign = 1;
        // The minus is a token of its own, so the sign is read here. Just one is taken: after
        // "--5" the next token is not a number and the line fails.
        if (is_punct("-")) {
            next();
            sign = -1;
        }
        const Token& n = next();
        if (n.kind != Tok::number)
            fail(line, "an input's value is a number, as in input len = 20.");
        Input in;
        in.name = name;
        // The value stays in the unit it was written in, with the factor beside it: -2h is stored
        // as value -2, unit 3600 and text "h". Code that needs the scaled number must multiply the
        // two; describe() relies on the value being unscaled.
        in.value = sign * n.value;
        in.unit = unit_factor(n.unit);
        in.unit_text = unit_text(n.unit);
        in.line = line;
        p_.inputs.push_back(in);
        end_of_line("the input's value");
    }

    // Refuses words whose meaning is fixed by the language. It does not look at the script's
    // inputs, so input() and statement() each do that themselves.
    void check_new_name(const std::string& name, int line) {
        if (reserved().count(name)) fail(line, "\"" + name + "\" is a word of the language.");
        if (bar_values().count(name))
            fail(line, "\"" + name + "\" is a bar value and cannot be set.");
        for (const auto& f : kFuncs)
            if (name == f.name) fail(line, "\"" + name + "\" is a function and cannot be set.");
    }

    // Expects the token just after the colon and consumes newline, indent, the statements and the
    // matching dedent. On return the next token is the first of the following line at the owner's
    // indent, which is where if_statement() looks for elif and else.
    std::vector<Statement> block(int line, const std::string& owner) {
        Nest guard(*this, line);
        if (peek().kind != Tok::newline)
            fail(peek().line, "the lines of " + owner + " start on the next line, indented.");
        next();
        if (peek().kind != Tok::indent)
            fail(line, owner + " needs at least one indented line under it.");
        next();
        std::vector<Statement> out;
        // The end token also stops the loop, since peek() would go on returning it forever.
        while (peek().kind != Tok::dedent && peek().kind != Tok::end)
            out.push_back(statement());
        if (peek().kind == Tok::dedent) next();
        return out;
    }

    Statement statement() {
        const Token& t = peek();
        Statement s;
        s.line = t.line;
        if (t.kind == Tok::indent) fail(t.line, "this line is indented more than the one above.");
        if (t.kind != Tok::name)
            fail(t.line,
                 "a line starts with a name, if, buy, sell, exit or explain, not " + what(t) + ".");
        if (t.text == "if") return if_statement();
        // if_statement() takes the branches that belong to it, so one that arrives here has no
        // open if. This also catches an elif or a second else that follows an else.
        if (t.text == "elif" || t.text == "else")
            fail(t.line, "\"" + t.text + "\" needs an \"if\" just above it at the same indent.");
        if (t.text == "buy" || t.text == "sell") {
            next();
            s.kind = t.text == "buy" ? Stmt::buy : Stmt::sell;
            order_options(s);
            return s;
        }
        if (t.text == "exit") {
            next();
            s.kind = Stmt::exit;
            end_of_line("exit");
            return s;
        }
        if (t.text == "explain") {
            next();
            s.kind = Stmt::explain;
            if (peek().kind != Tok::string)
                fail(s.line, "explain takes a text in double quotes, as in explain \"why\".");
            s.text = next().text;
            while (is_punct(",")) {
                next();
                s.values.push_back(expr());
            }
            end_of_line("the explanation");
            return s;
        }
        // assignment
        std::string name = next().text;
        if (!is_punct("=")) {
            if (is_punct(":"))
                fail(s.line,
                     "\"" + name + ":\" is not a block; blocks are if, elif, else and on bar.");
            fail(s.line, "\"" + name + "\" alone does nothing; set it with " + name + " = value.");
        }
        for (const auto& in : p_.inputs)
            if (in.name == name)
                fail(s.line, "\"" + name + "\" is an input; inputs cannot be set in the code.");
        check_new_name(name, s.line);
        next();
        s.kind = Stmt::assign;
        s.expr = expr();
        // A name gets its slot at its first assignment in the text and keeps it in later ones. The
        // value is parsed before this, yet "x = x + 1" works as a first assignment, because the
        // read of x is matched to its slot only in resolve_pending().
        auto [it, fresh] = variables_.try_emplace(name, static_cast<int>(p_.variables.size()));
        if (fresh) p_.variables.push_back(name);
        s.slot = it->second;
        end_of_line("the value");
        return s;
    }

    // Conditions and bodies are pushed in pairs and must stay equally long, as a branch is found
    // by the same index in both.
    Statement if_statement() {
        Statement s;
        s.kind = Stmt::if_;
        s.line = next().line;
        s.conditions.push_back(expr());
        expect_punct(":", "at the end of the if line");
        s.bodies.push_back(block(s.line, "this if"));
        while (is_name("elif")) {
            int line = next().line;
            s.conditions.push_back(expr());
            expect_punct(":", "at the end of the elif line");
            s.bodies.push_back(block(line, "this elif"));
        }
        if (is_name("else")) {
            int line = next().line;
            expect_punct(":", "after else");
            // Marks the branch without a condition. Since else is read once, after the elif loop,
            // it can only be the last entry.
            s.conditions.push_back(-1);
            s.bodies.push_back(block(line, "this else"));
        }
        return s;
    }

    // Stop and target are both optional and may come in either order. A distance can be a whole
    // expression, not just a number.
    void order_options(Statement& s) {
        const char* side = s.kind == Stmt::buy ? "buy" : "sell";
        while (peek().kind == Tok::name) {
            std::string opt = next().text;
            if (opt != "stop" && opt != "target")
                fail(s.line, std::string(side) + " takes stop: and target:, not \"" + opt + "\".");
            expect_punct(":", "after " + opt);
            // The -1 a statement starts with means "not given", and add() returns indexes from 0
            // up, so a slot of 0 or more shows that the option was already set.
            int& slot = opt == "stop" ? s.stop : s.target;
            if (slot >= 0) fail(s.line, std::string(side) + " has " + opt + ": twice.");
            slot = expr();
            if (!is_punct(",")) break;
            next();
        }
        end_of_line(std::string("the ") + side);
    }

    // expr := or
    int expr() {
        Nest guard(*this, peek().line);
        return or_expr();
    }
    // The binary rules from here down share one shape: parse the tighter rule, then fold further
    // operands into the left side. Precedence comes from which rule calls which, loosest first:
    // or, and, not, comparison, sum, product, sign.
    int or_expr() {
        int a = and_expr();
        while (is_name("or")) {
            int line = next().line;
            a = add({Op::or_, line, 0, 0, a, and_expr(), {}, -1});
        }
        return a;
    }
    int and_expr() {
        int a = not_expr();
        while (is_name("and")) {
            int line = next().line;
            a = add({Op::and_, line, 0, 0, a, not_expr(), {}, -1});
        }
        return a;
    }
    // Sits above compare(), so "not a < b" negates the whole comparison, while "not a and b"
    // negates only a.
    int not_expr() {
        Nest guard(*this, peek().line);
        if (is_name("not")) {
            int line = next().line;
            return add({Op::not_, line, 0, 0, not_expr(), -1, {}, -1});
        }
        return compare();
    }
    // Takes at most one comparison. In "x = a < b < c" the second < is left over and end_of_line()
    // rejects it; a bracket is needed to compare a result.
    int compare() {
        int a = sum();
        int line = peek().line;
        static const std::pair<const char*, Op> ops[] = {{"<", Op::lt},  {"<=", Op::le},
                                                         {">", Op::gt},  {">=", Op::ge},
                                                         {"==", Op::eq}, {"!=", Op::ne}};
        for (auto [text, op] : ops) {
            if (is_punct(text)) {
                next();
                return add({op, line, 0, 0, a, sum(), {}, -1});
            }
        }
        // Without this test a single = would be reported further up as a mere unexpected mark.
        if (is_punct("=")) fail(line, "compare with ==; a single = sets a name.");
        if (is_name("crosses")) {
            next();
            Op op;
            if (is_name("above"))
                op = Op::crosses_above;
            else if (is_name("below"))
                op = Op::crosses_below;
            else
                fail(line, "write crosses above or crosses below.");
            next();
            int b = sum();
            // The site is numbered after both sides are parsed, so a crossing nested in brackets
            // gets the lower number. Each place in the text has its own site, even when two
            // crossings read the same.
            return add({op, line, 0, 0, a, b, {}, p_.cross_sites++});
        }
        return a;
    }
    int sum() {
        int a = product();
        while (is_punct("+") || is_punct("-")) {
            const Token& t = next();
            Op op = t.text == "+" ? Op::add : Op::sub;
            // Folding to the left keeps the usual meaning of minus: 10 - 4 - 3 becomes (10 - 4) -
            // 3 = 3, not 10 - (4 - 3) = 9.
            a = add({op, t.line, 0, 0, a, product(), {}, -1});
        }
        return a;
    }
    int product() {
        int a = unary();
        while (is_punct("*") || is_punct("/")) {
            const Token& t = next();
            Op op = t.text == "*" ? Op::mul : Op::div;
            a = add({op, t.line, 0, 0, a, unary(), {}, -1});
        }
        return a;
    }
    // The sign binds tighter than * and /, and may be repeated. A negative number is therefore a
    // neg node over a positive one, not a single number node.
    int unary() {
        Nest guard(*this, peek().line);
        if (is_punct("-")) {
            int line = next().line;
            return add({Op::neg, line, 0, 0, unary(), -1, {}, -1});
        }
        return primary();
    }
    // The order of the tests decides what a name means: literal, call, bar value, input, and only
    // then variable. Reserved words and bare function names are refused before the variable case,
    // so they never end up among the pending reads.
    int primary() {
        const Token t = next();
        if (t.kind == Tok::number) {
            Node n{Op::number, t.line, t.value * unit_factor(t.unit), 0, -1, -1, {}, -1};
            int id = add(n);
            // The node holds the bare count of pips; its index is noted so that the number can be
            // scaled later.
            if (t.unit == Unit::pips) p_.pip_nodes.push_back(id);
            return id;
        }
        if (is_punct_tok(t, "(")) {
            int e = expr();
            expect_punct(")", "to close the bracket");
            return e;
        }
        if (t.kind == Tok::string) fail(t.line, "a text can only follow explain or strategy.");
        if (t.kind != Tok::name) fail(t.line, "expected a value, found " + what(t) + ".");
        if (t.text == "true" || t.text == "false")
            return add({Op::number, t.line, t.text == "true" ? 1.0 : 0.0, 0, -1, -1, {}, -1});
        if (is_punct("(")) return call(t);
        if (auto bv = bar_values().find(t.text); bv != bar_values().end()) {
            int history = -1;
            if (is_punct("[")) {
                // Relies on the order of BarValue: everything up to time has a history, everything
                // after it has none. A new value must go on the proper side of time.
                if (static_cast<int>(bv->second) > static_cast<int>(BarValue::time))
                    fail(t.line,
                         "only open, high, low, close, volume, spread and time have a "
                         "history such as close[1].");
                next();
                // The count back is any expression, and its node becomes child a; -1 there means
                // the current bar.
                history = expr();
                expect_punct("]", "to close the history");
            }
            return add(
                {Op::bar_value, t.line, 0, static_cast<int>(bv->second), history, -1, {}, -1});
        }
        for (std::size_t k = 0; k < p_.inputs.size(); ++k)
            if (p_.inputs[k].name == t.text)
                return add({Op::input, t.line, 0, static_cast<int>(k), -1, -1, {}, -1});
        if (reserved().count(t.text)) fail(t.line, "\"" + t.text + "\" cannot stand here.");
        for (const auto& f : kFuncs)
            if (t.text == f.name)
                fail(t.line, std::string(f.name) + " is a function: " + f.usage + ".");
        // The slot is -1 until resolve_pending() fills it in, because the assignment may stand
        // further down the script.
        int id = add({Op::variable, t.line, 0, -1, -1, -1, {}, -1});
        reads_.push_back({t.text, id});
        if (is_punct("["))
            fail(t.line,
                 "only open, high, low, close, volume, spread and time have a "
                 "history such as close[1].");
        return id;
    }
    static bool is_punct_tok(const Token& t, const char* p) {
        return t.kind == Tok::punct && t.text == p;
    }
    // Called with the opening bracket still unread. The arguments are parsed before their number
    // is checked, so a fault inside one of them is reported first.
    int call(const Token& t) {
        const FuncInfo* info = nullptr;
        for (const auto& f : kFuncs)
            if (t.text == f.name) info = &f;
        if (!info) fail(t.line, "there is no function \"" + t.text + "\".");
        next();
        Node n{Op::call, t.line, 0, static_cast<int>(info->func), -1, -1, {}, -1};
        // An empty list is let through here and refused by the count below, which answers with the
        // function's usage text.
        if (!is_punct(")")) {
            while (true) {
                n.args.push_back(expr());
                if (!is_punct(",")) break;
                next();
            }
        }
        expect_punct(")", "to close " + t.text + "(");
        int count = static_cast<int>(n.args.size());
        if (count < info->min_args || count > info->max_args)
            fail(t.line, std::string(info->name) + " is written " + info->usage + ".");
        // Inner calls are numbered first, as the arguments are already parsed: in ema(ema(close,
        // 5), 10) as the first series call, the inner one gets site 0 and the outer one site 1.
        if (info->series) n.site = p_.series_sites++;
        return add(std::move(n));
    }

    // Reads are visited in the order they were parsed, so the first unknown name in the text is
    // the one reported. It checks that a name is assigned somewhere, not that the assignment comes
    // before the read.
    void resolve_pending() {
        for (const auto& [name, id] : reads_) {
            auto it = variables_.find(name);
            if (it == variables_.end())
                fail(p_.nodes[id].line, "\"" + name +
                                            "\" is not an input, a bar value or a name "
                                            "set in the code.");
            p_.nodes[id].slot = it->second;
        }
    }
};

}  // namespace

std::optional<Program> parse_program(const std::string& source, ParseError* error) {
    std::vector<Token> toks;
    if (!tokenize(source, &toks, error)) return std::nullopt;
    return Parser(std::move(toks), error).run();
}

// Without a format or precision, to_chars picks the shorter of plain and exponent notation, so
// 100000 comes out as "1e+05". The shortest form of a double fits well within 64 characters, hence
// no test for failure. No terminating null is written, so the string is built from the two
// pointers.
std::string number_text(double x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

// Prints inputs from their unscaled value and unit text, so "input wait = 2h" shows as "wait 2h"
// and not as 7200.
std::string describe(const Program& p) {
    std::string risk = p.risk_pct ? "risk " + number_text(*p.risk_pct) + "%" : "no risk set";
    std::string inputs;
    for (const auto& in : p.inputs) {
        if (!inputs.empty()) inputs += ", ";
        inputs += in.name + " " + number_text(in.value) + in.unit_text;
    }
    return risk + " · " + (inputs.empty() ? "no inputs" : "inputs " + inputs);
}

}  // namespace tovik::tvk
