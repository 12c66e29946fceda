/*
 * Rebuilds a model answer from slices of an event stream that may break anywhere, even inside a
 * character. feed cuts the bytes at line feeds and holds an unfinished tail in `buf_` until a
 * later call completes it; line parses one whole line and updates the answer; merge_tool_calls
 * joins the fragments of tool calls. The state is never reset, so a reader serves one answer. A
 * last line without a line feed stays unparsed.
 */
#include "assistant/event_stream.hpp"

#include "core/text.hpp"

namespace tovik::assistant {

using nlohmann::json;

bool AiStreamReader::feed(std::string_view bytes,
                          const std::function<void(const std::string&)>& on_delta) {
    // Once an error object is stored, later bytes are refused and the answer stays as it was.
    if (errored()) return false;
    while (!bytes.empty()) {
        const auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            // While skipping, the bytes are not stored, so an endless line cannot grow the buffer.
            if (!skipping_) {
                buf_.append(bytes);
                if (buf_.size() > kMaxLine) {
                    buf_.clear();
                    // clear alone may keep the capacity; this asks for the memory of the oversized
                    // line back.
                    buf_.shrink_to_fit();
                    skipping_ = true;
                }
            }
            return true;
        }
        const std::string_view head = bytes.substr(0, lf);
        bytes.remove_prefix(lf + 1);
        // `head` is the tail of the oversized line. Dropping it here lets the next line be read
        // normally.
        if (skipping_) {
            skipping_ = false;
            continue;
        }
        bool keep_going;
        // A line lying whole in this chunk is parsed in place, without a copy through `buf_`.
        if (buf_.empty()) {
            keep_going = line(head, on_delta);
        } else {
            // The line feed is already found, so the line is dropped without entering the skipping
            // state.
            if (buf_.size() + head.size() > kMaxLine) {
                buf_.clear();
                continue;
            }
            buf_.append(head);
            // line gets a view into `buf_`, so the buffer may be cleared only after it returns.
            keep_going = line(buf_, on_delta);
            buf_.clear();
        }
        if (!keep_going) return false;
    }
    return true;
}

bool AiStreamReader::line(std::string_view raw,
                          const std::function<void(const std::string&)>& on_delta) {
    // Repair comes before parsing because the JSON parser rejects invalid UTF-8. `text` and
    // `payload` are views into this string, which must outlive them.
    const std::string decoded = valid_utf8(raw);
    const std::string_view text = trim(decoded);
    if (!text.starts_with("data:")) return true;
    const std::string_view payload = trim(text.substr(5));
    // Returns true so that reading goes on; the caller decides how long to wait for the close.
    if (payload == "[DONE]") {
        done_ = true;
        return true;
    }
    // With false as the third argument bad JSON gives a discarded value instead of an exception,
    // and the line is skipped.
    const json chunk = json::parse(payload, nullptr, false);
    if (chunk.is_discarded() || !chunk.is_object()) return true;
    // An "error" member that is null does not count, so such a chunk is read as usual.
    if (const auto e = chunk.find("error");
        e != chunk.end() && (e->is_object() || e->is_string())) {
        error_chunk_ = chunk;
        return false;
    }
    // Stays null for a chunk with empty "choices", whose model and usage are still read.
    const json* first = nullptr;
    if (const auto c = chunk.find("choices"); c != chunk.end() && c->is_array() && !c->empty()) {
        first = &(*c)[0];
    }
    if (first && first->is_object()) {
        // A null or empty reason leaves an earlier one in place; a later non-empty one replaces
        // it.
        if (const auto f = first->find("finish_reason");
            f != first->end() && f->is_string() && !f->get_ref<const std::string&>().empty()) {
            finish_reason_ = f->get<std::string>();
        }
    }
    // The first model name is kept, while for usage the last non-null value wins.
    if (model_.is_null()) {
        if (const auto m = chunk.find("model"); m != chunk.end() && m->is_string()) model_ = *m;
    }
    if (const auto u = chunk.find("usage"); u != chunk.end() && !u->is_null()) usage_ = *u;
    if (first && first->is_object()) {
        const auto d = first->find("delta");
        if (d != first->end() && d->is_object()) {
            if (const auto c = d->find("content");
                c != d->end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
                const auto& piece = c->get_ref<const std::string&>();
                text_ += piece;
                if (on_delta) on_delta(piece);
            }
            if (const auto t = d->find("tool_calls"); t != d->end() && t->is_array()) {
                merge_tool_calls(*t);
            }
        }
    }
    return true;
}

// Joins fragments by index: arguments {"x" and then :1} for index 0 become {"x":1} in slot 0. An
// entry without an index, or with a negative one, goes to slot 0.
void AiStreamReader::merge_tool_calls(const json& entries) {
    for (const json& entry : entries) {
        if (!entry.is_object()) continue;
        long long index = 0;
        if (const auto i = entry.find("index"); i != entry.end() && i->is_number_integer()) {
            index = i->get<long long>();
            if (index < 0) index = 0;
        }
        // Checked before the loop below, which therefore never makes more than 65 slots.
        if (index > kMaxToolIndex) continue;
        // Gaps are filled: index 2 arriving first creates call_0, call_1 and call_2, so position
        // always equals index.
        while (tool_calls_.size() <= static_cast<std::size_t>(index)) {
            tool_calls_.push_back({"call_" + std::to_string(tool_calls_.size()), "", ""});
        }
        ToolCallSlot& slot = tool_calls_[static_cast<std::size_t>(index)];
        // The id is replaced, whereas name and arguments are appended, since they may come in
        // parts.
        if (const auto id = entry.find("id");
            id != entry.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
            slot.id = id->get<std::string>();
        }
        if (const auto f = entry.find("function"); f != entry.end() && f->is_object()) {
            if (const auto n = f->find("name"); n != f->end() && n->is_string()) {
                slot.name += n->get_ref<const std::string&>();
            }
            if (const auto a = f->find("arguments"); a != f->end() && a->is_string()) {
                slot.arguments += a->get_ref<const std::string&>();
            }
        }
    }
}

// Slots that only filled a gap are written too, with an empty name and empty arguments.
json AiStreamReader::tool_calls_json() const {
    if (tool_calls_.empty()) return nullptr;
    json out = json::array();
    for (const auto& s : tool_calls_) {
        out.push_back({{"id", s.id},
                       {"type", "function"},
                       {"function", {{"name", s.name}, {"arguments", s.arguments}}}});
    }
    return out;
}

}  // namespace tovik::assistant
