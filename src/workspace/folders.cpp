// workspace.json, the default folder and the path rule.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/files.hpp"
#include "core/json_member.hpp"
#include "core/text.hpp"
#include "workspace/workspace.hpp"

namespace tovik::workspace {

namespace {

using nlohmann::json;

// Checked only when workspace_config adds a folder; a longer list already in the file is still
// read in full.
constexpr std::size_t kMaxFolders = 12;
constexpr const char* kGone =
    "the workspace folders are gone (moved or deleted): add one in Settings > Workspace";

// One lock over each read-modify-write of workspace.json, so two changes at once keep both.
std::mutex& file_lock() {
    // Not recursive: code holding it must not call folders_or_default, which takes it too. It
    // orders threads of this process, not other processes.
    static std::mutex m;
    return m;
}

// Empty unless set_open_hook_for_tests fills it. open_resolved runs it between the path check and
// the open, the moment in which a file could be swapped.
std::function<void(const fs::path&)>& open_hook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

bool is_plain_file(const fs::path& p) {
    struct stat st {};
    // stat follows links, so a link to a file counts, as python3 on PATH often is.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `automatic` is the folder that folders_or_default made by itself. workspace_config uses it to
// tell that folder from one the user added.
struct FileList {
    std::vector<std::string> folders;
    std::optional<std::string> automatic;
};

FileList read_list(const WorkspaceContext& ctx) {
    FileList list;
    const auto text = read_file(ctx.file);
    if (!text) return list;
    // The last argument turns exceptions off: broken text gives a value that is not an object, so
    // it reads as an empty list, just like a missing file.
    const json doc = json::parse(*text, nullptr, false);
    if (!doc.is_object()) return list;
    const json folders = member_or_null(doc, "folders");
    if (folders.is_array()) {
        for (const auto& f : folders)
            if (f.is_string()) list.folders.push_back(f.get<std::string>());
    }
    if (const json a = member_or_null(doc, "auto"); a.is_string()) list.automatic = a;
    return list;
}

// Returns the error text, or nothing when the file was replaced.
std::optional<std::string> write_list(const WorkspaceContext& ctx, const FileList& list) {
    json doc = {{"folders", list.folders}};
    if (list.automatic) doc["auto"] = *list.automatic;
    std::string error;
    if (!replace_file(ctx.file, doc.dump(2) + "\n", &error)) return error;
    return std::nullopt;
}

// Keeps `auto` only while its folder is still listed.
std::optional<std::string> save_folders(const WorkspaceContext& ctx,
                                        std::vector<std::string> folders) {
    FileList list;
    // `auto` is read back from the file here, so the caller must hold file_lock from its own read
    // through to this write.
    list.automatic = read_list(ctx).automatic;
    if (list.automatic &&
        std::find(folders.begin(), folders.end(), *list.automatic) == folders.end()) {
        list.automatic.reset();
    }
    list.folders = std::move(folders);
    return write_list(ctx, list);
}

// A NUL, a name over 255 bytes or a path over 4096 bytes, caught before any file-system call.
bool bad_path_text(std::string_view text) {
    if (text.size() > 4096 || text.find('\0') != std::string_view::npos) return true;
    std::size_t run = 0;
    for (const char c : text) {
        // Counts the bytes since the last slash: "/ab/c" runs 0, 1, 2, 0, 1. A name of 255 bytes
        // passes and one of 256 does not.
        run = c == '/' ? 0 : run + 1;
        if (run > 255) return true;
    }
    return false;
}

// Keeps the order of the list, since the first usable folder is the base for relative paths.
// Entries that are gone are passed over here but stay in workspace.json.
std::vector<fs::path> usable_folders(const FileList& list) {
    std::vector<fs::path> out;
    for (const auto& f : list.folders) {
        if (bad_path_text(f)) continue;
        if (auto c = canonical_path(f); c && is_folder(*c)) out.push_back(*c);
    }
    return out;
}

// The usable folders; creates the default folder when none was ever listed.
std::optional<std::vector<fs::path>> folders_or_default(const WorkspaceContext& ctx,
                                                        std::string& error) {
    std::lock_guard guard(file_lock());
    const FileList list = read_list(ctx);
    auto usable = usable_folders(list);
    if (!usable.empty()) return usable;
    // Set ahead of the checks so that each failing return below carries it; callers read it only
    // when no folders come back.
    error = kGone;
    // Folders that were listed but are gone are reported, not replaced by a new default. Without a
    // home folder there is no place to make one.
    if (!list.folders.empty() || !ctx.home) return std::nullopt;
    const fs::path wanted = *ctx.home / "Documents" / "Tovik";
    std::error_code ec;
    // `ec` is not looked at: if the folder could not be made, canonical_path finds nothing and the
    // next check returns.
    fs::create_directories(wanted, ec);
    const auto made = canonical_path(wanted);
    if (!made || refuse_data_folder(ctx.data_dir, *made)) return std::nullopt;
    // The same path goes in as the only folder and as `auto`, which marks it as made by the
    // program.
    FileList fresh{{made->string()}, made->string()};
    if (write_list(ctx, fresh)) return std::nullopt;
    return std::vector<fs::path>{*made};
}

std::string outside_sentence(const fs::path& path, const std::vector<fs::path>& folders) {
    std::string shown;
    for (const auto& f : folders)
        shown += (shown.empty() ? "" : ", ") + f.string();
    return path.string() + " is outside the workspace folders (" + shown + ")";
}

// Steps 4 and 5 of the rule: the folder holding the path, or the refusal.
ResolvedPath contain(const WorkspaceContext& ctx, const fs::path& path,
                     const std::vector<fs::path>& folders) {
    ResolvedPath r;
    const auto in = std::find_if(folders.begin(), folders.end(),
                                 [&](const fs::path& f) { return starts_with_path(path, f); });
    if (in == folders.end()) {
        r.error = outside_sentence(path, folders);
    } else if (auto refused = refuse_data_folder(ctx.data_dir, path)) {
        r.error = *refused;
    } else {
        r.path = path;
        r.folder = *in;
    }
    return r;
}

ResolvedPath refused(std::string sentence) {
    ResolvedPath r;
    r.error = std::move(sentence);
    return r;
}

// lstat looks at the link itself, so a link whose target is missing is found as well.
bool lstat_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

long openat2_call(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    open_how how{};
    // Close-on-exec is added to each open made here, so child programs do not inherit these
    // descriptors.
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL when a mode is given without a flag that creates something, so it
    // is zeroed in that case.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// Creates the missing folders of `rel` beneath the folder's descriptor, never through a link.
void make_parents(const fs::path& folder, const fs::path& rel) {
    // O_PATH is enough for a descriptor that only serves as the starting point of mkdirat and
    // openat.
    int fd = static_cast<int>(openat2_call(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY, 0,
                                           RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    for (const auto& part : rel) {
        if (fd < 0) return;
        const std::string name = part.string();
        // lexically_relative gives "." when the parent is the workspace folder itself; then there
        // is nothing to create.
        if (name.empty() || name == ".") continue;
        ::mkdirat(fd, name.c_str(), 0777);
        // mkdirat's result is not needed: a folder that already exists is fine, and after a real
        // failure this open returns -1 and the loop ends. O_NOFOLLOW with O_DIRECTORY stops at a
        // link put in the folder's place.
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) ::close(fd);
}

// Finds where a path that does not exist yet would end up, creates its missing parents and applies
// the rule to the result. `depth` counts the dangling links followed so far, so links that keep
// leading to further links end in "bad path".
ResolvedPath resolve_missing(const WorkspaceContext& ctx, const fs::path& target_in,
                             const std::vector<fs::path>& folders, int depth) {
    // Removes "." and ".." by text alone: "/w/a/../b.txt" becomes "/w/b.txt". A path ending in a
    // slash has no file name and is refused below.
    const fs::path target = target_in.lexically_normal();
    if (depth > 8 || !target.has_filename() || target.parent_path() == target ||
        target.parent_path().empty()) {
        return refused("bad path");
    }
    // The nearest existing ancestor decides before anything is created.
    fs::path ancestor = target.parent_path();
    fs::path rest = target.filename();
    std::optional<fs::path> real;
    // Moves one name at a time from `ancestor` to `rest`. For /w/a/b/c.txt where only /w exists,
    // `rest` grows from c.txt to b/c.txt to a/b/c.txt and `real` ends as /w.
    while (!(real = canonical_path(ancestor))) {
        if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor) break;
        rest = ancestor.filename() / rest;
        ancestor = ancestor.parent_path();
    }
    if (!real) return refused("bad path");
    if (auto r = contain(ctx, *real / rest, folders); !r) return r;

    const fs::path parent = target.parent_path();
    if (!canonical_path(parent)) {
        const auto r = contain(ctx, *real, folders);
        // With `real` /w and `rest` a/b/c.txt, the parent /w/a/b relative to /w is a/b, and those
        // two folders are made.
        make_parents(r.folder, (*real / rest).parent_path().lexically_relative(r.folder));
    }
    // make_parents reports nothing, so resolving the parent again shows whether it worked and also
    // where it really lies now.
    const auto real_parent = canonical_path(parent);
    if (!real_parent) return refused(parent.string() + " does not exist");
    const fs::path joined = *real_parent / target.filename();
    // A dangling link as the target: judged by where it leads, not by where it sits.
    if (lstat_link(joined)) {
        std::error_code ec;
        const fs::path to = fs::read_symlink(joined, ec);
        if (ec) return refused("bad path");
        // A relative link counts from the folder that holds the link, not from the current
        // directory.
        return resolve_missing(ctx, to.is_absolute() ? to : *real_parent / to, folders, depth + 1);
    }
    // The decision that counts: the earlier check was made on the path as it stood before any
    // folder was created.
    return contain(ctx, joined, folders);
}

}  // namespace

// Component by component, so /w2 is not inside /w.
bool starts_with_path(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        // A path that ends before the base does, such as /w against /w/a, is not inside. Equal
        // paths count as inside.
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

WorkspaceContext workspace_context(const fs::path& data_dir) {
    WorkspaceContext ctx;
    ctx.data_dir = data_dir;
    ctx.file = data_dir / "workspace.json";
    // The first variable that is set and not empty wins. With neither, `home` stays unset and no
    // default folder can be made.
    for (const char* name : {"USERPROFILE", "HOME"}) {
        if (const char* v = std::getenv(name); v && *v) {
            ctx.home = fs::path(v);
            break;
        }
    }
    return ctx;
}

std::optional<std::string> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Empty entries in PATH are skipped, although a shell would read them as the current
        // directory.
        if (!dir.empty()) {
            const fs::path candidate = fs::path(std::string(dir)) / name;
            // Folders usually carry the execute bit too, so access alone would accept a folder
            // with this name.
            if (is_plain_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
        }
        // Tested after the entry was tried, because the last one has no colon behind it.
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string find_python() {
    // PYTHON must be the path of an existing file; a bare command name is normally not one, and
    // the search on PATH goes on.
    if (const char* p = std::getenv("PYTHON"); p && *p && is_plain_file(p)) return p;
    for (const char* name : {"python3", "python"})
        if (auto found = find_on_path(name)) return *found;
    return "python";
}

const std::vector<std::string>& python_env_names() {
    static const std::vector<std::string> names = {
        "PYTHONPATH",       "PYTHONHOME",    "PYTHONUSERBASE", "PYTHONNOUSERSITE",
        "PYTHONIOENCODING", "PYTHONUTF8",    "VIRTUAL_ENV",    "CONDA_PREFIX",
        "PYENV_ROOT",       "PYENV_VERSION", "LD_LIBRARY_PATH"};
    return names;
}

std::optional<fs::path> canonical_path(const fs::path& path, std::string* error) {
    char buf[PATH_MAX];
    // realpath needs each part of the path to exist, so a missing file gives nothing. The text is
    // checked first because c_str would end at a NUL and a different, shorter path would be
    // resolved.
    if (path.empty() || bad_path_text(path.native()) || ::realpath(path.c_str(), buf) == nullptr) {
        if (error) *error = std::strerror(path.empty() ? ENOENT : errno);
        return std::nullopt;
    }
    return fs::path(buf);
}

std::optional<std::string> refuse_data_folder(const fs::path& data_dir, const fs::path& path) {
    // Compares real locations, so `path` has to be canonical. If the data folder itself cannot be
    // resolved, only the word check below remains.
    if (auto data = canonical_path(data_dir); data && starts_with_path(path, *data)) {
        return "Tovik's own data folder (MT5 copies, sign-ins) is not part of a workspace";
    }
    // Looks at each name of the whole path, also those above the workspace folder:
    // /srv/terminals/proj/a.txt is refused even when /srv/terminals/proj is listed.
    for (const auto& part : path.relative_path()) {
        std::string name = part.string();
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const char* word : {"pq_room", "metatrader", "terminals"}) {
            if (name.find(word) != std::string::npos) {
                return path.string() + " is off limits to the workspace";
            }
        }
    }
    return std::nullopt;
}

// Turns the caller's text into a real path inside one listed folder, or a refusal. Reading,
// listing and searching pass allow_missing as false; writing passes true and may get parent
// folders created.
ResolvedPath workspace_folders(const WorkspaceContext& ctx, const std::string& text_in,
                               bool allow_missing) {
    if (bad_path_text(text_in)) return refused("bad path");
    std::string error;
    const auto folders = folders_or_default(ctx, error);
    if (!folders) return refused(error);
    const std::string text(trim(text_in));
    fs::path target;
    if (text.empty() || text == ".") {
        target = folders->front();
    } else if (fs::path(text).is_absolute()) {
        target = text;
    } else {
        // Relative text starts at the first usable folder only; the others are reached by absolute
        // paths. A "../" in it is caught later, when the resolved path is checked.
        target = folders->front() / text;
    }
    // Links are resolved before the check, so a link inside the workspace that leads elsewhere is
    // judged by its destination.
    if (auto real = canonical_path(target)) return contain(ctx, *real, *folders);
    if (!allow_missing) return refused(target.string() + " does not exist");
    return resolve_missing(ctx, target, *folders, 0);
}

int open_resolved(const ResolvedPath& resolved, int flags, mode_t mode) {
    if (auto& hook = open_hook()) hook(resolved.path);
    constexpr std::uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // The folder was canonical when checked, so a link met anywhere on its path now means it
    // changed since, and the open fails.
    const int root = static_cast<int>(
        openat2_call(AT_FDCWD, resolved.folder.c_str(), O_PATH | O_DIRECTORY, 0, kNoLinks));
    if (root < 0) return -1;
    // /w/a/b.txt in folder /w becomes a/b.txt; the folder itself becomes ".".
    const fs::path rel = resolved.path.lexically_relative(resolved.folder);
    const std::string name = rel.empty() ? "." : rel.string();
    const int fd = open_beneath(root, name, flags, mode);
    // close can change errno, and callers compare it with ELOOP and EXDEV to choose their answer.
    const int saved = errno;
    ::close(root);
    errno = saved;
    return fd;
}

// The kernel checks while it walks the path, leaving no gap between check and open: climbing out
// of `dirfd` or an absolute `rel` fails with EXDEV, a link with ELOOP.
int open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
    return static_cast<int>(
        openat2_call(dirfd, rel.c_str(), flags, mode,
                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
}

void set_open_hook_for_tests(std::function<void(const fs::path&)> hook) {
    // No lock guards the hook, so set it while no other thread opens files. An empty function
    // removes it.
    open_hook() = std::move(hook);
}

json workspace_state(const WorkspaceContext& ctx) {
    json folders = json::array();
    // Shows the list as stored: a folder that is gone still appears, with "exists" false.
    for (const auto& f : read_list(ctx).folders) {
        const fs::path p(f);
        folders.push_back({{"path", f},
                           {"name", p.has_filename() ? p.filename().string() : ""},
                           {"exists", !bad_path_text(f) && is_folder(p)}});
    }
    const std::string python = find_python();
    return {{"ok", true},
            {"folders", folders},
            {"python", is_plain_file(python) ? json(python) : json(nullptr)}};
}

json workspace_config(const WorkspaceContext& ctx, const std::string& path) {
    auto fail = [](const std::string& e) { return json{{"ok", false}, {"error", e}}; };
    // The canonical path is what gets stored, so adding one folder by two different links gives
    // one entry.
    const auto real = bad_path_text(path) ? std::nullopt : canonical_path(path);
    if (!real || !is_folder(*real)) return fail("that folder does not exist");
    if (auto refused = refuse_data_folder(ctx.data_dir, *real)) return fail(*refused);
    // Only the root of the file system is its own parent.
    if (real->parent_path() == *real) return fail("pick a folder, not a whole drive");
    {
        std::lock_guard guard(file_lock());
        const FileList list = read_list(ctx);
        const std::string entry = real->string();
        // A folder already listed counts as success with nothing written, even when the list is
        // full.
        if (std::find(list.folders.begin(), list.folders.end(), entry) == list.folders.end()) {
            if (list.folders.size() >= kMaxFolders) {
                return fail("at most " + std::to_string(kMaxFolders) + " folders");
            }
            auto folders = list.folders;
            // While the list holds just the folder made by the program, the user's first choice
            // goes in front and becomes the base for relative paths: [Tovik] plus /w gives [/w,
            // Tovik]. Later additions go to the end and leave that base alone.
            if (folders.size() == 1 && list.automatic && folders[0] == *list.automatic) {
                folders.insert(folders.begin(), entry);
            } else {
                folders.push_back(entry);
            }
            if (auto error = save_folders(ctx, std::move(folders))) return fail(*error);
        }
    }
    return workspace_state(ctx);
}

json remove_workspace_folder(const WorkspaceContext& ctx, const json& body) {
    const json p = member_or_null(body, "path");
    const std::string path = p.is_string() ? p.get<std::string>() : "";
    {
        std::lock_guard guard(file_lock());
        auto folders = read_list(ctx).folders;
        // Compares the stored text exactly and does not resolve it, so a folder that no longer
        // exists can still be removed. A path not in the list removes nothing and still succeeds.
        std::erase(folders, path);
        // save_folders also drops `auto` when its folder was the one removed. After the last
        // folder goes, the next call that needs the workspace makes the default again if a home is
        // known.
        if (auto error = save_folders(ctx, std::move(folders))) {
            return {{"ok", false}, {"error", *error}};
        }
    }
    return workspace_state(ctx);
}

}  // namespace tovik::workspace
