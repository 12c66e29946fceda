// A checked Tovik Script program: the header, the inputs and the `on bar:` block as a flat list
// of nodes. Names are resolved when it is built, so running it looks nothing up by name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovik::tvk {

// Bar values a script reads; the first seven have a history (`close[1]`).
enum class BarValue {
    open,
    high,
    low,
    close,
    volume,
    spread,
    time,
    hour,
    minute,
    weekday,
    bar_index,
    position,
    equity,
    balance,
    open_trades,
    pip,
    point,
};

enum class Func { ema, sma, rsi, atr, highest, lowest, abs, min, max, floor, ceil, round, sqrt };

enum class Op {
    number,     // value
    input,      // slot
    variable,   // slot
    bar_value,  // which; a = history node or -1
    call,       // func; args; site (series functions)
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
};

struct Node {
    Op op = Op::number;
    int line = 0;
    double value = 0;
    int slot = 0;  // input or variable slot, BarValue, Func
    int a = -1, b = -1;
    std::vector<int> args;
    int site = -1;  // series memory of a call or a crossing
};

enum class Stmt { assign, if_, buy, sell, exit, explain };

struct Statement {
    Stmt kind = Stmt::assign;
    int line = 0;
    int slot = 0;  // assigned variable
    int expr = -1;
    // if: one condition and body per branch; an else branch has condition -1.
    std::vector<int> conditions;
    std::vector<std::vector<Statement>> bodies;
    // buy / sell: distances, -1 when not given
    int stop = -1;
    int target = -1;
    // explain
    std::string text;
    std::vector<int> values;
};

struct Input {
    std::string name;
    double value = 0;
    double unit = 1;  // what the unit multiplies by; --set values get the same
    std::string unit_text;
    int line = 0;
};

enum class Unit { none, percent, minutes, hours, days, pips };

struct Program {
    std::string name;
    std::optional<double> risk_pct;  // per cent of equity per trade
    std::vector<Input> inputs;
    std::vector<std::string> variables;
    std::vector<Node> nodes;
    std::vector<Statement> body;
    int series_sites = 0;
    int cross_sites = 0;
    // Numbers written in pips are scaled by the market's pip when the program runs.
    std::vector<int> pip_nodes;
};

struct ParseError {
    int line = 0;
    std::string message;
};

// Reads and checks a whole script; nothing and the first fault with its line otherwise.
std::optional<Program> parse_program(const std::string& source, ParseError* error);

// "risk 0.5% · inputs fast 20, slow 50": what `tovik check` says after the name.
std::string describe(const Program& program);

// The shortest text that reads back as the same number ("20", "0.5", "1e-05").
std::string number_text(double x);

}  // namespace tovik::tvk
