// Whole files: read at once, and replaced without ever leaving a half-written document behind.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// The whole file, or nullopt with the system's text.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::string* error = nullptr);

// Writes the bytes to the path with ".tmp" added, syncs them, renames it over the path and syncs
// the folder, so a crash leaves either the old or the new document and a true return is durable.
// The folder is created when missing. False with the system's text on failure; the target is then
// untouched.
bool replace_file(const std::filesystem::path& path, std::string_view bytes,
                  std::string* error = nullptr);

// True for a regular file; false for anything else and when it cannot be looked at.
bool is_file(const std::filesystem::path& path);

// Renames a file that does not read to "<name>.damaged-<UTC time>" in its folder, so nothing new
// is written over it; the new name, or empty when there was no such file or it could not move.
std::string keep_damaged(const std::filesystem::path& path);

}  // namespace tovik
