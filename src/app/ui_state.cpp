#include "app/ui_state.hpp"

#include <mutex>
#include <set>

#include "core/files.hpp"
#include "core/json_bounded.hpp"
#include "state/data_dir.hpp"

namespace tovik::app {

namespace {

constexpr const char* kFileName = "ui-state.json";

// One save at a time: every save writes the same temporary file name.
std::mutex& save_lock() {
    static std::mutex lock;
    return lock;
}

nlohmann::json failed() {
    return {{"ok", false}};
}

// `saved_at` a number and `data` an object of texts: what the page's mirror posts.
bool is_ui_state(const nlohmann::json& body) {
    if (!body.is_object()) return false;
    const auto at = body.find("saved_at");
    const auto data = body.find("data");
    if (at == body.end() || !at->is_number() || data == body.end() || !data->is_object())
        return false;
    for (const auto& v : *data)
        if (!v.is_string()) return false;
    return true;
}

// A file that does not read is kept aside once, before the first save would replace it.
void keep_unreadable(const std::filesystem::path& file) {
    const auto text = read_file(file);
    if (text && !parse_bounded(*text).is_object()) keep_damaged(file);
}

}  // namespace

Reply save_ui_state(App&, const std::string&, const nlohmann::json& body) {
    const DataDir dir = data_dir();
    if (!dir.path) return Reply::of({{"ok", false}, {"error", "no data folder"}});
    if (!is_ui_state(body))
        return Reply::of({{"ok", false},
                          {"error",
                           "The UI state must be an object with saved_at (a number) and data (an "
                           "object of texts); nothing was saved."}});
    std::string text;
    try {
        text = body.dump();
    } catch (const nlohmann::json::exception&) {
        return Reply::of(failed());  // a text that is not UTF-8 cannot be written as JSON
    }
    if (text.size() > kUiStateMaxBytes) return Reply::of({{"ok", false}, {"error", "too large"}});
    std::lock_guard<std::mutex> hold(save_lock());
    static std::set<std::filesystem::path> checked;  // under the save lock
    if (checked.insert(*dir.path / kFileName).second) keep_unreadable(*dir.path / kFileName);
    if (!replace_file(*dir.path / kFileName, text)) return Reply::of(failed());
    return Reply::of({{"ok", true}});
}

Reply load_ui_state(App&, const std::string&, const nlohmann::json&) {
    const DataDir dir = data_dir();
    if (!dir.path) return Reply::of(failed());
    const auto text = read_file(*dir.path / kFileName);
    if (!text) return Reply::of(failed());
    nlohmann::json doc = parse_bounded(*text);
    if (!doc.is_object()) {
        keep_damaged(*dir.path / kFileName);  // kept for the user before the next save
        return Reply::of(failed());           // a parse failure is discarded, not an object
    }
    doc["ok"] = true;
    return Reply::of(std::move(doc));
}

}  // namespace tovik::app
