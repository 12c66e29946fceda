// Autonomy levels: how far the desk lets each sender other than the user act on its own. An order
// that passed the other checks is placed, waits as a proposal for the user, or is refused here.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/fields.hpp"

namespace tovik::desk {

// Rigs know "full_auto", the assistant and the AI agents "free".
enum class Level { suggest, confirm, mandate, full_auto, free };

const char* level_name(Level l);
// A level a rig (`rig` true) or the assistant or an agent may hold.
std::optional<Level> parse_level(const json& v, bool rig);

struct Mandate {
    double risk = 0;  // per cent of equity at the stop
    double lots = 0;
    int trades = 0;                    // new orders a UTC day
    std::vector<std::string> symbols;  // prefixes, any case
};

struct Grant {
    Level level = Level::suggest;
    std::optional<Mandate> mandate;
};

json mandate_json(const std::optional<Mandate>& m);

// The level and mandate of a level command; a sentence when they do not read.
std::optional<std::string> read_grant(const json& cmd, bool rig, Grant* out);

struct Autonomy {
    Grant agent;
    std::map<std::string, Grant> workers;       // "ab_..." or "fd_..."
    std::unordered_map<std::string, int> made;  // requester: new orders approved today
    std::int64_t day = 0;                       // the UTC day `made` counts
};

// "ab_" or "fd_" and 1 to 36 letters, digits, "-" or "_".
bool valid_worker(const std::string& id);

}  // namespace tovik::desk
