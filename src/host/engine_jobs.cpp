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
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "core/sandbox.hpp"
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

// At most one strategy job per core runs; the others wait their turn, first come first served.
class JobSlots {
  public:
    // Takes a slot, waiting for one; `waiting` is told the number of jobs in the queue whenever it
    // changes.
    void take(const std::function<void(std::size_t)>& waiting) {
        std::unique_lock g(m_);
        const std::uint64_t ticket = next_++;
        queue_.push_back(ticket);
        const bool queued = queue_.front() != ticket || running_ >= capacity();
        g.unlock();
        if (queued) tell(waiting);
        g.lock();
        cv_.wait(g, [&] { return queue_.front() == ticket && running_ < capacity(); });
        queue_.pop_front();
        ++running_;
        g.unlock();
        cv_.notify_all();
        if (queued) tell(waiting);
    }
    void give_back() {
        {
            std::lock_guard g(m_);
            --running_;
        }
        cv_.notify_all();
    }

  private:
    static std::size_t capacity() { return std::max(1u, std::thread::hardware_concurrency()); }
    // One at a time and with the count as it is then, so the last word is always the current one.
    void tell(const std::function<void(std::size_t)>& waiting) {
        std::lock_guard t(tell_m_);
        std::size_t n;
        {
            std::lock_guard g(m_);
            n = queue_.size();
        }
        waiting(n);
    }
    std::mutex tell_m_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::uint64_t> queue_;
    std::uint64_t next_ = 0;
    std::size_t running_ = 0;
};

JobSlots& job_slots() {
    static JobSlots slots;
    return slots;
}

bool read_line_file(const fs::path& path, std::string* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

bool write_text_file(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write_all(fd, text.data(), text.size());
    ::close(fd);
    return ok;
}

// Memory-limited cgroups for jobs, where the host's own cgroup (cgroup v2) is the user's to
// divide, as a systemd user scope is. The host first moves its own processes into a leaf of
// their own ("tovik-host"), since only a cgroup without processes may give its children the
// memory controller.
class JobCgroups {
  public:
    // The job's cgroup with its limit; nothing where there is no cgroup to divide.
    std::optional<fs::path> make(std::uint64_t n, std::uint64_t limit_bytes) {
        std::call_once(once_, [this] { base_ = find_base(); });
        if (!base_) return std::nullopt;
        const fs::path dir =
            *base_ / ("tovik-job-" + std::to_string(::getpid()) + "-" + std::to_string(n));
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
        write_text_file(dir / "memory.swap.max", "0");
        if (!write_text_file(dir / "memory.max", std::to_string(limit_bytes))) {
            ::rmdir(dir.c_str());
            return std::nullopt;
        }
        return dir;
    }

  private:
    static std::optional<fs::path> find_base() {
        std::string text;
        if (!read_line_file("/proc/self/cgroup", &text)) return std::nullopt;
        std::string own;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("0::")) own = line.substr(3);
        if (own.empty() || own == "/") return std::nullopt;
        std::string mounts;
        if (!read_line_file("/proc/self/mounts", &mounts)) return std::nullopt;
        std::optional<fs::path> root;
        std::istringstream ml(mounts);
        for (std::string dev, dir, type, rest; ml >> dev >> dir >> type && std::getline(ml, rest);)
            if (type == "cgroup2") root = dir;
        if (!root) return std::nullopt;
        const fs::path base = *root / own.substr(1);
        std::string controllers, subtree;
        if (!read_line_file(base / "cgroup.controllers", &controllers) ||
            (" " + controllers).find(" memory") == std::string::npos ||
            ::access((base / "cgroup.subtree_control").c_str(), W_OK) != 0 ||
            ::access((base / "cgroup.procs").c_str(), W_OK) != 0)
            return std::nullopt;
        read_line_file(base / "cgroup.subtree_control", &subtree);
        if ((" " + subtree).find(" memory") != std::string::npos) return base;
        const fs::path leaf = base / "tovik-host";
        if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
        std::string procs;
        read_line_file(base / "cgroup.procs", &procs);
        std::istringstream pl(procs);
        for (std::string pid; pl >> pid;)
            write_text_file(leaf / "cgroup.procs", pid);
        if (!write_text_file(base / "cgroup.subtree_control", "+memory")) return std::nullopt;
        return base;
    }
    std::once_flag once_;
    std::optional<fs::path> base_;
};

JobCgroups& job_cgroups() {
    static JobCgroups groups;
    return groups;
}

// Whether the kernel ended a process of the cgroup for its memory limit.
bool killed_for_memory(const fs::path& cgroup) {
    std::string events;
    if (!read_line_file(cgroup / "memory.events", &events)) return false;
    std::istringstream in(events);
    for (std::string key; in >> key;) {
        long long n = 0;
        in >> n;
        if (key == "oom_kill" && n > 0) return true;
    }
    return false;
}

// A cgroup is removed once its last process has gone, which follows a killed sandbox shortly.
void remove_cgroup(const fs::path& cgroup) {
    for (int i = 0; i < 200 && ::rmdir(cgroup.c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string memory_text(std::uint64_t mb) {
    return mb % 1024 == 0 ? std::to_string(mb / 1024) + " GiB" : std::to_string(mb) + " MiB";
}

std::uint64_t next_job_number(Engine& engine) {
    return engine.job_counter.with([](std::uint64_t& c) { return ++c; });
}

}  // namespace

std::uint64_t job_memory_limit_mb() {
    if (const char* v = std::getenv("TOVIK_JOB_MEMORY_MB"); v && *v) {
        char* end = nullptr;
        const double mb = std::strtod(v, &end);
        if (*end == '\0' && std::isfinite(mb) && mb >= 1 && mb < 1e12)
            return static_cast<std::uint64_t>(mb);
    }
    return 4096;
}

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

namespace {

// One engine run; with `sealed_in`, inside the sandbox with that folder as its only writable one,
// under the job's memory limit where there is a cgroup for it.
Result<EngineOutput> run_engine(const std::string& engine_exe, const std::vector<std::string>& args,
                                const std::optional<fs::path>& sealed_in, std::uint64_t job) {
    SpawnOptions opts = engine_command(engine_exe);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    std::optional<fs::path> cgroup;
    int cgroup_fd = -1;
    const std::uint64_t memory_mb = job_memory_limit_mb();
    if (sealed_in) {
        // Inside the sandbox a missing engine would only be bubblewrap's complaint.
        if (::access(engine_exe.c_str(), X_OK) != 0)
            return Result<EngineOutput>::fail(std::string("tovik: ") + std::strerror(errno));
        SandboxSpec spec;
        spec.writable = {sealed_in->string()};
        spec.cwd = sealed_in->string();
        spec.readable = program_readable_paths(engine_exe);
        for (auto& [name, value] : opts.env_set) {
            if (name != "TOVIK_PYTHON") continue;
            const auto py = python_readable_paths(value);
            spec.readable.insert(spec.readable.end(), py.begin(), py.end());
            // A launcher script (a version manager's) may need more than the sandbox shows; the
            // interpreter it stands for does not.
            if (sandbox_available()) value = python_real_executable(value);
        }
        opts.argv = sandboxed_argv(spec, std::move(opts.argv));
        cgroup = job_cgroups().make(job, memory_mb << 20);
        if (cgroup) {
            cgroup_fd = ::open((*cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
            opts.cgroup_fd = cgroup_fd;
        }
    }
    // A job is a process group of its own (the engine, its Python child and their helpers) that
    // ends with its time, with this thread and with the host.
    opts.new_group = true;
    opts.parent_death_signal = SIGTERM;
    const double limit = job_time_limit_s();
    const auto bound =
        std::chrono::milliseconds(static_cast<long long>(std::min(limit, 1e9) * 1000)) + kJobGrace;
    RunOutput run = run_child(opts, "", bound);
    bool over_memory = false;
    if (cgroup) {
        ::close(cgroup_fd);
        over_memory = killed_for_memory(*cgroup);
        remove_cgroup(*cgroup);
    }
    if (!run.started) return Result<EngineOutput>::fail("tovik: " + system_text(run.start_error));
    EngineOutput out;
    out.stdout_text = valid_utf8(run.out);
    out.stderr_text = valid_utf8(run.err);
    out.code = run.exit_code;
    if (over_memory && out.code != 0) {
        out.code = 3;
        out.stderr_text =
            "The strategy used more than " + memory_text(memory_mb) + " of memory and was stopped.";
    } else if (run.timed_out) {
        // The engine's own watchdog did not end it: the host says what the engine would have.
        out.code = 3;
        out.stderr_text = "the strategy ran too long (" + plain_decimal(limit) + " s)";
    }
    return Result<EngineOutput>::ok(std::move(out));
}

}  // namespace

Result<EngineOutput> run_engine_cli(const std::string& engine_exe,
                                    const std::vector<std::string>& args) {
    return run_engine(engine_exe, args, std::nullopt, 0);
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

namespace {

Result<fs::path> write_job_file_in(const fs::path& dir, std::uint64_t n, std::string_view suffix,
                                   std::string_view bytes) {
    using R = Result<fs::path>;
    const fs::path path =
        dir / (std::to_string(::getpid()) + "-" + std::to_string(n) + "-" + std::string(suffix));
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

}  // namespace

Result<fs::path> write_job_file(Engine& engine, std::string_view suffix, std::string_view bytes) {
    auto dir = job_folder();
    if (!dir) return Result<fs::path>::fail(dir.error);
    return write_job_file_in(*dir.value, next_job_number(engine), suffix, bytes);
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
        if (!ended) continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && (errno == EISDIR || errno == EPERM)) {
            // A job's own folder, with what its strategy left in it.
            std::error_code ec;
            fs::remove_all(*dir.value / e->d_name, ec);
        }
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
    using R = Result<EngineOutput>;
    auto root = job_folder();
    if (!root) return R::fail(root.error);
    // The job's own folder: the only one its engine may write to, and no other job sees it. It
    // bears the number of its first file, so each file still takes a number of its own.
    const std::uint64_t job = next_job_number(engine);
    const fs::path dir =
        *root.value / (std::to_string(::getpid()) + "-" + std::to_string(job) + "-job");
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno != EEXIST) return R::fail(std::strerror(errno));
        // Left over by an earlier run under the same process id: ours to replace.
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (::mkdir(dir.c_str(), 0700) != 0) return R::fail(std::strerror(errno));
    }
    auto clean = [&] {
        std::error_code ec;
        fs::remove_all(dir, ec);
    };
    std::vector<fs::path> written;
    for (const auto& f : files) {
        auto path = write_job_file_in(dir, written.empty() ? job : next_job_number(engine),
                                      f.suffix, f.bytes);
        if (!path) {
            clean();
            return R::fail(path.error);
        }
        written.push_back(*path.value);
    }
    struct Slot {
        explicit Slot(Engine& engine) {
            job_slots().take([&engine](std::size_t waiting) {
                emit_markets_event(engine, "jobs", {{"waiting", waiting}});
            });
        }
        ~Slot() { job_slots().give_back(); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
    };
    Result<EngineOutput> run = R::fail("");
    {
        Slot slot(engine);
        run = run_engine(engine.engine_exe, make_args(written), dir, job);
    }
    clean();
    return run;
}

}  // namespace tovik::host
