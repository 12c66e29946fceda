/*
 * Checks the scan that times the regime model at each tier and picks one for this PC. The cores
 * and memory are passed in, so the rules can be tested without the real machine's values; the
 * timings are real and are never compared with fixed numbers. The last test follows a finished
 * scan into memory, the status reply and its file, then clears the memory and reads it back.
 */
#include <gtest/gtest.h>

#include <limits>

#include "lens/models.hpp"
#include "lens/scan.hpp"
#include "lens_fixture.hpp"

using namespace lens_test;
using namespace tovik::lens;

namespace {

class Scan : public LensDirs {};

// With no model installed each tier carries its own error, and the pick still falls to "low", so
// the caller gets a usable tier in any case.
TEST_F(Scan, NoRegimeModelAtAnyTier) {
    const json s = lens_scan_on({8, 32});
    for (const char* t : {"low", "mid", "high"})
        EXPECT_EQ(s["tiers"][t], json({{"ok", false}, {"error", "no regime model for this tier"}}));
    EXPECT_EQ(s["pick"], "low");
    EXPECT_EQ(s["cores"], 8);
}

TEST(TierFits, ByTimeCoresAndMemory) {
    const double inf = std::numeric_limits<double>::infinity();
    // The time limit is inclusive: 2.0 ms fits a budget of 2.0 and 2.1 does not. Low looks at time
    // alone, so 0 cores and 0 GB pass. High with a graphics card passes on 2 cores and 4 GB, which
    // would fail without one, but no hardware makes up for being over budget.
    const struct {
        const char* tier;
        double ms;
        bool gpu;
        long cores;
        double ram;
        bool fits;
    } cases[] = {
        {"low", 2.0, false, 0, 0, true},      {"low", 2.1, false, 64, 64, false},
        {"low", inf, false, 8, 16, false},    {"mid", 9.0, false, 4, 7.9, true},
        {"mid", 9.0, false, 3, 7.9, false},   {"mid", 9.0, false, 8, 7.4, false},
        {"mid", 11.0, false, 8, 32, false},   {"high", 19.0, false, 8, 15.4, false},
        {"high", 19.0, false, 8, 15.5, true}, {"high", 19.0, true, 2, 4, true},
        {"high", 21.0, true, 64, 64, false},
    };
    const double budget[] = {2.0, 10.0, 20.0};
    for (const auto& c : cases) {
        const int i = std::string(c.tier) == "low" ? 0 : std::string(c.tier) == "mid" ? 1 : 2;
        EXPECT_EQ(tier_fits(c.tier, c.ms, budget[i], c.gpu, {c.cores, c.ram}), c.fits)
            << c.tier << " " << c.ms << " ms " << c.cores << " cores " << c.ram << " GB";
    }
}

// Each tier's verdict is the one its own timing gives on these facts, and the pick is the best
// tier that fits: the machine's speed decides the timings, not the test.
TEST_F(Scan, FitsByTimeCoresAndMemory) {
    for (const char* t : {"low", "mid", "high"})
        install(extra, std::string("cloud/regime/") + t + "/1", "regime", t);
    // The values sit on both sides of the limits, such as 4 and 3 cores for mid and 15.5 and 15.4
    // GB for high. The last entry stands for facts that could not be read.
    const MachineFacts facts[] = {{4, 7.9}, {3, 7.9}, {8, 15.4}, {8, 15.5}, {0, 0}};
    for (const auto& f : facts) {
        const json s = lens_scan_on(f);
        std::string pick = "low";
        for (const char* t : {"low", "mid", "high"}) {
            const json& tier = s["tiers"][t];
            ASSERT_TRUE(tier["ms"].is_number()) << t;
            EXPECT_EQ(tier["gpu"], false);
            EXPECT_EQ(tier["fits"], tier_fits(t, tier["ms"], tier["budget_ms"], false, f))
                << t << " " << f.cores << " " << f.ram_gb;
            // The tiers run from weakest to strongest, so the last one that fits wins, even if a
            // lower one did not fit. If none fits, the starting "low" stays.
            if (tier["fits"] == true) pick = t;
        }
        EXPECT_EQ(s["tiers"]["mid"]["budget_ms"], 10.0);
        EXPECT_EQ(s["pick"], pick);
        // A count of 0 is reported as 1, although the verdicts above are worked out from the count
        // as given.
        EXPECT_EQ(s["cores"], std::max(1L, f.cores));
    }
}

TEST_F(Scan, KeepsTheScanAndWritesItsFile) {
    install(extra, "cloud/regime/low/1", "regime", "low");
    // This tier cannot be opened. It must give an error in its own entry and leave the other
    // tiers' timings alone.
    install(extra, "notamodel", "regime", "mid");
    // Without "seq" and "features" the shape is [1, 64, 34]: the echo takes it.
    install(extra, "echo", "regime", "high");
    write(extra / "regime" / "high" / "1" / "features.json", "{}");
    const json s = lens_scan_on({8, 32});
    EXPECT_EQ(s["tiers"]["mid"]["ok"], false);
    EXPECT_FALSE(s["tiers"]["mid"]["error"].get<std::string>().empty());
    EXPECT_EQ(s["tiers"]["high"]["ok"], true);
    EXPECT_EQ(last_lens_scan(), s);
    EXPECT_EQ(lens_status()["scan"], s);
    // The file is compared as parsed JSON with the scan in memory. That works for the timings too,
    // since the library writes doubles so that they read back to the same value.
    EXPECT_EQ(json::parse(*tovik::read_file(data / "lens-scan.json")), s);
    // With the slot empty the next read can only come from the file, as after a restart.
    store_lens_scan(nullptr);
    EXPECT_EQ(read_lens_scan(), s);
}

}  // namespace
