/*
 * Sends one model request and sorts whatever comes back into a status and a JSON object. The
 * request is built first; then http_transfer runs with three hooks that share local variables by
 * reference: headers choose between stream and plain body, body bytes go to the reader or to a
 * buffer, and the expiry test watches two time limits. Afterwards the outcomes are tested in a
 * fixed order, from stopped through failures to a finished answer, and each test relies on the
 * earlier ones having returned. Measurements gather in `wire`, which goes into each reply except a
 * stopped one.
 */
#include "assistant/ai_stream.hpp"

#include <chrono>

#include "assistant/event_stream.hpp"
#include "core/text.hpp"
#include "gateway/addresses.hpp"
#include "gateway/gateway_client.hpp"

namespace tovik::assistant {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The steady clock keeps the result free of wall-clock changes; the cast truncates, so 1.9 ms
// reads as 1.
long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

}  // namespace

std::string gateway_stream_error_text(bool connect_failed) {
    return connect_failed
               ? "Could not reach the Tovik Gateway. Check your internet connection and try again."
               : "The connection to the Tovik Gateway dropped. Try again.";
}

// Keeps the timings already measured in `wire` and sets just its `end`.
CallResult first_byte_timeout_reply(json wire) {
    wire["end"] = "no_first_byte";
    return {524,
            {{"error", {{"message", "The model did not start answering in time."}}},
             {"wire", std::move(wire)}}};
}

CallResult stream_ai_request(app::App& app, const StreamCall& call) {
    json body = call.body;
    // Replaces any "stream" value in the caller's body; `body` is a copy, so the call itself stays
    // unchanged.
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    json wire = {
        {"headers_ms", nullptr}, {"first_byte_ms", nullptr}, {"bytes", 0}, {"end", nullptr}};

    gateway::HttpRequest req;
    req.method = "POST";
    req.url = gateway::model_base() + "/markets/task";
    if (!gateway::add_bearer(req, call.key)) {
        // Nothing is sent to an address that could expose the key.
        wire["end"] = "error";
        return {1, {{"error", {{"message", gateway_stream_error_text(true)}}}, {"wire", wire}}};
    }
    gateway::add_client_header(req);
    req.headers.emplace_back("Content-Type: application/json");
    req.body = gateway::json_text(body);

    // One origin for headers_ms, first_byte_ms and the deadline. With first_byte_s 30 the deadline
    // is 30 s after this point; without it, 86400 s.
    const auto sent = Clock::now();
    const auto first_byte_deadline = sent + std::chrono::seconds(call.first_byte_s.value_or(86400));
    bool headers = false, streamed = false, first_chunk = false, grace_over = false;
    std::optional<Clock::time_point> done_at;
    long status = 0;
    long long bytes = 0;
    std::string plain;
    AiStreamReader reader;
    // Without `req` or an emit function a piece is not sent, but the reader still collects it for
    // the final reply.
    const auto emit_piece = [&](const std::string& piece) {
        if (call.req && app.shell.emit) {
            app.shell.emit("", "markets:ai", {{"req", *call.req}, {"delta", piece}});
        }
    };

    gateway::TransferHooks hooks;
    hooks.on_headers = [&](long s, const std::string& content_type) {
        headers = true;
        status = s;
        wire["headers_ms"] = ms_since(sent);
        // A 429, or a 200 with a JSON content type, is collected whole in `plain` instead of being
        // read as events.
        streamed = s == 200 && content_type.find("event-stream") != std::string::npos;
    };
    hooks.on_body = [&](std::string_view chunk) {
        bytes += static_cast<long long>(chunk.size());
        if (!streamed) {
            plain.append(chunk);
            return true;
        }
        // Any body bytes end the first-byte wait, even when they hold no answer piece yet.
        if (!first_chunk) {
            first_chunk = true;
            wire["first_byte_ms"] = ms_since(sent);
        }
        const bool more = reader.feed(chunk, emit_piece);
        // Set once, so chunks after "[DONE]" cannot extend the grace period.
        if (reader.done() && !done_at) done_at = Clock::now();
        return more;
    };
    hooks.expired = [&] {
        const auto now = Clock::now();
        // The deadline covers waiting for headers and, for a stream, for its first bytes. A plain
        // body is no longer bound by it once headers have arrived.
        if ((!headers || (streamed && !first_chunk)) && now >= first_byte_deadline) return true;
        if (done_at && now - *done_at >= std::chrono::milliseconds(kDoneGraceMs)) {
            // Both limits end the transfer through the same true; this flag lets the code below
            // tell a finished answer from a late one.
            grace_over = true;
            return true;
        }
        return false;
    };
    const gateway::TransferResult t =
        gateway::http_transfer(*app.state.client, req, hooks, call.stop.get());

    if (t.end == gateway::TransferEnd::stopped) return {0, nullptr};
    // An expiry after "[DONE]" skips this and is handled as a normal end of stream.
    if (t.end == gateway::TransferEnd::timed_out && !grace_over) {
        wire["bytes"] = bytes;
        return first_byte_timeout_reply(std::move(wire));
    }
    if (!t.headers) {
        wire["end"] = "error";
        wire["bytes"] = 0;
        return {1,
                {{"error", {{"message", gateway_stream_error_text(t.connect_failed)}}},
                 {"wire", wire}}};
    }
    wire["bytes"] = bytes;

    if (!streamed) {
        // The body of a failed transfer may be incomplete, so it is dropped: the reply keeps the
        // HTTP status, and `bytes` becomes 0.
        const std::string text = t.end == gateway::TransferEnd::failed ? "" : plain;
        wire["bytes"] = static_cast<long long>(text.size());
        wire["end"] = "error";
        json reply = json::parse(text, nullptr, false);
        if (reply.is_discarded()) {
            // Markup and empty bodies give no message. Other text that is not JSON becomes the
            // error message, made valid UTF-8 first and cut at 400.
            reply = text.empty() || text[0] == '<'
                        ? json(nullptr)
                        : json{{"error",
                                {{"message", std::string(utf8_prefix(valid_utf8(text), 400))}}}};
        }
        // A body that is neither an object nor null cannot carry the measurements: it is
        // replaced by them alone.
        if (!reply.is_object()) reply = json::object();
        reply["wire"] = wire;
        return {static_cast<int>(status), std::move(reply)};
    }

    // Tested before the transfer's own end, so an error event decides the result even after answer
    // pieces. The HTTP status was 200 here, hence the 502.
    if (reader.errored()) {
        wire["end"] = "error";
        json reply = reader.error_chunk();
        reply["wire"] = wire;
        return {502, std::move(reply)};
    }
    // A drop after some text or a tool call is not a failure: it goes on to the 200 below with
    // what was received.
    if (t.end == gateway::TransferEnd::failed && !reader.any_answer()) {
        wire["end"] = "cut";
        return {1,
                {{"error", {{"message", gateway_stream_error_text(t.connect_failed)}}},
                 {"wire", wire}}};
    }
    // The model's own reason wins: "stop" followed by a dropped connection still reads "stop".
    // "cut" means neither a reason nor "[DONE]" was seen.
    wire["end"] = !reader.finish_reason().empty() ? json(reader.finish_reason())
                  : reader.done()                 ? json("done")
                                                  : json("cut");
    // The pieces are put together in the shape of an unstreamed answer, choices[0].message;
    // `tool_calls` is null when there were none.
    json reply = {{"model", reader.model()},
                  {"usage", reader.usage()},
                  {"wire", wire},
                  {"choices", json::array({{{"message",
                                             {{"content", reader.text()},
                                              {"tool_calls", reader.tool_calls_json()}}}}})}};
    return {200, std::move(reply)};
}

}  // namespace tovik::assistant
