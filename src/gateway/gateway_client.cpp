/*
 * Sends one authenticated request and folds the outcome into a GatewayResult. gateway_request
 * builds the request and hands it to http_send, then gateway_outcome sorts the response into
 * parsed JSON or a sentence. Failures come back as values, including malformed JSON in the reply.
 */
#include "gateway/gateway_client.hpp"

#include "core/text.hpp"
#include "gateway/addresses.hpp"

namespace tovik::gateway {

using nlohmann::json;

HttpRequest& add_client_header(HttpRequest& req) {
    req.headers.emplace_back(kClientHeader);
    return req;
}

// Set req.url first: the check reads it, and a key added earlier would escape the check if the
// address changed.
bool add_bearer(HttpRequest& req, const std::string& key) {
    if (!secret_allowed(req.url)) return false;
    req.headers.push_back("Authorization: Bearer " + key);
    return true;
}

std::string json_text(const json& body) {
    // The default error handler would throw on invalid UTF-8; -1 keeps the text on one line.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string gateway_error_text(long status, const std::string& body) {
    // With exceptions off, bad JSON gives a discarded value, which is no object, so the status
    // picks the sentence.
    const json parsed = json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error")) {
        const json& e = parsed["error"];
        const json* msg = nullptr;
        if (e.is_string()) {
            msg = &e;
        } else if (e.is_object() && e.contains("message") && e["message"].is_string()) {
            msg = &e["message"];
        }
        // A blank message falls through to the status sentences.
        if (msg != nullptr && !trim(msg->get_ref<const std::string&>()).empty()) {
            return msg->get<std::string>();
        }
    }
    const std::string n = std::to_string(status);
    if (status == 401) return "Your sign-in is no longer valid. Please sign in again.";
    if (status == 429) return "Rate limit reached. Please retry in a few seconds.";
    if (status >= 500) return "The Tovik gateway is having trouble (HTTP " + n + "). Please retry.";
    return "Request failed (HTTP " + n + ").";
}

GatewayResult gateway_outcome(const HttpResponse& res) {
    if (!res.arrived) return {std::nullopt, kUnreachable, {}};
    // A body cut short is dropped whole: with status 200 the empty text fails to parse and gives
    // kUnexpected.
    const std::string text = res.read_failed ? std::string() : res.body;
    if (res.status == 200) {
        json parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded()) return {std::nullopt, kUnexpected, {}};
        return {std::move(parsed), {}, text};
    }
    return {std::nullopt, gateway_error_text(res.status, text), {}};
}

GatewayResult gateway_request(const app::HttpClient& client, const std::string& method,
                              const std::string& path, const std::string& key, const json* body) {
    HttpRequest req;
    req.method = method;
    req.url = gateway_base() + path;
    // The key never leaves for an address that could expose it: nothing is sent.
    if (!add_bearer(req, key)) return {std::nullopt, kUnreachable, {}};
    add_client_header(req);
    req.timeout_ms = 20000;
    if (body != nullptr) {
        req.body = json_text(*body);
        // Without this header libcurl would label the body as form data.
        req.headers.emplace_back("Content-Type: application/json");
    }
    return gateway_outcome(http_send(client, req));
}

}  // namespace tovik::gateway
