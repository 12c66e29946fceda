/*
 * Finds the folder for the host's files from environment variables, read anew on each call, the
 * first usable one winning.
 */
#include "state/data_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "state/app.hpp"

namespace tovik::app {

std::optional<std::filesystem::path> data_dir_override() {
    const char* v = std::getenv("TOVIK_MARKETS_DATA");
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

DataDir data_dir() {
    // The override is the folder itself; the application id is not added.
    if (auto o = data_dir_override()) return {*o, {}};
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    if (xdg && *xdg == '/') return {std::filesystem::path(xdg) / kAppId, {}};
    const char* home = std::getenv("HOME");
    // HOME=/home/u gives /home/u/.local/share/com.tovik.markets.
    if (home && *home) return {std::filesystem::path(home) / ".local" / "share" / kAppId, {}};
    return {std::nullopt, "the data folder is unknown: neither XDG_DATA_HOME nor HOME is set"};
}

}  // namespace tovik::app
