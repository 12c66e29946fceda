// The updater: the three update paths of the page, the waiting package and its install at quit,
// and the restart into the new version.
#pragma once
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/call.hpp"

namespace tovik::app {

Reply handle_check_update(App& app, const std::string& path, const nlohmann::json& body);
Reply handle_download_update(App& app, const std::string& path, const nlohmann::json& body);
Reply handle_install_update(App& app, const std::string& path, const nlohmann::json& body);

// The folder of the running tovik-markets when it holds a release.json (an installed copy);
// nothing for a copy built from source. Read once, before any install can swap it.
const std::optional<std::filesystem::path>& program_folder();

// Quit's part: installs the waiting package, if any. A failure goes to standard error and leaves
// the folder as it was.
void install_pending_at_quit();

// Set once an install from the page has swapped the folder (or failed to after the teardown):
// where quit would exit, the program starts again instead.
std::atomic<bool>& restart_requested();

// Replaces the process with the program folder's tovik-markets and `args` (the first one left
// out), the same environment and no descriptor above 2 but the one that hands a non-empty
// `serve_token` over (named by "--serve-token-fd=N"). Returns only when it cannot (then with a
// sentence on standard error).
void restart_program(const std::vector<std::string>& args, const std::string& serve_token = {});

}  // namespace tovik::app
