// The host's copy of the page's browser storage: ui-state.json in the data folder.
#pragma once
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::app {

// The largest document text kept (12 MiB); exactly this many bytes is still accepted.
constexpr std::size_t kUiStateMaxBytes = 12u * 1024u * 1024u;

// POST "/api/ui-state": stores the body as compact JSON through "ui-state.json.tmp" and a rename.
// Saves run one at a time, so two at once cannot interleave their bytes in the temporary file.
Reply save_ui_state(App& app, const std::string& path, const nlohmann::json& body);

// GET "/api/ui-state": the stored object with `ok` true, or `ok` false alone.
Reply load_ui_state(App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::app
