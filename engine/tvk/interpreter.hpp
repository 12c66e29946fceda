// Runs a checked Tovik Script program bar by bar behind the strategy runtime interface.
#pragma once
#include <map>
#include <string>

#include "strategy/runtime.hpp"
#include "tvk/program.hpp"

namespace tovik::tvk {

// The runtime of `program` with input values replaced by `set` (values in the input's own unit;
// names the program lacks are left to the caller). `pip` scales numbers written in pips.
strategy::Runtime make_runtime(Program program, const std::map<std::string, double>& set,
                               double pip);

}  // namespace tovik::tvk
