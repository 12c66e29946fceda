// Reading a member of a JSON request body that may be anything.
#pragma once
#include <nlohmann/json.hpp>

namespace tovik {

// body[key] when body is an object holding it, else null.
inline nlohmann::json member_or_null(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace tovik
