// Checking an assistant request, building the task body and the one retry without tools.
#include "assistant/ai_request.hpp"

#include <algorithm>
#include <chrono>

#include "assistant/ai_stream.hpp"
#include "assistant/stop_entry.hpp"
#include "assistant/wire_messages.hpp"
#include "auth/gateway_key.hpp"

namespace tovik::assistant {

using nlohmann::json;

namespace {

// Accepts 1 to 40 characters from a-z, 0-9 and the underscore: "chart_2" passes, "Chart" and
// "chart-2" do not.
bool valid_task(const std::string& task) {
    if (task.empty() || task.size() > 40) return false;
    for (const char c : task) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Gives an empty string for a reply of any other shape, so callers can compare the code without
// checking the reply first.
std::string error_code(const json& reply) {
    if (!reply.is_object()) return "";
    const auto e = reply.find("error");
    if (e == reply.end() || !e->is_object()) return "";
    const auto c = e->find("code");
    return c != e->end() && c->is_string() ? c->get<std::string>() : "";
}

}  // namespace

// Checks the body, registers a stop entry, streams the answer with at most one retry, removes the
// entry and shapes the result with finish_ai_reply. Missing or mistyped optional fields fall back
// to defaults; only a missing key or a bad task ends the call early.
json handle_ai_request(app::App& app, const json& body) {
    const auto key = auth::copy_gateway_key(app);
    if (!key) {
        return {
            {"ok", false}, {"offline", true}, {"error", "Sign in with Tovik to use the model."}};
    }
    // Stands in for absent fields. `field` returns references to it, so it must outlive them;
    // being null, it fails each type test below.
    const json none;
    auto field = [&](const char* name) -> const json& {
        if (!body.is_object()) return none;
        const auto it = body.find(name);
        return it == body.end() ? none : *it;
    };
    const json& task_v = field("task");
    const std::string task = task_v.is_string() ? task_v.get<std::string>() : "";
    if (!valid_task(task)) return {{"ok", false}, {"error", "unknown task " + task}};

    const json& vars = field("vars");
    // Only a literal false turns the tools off. `contains` must come first, since operator[] on a
    // const object requires the key to exist.
    const bool tools_off = vars.is_object() && vars.contains("tools") && vars["tools"] == false;
    const json tools = tools_off ? json::array() : task_tools(task);
    json messages = wire_messages(field("messages"), tools);
    if (messages.empty()) messages.push_back({{"role", "user"}, {"content", "Go."}});

    const json& model_v = field("model");
    const std::string model = model_v.is_string() && !model_v.get_ref<const std::string&>().empty()
                                  ? model_v.get<std::string>()
                                  : kDefaultModel;
    const json& effort = field("effort");
    const bool effort_ok =
        effort.is_string() && (effort == "low" || effort == "medium" || effort == "high");
    const json& req_v = field("req");
    const std::optional<std::string> req =
        req_v.is_string() ? std::optional<std::string>(req_v.get<std::string>()) : std::nullopt;
    const json& fb = field("first_byte_s");
    std::optional<int> first_byte_s;
    // Negative, fractional and non-number values leave the wait unset. Others are clamped to 5 to
    // 120 seconds: 0 becomes 5 and 300 becomes 120.
    if (fb.is_number_unsigned() || (fb.is_number_integer() && fb.get<long long>() >= 0)) {
        first_byte_s = static_cast<int>(std::clamp<long long>(fb.get<long long>(), 5, 120));
    }

    const auto started = std::chrono::steady_clock::now();
    auto stop = std::make_shared<gateway::StopSignal>();
    // Registered before streaming starts, so stop_ai_request can find the request from its first
    // moment. A request with an id already in use replaces the older entry; one without an id
    // cannot be stopped this way.
    if (req) {
        app.state.ai_requests.with(
            [&](app::RunningAiRequests& running) { running[*req] = StopEntry{stop}; });
    }

    json task_body = {
        {"task", task}, {"vars", vars}, {"messages", std::move(messages)}, {"model", model}};
    if (effort_ok) task_body["reasoning_effort"] = effort;

    StreamCall call{task_body, *key, first_byte_s, stop, req};
    CallResult result = stream_ai_request(app, call);

    // The gateway refused the tools: once more without them, unless that is the same request.
    if (result.status == 400 && !tools.empty() && error_code(result.reply) != "unknown_task" &&
        vars.is_object()) {
        // Changes the copy of `vars` in the task body, not the caller's. The retry keeps the same
        // stop signal, so a stop by id still applies to it.
        call.body["vars"]["tools"] = false;
        result = stream_ai_request(app, call);
    }
    // Only the reply is replaced; the status stays. The new text sits in error.message, the place
    // ai_error_text looks first.
    if (result.status == 404 ||
        (result.status == 400 && error_code(result.reply) == "unknown_task")) {
        result.reply = {{"error",
                         {{"message",
                           "Tovik is being updated on our side for this. Try again in a few "
                           "minutes."}}}};
    }
    // Comparing the signal pointers tells this request's entry from a later one under the same id.
    // After a stop the entry is already gone.
    if (req) {
        app.state.ai_requests.with([&](app::RunningAiRequests& running) {
            const auto it = running.find(*req);
            // A newer request under the same id keeps its entry.
            if (it == running.end()) return;
            const auto* entry = it->second.target<StopEntry>();
            if (entry != nullptr && entry->signal == stop) running.erase(it);
        });
    }
    // The time covers both attempts when there was a retry.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    return finish_ai_reply(result.status, result.reply, model, elapsed);
}

// Failures are resolved replies with `ok` false, so the page reads the error from the value.
app::Reply handle_ai(app::App& app, const std::string&, const json& body) {
    return app::Reply::of(handle_ai_request(app, body));
}

}  // namespace tovik::assistant
