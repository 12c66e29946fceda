/*
 * Rebuilds the page's chat history as a bounded list of messages for the gateway, and serves the
 * tool definitions embedded in the program. Every message is built anew from recognised fields, so
 * unknown roles, parts and members drop out. Tool names from the task's definitions decide which
 * assistant calls survive, and the surviving calls decide which tool answers do. That makes the
 * order of work matter: messages are handled oldest first, then the start of the list is trimmed,
 * and last the older pictures are replaced.
 */
#include "assistant/wire_messages.hpp"

#include <algorithm>
#include <string_view>

#include "core/text.hpp"

// The two symbols mark the first byte of the embedded JSON and the position just past its last
// one; the length is their difference, with no terminating zero relied on.
extern "C" const char tovik_task_toolsets[];
extern "C" const char tovik_task_toolsets_end[];

namespace tovik::assistant {

using nlohmann::json;

namespace {

// Limits on what one request may carry. kHistory counts messages of the page's list, kParts the
// parts looked at in one message, and kPictures the pictures in the whole result.
constexpr std::size_t kHistory = 24;
constexpr std::size_t kMessageChars = 8000;
constexpr std::size_t kPartChars = 40000;
constexpr std::size_t kParts = 12;
constexpr std::size_t kToolCalls = 6;
constexpr std::size_t kArgumentChars = 4000;
constexpr std::size_t kImageBytes = 8000000;
constexpr int kPictures = 4;

// Returns a pointer into obj, valid only while obj lives unchanged. Null covers a non-object, an
// absent key and a value that is not a string.
const std::string* text_of(const json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string cut(const std::string& s, std::size_t chars) {
    return std::string(utf8_prefix(s, chars));
}

}  // namespace

const json& load_task_toolsets() {
    // The static is initialised once, even with several threads calling, and then only read, which
    // is why a reference can be handed out.
    static const json doc = [] {
        const std::string_view text(
            tovik_task_toolsets,
            static_cast<std::size_t>(tovik_task_toolsets_end - tovik_task_toolsets));
        json parsed = json::parse(text, nullptr, false);
        return parsed.is_object() ? parsed : json::object();
    }();
    return doc;
}

json task_tools(const std::string& task) {
    const json& doc = load_task_toolsets();
    const auto it = doc.find(task);
    if (it == doc.end() || !it->is_array()) return json::array();
    return *it;
}

// Serves tool definitions and tool calls alike, because both keep the name under function.name;
// this is what lets wire_tool_calls compare the two.
std::optional<std::string> tool_call_name(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto f = value.find("function");
    if (f == value.end()) return std::nullopt;
    if (const std::string* name = text_of(*f, "name")) return *name;
    return std::nullopt;
}

std::optional<json> message_parts(const json& part) {
    const std::string* type = text_of(part, "type");
    if (type == nullptr) return std::nullopt;
    if (*type == "text") {
        if (const std::string* t = text_of(part, "text")) {
            return json{{"type", "text"}, {"text", cut(*t, kPartChars)}};
        }
        return std::nullopt;
    }
    // A picture must be embedded as a base64 data URL of one of the four types. An ordinary web
    // address is dropped, and so is a URL over 8000000 bytes, since a shortened image would be
    // useless.
    if (*type == "image_url") {
        const auto img = part.find("image_url");
        const std::string* url = img != part.end() ? text_of(*img, "url") : nullptr;
        if (url == nullptr || url->size() > kImageBytes) return std::nullopt;
        for (const char* prefix : {"data:image/png;base64,", "data:image/jpeg;base64,",
                                   "data:image/webp;base64,", "data:image/gif;base64,"}) {
            if (url->starts_with(prefix)) {
                return json{{"type", "image_url"}, {"image_url", {{"url", *url}}}};
            }
        }
    }
    return std::nullopt;
}

// Keeps calls that have a string id and name a tool on offer. The limit counts kept calls, so a
// refused one does not take up a place among the 6.
json wire_tool_calls(const json& calls, const std::vector<std::string>& names) {
    json out = json::array();
    if (!calls.is_array()) return out;
    for (const json& call : calls) {
        if (out.size() >= kToolCalls) break;
        const std::string* id = text_of(call, "id");
        const auto name = tool_call_name(call);
        if (id == nullptr || !name || std::find(names.begin(), names.end(), *name) == names.end()) {
            continue;
        }
        // The direct index is valid because tool_call_name has already found function in this
        // call. Absent arguments become "{}", an empty JSON object in text form.
        const std::string* args = text_of(call["function"], "arguments");
        out.push_back(
            {{"id", *id},
             {"type", "function"},
             {"function",
              {{"name", *name}, {"arguments", args ? cut(*args, kArgumentChars) : "{}"}}}});
    }
    return out;
}

json wire_messages(const json& messages, const json& tools) {
    std::vector<std::string> names;
    if (tools.is_array()) {
        for (const json& t : tools) {
            if (auto n = tool_call_name(t)) names.push_back(std::move(*n));
        }
    }
    json out = json::array();
    if (!messages.is_array()) return out;
    // Only the newest 24 messages are read: with 30 messages the loop starts at index 6.
    const std::size_t from = messages.size() > kHistory ? messages.size() - kHistory : 0;
    for (std::size_t i = from; i < messages.size(); ++i) {
        const json& m = messages[i];
        const std::string* role = text_of(m, "role");
        if (role == nullptr) continue;
        const auto content = m.find("content");
        const bool has_content = content != m.end();
        if (*role == "user") {
            if (has_content && content->is_string()) {
                out.push_back(
                    {{"role", "user"},
                     {"content", cut(content->get_ref<const std::string&>(), kMessageChars)}});
            } else if (has_content && content->is_array()) {
                json parts = json::array();
                for (std::size_t k = 0; k < content->size() && k < kParts; ++k) {
                    if (auto p = message_parts((*content)[k])) parts.push_back(std::move(*p));
                }
                // A user message whose parts were all refused is left out, so no empty content
                // array is sent.
                if (!parts.empty())
                    out.push_back({{"role", "user"}, {"content", std::move(parts)}});
            }
        } else if (*role == "assistant") {
            const auto tc = m.find("tool_calls");
            json calls = tc != m.end() ? wire_tool_calls(*tc, names) : json::array();
            const std::string* text = text_of(m, "content");
            // With calls present, a missing text becomes null content. Without calls, the message
            // is kept only if it has text.
            if (!calls.empty()) {
                out.push_back({{"role", "assistant"},
                               {"content", text ? json(*text) : json(nullptr)},
                               {"tool_calls", std::move(calls)}});
            } else if (text != nullptr) {
                out.push_back({{"role", "assistant"}, {"content", cut(*text, kMessageChars)}});
            }
        } else if (*role == "tool") {
            const std::string* text = text_of(m, "content");
            if (text == nullptr) continue;
            const std::string* id_p = text_of(m, "tool_call_id");
            const std::string id = id_p ? *id_p : "";
            // A tool answer belongs to the calls of the nearest earlier assistant message in out.
            // The search runs over the output, so an answer goes too when its call was refused or
            // lies before the 24-message window.
            const json* last_assistant = nullptr;
            for (auto it = out.rbegin(); it != out.rend(); ++it) {
                if ((*it)["role"] == "assistant") {
                    last_assistant = &*it;
                    break;
                }
            }
            if (last_assistant == nullptr || !last_assistant->contains("tool_calls")) continue;
            bool matched = false;
            for (const json& call : (*last_assistant)["tool_calls"]) {
                if (call["id"] == id) matched = true;
            }
            if (!matched) continue;
            out.push_back(
                {{"role", "tool"}, {"tool_call_id", id}, {"content", cut(*text, kMessageChars)}});
        }
    }
    // The list starts with the user.
    std::size_t lead = 0;
    // The window may open in the middle of an exchange: assistant, tool, user becomes just user.
    while (lead < out.size() && out[lead]["role"] != "user")
        ++lead;
    if (lead > 0) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lead));
    // Only the most recent pictures travel.
    int pictures = 0;
    // Walks from the newest message and its last part backwards. If the last message has 2
    // pictures and an earlier one has 3, the first picture of the earlier message is the fifth
    // counted and turns into the text note. The part is replaced rather than removed, so no
    // content array becomes empty.
    for (auto m = out.rbegin(); m != out.rend(); ++m) {
        json& content = (*m)["content"];
        if (!content.is_array()) continue;
        for (auto p = content.rbegin(); p != content.rend(); ++p) {
            if ((*p)["type"] != "image_url") continue;
            if (++pictures > kPictures)
                *p = {{"type", "text"}, {"text", "[a picture shared earlier]"}};
        }
    }
    return out;
}

}  // namespace tovik::assistant
