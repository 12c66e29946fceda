// The data folder of the host's own files.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tovik::app {

// TOVIK_MARKETS_DATA when set and not empty, taken literally.
std::optional<std::filesystem::path> data_dir_override();

struct DataDir {
    std::optional<std::filesystem::path> path;
    std::string error;  // when there is no path
};

// The override, else $XDG_DATA_HOME (else ~/.local/share) joined with the application id. Not
// created.
DataDir data_dir();

}  // namespace tovik::app
