/*
 * Reduces the page's usage report to a small snapshot of known fields and posts it, and posts the
 * user's feedback package with the app's own details stamped on it. The snapshot is built from
 * fresh objects, so a member that is not named here cannot reach the gateway, and each value is
 * checked for type and bounded in size before it is copied. Both handlers need a gateway key and
 * answer without any request when there is none.
 */
#include "assistant/usage_feedback.hpp"

#include <cmath>

#include "auth/gateway_key.hpp"
#include "core/text.hpp"
#include "gateway/gateway_client.hpp"
#include "platform/os_info.hpp"

namespace tovik::assistant {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Gives null for an absent key and also for a value that is not an object, so lookups can be
// chained: with no facts in the report, the autonomy lookup and the counts below it simply see
// null.
ordered_json member(const ordered_json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? ordered_json(nullptr) : *it;
}

// Lowercase ASCII letters and underscores, at most 32 bytes. Digits, spaces and capitals are
// refused, so "chart_open" passes and "Chart1" does not.
bool counter_name(const std::string& name) {
    if (name.size() > 32) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

// A string over 16 bytes becomes null and is not shortened, so no fragment of a longer text is
// sent.
json short_text(const ordered_json& v) {
    return v.is_string() && v.get_ref<const std::string&>().size() <= 16
               ? json(v.get<std::string>())
               : json(nullptr);
}

// With a cap of 500, 700 gives 500, while -3, 2.5 and a missing value give 0. The unsigned case
// compares as unsigned long long, so a huge count is capped before it could turn negative.
long long capped_count(const ordered_json& v, long long cap) {
    if (v.is_number_unsigned())
        return std::min<unsigned long long>(v.get<unsigned long long>(), cap);
    if (v.is_number_integer() && v.get<long long>() >= 0) return std::min(v.get<long long>(), cap);
    return 0;
}

}  // namespace

// The msg string is required, and an item without one is dropped whole. The at field is optional
// and becomes an empty string when it is missing or not a string.
std::optional<json> usage_error_entry(const ordered_json& item) {
    const ordered_json msg = member(item, "msg");
    if (!msg.is_string()) return std::nullopt;
    const ordered_json at = member(item, "at");
    return json{
        {"msg", std::string(utf8_prefix(msg.get_ref<const std::string&>(), 300))},
        {"at", at.is_string() ? std::string(utf8_prefix(at.get_ref<const std::string&>(), 24))
                              : std::string()}};
}

json session_snapshot(const ordered_json& report) {
    json counters = json::object();
    if (const ordered_json c = member(report, "counters"); c.is_object()) {
        int seen = 0;
        for (const auto& [name, value] : c.items()) {
            // Counts the members looked at, not those kept: refused names use up the 40 as well,
            // which bounds the loop however large the report is.
            if (++seen > 40) break;
            if (!counter_name(name) || !value.is_number()) continue;
            const double v = value.get<double>();
            if (!std::isfinite(v) || v <= 0) continue;
            // Capped first, then rounded down: 12.7 is stored as 12 and 25000 as 10000.
            counters[name] = std::floor(std::min(v, 10000.0));
        }
    }
    json interest = json::array();
    if (const ordered_json i = member(report, "interest"); i.is_array()) {
        for (const ordered_json& item : i) {
            // Here the limit is on kept items, so refused ones do not count towards the 12.
            if (interest.size() >= 12) break;
            if (item.is_string() && item.get_ref<const std::string&>().size() <= 16) {
                interest.push_back(item.get<std::string>());
            }
        }
    }
    json errors = json::array();
    if (const ordered_json e = member(report, "errors"); e.is_array()) {
        // Only the first 10 items are considered; if one of them has no msg, the snapshot holds 9
        // errors even when an eleventh item exists.
        for (std::size_t k = 0; k < e.size() && k < 10; ++k) {
            if (auto entry = usage_error_entry(e[k])) errors.push_back(std::move(*entry));
        }
    }
    const ordered_json f = member(report, "facts");
    const ordered_json autonomy = member(f, "autonomy");
    const ordered_json onboarded = member(f, "onboarded");
    // The values of surface, sample and live_connected are fixed here and not read from the
    // report. The others fall back to null, false or 0 when the page sent something else.
    json facts = {
        {"style", short_text(member(f, "style"))},
        {"theme", short_text(member(f, "theme"))},
        {"surface", "app"},
        {"heard", short_text(member(f, "heard"))},
        {"broker", short_text(member(f, "broker"))},
        {"experience", short_text(member(f, "experience"))},
        {"mt5", short_text(member(f, "mt5"))},
        {"sample", true},
        {"live_connected", false},
        {"onboarded", onboarded.is_boolean() ? onboarded.get<bool>() : false},
        {"autonomy",
         {{"suggest", capped_count(member(autonomy, "suggest"), 500)},
          {"confirm", capped_count(member(autonomy, "confirm"), 500)},
          {"mandate", capped_count(member(autonomy, "mandate"), 500)},
          {"full_auto", capped_count(member(autonomy, "full_auto"), 500)}}},
    };
    for (const char* k : {"bots", "bots_running", "positions", "cells", "floats", "tabs"}) {
        facts[k] = capped_count(member(f, k), 1000);
    }
    return {{"app_version", "0.3.0"},
            {"counters", std::move(counters)},
            {"interest", std::move(interest)},
            {"errors", std::move(errors)},
            {"facts", std::move(facts)}};
}

app::Reply handle_upload_usage(app::App& app, const std::string&, const json& body) {
    const auto key = auth::copy_gateway_key(app);
    if (!key) return app::Reply::of({{"ok", false}, {"signed_out", true}});
    // The call's body reaches the host with its keys sorted, so the first 40 counters are the
    // first 40 by name.
    const json snapshot = session_snapshot(ordered_json::parse(body.dump()));
    auto r =
        gateway::gateway_request(*app.state.client, "POST", "/api/markets/usage", *key, &snapshot);
    // A failed upload rejects the call, unlike the missing key above, which is a normal reply
    // marked signed_out.
    if (!r.ok()) return app::Reply::reject(r.error);
    return app::Reply::of(std::move(*r.value));
}

app::Reply handle_send_feedback(app::App& app, const std::string&, const json& body) {
    const auto key = auth::copy_gateway_key(app);
    if (!key) {
        return app::Reply::of(
            {{"ok", false},
             {"error", "Sign in with Tovik to send feedback, or save it as a file."}});
    }
    // The kind marker is checked before anything is sent, so a body of another shape never leaves
    // the app. An absent kind reads as null and fails the comparison too.
    if (!body.is_object() || body.value("kind", json()) != "tovik-feedback") {
        return app::Reply::of({{"ok", false}, {"error", "Not a feedback package."}});
    }
    // Works on a copy, since the body is const. The three assignments replace any app, version or
    // os the page supplied, so these always come from the host.
    json package = body;
    package["app"] = "tovik-markets";
    package["version"] = "0.3.0";
    package["os"] = platform::os_name();
    auto r = gateway::gateway_request(*app.state.client, "POST", "/api/markets/feedback", *key,
                                      &package);
    if (!r.ok()) return app::Reply::of({{"ok", false}, {"error", r.error}});
    // The page receives only the id from the gateway's answer, or null when there is none; the
    // request still counts as sent.
    const json& answer = *r.value;
    return app::Reply::of(
        {{"ok", true},
         {"id", answer.is_object() && answer.contains("id") ? answer["id"] : json(nullptr)}});
}

}  // namespace tovik::assistant
