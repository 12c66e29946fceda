// The bars file reader: the plain decimals the host writes and every other form strtod takes read
// to the same bars, and each refusal names its row as before.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/bars_file.hpp"
#include "bars_helpers.hpp"

namespace {

using tovik::backtest::parse_bars_csv;
using tovik::backtest::read_bars_file;
using tovik::strategy::Bar;

// Holds no line end, so the cases can put a line feed, a carriage return or nothing after it.
const std::string kHead = "time,open,high,low,close,tick_volume,spread";

struct Read {
    bool ok;
    std::vector<Bar> bars;
    std::string error;
};

// Parses text under the fixed name F.csv, which the expected refusals quote. The error and the
// bars are handed back whatever the result, so a test must look at ok first.
Read parse(const std::string& text) {
    Read r;
    r.ok = parse_bars_csv(text, "F.csv", &r.bars, &r.error);
    return r;
}

TEST(BarsFile, TheFormsAFileMayTakeReadToTheSameBars) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t bars;
    };
    // All texts with two bars hold the same rows and differ only in line ends and blank lines, so
    // one set of expected values serves them all.
    const Case cases[] = {
        {"line feeds", kHead + "\n1,1.1,1.2,1.0,1.15,7,3\n2,1.15,1.2,1.1,1.12,8,3\n", 2},
        {"carriage returns", kHead + "\r\n1,1.1,1.2,1.0,1.15,7,3\r\n2,1.15,1.2,1.1,1.12,8,3\r\n",
         2},
        {"no line feed at the end", kHead + "\n1,1.1,1.2,1.0,1.15,7,3\n2,1.15,1.2,1.1,1.12,8,3", 2},
        {"a carriage return ends the text", kHead + "\n1,1.1,1.2,1.0,1.15,7,3\r", 1},
        {"blank lines", kHead + "\n\n1,1.1,1.2,1.0,1.15,7,3\n\r\n\n2,1.15,1.2,1.1,1.12,8,3\n\n\n",
         2},
        {"the header alone", kHead + "\n", 0},
        {"the header without its line feed", kHead, 0},
    };
    for (const auto& c : cases) {
        Read r = parse(c.text);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        ASSERT_EQ(r.bars.size(), c.bars) << c.name;
        // A file with only its header is valid and gives no bars, so there is no first bar to look
        // at.
        if (c.bars == 0) continue;
        EXPECT_EQ(r.bars[0].time, 1) << c.name;
        // Exact comparison is intended: the reader must produce the very double the compiler makes
        // of 1.1, not one close to it.
        EXPECT_EQ(r.bars[0].open, 1.1) << c.name;
        EXPECT_EQ(r.bars[0].high, 1.2) << c.name;
        EXPECT_EQ(r.bars[0].close, 1.15) << c.name;
        EXPECT_EQ(r.bars[0].tick_volume, 7) << c.name;
        EXPECT_EQ(r.bars[0].spread, 3) << c.name;
    }
}

TEST(BarsFile, NumbersInEveryFormStrtodReads) {
    // Each row's open in another form; all of them are the same double as strtod makes it.
    const char* forms[] = {"1.1",
                           "1.10000",
                           "11e-1",
                           "0.11E+1",
                           ".11e1",
                           "+1.1",
                           " 1.1",
                           "\t1.1",
                           "0x1.199999999999ap+0",
                           "1.1000000000000000888",
                           "00001.1",
                           "1.1e0"};
    for (const char* f : forms) {
        Read r = parse(kHead + "\n1," + f + ",2,1,1.5,7,3\n");
        ASSERT_TRUE(r.ok) << f << ": " << r.error;
        // The expectation comes from strtod on the same text, so a faster path for plain decimals
        // may not differ from it even in the last bit.
        EXPECT_EQ(r.bars[0].open, std::strtod(f, nullptr)) << f;
    }
    // Volumes and spreads may be any number, infinities and NaN included; times and prices not.
    Read r = parse(kHead + "\n1,1,1,1,1,inf,nan\n2,1,1,1,1,1e999,-0\n3,1,1,1,1,4e-320,1e-400\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(std::isinf(r.bars[0].tick_volume));
    EXPECT_TRUE(std::isnan(r.bars[0].spread));
    // 1e999 is too large for a double and becomes infinity, which a volume may hold.
    EXPECT_TRUE(std::isinf(r.bars[1].tick_volume));
    // -0 compares equal to 0, so only signbit can show that the sign survived.
    EXPECT_TRUE(std::signbit(r.bars[1].spread));
    // 4e-320 lies below the smallest normal double but is still above zero; 1e-400 in the next
    // check is too small even for that and reads as 0.
    EXPECT_EQ(r.bars[2].tick_volume, std::strtod("4e-320", nullptr));
    EXPECT_EQ(r.bars[2].spread, 0);
    // Whole times and prices of many digits.
    r = parse(kHead + "\n1700000000,1.08951,1.08962,1.0894,1.08955,123,12\n");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bars[0].time, 1700000000);
    EXPECT_EQ(r.bars[0].low, 1.0894);
}

TEST(BarsFile, RefusalsNameTheirRow) {
    const std::string not_seven =
        " of the bars file F.csv is not seven numbers separated by commas.";
    const std::string not_finite =
        " of the bars file F.csv has a time or price that is not a finite number.";
    // Rows are counted as lines of the file, with the header as row 1 and blank lines included, so
    // a bad line after two blank ones is row 4. One carriage return before the line feed belongs
    // to the line end; a second one is content and is refused. Times must rise strictly: a
    // repeated time is refused like an earlier one.
    const std::pair<std::string, std::string> cases[] = {
        {"", "the bars file F.csv is empty; it needs at least the line " + kHead + "."},
        {"\n", "the bars file F.csv does not start with the line " + kHead + "."},
        {kHead + " \n", "the bars file F.csv does not start with the line " + kHead + "."},
        {kHead + "\r\r\n", "the bars file F.csv does not start with the line " + kHead + "."},
        {kHead + "\n1,1,1,1,1,1\n", "row 2" + not_seven},
        {kHead + "\n1,1,1,1,1,1,1,1\n", "row 2" + not_seven},
        {kHead + "\n\n\n1,1,1,1,1,1,x\n", "row 4" + not_seven},
        {kHead + "\n1,1,1,1,1,1,1\n2,1,1,1.2.3,1,1,1\n", "row 3" + not_seven},
        {kHead + "\n1,1,1,1,1,1,1 \n", "row 2" + not_seven},
        {kHead + "\n1,1,1,1,1,1,1\r\r\n", "row 2" + not_seven},
        {kHead + "\n1,1,1,1,1,1e,1\n", "row 2" + not_seven},
        {kHead + "\n1,,1,1,1,1,1\n", "row 2" + not_seven},
        {kHead + "\n1;1;1;1;1;1;1\n", "row 2" + not_seven},
        {kHead + "\n1,1,1,1,inf,1,1\n", "row 2" + not_finite},
        {kHead + "\n1,1,1e999,1,1,1,1\n", "row 2" + not_finite},
        {kHead + "\nnan,1,1,1,1,1,1\n", "row 2" + not_finite},
        {kHead + "\n2,1,1,1,1,1,1\n\n1,1,1,1,1,1,1\n",
         "the bars file F.csv is not in time order at row 4."},
        {kHead + "\n2,1,1,1,1,1,1\n2,1,1,1,1,1,1\n",
         "the bars file F.csv is not in time order at row 3."},
    };
    for (const auto& [text, error] : cases) {
        Read r = parse(text);
        EXPECT_FALSE(r.ok) << text;
        // The whole message is compared, so a change of wording, row number or file name fails
        // here.
        EXPECT_EQ(r.error, error) << text;
    }
    // A line ends at a NUL byte, as it did for strtod.
    Read r = parse(kHead + "\n1,1,1,1,1,1,1" + std::string(1, '\0') + "junk\n");
    // The NUL is appended as its own string because a plain literal would be cut at it. The text
    // after it must be ignored rather than make the row invalid.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bars.size(), 1u);
}

TEST(BarsFile, AFileIsReadWhole) {
    const auto path = test_bars::write_sample_csv("whole.csv", 5000);
    std::vector<Bar> bars;
    std::string error;
    ASSERT_TRUE(read_bars_file(path, &bars, &error)) << error;
    EXPECT_EQ(bars.size(), 5000u);
    // The last of 5000 bars is 4999 steps of 900 seconds after the first, at 1704499100.
    EXPECT_EQ(bars.back().time, 1700000000 + 4999 * 900);
    EXPECT_FALSE(read_bars_file(path + ".none", &bars, &error));
    // The reason at the end is the system's own text for a missing file.
    EXPECT_EQ(error, "cannot read the bars file " + path + ".none: No such file or directory.");
    // A folder reads as an empty file.
    bars.clear();
    // The folder that holds the sample file serves as a path that exists but is not a file.
    const std::string folder = path.substr(0, path.rfind('/'));
    EXPECT_FALSE(read_bars_file(folder, &bars, &error));
    EXPECT_EQ(error,
              "the bars file " + folder + " is empty; it needs at least the line " + kHead + ".");
}

}  // namespace
