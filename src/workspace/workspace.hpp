// The workspace: the folders the assistant may work in (workspace.json), the path rule that keeps
// every operation inside them, the file operations and the script runs. Every handler is a plain
// blocking function answering a JSON value; expected failures are {ok: false, error: sentence}.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"

namespace tovik::workspace {

namespace fs = std::filesystem;

struct WorkspaceContext {
    fs::path file;      // workspace.json in the data folder
    fs::path data_dir;  // the program's own data folder
    std::optional<fs::path> home;
};

// USERPROFILE, else HOME, for the home folder; never fails.
WorkspaceContext workspace_context(const fs::path& data_dir);

// PYTHON when it names an existing file, else python3, then python on PATH, else "python".
std::string find_python();
// The variables a Python child reads to find its own packages (a virtual environment, a user site).
const std::vector<std::string>& python_env_names();
// The first executable regular file of that name in a folder of PATH.
std::optional<std::string> find_on_path(const std::string& name);

// ---- folders (workspace.json)

nlohmann::json workspace_state(const WorkspaceContext& ctx);
// Adds a folder by path (pick and add).
nlohmann::json workspace_config(const WorkspaceContext& ctx, const std::string& path);
nlohmann::json remove_workspace_folder(const WorkspaceContext& ctx, const nlohmann::json& body);

// ---- the path rule

// A path that passed the rule: `path` is canonical and lies beneath `folder`, a usable folder.
struct ResolvedPath {
    fs::path path;
    fs::path folder;
    std::string error;  // set when refused; then the paths are empty
    explicit operator bool() const { return error.empty(); }
};

ResolvedPath workspace_folders(const WorkspaceContext& ctx, const std::string& text,
                               bool allow_missing);
// Whether `path` is `base` or beneath it, component by component.
bool starts_with_path(const fs::path& path, const fs::path& base);
// Nothing when the path may be used, else the refusal sentence.
std::optional<std::string> refuse_data_folder(const fs::path& data_dir, const fs::path& path);
// The realpath of an existing path; nothing (and the system's text) otherwise.
std::optional<fs::path> canonical_path(const fs::path& path, std::string* error = nullptr);

// Opens a resolved path from its folder's descriptor, refusing any link on the way, so a folder
// swapped for a link after the check cannot lead out. -1 with errno on failure.
int open_resolved(const ResolvedPath& resolved, int flags, mode_t mode = 0);
// `rel` opened beneath an open folder, through no link at all.
int open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// Called between the check and the final open of every file operation; tests swap a folder there.
void set_open_hook_for_tests(std::function<void(const fs::path&)> hook);

// ---- operations under "/api/ws/": list, read, search, write, run, add, remove

nlohmann::json handle_workspace_call(const WorkspaceContext& ctx, const std::string& path,
                                     const nlohmann::json& body);

nlohmann::json walk_workspace(const WorkspaceContext& ctx, const nlohmann::json& body);
nlohmann::json read_workspace_file(const WorkspaceContext& ctx, const nlohmann::json& body);
nlohmann::json search_workspace(const WorkspaceContext& ctx, const nlohmann::json& body);
nlohmann::json write_workspace_file(const WorkspaceContext& ctx, const nlohmann::json& body);
nlohmann::json run_workspace_script(const WorkspaceContext& ctx, const nlohmann::json& body);
// A run's `timeout_s`: 60 unless a non-negative integer, then 1 to 600.
std::uint64_t run_timeout_s(const nlohmann::json& value);

// ---- bounded runs of a child in its own process group (workspace runs and pip)

struct BoundedRun {
    bool started = false;
    std::string error;  // start failure, or a failed state query
    std::string out, err;
    std::optional<int> exit_code;  // 128 + signal when a signal ended it
    bool timed_out = false;
};

// Runs the child in a process group of its own, draining both streams up to `cap` bytes each.
// After `limit` the group is killed and the exit code reads 1. Once the child has ended, pipes
// still held by its descendants are read at most 2 s more; then the rest of the group is killed. At
// `cap` a stream's pipe is closed, or with `keep_tail` its oldest bytes are dropped and it is read
// on.
BoundedRun run_bounded(SpawnOptions opts, std::chrono::milliseconds limit, std::size_t cap,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(40),
                       bool keep_tail = false);

// An environment holding only `keep` (of the host's own variables) and then `extra`.
void clear_environment(SpawnOptions& opts, const std::vector<std::string>& keep,
                       const std::vector<std::pair<std::string, std::string>>& extra);

}  // namespace tovik::workspace
