/*
 * Checks the pairing QR code from link text to finished SVG. Links are first tested for the
 * accepted prefix and length, then encoded into a module grid and drawn as one path of squares.
 * The tests read the drawing back into coordinates and compare it with the grid from the encoder,
 * so both stages must agree. Fixed cases pin the scale at the smallest and largest versions and
 * the exact text of the document.
 */
#include "pairlink/pairing_qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using tovik::pairlink::encode_qr;
using tovik::pairlink::pairing_qr_svg;
using tovik::pairlink::qr_svg_document;
using tovik::pairlink::QrModules;

namespace {

const std::string kPrefix = "https://mobile.tovik.app/m#";

struct Drawn {
    int side = 0;
    int module = 0;
    std::vector<std::pair<int, int>> squares;  // x, y of each dark module in path order
};

// Reads back the side and every square of a drawn document, checking each square's form.
// Parsed by hand: std::regex trips a false -Wmaybe-uninitialized of GCC 12 in sanitized builds.
Drawn read_svg(const std::string& svg) {
    Drawn d;
    int w = 0;
    int h = 0;
    const auto wat = svg.find("width=\"");
    EXPECT_NE(wat, std::string::npos);
    EXPECT_EQ(std::sscanf(svg.c_str() + wat, "width=\"%d\" height=\"%d\"", &w, &h), 2);
    d.side = w;
    EXPECT_EQ(w, h);
    const auto at = svg.find(" d=\"");
    // The 4 skips the ` d="` that was searched for; the path then runs to the next quote.
    const std::string path = svg.substr(at + 4, svg.find('"', at + 4) - at - 4);
    std::size_t pos = 0;
    while (pos < path.size()) {
        int x = 0, y = 0, dx = 0, dy = 0, x2 = 0, y2 = 0, used = 0;
        // %n stores how many characters were read and is not counted in the result, hence 6 for
        // seven outputs. "M96 96h24v24H96V96" gives x and y 96, a 24 by 24 square, and used = 18.
        // H and V are absolute, so they must lead back to x and y.
        if (std::sscanf(path.c_str() + pos, "M%d %dh%dv%dH%dV%d%n", &x, &y, &dx, &dy, &x2, &y2,
                        &used) != 6 ||
            used == 0)
            break;
        EXPECT_EQ(dx, dy);
        EXPECT_EQ(x, x2);
        EXPECT_EQ(y, y2);
        d.module = dx;
        d.squares.emplace_back(x, y);
        pos += static_cast<std::size_t>(used);
    }
    // Text that is not a square ends the loop early and leaves pos short of the end, so it is
    // caught here.
    EXPECT_EQ(pos, path.size()) << "the path holds only squares";
    return d;
}

}  // namespace

TEST(PairingQr, RefusesWhatIsNotAPairingLink) {
    // The prefix is 27 bytes, so the tail is 174 and the sum 201, one too many. Dropping one
    // character gives 200, the longest link accepted.
    const std::string ok_tail(201 - kPrefix.size(), 'a');
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {kPrefix.substr(0, 26), false},
        {kPrefix + ok_tail, false},  // 201 bytes
        {kPrefix + ok_tail.substr(1), true},
        {kPrefix, true},
        {"https://mobile.tovik.app/x#r=abc", false},
        {"https://evil.example.com/m#" + std::string(20, 'a'), false},
        {kPrefix + std::string("r=a\0b", 5), false},
    };
    for (const auto& c : cases) {
        const auto r = pairing_qr_svg(c.text, kPrefix);
        EXPECT_EQ(r["ok"], c.ok) << c.text.size();
        if (!c.ok) {
            // The text with a NUL has the right prefix and an allowed length, so it passes the
            // link check and fails only at the drawing step, with the other error.
            EXPECT_EQ(r["error"], c.text.find('\0') != std::string::npos ? "could not draw the code"
                                                                         : "not a pairing link");
        }
    }
}

TEST(PairingQr, DrawsEachModuleOnTheQuietZoneCanvas) {
    const std::string link = kPrefix + "r=AbCdEfGhIjKlMnOpQrStUv&k=" + std::string(43, 'Z');
    const auto r = pairing_qr_svg(link, kPrefix);
    ASSERT_EQ(r["ok"], true);
    const auto code = encode_qr(link);
    ASSERT_TRUE(code);
    const Drawn d = read_svg(r["svg"].get<std::string>());
    // Four light modules on each side form the quiet zone, which is also why the squares below are
    // shifted by 4.
    const int n = code->width + 8;
    EXPECT_EQ(d.side, n * d.module);
    EXPECT_GE(d.side, 240);
    // The module is the smallest whole number of units that brings the side to at least 240, so
    // the excess is less than one unit for each of the n modules.
    EXPECT_LT(d.side, 240 + n);
    std::vector<std::pair<int, int>> want;
    for (int row = 0; row < code->width; ++row)
        for (int col = 0; col < code->width; ++col)
            if (code->dark[row * code->width + col])
                want.emplace_back((col + 4) * d.module, (row + 4) * d.module);
    EXPECT_EQ(d.squares, want);
}

TEST(PairingQr, SizesFollowTheVersion) {
    struct Case {
        // A version is 17 + 4 * version modules wide: 21 for 1 and 177 for 40. With the quiet zone
        // that is 29 and 185, and 240 divided by these, rounded up, gives modules of 9 and 2.
        int version, width, n, m, side;
    } cases[] = {{1, 21, 29, 9, 261}, {40, 177, 185, 2, 370}};
    for (const auto& c : cases) {
        // The text would fit version 1, so the width of 177 shows that the second argument raises
        // the version.
        const auto code = encode_qr("TOVIK", c.version);
        ASSERT_TRUE(code);
        ASSERT_EQ(code->width, c.width);
        const Drawn d = read_svg(qr_svg_document(*code));
        EXPECT_EQ(d.module, c.m);
        EXPECT_EQ(d.side, c.side);
        EXPECT_EQ(d.side, c.n * c.m);
    }
    // The smallest version holds a short link.
    EXPECT_EQ(encode_qr(kPrefix)->width, 29);  // 27 bytes need version 3 at level M
}

TEST(PairingQr, DocumentForm) {
    // Two modules and the quiet zone make 10, so a module is exactly 24. The dark ones at (0,0)
    // and (1,1) start at 4 * 24 = 96 and 5 * 24 = 120.
    const QrModules two{2, {true, false, false, true}};
    EXPECT_EQ(qr_svg_document(two),
              "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
              "version=\"1.1\" width=\"240\" height=\"240\" viewBox=\"0 0 240 240\" "
              "shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"240\" height=\"240\" "
              "fill=\"#ffffff\"/><path fill=\"#0b0d17\" "
              "d=\"M96 96h24v24H96V96M120 120h24v24H120V120\"/></svg>");
}
