// The update package: a gzip-compressed tar of the program's folder with release.json at its top,
// checked entry by entry and unpacked beside the program's folder, then swapped in at once.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::app::update {

// Reads every entry under the package rules and its release.json against the version the
// manifest named; nothing is written. The refusal's sentence, or empty when the package holds.
std::string check_package(std::string_view bytes, std::string_view version);

// The folder an install unpacks into: hidden, beside the program's folder, on its file system.
std::filesystem::path staging_folder(const std::filesystem::path& program_folder);

// Unpacks and checks the package into staging_folder (whatever an interrupted install left there
// is removed first). On a refusal or a failure nothing is left there; the sentence, or empty.
std::string stage_package(std::string_view bytes, std::string_view version,
                          const std::filesystem::path& program_folder);

// Swaps the staged folder with the program's folder in one step and removes the old tree. On a
// failure the program's folder is as it was and the staged one is removed; the sentence, or empty.
std::string swap_in_staged(const std::filesystem::path& program_folder);

// stage_package, then swap_in_staged.
std::string install_package(std::string_view bytes, std::string_view version,
                            const std::filesystem::path& program_folder);

// "Tovik Markets cannot update itself in FOLDER: REASON."
std::string cannot_update(const std::filesystem::path& folder, const std::string& reason);

}  // namespace tovik::app::update
