#include "desk/paper_desk.hpp"

#include <malloc.h>

#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include "core/json_bounded.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "desk/broker.hpp"
#include "desk/desk_commands.hpp"
#include "desk/saved_file.hpp"
#include "desk/state.hpp"

namespace tovik::desk {

namespace {

constexpr std::size_t kLongestLine = kJsonLineLimit;

// Bounds on what a command may hold, so nothing the desk keeps from one (and shows in its state)
// nests or grows past what its host reads: commands nest a few levels, their texts are names,
// comments and notes, and only a rig's code is long.
constexpr std::size_t kDeepestCommand = 32;
constexpr std::size_t kLongestText = 4096;
constexpr std::size_t kLongestScript = 1024 * 1024;

// Why the command is out of bounds, or nothing. Arrays and objects are walked with a stack of
// their own, not by recursion.
std::optional<std::string> out_of_bounds(const json& cmd) {
    auto long_text = [](const std::string& key, std::size_t most) {
        return "The text of " + clean_text(key, 40) + " is longer than " + std::to_string(most) +
               " bytes.";
    };
    struct Level {
        const json* value;
        std::size_t depth;
        const std::string* key;
    };
    static const std::string kTop = "the command";
    std::vector<Level> stack = {{&cmd, 1, &kTop}};
    while (!stack.empty()) {
        const Level at = stack.back();
        stack.pop_back();
        if (at.depth > kDeepestCommand)
            return "The command nests deeper than " + std::to_string(kDeepestCommand) + " levels.";
        if (at.value->is_array()) {
            for (const auto& item : *at.value)
                if (item.is_structured() || item.is_string())
                    stack.push_back({&item, at.depth + 1, at.key});
        } else if (at.value->is_object()) {
            for (const auto& [key, item] : at.value->items()) {
                if (key.size() > kLongestText) return long_text("a name", kLongestText);
                if (item.is_structured() || item.is_string())
                    stack.push_back({&item, at.depth + 1, &key});
            }
        } else if (at.value->is_string()) {
            const std::size_t most =
                at.depth == 2 && *at.key == "script" ? kLongestScript : kLongestText;
            if (at.value->get_ref<const std::string&>().size() > most)
                return long_text(*at.key, most);
        }
    }
    return std::nullopt;
}

std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The `re` of a reply: the command's id as it came when it is a plain value.
bool id_of(const json& cmd, json& re) {
    auto it = cmd.find("id");
    if (it == cmd.end()) return false;
    re = it->is_structured() ? json(nullptr) : *it;
    return true;
}

}  // namespace

Desk new_desk(double balance) {
    Desk d;
    d.start_balance = balance;
    d.account = new_account(balance, 0);
    return d;
}

std::int64_t desk_now(const Desk& d) {
    return d.clock_ms > 0 ? d.clock_ms : now_ms();
}

namespace {

// The lines the line handler gets as text, the same bytes their JSON would dump to but made from
// the texts the desk keeps: a "state" command's reply (first) and the "state" event (last).
struct StateTexts {
    std::string reply;
    std::string event;
};

// The answer to one command; with `texts`, its whole states come there instead of in `lines`.
DeskAnswer answer_command(Desk& d, const json& cmd, StateTexts* texts) {
    DeskAnswer answer;
    if (d.save_failed) return answer;
    auto& out = answer.lines;
    json re;
    bool has_id = id_of(cmd, re);
    Effects fx;
    auto name = text_field(cmd, "cmd");
    if (has_id && cmd.at("id").is_structured()) {
        fx.reply = {{"ok", false}, {"error", "The id must be a number."}};
    } else if (auto why = out_of_bounds(cmd)) {
        fx.reply = {{"ok", false}, {"error", *why}};
        fx.diagnostic = "a command out of bounds was skipped: " + *why;
    } else if (!name) {
        fx.reply = {{"ok", false}, {"error", "The line has no command (cmd)."}};
        fx.diagnostic = "a line without a command (cmd) was skipped";
    } else if (Handler h = d.broker ? find_broker_handler(*name) : nullptr) {
        h(d, cmd, fx);
    } else if (Handler h = find_handler(*name)) {
        h(d, cmd, fx);
    } else {
        std::string shown = clean_text(*name, 40);
        fx.reply = {{"ok", false},
                    {"error", "The desk does not know the command \"" + shown + "\"."}};
        fx.diagnostic = "an unknown command \"" + shown + "\" was skipped";
    }
    if (has_id && fx.state_reply && texts) {
        texts->reply = desk_state_text(d, {{"re", re}});
    } else if (has_id) {
        if (fx.state_reply) fx.reply = desk_state(d);
        if (fx.sent) fx.reply["sent"] = *fx.sent;
        fx.reply["re"] = re;
        out.push_back(std::move(fx.reply));
    } else {
        answer.diagnostic = std::move(fx.diagnostic);
    }
    for (auto& e : fx.events)
        out.push_back(std::move(e));
    if (fx.changed) {
        if (texts) {
            texts->event = "{\"ev\":\"state\",\"state\":" + desk_state_text(d) + "}";
        } else {
            json event = json::object();
            event["ev"] = "state";
            event["state"] = desk_state(d);
            out.push_back(std::move(event));
        }
        // On disk before any of its lines leaves the desk: an answer means the change is saved.
        if (d.saved) {
            if (auto why = append_change(d)) {
                // Nothing of the change leaves the desk; the desk that follows starts from the
                // file.
                out.clear();
                if (texts) *texts = StateTexts{};
                if (has_id)
                    out.push_back(
                        {{"ok", false},
                         {"error", "The change could not be saved, so it was not made (" + *why +
                                       "). The desk starts again from the saved account."},
                         {"re", re}});
                answer.diagnostic = "the account was not saved: " + *why;
                d.save_failed = true;
            } else if (auto late = compact_if_due(d)) {
                answer.diagnostic = "the account was not compacted: " + *late;
            }
        }
    }
    return answer;
}

}  // namespace

DeskAnswer handle_command(Desk& d, const json& cmd) {
    return answer_command(d, cmd, nullptr);
}

void handle_line(Desk& d, std::string_view line, std::vector<std::string>& out,
                 std::string& diagnostic) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) return;
    if (line.size() > kLongestLine) {
        diagnostic = "a line longer than 8 MiB was skipped";
        return;
    }
    json cmd = parse_bounded(line);
    if (cmd.is_discarded()) {
        diagnostic = "a line that is not JSON was skipped";
        return;
    }
    if (!cmd.is_object()) {
        diagnostic = "a line that is not a JSON object was skipped";
        return;
    }
    StateTexts texts;
    DeskAnswer answer = answer_command(d, cmd, &texts);
    diagnostic = std::move(answer.diagnostic);
    if (!texts.reply.empty()) out.push_back(std::move(texts.reply));
    for (const auto& j : answer.lines)
        out.push_back(dump(j));
    if (!texts.event.empty()) out.push_back(std::move(texts.event));
}

int run_desk(Desk& d, std::istream& in, std::ostream& out, std::ostream& err) {
    // The state of a large book is a text of some hundred KiB made at every change: kept in the
    // heap rather than mapped and unmapped each time, its pages are not faulted in again.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    std::string line;
    std::vector<std::string> lines;
    std::string diagnostic;
    std::uint64_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        lines.clear();
        diagnostic.clear();
        handle_line(d, line, lines, diagnostic);
        if (!diagnostic.empty()) err << "tovik desk: line " << number << ": " << diagnostic << "\n";
        for (const auto& l : lines)
            out << l << '\n';
        if (!lines.empty()) out.flush();
        if (d.save_failed) return 1;  // the account in memory is ahead of its file
    }
    if (d.saved) {
        if (auto why = compact_saved(d))
            err << "tovik desk: the account was not saved: " << *why << "\n";
    }
    return 0;
}

}  // namespace tovik::desk
