// JSON from outside read with a bound on nesting, checked on the text before any tree is built,
// so no input can exhaust the stack of the parser, the writer or the destructor.
#pragma once
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik {

// Far above any document the program writes or takes.
constexpr std::size_t kJsonDepthLimit = 256;

// True when no array or object in the text nests deeper than `limit` (text in strings is skipped).
bool json_depth_within(std::string_view text, std::size_t limit = kJsonDepthLimit);

// Parsed without exceptions; discarded when it does not read or nests deeper than the bound.
template <class Json = nlohmann::json>
Json parse_bounded(std::string_view text) {
    if (!json_depth_within(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace tovik
