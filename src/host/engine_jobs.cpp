// One-shot engine runs: the process command, the run that drains both streams, job files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"
#include "core/text.hpp"
#include "host/host.hpp"
#include "workspace/workspace.hpp"

namespace tovik::host {

namespace fs = std::filesystem;

namespace {

// Beyond the job's time limit, the time the engine gets to end by itself before the host ends it.
constexpr std::chrono::milliseconds kJobGrace{5000};

std::string system_text(const std::string& spawn_error) {
    // The process layer says "could not start PATH: TEXT"; the user sees only the system's text.
    const auto colon = spawn_error.rfind(": ");
    return colon == std::string::npos ? spawn_error : spawn_error.substr(colon + 2);
}

// The folder exists as a real folder of ours that nobody else may enter.
std::optional<std::string> check_private_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        return "the job folder " + dir.string() + " is not a private folder of this user";
    }
    return std::nullopt;
}

}  // namespace

double job_time_limit_s() {
    if (const char* v = std::getenv("TOVIK_JOB_SECONDS"); v && *v) {
        char* end = nullptr;
        const double s = std::strtod(v, &end);
        if (*end == '\0' && std::isfinite(s) && s > 0) return s;
    }
    return 300;
}

SpawnOptions engine_command(const std::string& engine_exe) {
    SpawnOptions opts;
    opts.argv = {engine_exe};
    // The engine runs user strategies: it gets its own settings and Python's by name, and no
    // token or key the host holds.
    opts.env_keep.insert(opts.env_keep.end(), {"TOVIK_JOB_SECONDS"});
    const auto& py = workspace::python_env_names();
    opts.env_keep.insert(opts.env_keep.end(), py.begin(), py.end());
    const std::string python = workspace::find_python();
    if (is_file(python)) {
        opts.env_set.emplace_back("TOVIK_PYTHON", python);
    } else {
        opts.env_unset.push_back("TOVIK_PYTHON");
    }
    return opts;
}

Result<EngineOutput> run_engine_cli(const std::string& engine_exe,
                                    const std::vector<std::string>& args) {
    SpawnOptions opts = engine_command(engine_exe);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // A job is a process group of its own (the engine, its Python child and their helpers) that
    // ends with its time, with this thread and with the host.
    opts.new_group = true;
    opts.parent_death_signal = SIGTERM;
    const double limit = job_time_limit_s();
    const auto bound =
        std::chrono::milliseconds(static_cast<long long>(std::min(limit, 1e9) * 1000)) + kJobGrace;
    RunOutput run = run_child(opts, "", bound);
    if (!run.started) return Result<EngineOutput>::fail("tovik: " + system_text(run.start_error));
    EngineOutput out;
    out.stdout_text = valid_utf8(run.out);
    out.stderr_text = valid_utf8(run.err);
    out.code = run.exit_code;
    if (run.timed_out) {
        // The engine's own watchdog did not end it: the host says what the engine would have.
        out.code = 3;
        out.stderr_text = "the strategy ran too long (" + plain_decimal(limit) + " s)";
    }
    return Result<EngineOutput>::ok(std::move(out));
}

Result<fs::path> job_folder() {
    using R = Result<fs::path>;
    fs::path dir;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
        dir = fs::path(rt) / "tovik-markets";
    } else {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        dir = tmp / ("tovik-markets-" + std::to_string(::getuid()));
    }
    if (auto problem = check_private_folder(dir)) return R::fail(*problem);
    return R::ok(dir);
}

Result<fs::path> write_job_file(Engine& engine, std::string_view suffix, std::string_view bytes) {
    using R = Result<fs::path>;
    auto dir = job_folder();
    if (!dir) return R::fail(dir.error);
    const std::uint64_t n = engine.job_counter.with([](std::uint64_t& c) { return ++c; });
    const fs::path path = *dir.value / (std::to_string(::getpid()) + "-" + std::to_string(n) + "-" +
                                        std::string(suffix));
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), kFlags, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left over by an earlier run under the same process id: ours to replace.
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), kFlags, 0600);
    }
    if (fd < 0) return R::fail(std::strerror(errno));
    const bool wrote = write_all(fd, bytes.data(), bytes.size());
    const int err = errno;
    ::close(fd);
    if (!wrote) {
        ::unlink(path.c_str());
        return R::fail(std::strerror(err));
    }
    return R::ok(path);
}

void remove_stale_job_files(bool own) {
    auto dir = job_folder();
    if (!dir) return;
    DIR* d = ::opendir(dir.value->c_str());
    if (!d) return;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(d)) {
        // "<pid>-<n>-<suffix>"
        const std::string_view name(e->d_name);
        const auto dash = name.find('-');
        pid_t pid = 0;
        if (dash == std::string_view::npos ||
            std::from_chars(name.data(), name.data() + dash, pid).ptr != name.data() + dash ||
            pid <= 0)
            continue;
        const bool ended = pid == self ? own : ::kill(pid, 0) != 0 && errno == ESRCH;
        if (ended) ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

void remove_file_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::string detect_script_language(std::string_view script) {
    if (script.find("def on_bar") != std::string_view::npos) return "s.py";
    if (script.find("onBar") != std::string_view::npos) return "s.js";
    return "s.tvk";
}

std::string bars_csv_header() {
    return "time,open,high,low,close,tick_volume,spread\n";
}

std::string plain_decimal(double value) {
    if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::string bars_csv(const BarList& bars) {
    std::string out = bars_csv_header();
    out.reserve(out.size() + bars.size() * 64);
    for (const Bar& b : bars) {
        const double v[7] = {b.time, b.open, b.high, b.low, b.close, b.tick_volume, b.spread};
        for (int i = 0; i < 7; ++i) {
            if (i) out += ',';
            out += plain_decimal(v[i]);
        }
        out += '\n';
    }
    return out;
}

Result<EngineOutput> run_engine_job(
    Engine& engine, const std::vector<JobFile>& files,
    const std::function<std::vector<std::string>(const std::vector<fs::path>&)>& make_args) {
    std::vector<fs::path> written;
    auto clean = [&] {
        for (const auto& p : written)
            remove_file_quietly(p);
    };
    for (const auto& f : files) {
        auto path = write_job_file(engine, f.suffix, f.bytes);
        if (!path) {
            clean();
            return Result<EngineOutput>::fail(path.error);
        }
        written.push_back(*path.value);
    }
    auto run = run_engine_cli(engine.engine_exe, make_args(written));
    clean();
    return run;
}

}  // namespace tovik::host
