#include <gtest/gtest.h>

#include "lens/models.hpp"
#include "lens/scan.hpp"
#include "lens_fixture.hpp"

using namespace lens_test;
using namespace tovik::lens;

namespace {

class Scan : public LensDirs {};

TEST_F(Scan, NoRegimeModelAtAnyTier) {
    const json s = lens_scan_on({8, 32});
    for (const char* t : {"low", "mid", "high"})
        EXPECT_EQ(s["tiers"][t], json({{"ok", false}, {"error", "no regime model for this tier"}}));
    EXPECT_EQ(s["pick"], "low");
    EXPECT_EQ(s["cores"], 8);
}

TEST_F(Scan, FitsByTimeCoresAndMemory) {
    for (const char* t : {"low", "mid", "high"})
        install(extra, std::string("cloud/regime/") + t + "/1", "regime", t);
    const struct {
        long cores;
        double ram;
        bool mid, high;
        const char* pick;
    } cases[] = {
        {4, 7.9, true, false, "mid"},  {3, 7.9, false, false, "low"}, {8, 15.4, true, false, "mid"},
        {8, 15.5, true, true, "high"}, {0, 0, false, false, "low"},
    };
    for (const auto& c : cases) {
        const json s = lens_scan_on({c.cores, c.ram});
        EXPECT_EQ(s["tiers"]["low"]["fits"], true);
        EXPECT_EQ(s["tiers"]["mid"]["fits"], c.mid) << c.cores << " " << c.ram;
        EXPECT_EQ(s["tiers"]["high"]["fits"], c.high) << c.cores << " " << c.ram;
        EXPECT_EQ(s["tiers"]["high"]["gpu"], false);
        EXPECT_EQ(s["tiers"]["mid"]["budget_ms"], 10.0);
        EXPECT_TRUE(s["tiers"]["mid"]["ms"].is_number());
        EXPECT_EQ(s["pick"], c.pick);
        EXPECT_EQ(s["cores"], std::max(1L, c.cores));
    }
}

TEST_F(Scan, KeepsTheScanAndWritesItsFile) {
    install(extra, "cloud/regime/low/1", "regime", "low");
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
    EXPECT_EQ(json::parse(*tovik::read_file(data / "lens-scan.json")), s);
    store_lens_scan(nullptr);
    EXPECT_EQ(read_lens_scan(), s);
}

}  // namespace
