/*
 * Fetches the control document and hands it to the page with the app version added. An answer to a
 * request that carried the key also acts on the local sign-in: it can record a sign-in time, which
 * is then compared with the document's sign-out time. A failed request or unreadable answer ends
 * in the same neutral object.
 */
#include "cloud/remote_control.hpp"

#include "auth/gateway_key.hpp"
#include "core/time.hpp"
#include "gateway/addresses.hpp"
#include "gateway/gateway_client.hpp"

namespace tovik::cloud {

using nlohmann::json;

namespace {

json neutral() {
    return {{"ok", false}, {"app_version", app::kVersion}};
}

}  // namespace

json get_control(app::App& app) {
    const auto key = auth::copy_gateway_key(app);
    gateway::HttpRequest req;
    req.url = gateway::gateway_base() + "/api/markets/control";
    req.timeout_ms = 15000;
    // The key goes along only where it may; otherwise the document is asked for without it.
    const bool keyed = key && gateway::add_bearer(req, *key);
    gateway::add_client_header(req);
    const gateway::HttpResponse res = gateway::http_send(*app.state.client, req);
    if (!res.arrived || res.read_failed || res.status < 200 || res.status > 299) return neutral();
    json doc = json::parse(res.body, nullptr, false);
    if (doc.is_discarded()) return neutral();
    const bool ok = doc.is_object() && doc.value("ok", json()) == true;
    if (keyed) {
        // This has to come before the comparison below: a key with no recorded time counts as 0
        // there, and any positive `force_signout_at` would sign it out.
        if (ok && !auth::local_sign_in_time(*key)) auth::record_sign_in_time(*key, now_ms());
        if (doc.is_object() && doc.contains("force_signout_at") &&
            doc["force_signout_at"].is_number_integer()) {
            const auto signed_in_at = auth::local_sign_in_time(*key).value_or(0);
            // Strictly older: with a limit of 1000, a sign-in at 999 ends and one at 1000 stays.
            if (signed_in_at < doc["force_signout_at"].get<std::int64_t>()) {
                auth::sign_out(app);
                return {{"ok", true}, {"signed_out", true}, {"app_version", app::kVersion}};
            }
        }
    }
    if (!ok) return neutral();
    doc["app_version"] = app::kVersion;
    return doc;
}

app::Reply handle_get_control(app::App& app, const std::string&, const json&) {
    return app::Reply::of(get_control(app));
}

}  // namespace tovik::cloud
