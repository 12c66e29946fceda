// Reading a member of a JSON request body that may be anything.
#pragma once
#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik {

// body[key] when body is an object holding it, else null.
inline nlohmann::json member_or_null(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nlohmann::json(nullptr) : *it;
}

// body[key] when body is an object holding a string there, else `fallback`.
inline std::string text_of(const nlohmann::json& body, const char* key, const char* fallback = "") {
    if (body.is_object()) {
        const auto it = body.find(key);
        if (it != body.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

// The reply of a call that did nothing: {"ok": false, "error": error}.
inline nlohmann::json fail_reply(std::string_view error) {
    return {{"ok", false}, {"error", error}};
}

// A number on its way to JSON: null in place of NaN and the infinities.
inline nlohmann::json number_or_null(double v) {
    return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

}  // namespace tovik
