/*
 * Checks the request path from the page's bars to model results. Most models installed here echo
 * their input, so the output of lens_infer is the very tensor that was built, and its shape and
 * numbers can be compared with features computed separately. Results are kept by model name, and
 * the regime model's rows for recent bars also appear under band. The remaining tests cover limits
 * on the number of bars, malformed columns and models that fail singly without failing the
 * request.
 */
#include <gtest/gtest.h>

#include "lens/reading.hpp"
#include "lens_fixture.hpp"
#include "lensfeat/features.hpp"

using namespace lens_test;
using namespace tovik::lens;

namespace {

// n bars of a moving market as the page sends them.
json bars_body(std::size_t n) {
    json time = json::array(), open = json::array(), high = json::array(), low = json::array(),
         close = json::array(), vol = json::array(), spread = json::array();
    double price = 1.2;
    for (std::size_t i = 0; i < n; ++i) {
        const double move = ((i * 7919) % 11 < 5 ? 1 : -1) * 0.0003 * (1 + (i % 4));
        // Times are in milliseconds, 900000 apart, which is a 15-minute bar.
        time.push_back(1700000000000 + static_cast<std::int64_t>(i) * 900000);
        open.push_back(price);
        price += move;
        close.push_back(price);
        // The price has already moved here, so price - move is the bar's open, apart from
        // rounding. The high and low then enclose both ends of the body.
        high.push_back(std::max(price, price - move) + 0.0002);
        low.push_back(std::min(price, price - move) - 0.0002);
        vol.push_back(50 + static_cast<int>(i % 9));
        spread.push_back(12);
    }
    return {{"time", time},   {"open", open},       {"high", high},    {"low", low},
            {"close", close}, {"tick_volume", vol}, {"spread", spread}};
}

class Reading : public LensDirs {
  protected:
    // The base set-up must run first, since it makes the folders. "echo" takes one row per bar,
    // "echo-seq" a window of rows, so the tier chosen decides which input shape is tested.
    void SetUp() override {
        LensDirs::SetUp();
        install(extra, "echo", "regime", "low");
        install(extra, "echo-seq", "regime", "mid");
        install(extra, "echo", "odds", "low");
        install(extra, "echo-seq", "pressure", "mid");
    }
    // A discarded JSON value stands for "no band key in the request", which is not the same as
    // sending null or 0.
    static json read(std::size_t n, json band, json models) {
        json body = {{"bars", bars_body(n)}, {"models", models}};
        if (!band.is_discarded()) body["band"] = band;
        return lens_infer(body);
    }
    static json item(const char* model, const char* tier) {
        return {{"model", model}, {"tier", tier}};
    }
};

std::vector<std::int64_t> shape_of(const json& result) {
    return result["out"]["y"]["shape"].get<std::vector<std::int64_t>>();
}

TEST_F(Reading, ShapesOfTheBandAndWindows) {
    const json none = json(json::value_t::discarded);
    // Results start after bar 400, so 402 bars leave one row, 600 leave 600 - 401 = 199, and 800
    // would leave 399 but are cut to 200. A band that is zero, negative, a fraction type such as
    // 96.0 or absent gives one row. Pressure gets one window even when a band is asked for; regime
    // gets one per bar.
    const struct {
        std::size_t bars;
        json band;
        const char* model;
        const char* tier;
        std::vector<std::int64_t> shape;
    } cases[] = {
        {402, 96, "regime", "low", {1, 34}},
        {402, none, "odds", "low", {1, 34}},
        {600, 96, "regime", "low", {96, 34}},
        {600, 96, "regime", "mid", {96, 64, 34}},
        {600, 96, "pressure", "mid", {1, 64, 34}},
        {600, 0, "regime", "low", {1, 34}},
        {600, none, "regime", "low", {1, 34}},
        {600, 500, "regime", "low", {199, 34}},  // bounded by the bars after bar 400
        {800, 500, "regime", "low", {200, 34}},
        {600, 96.0, "regime", "low", {1, 34}},
        {600, -3, "regime", "low", {1, 34}},
    };
    for (const auto& c : cases) {
        const json r = read(c.bars, c.band, json::array({item(c.model, c.tier)}));
        ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
        EXPECT_EQ(shape_of(r["results"][c.model]), c.shape)
            << c.bars << " " << c.band << " " << c.model;
    }
}

TEST_F(Reading, RowsAreTheNormalisedFeaturesOfTheLatestBars) {
    write(
        extra / "regime" / "low" / "1" / "features.json",
        R"({"features":["ret_16_atr","vol_z","nosuch","sess_asia"],"norm":{"ret_16_atr":[1,2],"vol_z":[0,0]}})");
    const json body = {{"bars", bars_body(600)}, {"band", 96}, {"models", {item("regime", "low")}}};
    const json r = lens_infer(body);
    ASSERT_EQ(r["ok"], true);
    // The expected values come straight from the feature code on the same bars, so this test
    // checks the choice of columns, the scaling and the row order, not the features themselves.
    const auto rows = tovik::lensfeat::lens_features(lens_bars_of(body["bars"]), 1e-5);
    const json& y = r["results"]["regime"]["out"]["y"];
    EXPECT_EQ(y["shape"], json({96, 4}));
    for (std::size_t s = 0; s < 96; ++s) {
        // A band of 96 over 600 bars covers bars 504 to 599, oldest first. The output is flat, so
        // row s and column c lie at s * 4 + c.
        const auto& row = rows[504 + s];
        // The norm pair is an offset and a divisor, with the result held within 10 either way: a
        // raw 5 gives (5 - 1) / 2 = 2, a raw 25 gives 12 and is cut to 10. A divisor of 0 leaves
        // the next column undivided.
        const double z = std::clamp((row[4] - 1) / 2, -10.0, 10.0);
        // The model works in single precision, so the expected value goes through float and back;
        // comparing the plain double would fail in the last digits.
        EXPECT_EQ(y["data"][s * 4 + 0], static_cast<double>(static_cast<float>(z)));
        EXPECT_EQ(y["data"][s * 4 + 1],
                  static_cast<double>(static_cast<float>(std::clamp(row[32], -10.0, 10.0))));
        EXPECT_EQ(y["data"][s * 4 + 2], 0.0);  // unknown name: NaN, fed as 0
        EXPECT_EQ(y["data"][s * 4 + 3], row[22]);
    }
    EXPECT_EQ(r["band"]["regime"], r["results"]["regime"]["out"]);
    // The reply's own ret_16_atr is the raw feature of the last bar, not the scaled number the
    // model was fed.
    EXPECT_EQ(r["ret_16_atr"], rows[599][4]);
}

TEST_F(Reading, RequestEdges) {
    // 402 bars: a sequence model's first bar would be 463.
    const json short_read = read(402, 1, {item("pressure", "mid")});
    EXPECT_EQ(short_read["results"]["pressure"],
              json({{"error", "needs more history of this market"}}));
    // Duplicates: the later item's result stays; an unknown model and a bad features file.
    write(extra / "odds" / "low" / "1" / "features.json", R"({"norm":{}})");
    // Both regime items write to the same key in results, so the failing later one replaces the
    // good one there, while band keeps what the first put in it.
    const json dup =
        read(600, 1, {item("regime", "low"), item("regime", "nosuch"), item("odds", "low")});
    EXPECT_EQ(dup["results"]["regime"],
              json({{"error", "no Lens model regime/nosuch on this PC"}}));
    EXPECT_EQ(dup["band"]["regime"]["y"]["shape"], json({1, 34}));  // the earlier success stays
    EXPECT_EQ(dup["results"]["odds"], json({{"error", "bad features"}}));
    // No models: the rest is still computed.
    const json bare = lens_infer({{"bars", bars_body(700)}});
    EXPECT_EQ(bare["ok"], true);
    EXPECT_EQ(bare["results"], json::object());
    EXPECT_EQ(bare["band"], json::object());
    EXPECT_TRUE(bare["atr"].is_number());
    EXPECT_TRUE(bare["ret_16_atr"].is_number());
    EXPECT_TRUE(bare["echo"].is_object());
    // The analog search needs 689 bars, so a request can succeed with 402 and still have a null
    // echo.
    EXPECT_EQ(lens_infer({{"bars", bars_body(402)}})["echo"], nullptr);
    // A text time column reads as zeros: only the time features change.
    json texts = bars_body(700);
    texts["time"] = json::array();
    for (int i = 0; i < 700; ++i)
        texts["time"].push_back("t");
    EXPECT_EQ(lens_infer({{"bars", texts}})["ok"], true);

    const json too_short = {{"ok", false}, {"error", "needs more history of this market"}};
    // 401 bars is one short of the least that works, and too many bars get the same text as too
    // few. So do columns of unequal length and a body that is not an object.
    EXPECT_EQ(lens_infer({{"bars", bars_body(401)}}), too_short);
    EXPECT_EQ(lens_infer({{"bars", bars_body(20001)}}), too_short);
    json uneven = bars_body(500);
    uneven["spread"].erase(0);
    EXPECT_EQ(lens_infer({{"bars", uneven}}), too_short);
    EXPECT_EQ(lens_infer(nullptr), too_short);
}

}  // namespace
