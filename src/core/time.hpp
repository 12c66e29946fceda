#pragma once
#include <cstdint>

namespace tovik {
// Milliseconds since the Unix epoch from the system clock; 0 before 1970.
std::int64_t now_ms();
// Whole seconds since the Unix epoch; 0 before 1970.
std::int64_t now_seconds();
}  // namespace tovik
