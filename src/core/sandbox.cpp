/*
 * Builds the bubblewrap arguments that go in front of a program's argv, and finds out which host
 * paths such a program needs to see. The first availability check runs `true` behind a trial
 * prefix from the same builder that serves real jobs, and a function-local static keeps the
 * outcome for the life of the process. The path helpers run the interpreter or `ldd` outside the
 * sandbox, drop what the system folders cover, and cache each answer under a mutex.
 * `sandboxed_argv` does not call them: a caller puts their results into the spec.
 */
#include "core/sandbox.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/process.hpp"

namespace tovik {

namespace {

// Folders of the system that every sandbox sees read-only.
const std::vector<std::string>& system_folders() {
    static const std::vector<std::string> dirs = {"/usr", "/bin",   "/sbin",
                                                  "/lib", "/lib32", "/lib64"};
    return dirs;
}

// What of /etc programs read: the loader's cache, names of users, time zone, certificates and
// Python's own configuration; nothing else of it.
std::vector<std::string> etc_entries() {
    std::vector<std::string> out = {"/etc/ld.so.cache", "/etc/ld.so.conf",      "/etc/ld.so.conf.d",
                                    "/etc/localtime",   "/etc/timezone",        "/etc/passwd",
                                    "/etc/group",       "/etc/nsswitch.conf",   "/etc/alternatives",
                                    "/etc/ssl",         "/etc/ca-certificates", "/etc/locale.alias",
                                    "/etc/mime.types"};
    // The names differ from host to host ("python3", "python3.12"), so the folder is scanned; if
    // it cannot be opened, the fixed list stands alone.
    if (DIR* d = ::opendir("/etc")) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.starts_with("python")) out.push_back("/etc/" + name);
        }
        ::closedir(d);
    }
    return out;
}

// Compares text only, resolving no links or "..", and expects `dir` without a trailing slash. The
// slash test keeps whole names apart: "/usr/lib" is under "/usr", "/usrlocal" is not.
bool under(const std::string& path, const std::string& dir) {
    return path == dir ||
           (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Counts the whole of /etc, though the sandbox shows just the entries listed above, so naming
// another /etc path in `readable` does not bring it in.
bool under_system(const std::string& path) {
    if (under(path, "/etc")) return true;
    for (const auto& d : system_folders())
        if (under(path, d)) return true;
    return false;
}

// `stat` follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const auto colon = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, colon - at);
        // Empty and relative PATH entries are skipped, so a result is an absolute path and does
        // not depend on the current folder.
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        at = colon + 1;
    }
    return {};
}

// Drops duplicates and paths inside another listed path.
std::vector<std::string> outermost(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::vector<std::string> out;
    for (const auto& p : paths) {
        if (!out.empty() && under(p, out.back())) continue;
        out.push_back(p);
    }
    return out;
}

// bubblewrap carries out mount options in the order given, and a later one lies over an earlier
// one. The order here therefore matters: system folders, fresh /proc, /dev and /tmp, then the
// job's binds, and the hiding mounts last.
std::vector<std::string> prefix_for(const std::string& bwrap, bool own_user_namespace,
                                    const SandboxSpec& spec) {
    std::vector<std::string> a = {bwrap,           "--unshare-all", "--die-with-parent",
                                  "--new-session", "--cap-drop",    "ALL"};
    // With a user namespace of its own (implied for an ordinary user, asked for when the host
    // runs as root) the sandbox also cannot make further namespaces.
    if (own_user_namespace) a.insert(a.end(), {"--unshare-user", "--disable-userns"});
    for (const auto& d : system_folders()) {
        char target[4096];
        // On a host where /bin is a link to "usr/bin", the link itself is made again in the
        // sandbox. For a plain folder `readlink` fails and the folder is bound; a missing one adds
        // nothing. `readlink` writes no terminator, hence the explicit length.
        const ssize_t n = ::readlink(d.c_str(), target, sizeof target - 1);
        if (n > 0) {
            a.insert(a.end(), {"--symlink", std::string(target, static_cast<std::size_t>(n)), d});
        } else if (exists(d)) {
            a.insert(a.end(), {"--ro-bind", d, d});
        }
    }
    for (const auto& e : etc_entries())
        a.insert(a.end(), {"--ro-bind-try", e, e});
    // Must precede the job's binds: a job folder below /tmp would otherwise vanish under the empty
    // /tmp.
    a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    // Comes before the writable binds, so a writable folder inside a readable one stays writable.
    // The "-try" form skips a path that does not exist, whereas `--bind` and `--ro-bind` below
    // make bubblewrap fail on one.
    for (const auto& r : spec.readable)
        if (!under_system(r)) a.insert(a.end(), {"--ro-bind-try", r, r});
    for (const auto& w : spec.writable)
        a.insert(a.end(), {"--bind", w, w});
    for (const auto& [outside, inside] : spec.readable_at)
        a.insert(a.end(), {"--ro-bind", outside, inside});
    // The remount makes the empty cover read-only, so the program cannot put files there either.
    for (const auto& h : spec.hidden)
        a.insert(a.end(), {"--tmpfs", h, "--remount-ro", h});
    // The closing "--" ends bubblewrap's own options; what is appended next is the program and its
    // arguments.
    a.insert(a.end(), {"--chdir", spec.cwd.empty() ? "/" : spec.cwd, "--"});
    return a;
}

struct Probe {
    std::string bwrap;  // empty: no sandbox
    bool own_user_namespace = false;
};

// Initialising the static runs the trial once, and threads that arrive meanwhile wait for it. A
// failed trial is kept too, so installing bubblewrap later has no effect until a restart.
const Probe& probe() {
    static const Probe found = [] {
        Probe p;
        const std::string bwrap = find_on_path("bwrap");
        const std::string truth = find_on_path("true");
        if (bwrap.empty() || truth.empty()) return p;
        // The stricter prefix is tried first and the first that works wins; the second round
        // leaves out `--unshare-user` and `--disable-userns`, for a host that refuses them.
        for (const bool userns : {true, false}) {
            SpawnOptions opts;
            opts.argv = prefix_for(bwrap, userns, {});
            opts.argv.push_back(truth);
            const RunOutput run = run_child(opts, "", std::chrono::seconds(30));
            if (run.started && !run.timed_out && run.exit_code == 0) {
                p.bwrap = bwrap;
                p.own_user_namespace = userns;
                break;
            }
        }
        return p;
    }();
    return found;
}

// Inner empty lines are kept and a final newline adds none: "a\n\nb\n" gives "a", "", "b". The
// Python probe relies on this, as it reads the first line by position.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

struct PythonProbe {
    std::string executable;
    std::vector<std::string> readable;
};

// The lock is held while the interpreter runs, so a second caller waits instead of starting
// another probe. The returned reference stays valid after unlocking, because map nodes do not move
// and no entry is erased or changed. Failed probes are cached as well.
const PythonProbe& probe_python(const std::string& python) {
    static std::mutex lock;
    static std::map<std::string, PythonProbe> cache;
    std::lock_guard g(lock);
    if (auto it = cache.find(python); it != cache.end()) return it->second;
    PythonProbe p;
    p.executable = python;
    SpawnOptions opts;
    opts.argv = {python, "-c",
                 "import sys\n"
                 "print(sys.executable)\n"
                 "for p in [sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix]"
                 " + sys.path: print(p)\n"};
    // With these passed on, the printed `sys.path` includes folders added through PYTHONPATH and
    // the like.
    opts.env_keep.insert(opts.env_keep.end(), {"PYTHON*", "VIRTUAL_ENV", "PYENV*"});
    const RunOutput run = run_child(opts, "", std::chrono::seconds(30));
    std::vector<std::string> paths = {python};
    if (run.started && !run.timed_out && run.exit_code == 0) {
        const auto lines = lines_of(run.out);
        if (!lines.empty() && !lines[0].empty() && lines[0][0] == '/') p.executable = lines[0];
        paths.insert(paths.end(), lines.begin(), lines.end());
    }
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        // Drops the empty `sys.path` entry that "-c" puts first, and a bare name such as
        // "python3", for which the printed `sys.executable` stands in.
        if (path.empty() || path[0] != '/' || !exists(path) || under_system(path)) continue;
        kept.push_back(path);
        // A link (a virtual environment's interpreter) needs what it points to as well.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            const std::string r = real;
            std::free(real);
            if (!under_system(r)) kept.push_back(r);
        }
    }
    p.readable = outermost(std::move(kept));
    return cache.emplace(python, std::move(p)).first->second;
}

}  // namespace

// The switch is read on each call, ahead of the cached probe, so it takes effect at once and no
// trial runs while it is set.
bool sandbox_available() {
    if (const char* off = std::getenv("TOVIK_TEST_NO_SANDBOX"); off && std::string(off) == "1")
        return false;
    return !probe().bwrap.empty();
}

const std::string& sandbox_missing_text() {
    static const std::string text =
        "Strategies run without a sandbox on this PC: install bubblewrap to seal them.";
    return text;
}

// bubblewrap looks up argv[0] from inside the sandbox, so the program must lie in a system folder
// or in a path the spec binds.
std::vector<std::string> sandboxed_argv(const SandboxSpec& spec, std::vector<std::string> argv) {
    if (!sandbox_available()) return argv;
    std::vector<std::string> out = prefix_for(probe().bwrap, probe().own_user_namespace, spec);
    out.insert(out.end(), std::make_move_iterator(argv.begin()),
               std::make_move_iterator(argv.end()));
    return out;
}

std::vector<std::string> python_readable_paths(const std::string& python) {
    return probe_python(python).readable;
}

std::string python_real_executable(const std::string& python) {
    return probe_python(python).executable;
}

std::vector<std::string> program_readable_paths(const std::string& program) {
    static std::mutex lock;
    static std::map<std::string, std::vector<std::string>> cache;
    std::lock_guard g(lock);
    if (auto it = cache.find(program); it != cache.end()) return it->second;
    // The program stays listed even when it is in a system folder; `prefix_for` passes over it
    // there. If `ldd` fails, as on a static binary, it is the sole entry.
    std::vector<std::string> paths = {program};
    SpawnOptions opts;
    opts.argv = {"ldd", program};
    const RunOutput run = run_child(opts, "", std::chrono::seconds(30));
    if (run.started && run.exit_code == 0) {
        // "\tlibx.so.1 => /path/libx.so.1 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
        for (const auto& line : lines_of(run.out)) {
            const auto arrow = line.find("=> ");
            // "\tliba.so.1 => /opt/x/liba.so.1 (0x7f)" yields "/opt/x/liba.so.1". After "=> not
            // found" the next character is no slash, and the kernel's virtual library has no path,
            // so both are skipped.
            const auto from = arrow == std::string::npos ? line.find('/') : arrow + 3;
            if (from == std::string::npos || from >= line.size() || line[from] != '/') continue;
            const auto end = line.find(" (", from);
            const std::string lib = line.substr(from, end == std::string::npos ? end : end - from);
            if (!under_system(lib) && exists(lib)) paths.push_back(lib);
        }
    }
    return cache.emplace(program, outermost(std::move(paths))).first->second;
}

}  // namespace tovik
