/*
 * Checks single model runs given as raw numbers and a shape: what is fed, what comes back, and the
 * error for each way a request can be wrong. The request passes through model lookup, input checks
 * and a cached session, and the result is turned back into JSON. The echo model makes conversions
 * visible, because its output is the input after it has been through single precision. The session
 * counter is shared by the process, so the last test compares it with its starting value.
 */
#include <thread>

#include <gtest/gtest.h>

#include "lens/runtime.hpp"
#include "lens_fixture.hpp"

using namespace lens_test;
using namespace tovik::lens;

namespace {

class Run : public LensDirs {
  protected:
    void SetUp() override {
        LensDirs::SetUp();
        install(extra, "echo", "echo", "low");
        install(extra, "probe", "probe", "low");
        install(extra, "noinput", "noinput", "low");
        install(extra, "notamodel", "broken", "low");
        install(extra, "cloud/regime/high/1", "regime", "high");
        install(extra, "echo", "refused", "low");
        // This model's files would run; only the card holds it back, so its error proves that
        // refusal is checked before running.
        write(extra / "refused" / "low" / "1" / "card.json", R"({"accepted":false})");
    }
    static json run(const std::string& model, json x, json shape, const std::string& tier = "low") {
        return lens_run_raw({{"model", model}, {"tier", tier}, {"x", x}, {"shape", shape}});
    }
};

TEST_F(Run, EchoesFloatsRoundedToSinglePrecision) {
    // 1e40 is above the largest float, about 3.4e38, so it becomes infinite, and JSON can only
    // show that as null. 0.1 comes back as the nearest float, about 0.1000000015, which is why the
    // check below compares with 0.1f.
    const json r = run("echo", {0.1, 2, "text", nullptr, 1e40}, {5});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["model"], "echo");
    EXPECT_EQ(r["tier"], "low");
    EXPECT_EQ(r["version"], "1");
    EXPECT_EQ(r["gpu"], false);
    EXPECT_TRUE(r["ms"].is_number());
    const json& y = r["out"]["y"];
    EXPECT_EQ(y["shape"], json({5}));
    EXPECT_EQ(y["data"][0], static_cast<double>(0.1f));
    EXPECT_EQ(y["data"][1], 2.0);
    EXPECT_EQ(y["data"][2], 0.0);  // not a number: fed as 0
    EXPECT_EQ(y["data"][3], 0.0);
    EXPECT_EQ(y["data"][4], nullptr);  // beyond a float: infinite on the way back
}

TEST_F(Run, ScalarsShapesAndOutputsOfOtherTypes) {
    // An empty shape has a product of 1, so exactly one value fits it and the result is a scalar.
    const json scalar = run("echo", {7}, json::array());
    ASSERT_EQ(scalar["ok"], true) << scalar.dump();
    EXPECT_EQ(scalar["out"]["y"]["shape"], json::array());
    EXPECT_EQ(scalar["out"]["y"]["data"], json({7.0}));

    // Leaving out 2.5 gives 2 * 2 = 4, which matches the four values. Had it been cut to 2, the
    // product would be 8 and the run refused.
    const json dropped = run("echo", {1, 2, 3, 4}, {2, 2.5, 2});  // the fraction is dropped
    EXPECT_EQ(dropped["out"]["y"]["shape"], json({2, 2}));

    // The product of -1 and -2 is 2, the same as the number of values, so the size check passes
    // and the refusal comes from ONNX Runtime. Only the start of its text is compared; rfind with
    // position 0 finds a match at the front or none.
    const json negative = run("echo", {1, 2}, {-1, -2});
    EXPECT_EQ(negative["ok"], false);
    EXPECT_EQ(negative["error"].get<std::string>().rfind(
                  "Cannot create a tensor from raw data; shape", 0),
              0u);

    const json probe = run("probe", {1, 0, -1}, {3});
    ASSERT_EQ(probe["ok"], true) << probe.dump();
    EXPECT_EQ(probe["out"]["same"]["data"], json({1.0, 0.0, -1.0}));
    EXPECT_EQ(probe["out"]["ratio"]["data"], json({nullptr, nullptr, nullptr}));
    EXPECT_FALSE(probe["out"].contains("labels"));
}

TEST_F(Run, RefusalTexts) {
    // Builds an array of 4000001 zeros, not a pair of numbers. Its shape below agrees with its
    // length, so the refusal comes from a limit on size, under the same text as a mismatch.
    const json big(4000001, 0);
    const struct {
        json body;
        const char* error;
    } cases[] = {
        {nullptr, "no Lens model / on this PC"},
        {{{"model", 3}, {"tier", true}}, "no Lens model / on this PC"},
        {{{"model", "echo"}, {"tier", "mid"}}, "no Lens model echo/mid on this PC"},
        {{{"model", "refused"}, {"tier", "low"}},
         "refused/low refused: its report card is not accepted"},
        {{{"model", "echo"}, {"tier", "low"}, {"shape", {1}}}, "x is required"},
        {{{"model", "echo"}, {"tier", "low"}, {"x", {1}}}, "shape is required"},
        {{{"model", "echo"}, {"tier", "low"}, {"x", {1, 2}}, {"shape", {3}}},
         "x does not match its shape"},
        {{{"model", "echo"}, {"tier", "low"}, {"x", big}, {"shape", {4000001}}},
         "x does not match its shape"},
        {{{"model", "noinput"}, {"tier", "low"}, {"x", {1}}, {"shape", {1}}},
         "the model has no input"},
    };
    for (const auto& c : cases) {
        const json r = lens_run_raw(c.body);
        EXPECT_EQ(r, json({{"ok", false}, {"error", c.error}})) << c.body.dump().substr(0, 200);
    }
    // The text for an unreadable model comes from the library and may change, so it only has to be
    // there.
    const json broken = run("broken", {1}, {1});
    EXPECT_EQ(broken["ok"], false);
    EXPECT_FALSE(broken["error"].get<std::string>().empty());
}

TEST_F(Run, HighOpensOnTheCpuAndConcurrentRunsShareOneSession) {
    const auto opens = lens_session_opens();
    const json x(96 * 34, 0.5);
    // Each thread writes its own array element and both are joined before any reading, so no lock
    // is needed. The input is 96 * 34 = 3264 values, matching the shape.
    json replies[2];
    std::thread a([&] { replies[0] = run("regime", x, {1, 96, 34}, "high"); });
    std::thread b([&] { replies[1] = run("regime", x, {1, 96, 34}, "high"); });
    a.join();
    b.join();
    for (const json& r : replies) {
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["gpu"], false);
        EXPECT_EQ(r["out"]["probs"]["shape"], json({1, 4}));
    }
    EXPECT_EQ(replies[0]["out"], replies[1]["out"]);
    // Two runs at once must add one open, not two. Dropping by the prefix regime/high/ empties the
    // cache for that model, so the next run opens again and the count reaches two.
    EXPECT_EQ(lens_session_opens(), opens + 1);
    drop_cached_sessions("regime/high/");
    EXPECT_EQ(run("regime", x, {1, 96, 34}, "high")["ok"], true);
    EXPECT_EQ(lens_session_opens(), opens + 2);
}

}  // namespace
