// The AiReply forms and stopping a running answer.
#include <memory>

#include "assistant/ai_request.hpp"
#include "assistant/stop_entry.hpp"
#include "core/text.hpp"

namespace tovik::assistant {

using nlohmann::json;

namespace {

// Returns nullptr for a missing key and also when `obj` is not an object, so lookups can be
// chained on unchecked JSON. A member that is present but null gives a valid pointer, so callers
// still test the type. The pointer refers into `obj` and is good only while that lives unchanged.
const json* find_member(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// The answer message of a 200 result, when it has one.
const json* answer_message(const json& reply) {
    const json* choices = find_member(reply, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
    const json* message = find_member((*choices)[0], "message");
    return message != nullptr && message->is_object() ? message : nullptr;
}

}  // namespace

// Looks for a text in error.message, then in `error` itself, then in the top-level message, and
// takes the first that is a string. If that one is blank after trimming, the status decides:
// {"error": {"message": " "}} with 402 gives the credits sentence.
std::string ai_error_text(int status, const json& reply) {
    const json* error = find_member(reply, "error");
    const json* text = nullptr;
    if (error && error->is_object()) {
        const json* m = find_member(*error, "message");
        if (m && m->is_string()) text = m;
    }
    if (text == nullptr && error && error->is_string()) text = error;
    if (text == nullptr) {
        const json* m = find_member(reply, "message");
        if (m && m->is_string()) text = m;
    }
    if (text != nullptr) {
        const auto trimmed = trim(text->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (status == 1) {
        return "Could not reach the Tovik Gateway. Check your internet connection and try again.";
    }
    if (status == 401) return "Your Tovik sign-in is no longer valid. Sign in again.";
    if (status == 402) return "Out of Tovik credits for this model.";
    return "The Tovik Gateway had a problem (HTTP " + std::to_string(status) +
           "). Try again later.";
}

// Status 0 means stopped and is answered before the reply is looked at. Otherwise only a 200 with
// a message object succeeds; a 200 without one takes the failure branch with status 200.
json finish_ai_reply(int status, const json& reply, const std::string& model,
                     long long elapsed_ms) {
    if (status == 0) {
        return {{"ok", false}, {"stopped", true}, {"model", model}, {"error", "Stopped."}};
    }
    const json* wire = find_member(reply, "wire");
    const json* named = find_member(reply, "model");
    // A 200 without an answer message is not an empty success.
    const json* message = status == 200 ? answer_message(reply) : nullptr;
    if (message == nullptr) {
        return {{"ok", false},
                {"model", named && named->is_string() ? *named : json(model)},
                {"status", status},
                {"error", ai_error_text(status, reply)},
                {"wire", wire ? *wire : json(nullptr)}};
    }
    // The type is checked first because get_ref throws on a value that is not a string. An empty
    // name falls back to the model that was asked for.
    const bool named_ok =
        named && named->is_string() && !named->get_ref<const std::string&>().empty();
    const json* usage = find_member(reply, "usage");
    const json* content = find_member(*message, "content");
    json out = {{"ok", true},
                {"model", named_ok ? *named : json(model)},
                {"ms", elapsed_ms},
                {"usage", usage ? *usage : json(nullptr)},
                {"text", content && content->is_string() ? *content : json("")},
                {"wire", wire ? *wire : json(nullptr)}};
    if (const json* calls = find_member(*message, "tool_calls");
        calls && calls->is_array() && !calls->empty()) {
        out["tool_calls"] = *calls;
    }
    // `cut_off` is present only when the wire's `end` is "cut" or "length", so its absence means
    // neither was reported.
    if (wire && wire->is_object()) {
        const json* end = find_member(*wire, "end");
        if (end && (*end == "cut" || *end == "length")) out["cut_off"] = *end;
    }
    return out;
}

// Answers ok even when the id is missing or unknown; `stopped` tells whether something was
// stopped.
json stop_ai_request(app::App& app, const json& body) {
    bool stopped = false;
    const json* req = find_member(body, "req");
    if (req && req->is_string()) {
        std::function<void()> entry;
        // The entry is moved out and erased under the lock but fired after it is released, so the
        // stop action does not run while the map is held. A second stop for the same id finds
        // nothing.
        app.state.ai_requests.with([&](app::RunningAiRequests& running) {
            const auto it = running.find(req->get<std::string>());
            if (it == running.end()) return;
            entry = std::move(it->second);
            running.erase(it);
        });
        // An entry made by handle_ai_request holds a StopEntry, and its signal's own result is
        // reported. Any other callable is simply called and counted as stopped.
        if (const auto* mine = entry.target<StopEntry>()) {
            stopped = mine->signal->fire();
        } else if (entry) {
            entry();
            stopped = true;
        }
    }
    return {{"ok", true}, {"stopped", stopped}};
}

app::Reply handle_ai_stop(app::App& app, const std::string&, const json& body) {
    return app::Reply::of(stop_ai_request(app, body));
}

}  // namespace tovik::assistant
