/*
 * Passes JSON from the page on to the gateway and turns the answer into a reply. Each relay copies
 * the stored key first and, without one, returns an `ok: false` object before any request is sent.
 * The crash and review batches share one upload helper, while sync builds its own request, picks
 * between reading and writing, and adds the HTTP status to what came back.
 */
#include "cloud/cloud_relays.hpp"

#include "auth/gateway_key.hpp"
#include "core/json_member.hpp"
#include "gateway/addresses.hpp"
#include "gateway/gateway_client.hpp"
#include "platform/os_info.hpp"

namespace tovik::cloud {

using nlohmann::json;

namespace {

json upload(app::App& app, const char* path, const json& upload_body) {
    const auto key = auth::copy_gateway_key(app);
    if (!key) return {{"ok", false}, {"error", "not signed in"}};
    auto r = gateway::gateway_request(*app.state.client, "POST", path, *key, &upload_body);
    if (!r.ok()) return {{"ok", false}, {"error", r.error}};
    return std::move(*r.value);
}

}  // namespace

json cloud_sync(app::App& app, const json& body) {
    const json kind_v = member_or_null(body, "kind");
    const std::string kind = kind_v.is_string() ? kind_v.get<std::string>() : "";
    // The kind is joined to the URL path unescaped, so only these six exact words may pass.
    if (kind != "strategies" && kind != "indicators" && kind != "journal" && kind != "layouts" &&
        kind != "memory" && kind != "library") {
        return {{"ok", false}, {"error", "unknown sync kind"}};
    }
    const auto key = auth::copy_gateway_key(app);
    if (!key) return {{"ok", false}, {"error", "Sign in with Tovik to sync."}};
    gateway::HttpRequest req;
    req.url = gateway::gateway_base() + "/api/markets/sync/" + kind;
    // Only a JSON `true` selects the write; a missing member, 1 or "true" sends no body and leaves
    // the method as it was.
    if (member_or_null(body, "put") == true) {
        req.method = "PUT";
        req.body = gateway::json_text({{"base_rev", member_or_null(body, "base_rev")},
                                       {"data", member_or_null(body, "data")}});
        req.headers.emplace_back("Content-Type: application/json");
    }
    const json offline = {
        {"ok", false}, {"offline", true}, {"error", "Could not reach Tovik to sync."}};
    if (!gateway::add_bearer(req, *key)) return offline;
    gateway::add_client_header(req);
    req.timeout_ms = 30000;
    const gateway::HttpResponse res = gateway::http_send(*app.state.client, req);
    if (!res.arrived) return offline;
    json reply = json::parse(res.read_failed ? "" : res.body, nullptr, false);
    // Text that is not JSON parses to a discarded value; the empty object put in its place can
    // still take `status`.
    if (!reply.is_object()) reply = json::object();
    reply["status"] = res.status;
    // An `ok` from the gateway wins even beside an error status. A 409 without one gets `ok:
    // false`; a 200 without one is passed on as it is.
    if (res.status != 200 && (!reply.contains("ok") || reply["ok"].is_null())) reply["ok"] = false;
    return reply;
}

app::Reply handle_cloud_sync(app::App& app, const std::string&, const json& body) {
    return app::Reply::of(cloud_sync(app, body));
}

app::Reply handle_send_crash_reports(app::App& app, const std::string&, const json& body) {
    return app::Reply::of(
        upload(app, "/api/markets/crash",
               {{"batch", member_or_null(body, "batch")}, {"os", platform::os_name()}}));
}

app::Reply handle_send_reviews(app::App& app, const std::string&, const json& body) {
    return app::Reply::of(
        upload(app, "/api/markets/reviews", {{"batch", member_or_null(body, "batch")}}));
}

}  // namespace tovik::cloud
