/*
 * Gathers the crash files of the data folder into one JSON array and removes them on the way; a
 * missing folder or unreadable JSON shortens the array and does not fail the call.
 */
#include "cloud/crash_pending.hpp"

#include "core/files.hpp"
#include "state/data_dir.hpp"

namespace tovik::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kEntriesLooked = 50;

bool is_crash_file(const std::string& name) {
    return name.size() >= 6 && name.starts_with("crash-") && name.ends_with(".txt");
}

}  // namespace

json pending_crash_reports(const fs::path& dir) {
    json crashes = json::array();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return crashes;
    int looked = 0;
    for (const fs::directory_iterator end; it != end && looked < kEntriesLooked; it.increment(ec)) {
        if (ec) break;
        // Counted before the name test, so other files use up the bound too: with 50 of them
        // listed first, a crash file behind them is not seen in this call.
        ++looked;
        const fs::path p = it->path();
        if (!is_crash_file(p.filename().string()) || !it->is_regular_file(ec)) continue;
        if (const auto text = read_file(p)) {
            json v = json::parse(*text, nullptr, false);
            if (!v.is_discarded()) crashes.push_back(std::move(v));
        }
        fs::remove(p, ec);
    }
    return crashes;
}

app::Reply handle_pending_crash_reports(app::App&, const std::string&, const json&) {
    const app::DataDir dir = app::data_dir();
    return app::Reply::of(
        {{"ok", true}, {"crashes", dir.path ? pending_crash_reports(*dir.path) : json::array()}});
}

}  // namespace tovik::cloud
