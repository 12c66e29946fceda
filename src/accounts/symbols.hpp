// The broker's symbols as the account uses them: the names whose quotes it streams and the specs
// the account desk sizes orders with.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::accounts {

// The rank (0 to 22) of the well-known market a broker name stands for, or none.
std::optional<int> preferred_symbol_rank(std::string_view name);

// The table rows that some ranked broker name begins with, in table order.
std::vector<std::string> preferred_symbols(const std::vector<std::string>& broker_names);

// The rows, then the other visible names not already covered; at most 40.
std::vector<std::string> subscribe_list(const nlohmann::json& broker_symbols);

// One desk spec per named broker symbol; watched first, then by rank, then by name.
nlohmann::json desk_symbol_specs(const nlohmann::json& broker_symbols,
                                 const std::vector<std::string>& resolved);

}  // namespace tovik::accounts
