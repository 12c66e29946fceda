// Whole-file replacement that never leaves a half-written document behind.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::accounts {

// Writes the bytes to the path with ".tmp" added, then renames it over the path, so a crash leaves
// either the old or the new document. The folder is created when missing. False with the system's
// text on failure; the target is then untouched.
bool replace_file(const std::filesystem::path& path, std::string_view bytes,
                  std::string* error = nullptr);

}  // namespace tovik::accounts
