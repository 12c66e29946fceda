// Tovik Script faults: each with the line it concerns and the sentence the lab shows.
#include <gtest/gtest.h>

#include "tvk/program.hpp"

namespace {

using tovik::tvk::parse_program;
using tovik::tvk::ParseError;

// Each source is parsed on its own and has to fail with exactly the listed line and sentence.
// ParseError carries a single line and message, so a new row should hold one fault: with two, the
// result would depend on which one the parser meets first.
TEST(TvkParse, FaultsNameTheirLine) {
    struct Case {
        const char* source;
        // Lines count from 1, blank and comment lines included: in "# only a comment\n\nbuy\n" the
        // fault is on 3, where buy stands. A block with nothing under it is reported at its own
        // header, so the unindented buy after "if close > open:" gives 3 and not 4, while an input
        // declared twice gives the line of the second declaration.
        int line;
        // Compared in full, punctuation included, so a change of wording in the parser has to be
        // made here as well.
        const char* message;
    };
    const Case cases[] = {
        {"", 1, "a strategy starts with its header, such as: strategy \"My idea\" (risk: 0.5%)."},
        {"# only a comment\n\nbuy\n", 3,
         "a strategy starts with its header, such as: strategy \"My idea\" (risk: 0.5%)."},
        {"strategy Unquoted\n", 1, "the strategy's name goes in double quotes after \"strategy\"."},
        {"strategy \"A\" (risk: 0.5)\non bar:\n  exit\n", 1,
         "risk is a per cent of equity, such as risk: 0.5%."},
        {"strategy \"A\" (risk: 0%)\non bar:\n  exit\n", 1,
         "risk must be above 0% and at most 100%."},
        {"strategy \"A\" (size: 1)\non bar:\n  exit\n", 1,
         "the header takes only risk, as in (risk: 0.5%)."},
        {"strategy \"A\"\n", 1, "the strategy has no \"on bar:\" block."},
        {"strategy \"A\"\ninput len = 20\ninput len = 30\non bar:\n  exit\n", 3,
         "the input \"len\" is declared twice."},
        {"strategy \"A\"\ninput close = 20\non bar:\n  exit\n", 2,
         "\"close\" is a bar value and cannot be set."},
        {"strategy \"A\"\ninput len = fast\non bar:\n  exit\n", 2,
         "an input's value is a number, as in input len = 20."},
        {"strategy \"A\"\non bar:\n", 2, "\"on bar:\" needs at least one indented line under it."},
        {"strategy \"A\"\non bar:\n  x = 1\n    y = 2\n", 4,
         "this line is indented more than the one above."},
        {"strategy \"A\"\non bar:\n    x = 1\n  y = 2\n", 4,
         "this indent does not line up with any block above it."},
        {"strategy \"A\"\non bar:\n\tx = 1\n", 3, "indent with blanks, not tabs."},
        {"strategy \"A\"\non bar:\n  x = close +\n", 3,
         "expected a value, found the end of the line."},
        {"strategy \"A\"\non bar:\n  x = (close\n", 3,
         "expected \")\" to close the bracket, found the end of the line."},
        {"strategy \"A\"\non bar:\n  if close > open\n    buy\n", 3,
         "expected \":\" at the end of the if line, found the end of the line."},
        {"strategy \"A\"\non bar:\n  if close = open:\n    buy\n", 3,
         "compare with ==; a single = sets a name."},
        {"strategy \"A\"\non bar:\n  if close > open:\n  buy\n", 3,
         "this if needs at least one indented line under it."},
        {"strategy \"A\"\non bar:\n  else:\n    buy\n", 3,
         "\"else\" needs an \"if\" just above it at the same indent."},
        {"strategy \"A\"\non bar:\n  x = y + 1\n", 3,
         "\"y\" is not an input, a bar value or a name set in the code."},
        {"strategy \"A\"\ninput len = 3\non bar:\n  len = 4\n", 4,
         "\"len\" is an input; inputs cannot be set in the code."},
        {"strategy \"A\"\non bar:\n  close = 1\n", 3,
         "\"close\" is a bar value and cannot be set."},
        {"strategy \"A\"\non bar:\n  x = ema(close)\n", 3, "ema is written ema(value, length)."},
        {"strategy \"A\"\non bar:\n  x = wma(close, 3)\n", 3, "there is no function \"wma\"."},
        {"strategy \"A\"\non bar:\n  x = hour[1]\n", 3,
         "only open, high, low, close, volume, spread and time have a history such as close[1]."},
        {"strategy \"A\"\non bar:\n  buy stop 20\n", 3, "expected \":\" after stop, found \"20\"."},
        {"strategy \"A\"\non bar:\n  buy size: 1\n", 3,
         "buy takes stop: and target:, not \"size\"."},
        {"strategy \"A\"\non bar:\n  sell stop: 1, stop: 2\n", 3, "sell has stop: twice."},
        {"strategy \"A\"\non bar:\n  explain why\n", 3,
         "explain takes a text in double quotes, as in explain \"why\"."},
        {"strategy \"A\"\non bar:\n  explain \"open\n", 3, "this text has no closing \"."},
        {"strategy \"A\"\non bar:\n  x = 20 bars\n", 3, "unexpected \"bars\" after the value."},
        {"strategy \"A\"\non bar:\n  x = 20x\n", 3,
         "\"20x\" is not a number; the units are %, m, h, d and pips."},
        {"strategy \"A\"\non bar:\n  x = 1 ; y\n", 3, "the character \";\" has no meaning here."},
        {"strategy \"A\"\non bar:\n  x = close crosses over open\n", 3,
         "write crosses above or crosses below."},
        {"strategy \"A\"\non bar:\n  exit\non bar:\n  exit\n", 4,
         "a strategy has only one \"on bar:\" block."},
        {"strategy \"A\"\non bar:\n  exit\nx = 1\n", 4,
         "everything after the header and the inputs belongs indented under \"on bar:\"."},
        {"strategy \"A\"\non bar:\n  close\n", 3,
         "\"close\" alone does nothing; set it with close = value."},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a case which leaves the fault unset cannot pass on the
        // line and message of the case before it.
        ParseError e;
        auto p = parse_program(c.source, &e);
        // EXPECT lets the remaining rows run after a mismatch. The source is printed because the
        // rows share one C++ line, which alone would not tell them apart.
        EXPECT_FALSE(p.has_value()) << c.source;
        EXPECT_EQ(e.line, c.line) << c.source;
        EXPECT_EQ(e.message, c.message) << c.source;
    }
}

TEST(TvkParse, LinesCountBlankLinesCommentsAndCarriageReturns) {
    ParseError e;
    // The three bytes in front are the UTF-8 byte order mark some editors write; the header must
    // still be found behind it.
    EXPECT_TRUE(parse_program("\xEF\xBB\xBFstrategy \"A\"\non bar:\n  exit\n", &e)) << e.message;
    // A \r\n pair is one line break: header 1, blank 2, note 3, on bar 4, x 5, blank 6, so the
    // stray bracket is on 7. Counting \r and \n apart would give 13.
    auto p = parse_program(
        "strategy \"A\"\r\n\r\n# note\r\non bar:\r\n  x = 1 # fine\r\n\r\n  y = )\r\n", &e);
    EXPECT_FALSE(p);
    EXPECT_EQ(e.line, 7);
}

TEST(TvkParse, HeaderInputsAndUnits) {
    ParseError e;
    // The name is escaped twice: C++ turns \\\" into \", and the script parser then turns that
    // into a bare quote. The expression for x mixes a per cent and two time units to show that
    // they parse together.
    auto p = parse_program(
        "strategy \"Say \\\"hi\\\"\" (risk: 0.5%)\ninput a = 20\ninput b = -1.5\n"
        "input c = 15 pips\ninput d = 4h\non bar:\n  x = 0.5% + 30m + 1d\n",
        &e);
    ASSERT_TRUE(p) << e.line << ": " << e.message;
    EXPECT_EQ(p->name, "Say \"hi\"");
    // Risk stays in per cent as written, 0.5 and not the fraction 0.005. Both 0.5 and -1.5 are
    // exact in binary, so plain equality is enough.
    EXPECT_EQ(p->risk_pct, 0.5);
    ASSERT_EQ(p->inputs.size(), 4u);
    EXPECT_EQ(p->inputs[1].value, -1.5);
    // Inputs are listed in the order of their declaration, each with the unit it was written with:
    // 4h stays 4h and 20 gains no decimals.
    EXPECT_EQ(tovik::tvk::describe(*p), "risk 0.5% · inputs a 20, b -1.5, c 15 pips, d 4h");
    auto bare = parse_program("strategy \"B\"\non bar:\n  exit\n", &e);
    ASSERT_TRUE(bare);
    EXPECT_EQ(tovik::tvk::describe(*bare), "no risk set · no inputs");
}

}  // namespace

namespace {

// Running walks expressions recursively: very long or deep ones are refused, not run.
TEST(TvkParse, DepthIsBounded) {
    // Three ways to get a deep expression: a long chain of sums without any bracket, nested
    // brackets and stacked minus signs. Each is built 5000 levels or terms long.
    std::string sum = "strategy \"A\"\non bar:\n  x = 1";
    for (int i = 0; i < 5000; ++i)
        sum += " + 1";
    std::string brackets =
        "strategy \"A\"\non bar:\n  x = " + std::string(5000, '(') + "1" + std::string(5000, ')');
    std::string signs = "strategy \"A\"\non bar:\n  x = " + std::string(5000, '-') + "1";
    for (const auto& src : {sum, brackets, signs}) {
        ParseError e;
        EXPECT_FALSE(parse_program(src + "\n", &e));
        EXPECT_EQ(e.line, 3);
        // Only the word "deep" is looked for, so the rest of the sentence may change freely.
        EXPECT_NE(e.message.find("deep"), std::string::npos) << e.message;
    }
    // The other side of the bound: a chain with 300 additions still has to parse. With 5000
    // refused above, the limit for such chains can move between the two without touching this
    // test.
    std::string fine = "strategy \"A\"\non bar:\n  x = 1";
    for (int i = 0; i < 300; ++i)
        fine += " + close";
    ParseError e;
    EXPECT_TRUE(parse_program(fine + "\n", &e)) << e.message;
}

}  // namespace
