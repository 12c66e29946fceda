// What waits for the user: proposals (an order or change a sender below its automatic level
// gave) and triggers (a price condition that fires an order or wakes an agent once).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desk/fields.hpp"

namespace tovik::desk {

struct Proposal {
    std::int64_t id = 0;
    std::string requester;
    std::string bot;  // the rig's id, or empty
    std::string bot_name;
    std::string kind;  // "order", "close", "modify", "manage"
    std::string action;
    std::string symbol;
    std::string side;
    std::optional<double> volume, sl, tp, risk;
    std::string level;
    std::int64_t at_ms = 0;
    std::vector<std::string> reasons;
    json command;  // run again, under its requester, when confirmed
};

constexpr std::size_t kMostProposals = 100;

json proposal_json(const Proposal& p);

enum class When { above, below, spread_below };

struct Trigger {
    std::int64_t id = 0;
    std::string requester;
    std::string symbol;
    When when = When::above;
    double level = 0;
    json order;  // an "order" command's fields, or null
    bool wake = false;
    std::string note;
    std::int64_t expires_ms = 0;
    std::optional<double> last_mid;  // the mid of the quote before, for a crossing
};

constexpr std::size_t kMostTriggers = 200;

const char* when_name(When w);
json trigger_json(const Trigger& t);

}  // namespace tovik::desk
