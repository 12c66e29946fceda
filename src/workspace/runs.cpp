// Python and shell runs in a workspace folder: refused code, a cleared environment, the sandbox
// (or, without one, a process group of their own), a time limit and bounded output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/json_member.hpp"
#include "core/sandbox.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "workspace/workspace.hpp"

extern char** environ;

namespace tovik::workspace {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kStreamRead = 393216;
constexpr std::size_t kStreamText = 49152;

constexpr const char* kPrelude =
    "import sys as _tovik_sys\n"
    "class _TovikNoMt5:\n"
    "    def find_spec(self, name, path=None, target=None):\n"
    "        if name.split('.', 1)[0].lower() == 'metatrader5':\n"
    "            raise ImportError('Tovik workspace runs cannot use the MT5 package')\n"
    "        return None\n"
    "_tovik_sys.meta_path.insert(0, _TovikNoMt5())\n"
    "del _tovik_sys\n";

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Valid UTF-8 cut to 48 KiB at a character boundary, with a note of what was removed.
std::string cap_run_output(const std::string& raw, bool& truncated) {
    std::string text = valid_utf8(raw);
    if (text.size() <= kStreamText) return text;
    std::size_t cut = kStreamText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    const std::size_t removed = text.size() - cut;
    text.resize(cut);
    text += "\n\u2026 cut: " + std::to_string(removed) + " more characters";
    truncated = true;
    return text;
}

// No run lives this long (the longest limit, the output's drain and a margin), so a script file
// older than this was left by a host that died during its run.
constexpr auto kStaleScript = std::chrono::minutes(15);

void remove_stale_scripts(const fs::path& dir) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("run-") || !name.ends_with(".py")) continue;
        std::error_code e2;
        const auto at = fs::last_write_time(it->path(), e2);
        if (!e2 && now - at > kStaleScript) fs::remove(it->path(), e2);
    }
}

// The script file: a counter keeps two runs of one millisecond apart, and it is made exclusively.
std::optional<fs::path> write_script(const fs::path& dir, const std::string& code,
                                     std::string& error) {
    static std::atomic<std::uint64_t> counter{0};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    remove_stale_scripts(dir);
    const std::string body = std::string(kPrelude) + "\n" + code;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path file =
            dir / ("run-" + std::to_string(now_ms()) + "-" + std::to_string(++counter) + ".py");
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            error = std::strerror(errno);
            return std::nullopt;
        }
        const bool ok = write_all(fd, body.data(), body.size());
        const int saved = errno;
        ::close(fd);
        if (!ok) {
            error = std::strerror(saved);
            return std::nullopt;
        }
        return file;
    }
    error = std::strerror(EEXIST);
    return std::nullopt;
}

// Deleted when the run ends, whichever way it ends.
struct ScriptFile {
    fs::path path;
    ScriptFile() = default;
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;
    ~ScriptFile() { remove(); }
    void remove() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove(path, ec);
        path.clear();
    }
};

// The run's limit also held from inside its own group: a host that is stopped or gone cannot
// leave it running. A few seconds later than the host's own, which normally comes first and
// tells the time-out as such. A signal it gets (the host's death without a sandbox) goes to the
// whole group, and a kill follows 2 s later. In the sandbox the variable PWD that bubblewrap sets
// is taken out again, so the child's environment stays the listed one.
std::vector<std::string> with_own_limit(std::vector<std::string> argv, std::uint64_t timeout_s,
                                        bool sealed) {
    static const char* const timeout = "/usr/bin/timeout";
    static const char* const env = "/usr/bin/env";
    std::vector<std::string> out;
    if (sealed && ::access(env, X_OK) == 0) out = {env, "-u", "PWD"};
    if (::access(timeout, X_OK) == 0)
        out.insert(out.end(),
                   {timeout, "-k", "2s", "-s", "KILL", std::to_string(timeout_s + 5) + "s"});
    out.insert(out.end(), std::make_move_iterator(argv.begin()),
               std::make_move_iterator(argv.end()));
    return out;
}

// What a run must not see even inside its own workspace folder.
std::vector<fs::path> hidden_places(const WorkspaceContext& ctx) {
    std::vector<fs::path> out;
    if (auto data = canonical_path(ctx.data_dir)) out.push_back(*data);
    if (ctx.home) {
        if (auto keyrings = canonical_path(*ctx.home / ".local/share/keyrings"))
            out.push_back(*keyrings);
    }
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        if (auto real = canonical_path(run)) out.push_back(*real);
    }
    return out;
}

}  // namespace

void clear_environment(SpawnOptions& opts, const std::vector<std::string>& keep,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        opts.env_unset.emplace_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& name : keep) {
        const char* v = std::getenv(name.c_str());
        if (v && is_utf8(v)) opts.env_set.emplace_back(name, v);
    }
    for (const auto& kv : extra)
        opts.env_set.push_back(kv);
}

BoundedRun run_bounded(SpawnOptions opts, milliseconds limit, std::size_t cap, milliseconds poll,
                       bool keep_tail) {
    opts.pipe_stdin = false;
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    opts.new_group = true;
    BoundedRun run;
    auto child = spawn_child(opts, &run.error);
    if (!child) return run;
    run.started = true;
    const pid_t pid = child->pid;
    int fds[2] = {child->out, child->err};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto start = Clock::now();
    std::optional<Clock::time_point> ended_at;
    char buf[65536];
    while (true) {
        pollfd p[2];
        int n = 0, which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                which[n] = i;
                p[n++] = {fds[i], POLLIN, 0};
            }
        }
        const int pr = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(poll.count()));
        for (int k = 0; pr > 0 && k < n; ++k) {
            if (!p[k].revents) continue;
            const int i = which[k];
            const std::size_t room = keep_tail ? sizeof buf : cap - sinks[i]->size();
            const ssize_t r = ::read(fds[i], buf, std::min(sizeof buf, room));
            if (r > 0) sinks[i]->append(buf, static_cast<std::size_t>(r));
            if (keep_tail && sinks[i]->size() > cap) sinks[i]->erase(0, sinks[i]->size() - cap);
            // At the bound the pipe is closed: a child that keeps writing gets a broken pipe.
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN) ||
                (!keep_tail && sinks[i]->size() >= cap))
                close_fd(fds[i]);
        }
        if (!ended_at) {
            int status = 0;
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w < 0 && errno != EINTR) {
                run.error = std::strerror(errno);
                ::kill(-pid, SIGKILL);
                break;
            }
            if (w == pid) {
                run.exit_code = decode_status(status);
                ended_at = Clock::now();
            } else if (Clock::now() - start > limit) {
                ::kill(-pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                run.exit_code = 1;
                run.timed_out = true;
                ended_at = Clock::now();
            }
        }
        if (ended_at &&
            ((fds[0] < 0 && fds[1] < 0) || Clock::now() - *ended_at > std::chrono::seconds(2)))
            break;
    }
    // Whatever the child left behind in its group ends with the run.
    ::kill(-pid, SIGKILL);
    close_fd(fds[0]);
    close_fd(fds[1]);
    return run;
}

std::uint64_t run_timeout_s(const json& t) {
    if (t.is_number_unsigned() || (t.is_number_integer() && t.get<std::int64_t>() >= 0)) {
        return std::clamp<std::uint64_t>(t.get<std::uint64_t>(), 1, 600);
    }
    return 60;
}

json run_workspace_script(const WorkspaceContext& ctx, const json& body) {
    const json kind_v = member_or_null(body, "kind"), code_v = member_or_null(body, "code"),
               cwd_v = member_or_null(body, "cwd"), t = member_or_null(body, "timeout_s");
    const std::string kind = kind_v.is_string() ? kind_v.get<std::string>() : "";
    const std::string code = code_v.is_string() ? code_v.get<std::string>() : "";
    const std::string cwd = cwd_v.is_string() ? cwd_v.get<std::string>() : "";
    const std::uint64_t timeout_s = run_timeout_s(t);

    if (trim(code).empty()) return fail_reply("nothing to run");
    const std::string lowered = lower(code);
    if (lowered.find("metatrader5") != std::string::npos ||
        lowered.find("order_send") != std::string::npos) {
        return fail_reply(
            "workspace runs cannot use the MT5 package; orders go through Tovik's order path");
    }
    if (auto data = canonical_path(ctx.data_dir);
        data && lowered.find(lower(data->string())) != std::string::npos) {
        return fail_reply("workspace runs cannot touch Tovik's own data folder");
    }
    const auto where = workspace_folders(ctx, cwd, false);
    if (!where) return fail_reply(where.error);
    fs::path folder = where.path;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && folder.has_parent_path()) {
        folder = folder.parent_path();
    }

    const bool sealed = sandbox_available();
    SandboxSpec spec;
    spec.writable = {folder.string()};
    spec.cwd = folder.string();
    SpawnOptions opts;
    ScriptFile script;
    if (kind == "shell") {
        const auto pwsh = find_on_path("pwsh");
        if (!pwsh)
            return fail_reply(
                "could not start shell: PowerShell (pwsh) is not installed on this PC");
        std::string program = *pwsh;
        if (sealed) {
            // PowerShell loads its assemblies from its own folder, not through the loader.
            if (auto real = canonical_path(program)) program = real->string();
            spec.readable.push_back(fs::path(program).parent_path().string());
        }
        opts.argv = {program,    "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                     "-Command", code};
    } else if (kind == "python") {
        std::string error;
        auto written = write_script(ctx.data_dir / "ws-runs", code, error);
        if (!written) return fail_reply(error);
        script.path = *written;
        std::string python = find_python();
        std::string script_arg = script.path.string();
        if (sealed) {
            // The child sees its script alone, at a place that names nothing of the data folder.
            spec.readable = python_readable_paths(python);
            python = python_real_executable(python);
            script_arg = "/ws-runs/" + script.path.filename().string();
            spec.readable_at.emplace_back(script.path.string(), script_arg);
        }
        opts.argv = {python, "-X", "utf8", script_arg};
    } else {
        return fail_reply("kind must be python or shell");
    }
    // The wrappers below would start and then fail on their own: a missing program is told here.
    if (const auto program = opts.argv[0].find('/') == std::string::npos
                                 ? find_on_path(opts.argv[0])
                                 : std::optional<std::string>(opts.argv[0]);
        !program || ::access(program->c_str(), X_OK) != 0) {
        return fail_reply("could not start " + kind + ": " +
                          std::strerror(program ? errno : ENOENT));
    }
    if (sealed) {
        // A folder the run sees may hold the data folder or the keyring: they stay out of sight.
        std::vector<std::string> seen = spec.readable;
        seen.push_back(folder.string());
        for (const auto& secret : hidden_places(ctx)) {
            if (std::any_of(seen.begin(), seen.end(),
                            [&](const std::string& s) { return starts_with_path(secret, s); }))
                spec.hidden.push_back(secret.string());
        }
    }
    opts.argv = sandboxed_argv(spec, with_own_limit(std::move(opts.argv), timeout_s, sealed));
    // Ends with the thread that waits for it, so with the host.
    opts.parent_death_signal = sealed ? SIGKILL : SIGTERM;
    opts.cwd = folder.string();
    clear_environment(opts,
                      {"PATH",
                       "SYSTEMROOT",
                       "SYSTEMDRIVE",
                       "WINDIR",
                       "TEMP",
                       "TMP",
                       "USERPROFILE",
                       "HOMEDRIVE",
                       "HOMEPATH",
                       "LOCALAPPDATA",
                       "APPDATA",
                       "PROGRAMDATA",
                       "PROGRAMFILES",
                       "COMSPEC",
                       "PATHEXT",
                       "NUMBER_OF_PROCESSORS",
                       "PROCESSOR_ARCHITECTURE",
                       "USERNAME",
                       "HOME",
                       "USER",
                       "LOGNAME",
                       "LANG",
                       "LC_ALL",
                       "LC_CTYPE",
                       "TMPDIR",
                       "TZ"},
                      {{"PYTHONIOENCODING", "utf-8"}, {"TOVIK_WORKSPACE", folder.string()}});

    const auto started = Clock::now();
    const BoundedRun run =
        run_bounded(std::move(opts), std::chrono::seconds(timeout_s), kStreamRead);
    script.remove();
    if (!run.started) {
        const auto colon = run.error.rfind(": ");
        return fail_reply("could not start " + kind + ": " +
                          (colon == std::string::npos ? run.error : run.error.substr(colon + 2)));
    }
    if (!run.error.empty()) return fail_reply(run.error);
    bool truncated = false;
    const std::string out = cap_run_output(run.out, truncated);
    const std::string err = cap_run_output(run.err, truncated);
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    json reply = {{"ok", !run.timed_out && run.exit_code == 0},
                  {"exit", run.exit_code ? json(*run.exit_code) : json(nullptr)},
                  {"timed_out", run.timed_out},
                  {"ms", ms},
                  {"cwd", folder.string()},
                  {"stdout", out},
                  {"stderr", err},
                  {"truncated", truncated}};
    if (!sealed) reply["note"] = sandbox_missing_text();
    return reply;
}

}  // namespace tovik::workspace
