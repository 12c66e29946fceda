#include "app/ui_state.hpp"

#include <mutex>

#include "app/data_dir.hpp"
#include "core/files.hpp"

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

}  // namespace

Reply save_ui_state(App&, const std::string&, const nlohmann::json& body) {
    const DataDir dir = data_dir();
    if (!dir.path) return Reply::of({{"ok", false}, {"error", "no data folder"}});
    std::string text;
    try {
        text = body.dump();
    } catch (const nlohmann::json::exception&) {
        return Reply::of(failed());  // a text that is not UTF-8 cannot be written as JSON
    }
    if (text.size() > kUiStateMaxBytes) return Reply::of({{"ok", false}, {"error", "too large"}});
    std::lock_guard<std::mutex> hold(save_lock());
    if (!replace_file(*dir.path / kFileName, text)) return Reply::of(failed());
    return Reply::of({{"ok", true}});
}

Reply load_ui_state(App&, const std::string&, const nlohmann::json&) {
    const DataDir dir = data_dir();
    if (!dir.path) return Reply::of(failed());
    const auto text = read_file(*dir.path / kFileName);
    if (!text) return Reply::of(failed());
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object())
        return Reply::of(failed());  // a parse failure is discarded, not an object
    doc["ok"] = true;
    return Reply::of(std::move(doc));
}

}  // namespace tovik::app
