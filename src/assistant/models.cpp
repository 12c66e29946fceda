/*
 * Fetches the gateway's model list, turns it into a uniform catalogue for the page, and relays
 * model rankings and call outcomes. Each handler copies or skips the gateway key, sends one
 * request through the client held in the app state, and folds failures into an ordinary reply
 * instead of rejecting the call. The list and the ranking can be had without a key, while the
 * upload of outcomes needs one.
 */
#include "assistant/models.hpp"

#include "assistant/ai_request.hpp"
#include "auth/gateway_key.hpp"
#include "gateway/addresses.hpp"
#include "gateway/gateway_client.hpp"

namespace tovik::assistant {

using nlohmann::json;

namespace {

// Takes integers only: 0 and 7 pass, -1 and 2.5 do not. The unsigned test comes first, so a value
// too large for long long is never converted to it.
bool non_negative_integer(const json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0);
}

// Without a key the request carries no bearer header and asks for the public list.
gateway::HttpResponse get_models(app::App& app, const std::optional<std::string>& key) {
    gateway::HttpRequest req;
    req.url = gateway::model_base() + "/models?product=markets";
    req.timeout_ms = 10000;
    if (key) gateway::add_bearer(req, *key);
    gateway::add_client_header(req);
    return gateway::http_send(*app.state.client, req);
}

}  // namespace

json model_catalogue(const json& items) {
    json out = json::array();
    if (!items.is_array()) return out;
    for (const json& item : items) {
        // An item that is not an object counts as an empty one, so it still yields an entry made
        // of defaults and the output keeps one entry per item.
        const json it = item.is_object() ? item : json::object();
        // The contains test is needed because operator[] on a const json must not be given an
        // absent key.
        auto get = [&](const char* k) { return it.contains(k) ? it[k] : json(); };
        const json id = get("id");
        const json name = get("name");
        const json provider = get("provider");
        const json cost = get("request_cost");
        const json context = get("context_window");
        const json vision = get("vision");
        const json degraded = get("degraded");
        const json thinking = get("thinking_levels");
        // Wrongly typed values fall back one by one: with id "m1", no name and request_cost -1,
        // the entry is named "m1" and costs 1. The id and default_thinking pass through untouched,
        // null when absent.
        out.push_back({{"id", id},
                       {"name", name.is_string() ? name
                                : id.is_string() ? id
                                                 : json("")},
                       {"provider", provider.is_string() ? provider : json("Tovik")},
                       {"cost", non_negative_integer(cost) ? cost : json(1)},
                       {"context", non_negative_integer(context) ? context : json(0)},
                       {"vision", vision.is_boolean() ? vision : json(false)},
                       {"degraded", degraded.is_boolean() ? degraded : json(false)},
                       {"thinking", thinking.is_array() ? thinking : json::array()},
                       {"thinking_default", get("default_thinking")}});
    }
    return out;
}

app::Reply handle_list_models(app::App& app, const std::string&, const json&) {
    const auto key = auth::copy_gateway_key(app);
    gateway::HttpResponse res = get_models(app, key);
    // A key the gateway no longer takes still gets the public list.
    if (key && res.arrived && (res.status == 401 || res.status == 403)) res = get_models(app, {});
    // Stays null unless a readable answer has a data array; model_catalogue turns null into an
    // empty list, so the page gets a full reply even offline.
    json items;
    if (res.arrived && !res.read_failed) {
        const json body = json::parse(res.body, nullptr, false);
        if (body.is_object() && body.contains("data") && body["data"].is_array())
            items = body["data"];
    }
    return app::Reply::of({{"models", model_catalogue(items)},
                           {"default", kDefaultModel},
                           {"scores", json::object()},
                           {"ai", app.state.gateway_key.get().has_value()}});
}

app::Reply handle_model_rank(app::App& app, const std::string&, const json&) {
    gateway::HttpRequest req;
    req.url = gateway::gateway_base() + "/api/markets/models/rank";
    req.timeout_ms = 15000;
    gateway::add_client_header(req);
    const gateway::HttpResponse res = gateway::http_send(*app.state.client, req);
    // Any parsed JSON is passed on as it came; a transport failure, a status outside 200 to 299 or
    // unparsable text all end in the same ok false.
    if (res.arrived && !res.read_failed && res.status >= 200 && res.status <= 299) {
        json body = json::parse(res.body, nullptr, false);
        if (!body.is_discarded()) return app::Reply::of(std::move(body));
    }
    return app::Reply::of({{"ok", false}});
}

app::Reply handle_model_stats(app::App& app, const std::string&, const json& body) {
    const auto key = auth::copy_gateway_key(app);
    if (!key) return app::Reply::of({{"ok", false}, {"error", "not signed in"}});
    // Only batch is forwarded, as null when absent; other members of the page's body stay here.
    const json upload = {
        {"batch", body.is_object() && body.contains("batch") ? body["batch"] : json()}};
    auto r = gateway::gateway_request(*app.state.client, "POST", "/api/markets/model-stats", *key,
                                      &upload);
    if (!r.ok()) return app::Reply::of({{"ok", false}, {"error", r.error}});
    return app::Reply::of(std::move(*r.value));
}

}  // namespace tovik::assistant
