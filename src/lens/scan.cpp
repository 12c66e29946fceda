/*
 * Times the regime model on zero-filled input at each tier and picks the highest tier that suits
 * the machine. lens_scan gathers the machine's facts and passes them to lens_scan_on, which takes
 * the tiers in order: scan_tier opens the model, warms it up and times it, and tier_fits weighs
 * the mean time against the budget and the hardware. A tier that fails leaves an error entry and
 * the scan goes on. The result goes to store_lens_scan and to disk before it is returned.
 */
#include "lens/scan.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/time.hpp"
#include "lens/models.hpp"
#include "lens/runtime.hpp"
#include "state/data_dir.hpp"

namespace tovik::lens {

using nlohmann::json;

namespace {

struct Tier {
    const char* name;
    double budget_ms;
    int runs;
};
// Ordered from weakest to strongest, because lens_scan_on keeps the last tier that fits.
constexpr Tier kTiers[] = {{"low", 2.0, 1000}, {"mid", 10.0, 100}, {"high", 20.0, 100}};
constexpr int kWarmUps = 5;

json scan_tier(const Tier& t, const MachineFacts& facts) {
    const auto found = find_lens_model("regime", t.name);
    if (!found.ok()) return {{"ok", false}, {"error", "no regime model for this tier"}};
    const json& doc = found.value->value("features", json());
    // Fallbacks for a missing or malformed entry. seq is read as a number, while features is a
    // list whose length is the count.
    std::int64_t seq = 64, features = 34;
    if (doc.is_object()) {
        if (doc.contains("seq") && doc["seq"].is_number_integer() &&
            (doc["seq"].is_number_unsigned() || doc["seq"].get<std::int64_t>() >= 0))
            seq = doc["seq"].get<std::int64_t>();
        if (doc.contains("features") && doc["features"].is_array())
            features = static_cast<std::int64_t>(doc["features"].size());
    }
    // The low model takes a single row, the others a window of rows: with the fallbacks, {1, 34}
    // is 34 values and {1, 64, 34} is 2176.
    const bool low = std::string(t.name) == "low";
    const std::vector<std::int64_t> shape =
        low ? std::vector<std::int64_t>{1, features} : std::vector<std::int64_t>{1, seq, features};
    const std::size_t count = static_cast<std::size_t>(low ? features : seq * features);
    const json& dir = found.value->value("dir", json());
    auto opened = open_lens_model(dir.is_string() ? dir.get<std::string>() : "",
                                  std::string(t.name) == "high");
    if (!opened.ok()) return {{"ok", false}, {"error", opened.error}};
    for (int i = 0; i < kWarmUps; ++i) {
        auto r = run_lens_model(*opened.value, std::vector<float>(count, 0.0f), shape);
        if (!r.ok()) return {{"ok", false}, {"error", r.error}};
    }
    // The clock starts after the warm-ups, so first-run costs stay out of the mean.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < t.runs; ++i) {
        auto r = run_lens_model(*opened.value, std::vector<float>(count, 0.0f), shape);
        if (!r.ok()) return {{"ok", false}, {"error", r.error}};
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        t.runs;
    const bool gpu = opened.value->gpu;
    return {{"ok", true},
            {"ms", std::isfinite(ms) ? json(ms) : json(nullptr)},
            {"budget_ms", t.budget_ms},
            {"gpu", gpu},
            {"fits", tier_fits(t.name, ms, t.budget_ms, gpu, facts)}};
}

}  // namespace

bool tier_fits(std::string_view tier, double ms, double budget_ms, bool gpu,
               const MachineFacts& facts) {
    bool fits = std::isfinite(ms) && ms <= budget_ms;
    if (tier == "mid") fits = fits && facts.cores >= 4 && facts.ram_gb >= 7.5;
    // A GPU stands in for memory here: 12 ms on a machine with 8 GiB fits with a GPU and fails
    // without one.
    if (tier == "high") fits = fits && (gpu || facts.ram_gb >= 15.5);
    return fits;
}

MachineFacts machine_facts() {
    MachineFacts f;
    f.cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (f.cores < 0) f.cores = 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure; ram_gb then keeps its 0, which rules out the mid tier.
    if (pages > 0 && page > 0)
        f.ram_gb = static_cast<double>(pages) * static_cast<double>(page) / 1073741824.0;
    return f;
}

json lens_scan_on(const MachineFacts& facts) {
    json tiers = json::object();
    std::string pick = "low";
    for (const Tier& t : kTiers) {
        json member = scan_tier(t, facts);
        // An error entry has no "fits" member and counts as not fitting; "low" stays picked when
        // nothing fits.
        if (member.value("fits", false)) pick = t.name;
        tiers[t.name] = std::move(member);
    }
    json scan = {{"ok", true},
                 {"cores", facts.cores < 1 ? 1 : facts.cores},
                 {"ram_gb", facts.ram_gb},
                 {"tiers", std::move(tiers)},
                 {"pick", pick},
                 {"at", now_ms()}};
    store_lens_scan(scan);
    if (const auto data = app::data_dir(); data.path)
        (void)replace_file(*data.path / "lens-scan.json", scan.dump());
    return scan;
}

json lens_scan() {
    return lens_scan_on(machine_facts());
}

}  // namespace tovik::lens
