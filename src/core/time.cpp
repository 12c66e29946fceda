/*
 * Reads the system clock, clamps times before 1970 to 0 and derives seconds from milliseconds.
 */
#include "core/time.hpp"

#include <chrono>

namespace tovik {
std::int64_t now_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}
std::int64_t now_seconds() {
    return now_ms() / 1000;
}
}  // namespace tovik
