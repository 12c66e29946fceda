// The capability scan: how fast this PC runs the regime model at each tier, and the best tier
// that fits.
#pragma once
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik::lens {

struct MachineFacts {
    long cores = 0;     // as the OS reports them (0 counts as 1 in the reply)
    double ram_gb = 0;  // total physical memory in GiB; 0 when unknown
};

// Logical processors and physical memory from the OS.
MachineFacts machine_facts();

// Whether a tier that ran in `ms` per inference suits this machine.
bool tier_fits(std::string_view tier, double ms, double budget_ms, bool gpu,
               const MachineFacts& facts);

// The scan on these facts: kept as the last scan and written to lens-scan.json.
nlohmann::json lens_scan_on(const MachineFacts& facts);

// POST /api/lens/scan.
nlohmann::json lens_scan();

}  // namespace tovik::lens
