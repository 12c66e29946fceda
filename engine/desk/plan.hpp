// Management plans: break-even, trailing, scaling out, reverse and a time stop, run on every quote.
#pragma once
#include <string>

#include "desk/account.hpp"
#include "desk/fields.hpp"

namespace tovik::desk {

struct PlanRead {
    bool ok = false;
    bool clear = false;  // the command removes the plan
    ManagePlan plan;
    std::string error;  // a sentence when not ok
};

// Reads the plan fields of a "manage" command for position `p`; `old` keeps the done marks of the
// steps that stay the same.
PlanRead read_plan(const json& cmd, const Position& p, const SymbolSpec& s);

json plan_json(const ManagePlan& plan);
// The inverse of plan_json, for a restored account; nothing when it does not read.
std::optional<ManagePlan> plan_from_json(const json& obj);

struct PlanOutcome {
    bool changed = false;     // a stop moved or a step was marked done
    double scale_volume = 0;  // to close now, reason "scale_out"
    bool reverse = false;     // close the rest and open the other side
    bool time_stop = false;   // close the rest, reason "time"
};

// One quote's work of the plan on a marked position (its `price` is the price now). Stops are only
// ever tightened.
PlanOutcome run_plan(Position& p, const SymbolSpec& s, std::int64_t now_ms);

}  // namespace tovik::desk
