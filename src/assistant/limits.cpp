/*
 * Asks the gateway for the user's usage and reshapes the answer into two fixed windows and a list
 * of per-model windows. handle_get_limits needs a sign-in key and makes the call; usage_limits
 * does the reshaping without any network. Absent fields become zero or null, so a partial answer
 * still gives a complete reply.
 */
#include "assistant/limits.hpp"

#include "auth/gateway_key.hpp"
#include "gateway/gateway_client.hpp"

namespace tovik::assistant {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Serves both JSON types. Anything but an object gives null, so lookups can be chained without
// testing each level.
template <class J>
J member(const J& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? J(nullptr) : *it;
}

// The two JSON types store objects differently; going through text converts a value at any depth.
json plain(const ordered_json& v) {
    return json::parse(v.dump());
}

double number_or_zero(const json& v) {
    return v.is_number() ? v.get<double>() : 0.0;
}

}  // namespace

// Missing counts become 0, but a missing reset stays null, so "unknown" differs from a reset in 0
// seconds.
json limit_window(const std::string& name, const json& used, const json& limit, const json& reset) {
    return {{"name", name},
            {"used", number_or_zero(used)},
            {"limit", number_or_zero(limit)},
            {"reset_in_s", reset.is_number() ? json(reset.get<double>()) : json(nullptr)}};
}

// The escaped bytes are a middle dot in UTF-8: "m" and "5h" give "m · 5h". Counts are copied
// unconverted, so an absent one is null here, not 0.
json model_cap_entry(const std::string& model, const std::string& window, const json& counts) {
    return {{"name", model + " \xC2\xB7 " + window},
            {"used", member(counts, "used")},
            {"limit", member(counts, "limit")},
            {"reset_in_s", member(counts, "resets_in_s")}};
}

json usage_limits(const ordered_json& answer) {
    const ordered_json resets = member(answer, "window_reset_in_sec");
    // The resets are matched by position: 0 for the 5-hour window, 1 for the weekly one. A shorter
    // array gives null for the rest.
    auto reset_at = [&](std::size_t i) {
        return resets.is_array() && resets.size() > i ? plain(resets[i]) : json(nullptr);
    };
    json windows = json::array(
        {limit_window("5-hour limit", plain(member(answer, "rate_5h_used")),
                      plain(member(answer, "rate_5h_limit")), reset_at(0)),
         limit_window("Weekly \xC2\xB7 all models", plain(member(answer, "rate_7d_used")),
                      plain(member(answer, "rate_7d_limit")), reset_at(1))});
    json models = json::array();
    const ordered_json caps = member(answer, "model_caps");
    if (caps.is_array()) {
        for (const ordered_json& cap : caps) {
            const ordered_json name = member(cap, "name");
            const ordered_json wins = member(cap, "windows");
            // An entry without a windows object adds nothing; one with two windows adds two rows
            // under the same model name.
            if (!wins.is_object()) continue;
            const std::string model = name.is_string() ? name.get<std::string>() : "model";
            for (const auto& [window, counts] : wins.items()) {
                models.push_back(model_cap_entry(model, window, plain(counts)));
            }
        }
    }
    return {{"ok", true},
            {"windows", std::move(windows)},
            {"models", std::move(models)},
            {"bonus", plain(member(answer, "bonus_requests"))}};
}

app::Reply handle_get_limits(app::App& app, const std::string&, const json&) {
    const auto key = auth::copy_gateway_key(app);
    // Signed out is told apart by `signed_in`, without an error text.
    if (!key) return app::Reply::of({{"ok", false}, {"signed_in", false}});
    auto r = gateway::gateway_request(*app.state.client, "GET", "/v1/usage", *key, nullptr);
    if (!r.ok()) return app::Reply::of({{"ok", false}, {"error", r.error}});
    // Parsing does not throw: text that is not JSON gives a value on which each lookup returns
    // null.
    return app::Reply::of(usage_limits(ordered_json::parse(r.text, nullptr, false)));
}

}  // namespace tovik::assistant
