/*
 * Builds a JSON array from script texts linked into the program, so no file is read at run time.
 */
#include "host/examples.hpp"

#include <string>

// The sources, carried as data (src/host/examples/, embedded at build time).
extern "C" {
// Each text runs from its first symbol up to, not including, its `_end`. Declared as arrays
// because the symbols are the bytes themselves, not pointers to them.
extern const char tovik_example_ema_cross[];
extern const char tovik_example_ema_cross_end[];
extern const char tovik_example_nfp_breakout[];
extern const char tovik_example_nfp_breakout_end[];
extern const char tovik_example_rsi_revert[];
extern const char tovik_example_rsi_revert_end[];
}

namespace tovik::host {

nlohmann::json example_strategies() {
    auto entry = [](const char* file, const char* begin, const char* end) {
        // The length comes from the two addresses, so the text needs no closing NUL.
        return nlohmann::json{{"file", file}, {"source", std::string(begin, end)}};
    };
    return nlohmann::json::array({
        entry("ema_cross.js", tovik_example_ema_cross, tovik_example_ema_cross_end),
        entry("nfp_breakout.py", tovik_example_nfp_breakout, tovik_example_nfp_breakout_end),
        entry("rsi_revert.js", tovik_example_rsi_revert, tovik_example_rsi_revert_end),
    });
}

}  // namespace tovik::host
