// List, read, search and write inside the workspace folders, each bounded in its work.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/json_member.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "workspace/workspace.hpp"

namespace tovik::workspace {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// walk compares the count before adding an entry, so a listing holds at most 600. walk_workspace
// then reports capped once the count reaches 600, even if the folder held exactly that many.
constexpr std::size_t kListCap = 600;
constexpr std::size_t kReadBytes = 1048576;
// Compared before a line is added, so the text can pass this mark by one numbered line.
constexpr std::size_t kReadText = 262144;
constexpr std::uint64_t kSearchFileMax = 4194304;
constexpr std::size_t kHitCap = 300;
constexpr std::size_t kSearchFiles = 5000;
constexpr auto kSearchTime = std::chrono::seconds(10);

// A missing member and one of the wrong type both come back as "", so callers handle the two
// alike.
std::string text_field(const json& body, const char* key) {
    const json v = member_or_null(body, key);
    return v.is_string() ? v.get<std::string>() : "";
}

// A negative number, a fraction or a string gives nothing, and the caller's default applies. The
// second test covers a non-negative number that is stored as signed.
std::optional<std::uint64_t> count_field(const json& body, const char* key) {
    const json v = member_or_null(body, key);
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
    return std::nullopt;
}

// Owns one descriptor and closes it at the end of the scope. Copying is off because two owners
// would close the same number twice. A negative value is allowed, so a failed open can be stored
// first and tested afterwards.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Matters to listing and search alone: the path rule does not look at these names, so a file under
// node_modules can still be read when its path is given.
bool skipped_name(std::string_view name) {
    return name.starts_with('.') || name == "node_modules" || name == "__pycache__" ||
           name == "target";
}

// The names the path rule refuses at any depth.
bool off_limits_name(std::string_view name) {
    // Matches part of a name in any letter case, so "Old_Terminals" is refused too. The three
    // words have to stay in step with the list in refuse_data_folder.
    const std::string l = lower(name);
    return l.find("pq_room") != std::string::npos || l.find("metatrader") != std::string::npos ||
           l.find("terminals") != std::string::npos;
}

// Device and inode together identify the data folder whatever name or path leads to it.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};

Identity data_identity(const WorkspaceContext& ctx) {
    Identity id;
    struct stat st {};
    // When stat fails, known stays false and left_out has only the names to go by.
    if (::stat(ctx.data_dir.c_str(), &st) == 0) id = {st.st_dev, st.st_ino, true};
    return id;
}

struct DirEntry {
    std::string name;
    struct stat st;
};

// The entries of an open folder, looked at without following links; "." and ".." left out.
std::vector<DirEntry> read_entries(int dirfd) {
    std::vector<DirEntry> out;
    // closedir closes the descriptor that fdopendir was given, so a duplicate is handed over and
    // the caller keeps dirfd. Both share one read position: a second call on the same open folder
    // would start where the first one stopped.
    const int copy = ::dup(dirfd);
    if (copy < 0) return out;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return out;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry d{name, {}};
        // An entry that vanished since readdir is dropped. Because links are not followed, a link
        // to a folder does not count as a folder, which keeps both walks out of link cycles.
        if (::fstatat(dirfd, name.c_str(), &d.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(std::move(d));
    }
    ::closedir(dir);
    return out;
}

// Entries that listing and search leave out: skipped names, what the path rule refuses.
bool left_out(const DirEntry& e, const Identity& data) {
    if (skipped_name(e.name) || off_limits_name(e.name)) return true;
    // Catches the data folder when it sits inside a workspace folder under an ordinary name.
    return S_ISDIR(e.st.st_mode) && data.known && e.st.st_dev == data.dev &&
           e.st.st_ino == data.ino;
}

int open_child_folder(int dirfd, const std::string& name) {
    // If the name was swapped for a link after read_entries looked at it, this open fails instead
    // of following it.
    return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Depth first: a folder's entry is followed directly by its contents. `levels` counts the current
// folder, so 1 lists only dirfd itself. With prefix "" the folder "src" is added as "src", and its
// files get the prefix "src/", as in "src/a.cpp".
void walk(int dirfd, const std::string& prefix, int levels, const Identity& data, json& entries) {
    auto list = read_entries(dirfd);
    // readdir promises no order, so sorting makes the listing repeatable: folders first, then
    // names by byte value, which puts "Z" before "a".
    std::stable_sort(list.begin(), list.end(), [](const DirEntry& a, const DirEntry& b) {
        const bool da = S_ISDIR(a.st.st_mode), db = S_ISDIR(b.st.st_mode);
        if (da != db) return da;
        return a.name < b.name;
    });
    for (const auto& e : list) {
        // `entries` is shared by all levels, so once it is full each waiting caller returns at its
        // next entry as well.
        if (entries.size() >= kListCap) return;
        if (left_out(e, data)) continue;
        const bool dir = S_ISDIR(e.st.st_mode);
        const std::string rel = prefix + e.name;
        // A link is never followed: listed as a file whose size is not known.
        json size = nullptr;
        if (S_ISREG(e.st.st_mode)) size = static_cast<std::uint64_t>(e.st.st_size);
        entries.push_back({{"path", rel}, {"dir", dir}, {"size", size}});
        if (dir && levels > 1) {
            Fd sub(open_child_folder(dirfd, e.name));
            // A folder that cannot be opened stays in the listing, just without contents.
            if (sub.fd >= 0) walk(sub.fd, rel + "/", levels - 1, data, entries);
        }
    }
}

// Why the final open failed: a link or swap found by the open is answered as the rule answers it.
std::string open_failure(const WorkspaceContext& ctx, const std::string& text, bool allow_missing) {
    // Saved first, because workspace_folders makes system calls of its own that can overwrite
    // errno.
    const int saved = errno;
    // ELOOP means the open met a link, EXDEV that the path led out of the folder. Asking the rule
    // again gives its own sentence; if it now accepts the path, the system's text for the first
    // error is used.
    if (saved == ELOOP || saved == EXDEV) {
        if (auto again = workspace_folders(ctx, text, allow_missing); !again) return again.error;
    }
    return std::strerror(saved);
}

// Returns nothing on success and the error text on failure, so a set result means the read failed.
// Stopping at `max` is not an error, and the caller is not told that more bytes were left.
std::optional<std::string> read_some(int fd, std::size_t max, std::string& out) {
    out.clear();
    char buf[65536];
    while (out.size() < max) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
        if (n < 0) {
            // A signal interrupted the read before it got any bytes, so it is simply tried again.
            if (errno == EINTR) continue;
            return std::strerror(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Lines split at line feeds, a carriage return before one dropped; a final line feed starts no
// empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        // A carriage return at the very end of the text, with no line feed after it, stays part of
        // the line.
        if (nl < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

bool has_zero(std::string_view bytes, std::size_t within) {
    return bytes.substr(0, within).find('\0') != std::string_view::npos;
}

// "a.tar.gz" gives "gz"; ".profile" and a name without a dot give "".
std::string extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "";
    return lower(name.substr(dot + 1));
}

}  // namespace

json walk_workspace(const WorkspaceContext& ctx, const json& body) {
    const auto r = workspace_folders(ctx, text_field(body, "path"), false);
    if (!r) return fail_reply(r.error);
    int depth =
        static_cast<int>(std::min<std::uint64_t>(count_field(body, "depth").value_or(1), 4));
    if (depth == 0) depth = 1;
    json entries = json::array();
    Fd root(open_resolved(r, O_RDONLY | O_DIRECTORY));
    // Only a link or an escape found by the open is refused here. After other failures, such as
    // the path being a file, the reply is ok with no entries.
    if (root.fd < 0 && (errno == ELOOP || errno == EXDEV)) {
        return fail_reply(open_failure(ctx, text_field(body, "path"), false));
    }
    if (root.fd >= 0) walk(root.fd, "", depth, data_identity(ctx), entries);
    const bool capped = entries.size() >= kListCap;
    return {{"ok", true}, {"root", r.path.string()}, {"entries", entries}, {"capped", capped}};
}

json read_workspace_file(const WorkspaceContext& ctx, const json& body) {
    const std::string text = text_field(body, "path");
    const auto r = workspace_folders(ctx, text, false);
    if (!r) return fail_reply(r.error);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the checks on the open
    // descriptor then turn it away.
    Fd fd(open_resolved(r, O_RDONLY | O_NONBLOCK));
    if (fd.fd < 0) return fail_reply(open_failure(ctx, text, false));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return fail_reply(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail_reply(r.path.string() + " is a folder: list it instead");
    if (!S_ISREG(st.st_mode)) return fail_reply(r.path.string() + " is not a regular file");
    std::string bytes;
    // Bytes past the first 1048576 are not read, so "lines" in the reply counts the lines of that
    // part alone.
    if (auto e = read_some(fd.fd, kReadBytes, bytes)) return fail_reply(*e);
    if (has_zero(bytes, 4096)) return fail_reply("that file is binary; read text files only");

    const std::string decoded = valid_utf8(bytes);
    const auto lines = split_lines(decoded);
    const std::uint64_t offset = count_field(body, "offset").value_or(0);
    std::uint64_t limit = std::min<std::uint64_t>(count_field(body, "limit").value_or(400), 4000);
    if (limit == 0) limit = 1;
    const std::uint64_t end = std::min<std::uint64_t>(lines.size(), offset + limit);
    std::string out;
    std::uint64_t to = end;
    char number[32];
    for (std::uint64_t i = offset; i < end; ++i) {
        if (out.size() > kReadText) {
            // Line i + 1 was not added, so i is the number of the last line shown. Passing "to" as
            // the next offset goes on without a gap.
            to = i;
            break;
        }
        std::snprintf(number, sizeof number, "%5llu  ", static_cast<unsigned long long>(i + 1));
        out += number;
        out += lines[i];
        out += '\n';
    }
    return {{"ok", true},
            {"path", r.path.string()},
            {"lines", lines.size()},
            {"from", offset + 1},
            {"to", to},
            {"text", out}};
}

json search_workspace(const WorkspaceContext& ctx, const json& body) {
    const std::string needle_in = text_field(body, "text");
    // Trimming is for this test alone: spaces around the needle stay in it and must match.
    if (trim(needle_in).empty()) return fail_reply("say what to look for");
    const std::string path_text = text_field(body, "path");
    const auto r = workspace_folders(ctx, path_text, false);
    if (!r) return fail_reply(r.error);
    const std::string needle = lower(needle_in);
    std::string ext = text_field(body, "ext");
    // Leading dots go, so "cpp", ".cpp" and "..cpp" mean the same; text made of dots alone becomes
    // empty and filters nothing.
    ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size()
                                                                 : ext.find_first_not_of('.'));
    ext = lower(ext);

    Fd root(open_resolved(r, O_RDONLY | O_DIRECTORY));
    if (root.fd < 0) {
        if (errno == ELOOP || errno == EXDEV)
            return fail_reply(open_failure(ctx, path_text, false));
        return {{"ok", true}, {"root", r.path.string()}, {"hits", json::array()}, {"files", 0}};
    }
    const Identity data = data_identity(ctx);
    const auto started = Clock::now();
    json hits = json::array();
    std::size_t files = 0;
    auto cut_short = [&] {
        return json{{"ok", true}, {"root", r.path.string()}, {"hits", hits}, {"capped", true}};
    };
    // Holds paths relative to the root instead of open descriptors, so deep trees do not use up
    // descriptors. The folder pushed last is searched first.
    std::vector<std::string> stack{""};
    std::string bytes;
    while (!stack.empty()) {
        const std::string rel = std::move(stack.back());
        stack.pop_back();
        // Each folder is opened again from the root with links refused, so one swapped for a link
        // since it was pushed is skipped.
        Fd dir(rel.empty() ? ::dup(root.fd) : open_beneath(root.fd, rel, O_RDONLY | O_DIRECTORY));
        if (dir.fd < 0) continue;
        for (const auto& e : read_entries(dir.fd)) {
            if (left_out(e, data)) continue;
            const std::string entry_rel = rel.empty() ? e.name : rel + "/" + e.name;
            if (S_ISDIR(e.st.st_mode)) {
                stack.push_back(entry_rel);
                continue;
            }
            if (!S_ISREG(e.st.st_mode)) continue;  // links, FIFOs, devices are never opened
            if (!ext.empty() && extension_of(e.name) != ext) continue;
            if (static_cast<std::uint64_t>(e.st.st_size) > kSearchFileMax) continue;
            // Counts files that pass the name and size tests, including those that turn out to be
            // binary or unreadable.
            ++files;
            Fd file(
                ::openat(dir.fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            // The entry may have been replaced since it was listed, so the opened file itself is
            // checked again.
            if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (read_some(file.fd, kSearchFileMax + 1, bytes)) continue;
            if (has_zero(bytes, 2048)) continue;
            const std::string decoded = valid_utf8(bytes);
            const auto lines = split_lines(decoded);
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // Matching works line by line: a needle with a line feed in it finds nothing, and
                // a line holding the needle twice is one hit.
                if (lower(lines[i]).find(needle) == std::string::npos) continue;
                hits.push_back({{"file", entry_rel},
                                {"line", i + 1},
                                {"text", std::string(utf8_prefix(trim(lines[i]), 200))}});
                if (hits.size() >= kHitCap) return cut_short();
            }
        }
        // Checked between folders, so the current one is finished first and the count can go past
        // the limit.
        if (files > kSearchFiles || Clock::now() - started > kSearchTime) return cut_short();
    }
    return {{"ok", true}, {"root", r.path.string()}, {"hits", hits}, {"files", files}};
}

json write_workspace_file(const WorkspaceContext& ctx, const json& body) {
    const std::string text = text_field(body, "path");
    // With missing paths allowed, this call can already create the parent folders of the file.
    const auto r = workspace_folders(ctx, text, true);
    if (!r) return fail_reply(r.error);
    const json append_v = member_or_null(body, "append");
    // Anything but a true boolean, the string "true" included, means overwrite.
    const bool append = append_v.is_boolean() && append_v.get<bool>();
    const std::string content = text_field(body, "content");
    struct stat before {};
    // This look by path supplies "created" and the early refusals; the fstat after the open is
    // what decides about the file really opened.
    const bool existed = ::lstat(r.path.c_str(), &before) == 0;
    if (existed && S_ISDIR(before.st_mode)) return fail_reply(r.path.string() + " is a folder");
    if (existed && !S_ISREG(before.st_mode))
        return fail_reply(r.path.string() + " is not a regular file");
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
    Fd fd(open_resolved(r, flags, 0666));
    if (fd.fd < 0) return fail_reply(open_failure(ctx, text, true));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail_reply(r.path.string() + " is not a regular file");
    }
    if (!write_all(fd.fd, content.data(), content.size())) return fail_reply(std::strerror(errno));
    return {
        {"ok", true}, {"path", r.path.string()}, {"bytes", content.size()}, {"created", !existed}};
}

json handle_workspace_call(const WorkspaceContext& ctx, const std::string& path, const json& body) {
    if (path == "/api/ws/list") return walk_workspace(ctx, body);
    if (path == "/api/ws/read") return read_workspace_file(ctx, body);
    if (path == "/api/ws/search") return search_workspace(ctx, body);
    if (path == "/api/ws/write") return write_workspace_file(ctx, body);
    if (path == "/api/ws/run") return run_workspace_script(ctx, body);
    if (path == "/api/ws/add") {
        // A path that is not a string becomes "", which workspace_config answers with "that folder
        // does not exist".
        const json p = member_or_null(body, "path");
        return workspace_config(ctx, p.is_string() ? p.get<std::string>() : "");
    }
    if (path == "/api/ws/remove") return remove_workspace_folder(ctx, body);
    return fail_reply("unknown workspace call " + path);
}

}  // namespace tovik::workspace
