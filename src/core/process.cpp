/*
 * Starts child processes, feeds them and collects what they write. `spawn_child` is the base: it
 * makes the pipes, builds a filtered environment and starts the program through posix_spawn, or
 * through fork when a parent-death signal or a cgroup is asked for. `run_child` drives such a
 * child to its end under a time limit, `stop_child` ends one after a grace period, and a detached
 * start leaves the reaping to a thread. The groups of runs in progress sit in one locked set,
 * which lets a quitting host kill them from outside the run.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace tovik {

namespace {

// Leaves -1 behind, so a second close does nothing; otherwise it could hit a number that another
// thread has been given since.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Follows the shell's convention: an exit with 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// An entry ending in `*` is a prefix, so `LC_*` lets `LC_ALL` through; other entries must match
// the whole name.
bool kept(std::string_view name, const std::vector<std::string>& keep) {
    for (const auto& k : keep) {
        if (k.ends_with('*') ? name.starts_with(std::string_view(k).substr(0, k.size() - 1))
                             : name == k)
            return true;
    }
    return false;
}

// The order decides who wins: inherited variables that pass the keep list, then the removals, then
// the values in `env_set`, which therefore override both. The map holds one entry per name.
std::vector<std::string> build_env(const SpawnOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        if (!kept(name, opts.env_keep)) continue;
        env[std::move(name)] = std::string(kv.substr(eq + 1));
    }
    for (const auto& name : opts.env_unset)
        env.erase(name);
    for (const auto& [k, v] : opts.env_set)
        env[k] = v;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// The program's path as exec would find it; empty when no executable file of that name is on PATH.
std::string resolve_program(const std::string& name) {
    // A name with a slash is not searched for, as with exec; if nothing is there, the later execve
    // reports it.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        // An empty PATH element means the current folder: in `/bin::/usr/bin` the middle one gives
        // `./` and the name.
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate += '/';
        candidate += name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// Makes `src` the child's descriptor `target`, also when they are the same (its close-on-exec flag
// is then cleared). Async-signal-safe.
bool place_fd(int src, int target) {
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the program
    // would start without the descriptor.
    if (src == target) return ::fcntl(target, F_SETFD, 0) == 0;
    return ::dup2(src, target) == target;
}

// The fork and exec path, for what posix_spawn cannot set (the parent-death signal, the cgroup).
// Everything is prepared before the fork; between fork and exec only async-signal-safe calls run.
pid_t fork_exec(const SpawnOptions& opts, const std::string& program, char* const* argv,
                char* const* envp, const int fds[3], const std::vector<int>& handed,
                int* spawn_errno) {
    // Carries the child's errno back. A successful execve closes the write end, so the parent
    // reads end-of-file for success and one whole int for failure.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *spawn_errno = errno;
        return -1;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        int e = 0;
        if (opts.new_group && ::setpgid(0, 0) != 0) e = errno;
        if (!e && opts.parent_death_signal) {
            // The signal comes only if the parent dies after this call; a death before it shows as
            // a changed parent id, hence the test that follows.
            if (::prctl(PR_SET_PDEATHSIG, opts.parent_death_signal) != 0) e = errno;
            if (!e && ::getppid() != parent) ::_exit(127);  // the parent is already gone
        }
        // Expects the descriptor of a `cgroup.procs` file, where "0" stands for the writing
        // process. Done before exec, so the program starts inside the cgroup.
        if (!e && opts.cgroup_fd >= 0 && ::write(opts.cgroup_fd, "0", 1) != 1) e = errno;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals stay ignored across exec, so they are put back to their defaults here.
        // This precedes the unblocking below; otherwise a pending signal could run one of the
        // host's handlers in the child.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int i = 0; !e && i < 3; ++i)
            if (!place_fd(fds[i], i)) e = errno;
        for (std::size_t i = 0; !e && i < handed.size(); ++i)
            if (!place_fd(handed[i], opts.hand_over[i].first)) e = errno;
        if (!e && !opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) e = errno;
        if (!e) {
            ::execve(program.c_str(), argv, envp);
            e = errno;
        }
        while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        *spawn_errno = errno;
        ::close(report[0]);
        return -1;
    }
    if (opts.new_group) ::setpgid(pid, pid);  // either side may win the race; both set the same
    int e = 0;
    ssize_t n;
    // Waits until the child has either reached the program or reported an error. The parent's own
    // write end had to be closed first, or end-of-file would never come.
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        // The caller gets no pid for a failed start, so the child is reaped here and leaves no
        // zombie.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        *spawn_errno = e;
        return -1;
    }
    return pid;
}

// The groups of `run_child` runs in progress, so a quitting host can end them.
std::mutex groups_lock;
// An id is taken out before its leader is reaped. While it is listed, the system cannot give the
// number to another process, so the kill in `end_running_groups` hits the right group.
std::set<pid_t> running_groups;

}  // namespace

void end_running_groups() {
    std::lock_guard g(groups_lock);
    for (const pid_t group : running_groups)
        ::kill(-group, SIGKILL);
}

// Built on the first call and kept until exit, so the reference stays valid; entries with `*`
// follow the prefix rule of `kept`.
const std::vector<std::string>& base_child_env() {
    static const std::vector<std::string> names = {
        "PATH", "HOME",   "USER",         "LOGNAME",       "LANG",         "LANGUAGE",    "LC_*",
        "TZ",   "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TOVIK_TEST_*"};
    return names;
}

// Returns the read end of a pipe that is already filled and closed for writing: the reader gets
// the bytes and then end-of-file with no further help from this process. The caller owns the
// descriptor. With `inherit` it stays open across exec.
int pipe_holding(std::string_view bytes, bool inherit, std::string* error) {
    auto fail = [&](const std::string& what, int err) {
        if (error) *error = what + ": " + std::strerror(err);
        return -1;
    };
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("could not make a pipe", errno);
    // Written before the reader exists: what does not fit in the pipe's buffer is refused rather
    // than waited for.
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    while (!bytes.empty()) {
        const ssize_t n = ::write(p[1], bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full pipe reports EAGAIN, but no reader exists yet to make room, so it is turned
            // into "message too long". With a buffer of 65536 bytes, 70000 bytes are taken in part
            // by the first write and refused at the second.
            const int e = n < 0 && errno != EAGAIN ? errno : EMSGSIZE;
            ::close(p[0]);
            ::close(p[1]);
            return fail("could not hand the bytes over", e);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(p[1]);
    if (inherit && ::fcntl(p[0], F_SETFD, 0) != 0) {
        const int e = errno;
        ::close(p[0]);
        return fail("could not hand the bytes over", e);
    }
    return p[0];
}

// The receiving side of `pipe_holding`: reads up to end-of-file and closes the descriptor, so the
// bytes can be taken once. Standard streams and numbers that are not open are turned away before
// anything is read or closed.
std::optional<std::string> take_handed_over(int fd, std::size_t limit) {
    if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    bool ok = true;
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // Exactly `limit` bytes pass; one more refuses the whole, and no shortened text is
        // returned.
        if (out.size() > limit) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) {
        std::fill(out.begin(), out.end(), '\0');
        return std::nullopt;
    }
    return out;
}

// On Linux a process that is not dumpable writes no core file, and unprivileged processes of the
// same user cannot attach to it with ptrace. The flag belongs to this process image: an ordinary
// exec sets it again.
void refuse_memory_readers() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// A single write may take fewer bytes than offered, so this goes on from where the last one
// stopped. It expects a blocking descriptor, as EAGAIN counts as failure. On false, errno still
// holds the cause, which `replace_file` reads.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The caller owns the returned pid and pipe ends and has to reap the child; ends that were not
// asked for are -1. On failure all pipes made here are closed again.
std::optional<Child> spawn_child(const SpawnOptions& opts, std::string* error) {
    auto fail = [&](const std::string& what, int err) -> std::optional<Child> {
        if (error) *error = what + ": " + std::strerror(err);
        return std::nullopt;
    };
    if (opts.argv.empty()) return fail("no program to start", EINVAL);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    // Each handed-over pipe lies above every target number, so placing one never overwrites
    // another's source.
    std::vector<int> handed;
    auto close_handed = [&] {
        for (int& fd : handed)
            close_fd(fd);
    };
    int lowest = 3;
    for (const auto& [target, bytes] : opts.hand_over) {
        if (target < 3)
            return fail("cannot hand bytes over on descriptor " + std::to_string(target), EBADF);
        // With targets 3 and 7 this ends at 8, so every source is moved to 8 or higher.
        lowest = std::max(lowest, target + 1);
    }
    for (const auto& [target, bytes] : opts.hand_over) {
        std::string why;
        const int fd = pipe_holding(bytes, false, &why);
        // The duplicate keeps the pipe open after the original is closed below, and it is
        // close-on-exec itself, so the program sees only the copy placed on the target number.
        const int moved = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
        const int e = errno;
        if (fd >= 0) ::close(fd);
        if (moved < 0) {
            close_handed();
            if (error)
                *error = fd < 0 ? why
                                : "could not hand the bytes over: " + std::string(std::strerror(e));
            return std::nullopt;
        }
        handed.push_back(moved);
    }
    if ((opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
        (opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (opts.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
        const int e = errno;
        close_all();
        close_handed();
        return fail("could not make a pipe", e);
    }

    // These pointers lead into `opts.argv` and `env_text`, which must stay unchanged until the
    // child has started. The exec interface takes non-const pointers but does not write through
    // them.
    std::vector<char*> argv;
    for (const auto& a : opts.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto env_text = build_env(opts);
    std::vector<char*> envp;
    for (const auto& e : env_text)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = 0;
    if (opts.parent_death_signal || opts.cgroup_fd >= 0) {
        const std::string program = resolve_program(opts.argv[0]);
        int null_in = -1, null_out = -1;
        // A stream without a pipe goes to /dev/null and not to the host's own stream; for standard
        // error, a given `stderr_fd` comes first.
        if (!opts.pipe_stdin) null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (!opts.pipe_stdout || (!opts.pipe_stderr && opts.stderr_fd < 0))
            null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int fds[3] = {opts.pipe_stdin ? in[0] : null_in, opts.pipe_stdout ? out[1] : null_out,
                            opts.pipe_stderr      ? err[1]
                            : opts.stderr_fd >= 0 ? opts.stderr_fd
                                                  : null_out};
        if (program.empty()) {
            rc = ENOENT;
        } else if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) {
            rc = errno;
        } else {
            pid = fork_exec(opts, program, argv.data(), envp.data(), fds, handed, &rc);
        }
        close_fd(null_in);
        close_fd(null_out);
    } else {
        // The actions run in the child in the order they are added. A dup2 copy does not take over
        // close-on-exec, so it stays open while its source closes at exec.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (opts.pipe_stdin)
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (opts.pipe_stdout)
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (opts.pipe_stderr)
            posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        else if (opts.stderr_fd >= 0)
            posix_spawn_file_actions_adddup2(&fa, opts.stderr_fd, 2);
        else
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        for (std::size_t i = 0; i < handed.size(); ++i)
            posix_spawn_file_actions_adddup2(&fa, handed[i], opts.hand_over[i].first);
        if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

        // The child starts with default signal dispositions and an empty mask, whatever the host
        // ignores.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (opts.new_group) {
            // Group 0 makes the child the leader of a new group whose id is its own pid;
            // `run_child` relies on that when it kills `-pid`.
            posix_spawnattr_setpgroup(&attr, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        posix_spawnattr_setflags(&attr, flags);
        // Searches PATH itself, so `resolve_program` is not needed here, and returns the error
        // number instead of setting errno.
        rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    // The child has its own copies by now. A write end left open in the host would keep reads of
    // the child's output from ever reaching end-of-file.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_handed();
    if (rc != 0 || pid < 0) {
        close_all();
        return fail("could not start " + opts.argv[0], rc ? rc : EINVAL);
    }
    Child child;
    child.pid = pid;
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    return child;
}

void close_child_pipes(Child& child) {
    close_fd(child.in);
    close_fd(child.out);
    close_fd(child.err);
}

// Closing the input first lets a child that reads it finish by itself; after the grace period
// SIGKILL goes to this pid alone, not to its group. Output is not read meanwhile, so a child stuck
// on a full pipe lasts until the kill. The pid becomes -1, and a second call returns -1.
int stop_child(Child& child, std::chrono::milliseconds grace) {
    close_fd(child.in);
    if (child.pid <= 0) {
        close_child_pipes(child);
        return -1;
    }
    int status = 0;
    // With a grace of 0 the loop looks once and the kill follows at once.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    pid_t r;
    while ((r = ::waitpid(child.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (r == 0) {
        ::kill(child.pid, SIGKILL);
        while ((r = ::waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    close_child_pipes(child);
    child.pid = -1;
    return r > 0 ? decode_status(status) : -1;
}

// Writes the input and reads both outputs in one poll loop, because sending all the input first
// could block for ever against a child that waits for its own output to be read. A failed start
// returns with `started` unset and the text in `start_error`. `drain` bounds how long output is
// still read after the child has ended.
RunOutput run_child(const SpawnOptions& opts_in, const std::string& input,
                    std::optional<std::chrono::milliseconds> timeout,
                    std::chrono::milliseconds drain) {
    using Clock = std::chrono::steady_clock;
    SpawnOptions opts = opts_in;
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    RunOutput res;
    auto child = spawn_child(opts, &res.start_error);
    if (!child) return res;
    res.started = true;
    Child& c = *child;
    ::fcntl(c.in, F_SETFL, ::fcntl(c.in, F_GETFL) | O_NONBLOCK);
    // The input end does not block, so a write may take only a part; this keeps the place for the
    // next round.
    std::size_t written = 0;
    // With nothing to send, the child gets end-of-file on its input straight away.
    if (input.empty()) close_fd(c.in);
    // Readable once the child has ended; without it the loop looks every 50 ms.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.pid, 0));
    // A negative number addresses a whole group, so descendants that stayed in it are killed along
    // with the child.
    const pid_t target = opts.new_group ? -c.pid : c.pid;
    const pid_t group = opts.new_group ? c.pid : -1;
    if (opts.new_group) {
        std::lock_guard g(groups_lock);
        running_groups.insert(group);
    }
    auto forget_group = [&] {
        if (group < 0) return;
        std::lock_guard g(groups_lock);
        running_groups.erase(group);
    };

    // `max()` stands for no deadline. It is set again after a kill, so the kill is not repeated in
    // each round.
    auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    std::optional<Clock::time_point> ended_at;
    int status = 0;
    char buf[65536];
    while (true) {
        if (!ended_at) {
            siginfo_t info{};
            // Seen without reaping: the group is killed while its leader's id cannot be reused.
            if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                    0 &&
                info.si_pid == c.pid) {
                // The child itself has ended, but others in its group may still run and hold the
                // output pipes open.
                if (opts.new_group) ::kill(-c.pid, SIGKILL);
                forget_group();
                while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
                }
                c.pid = -1;
                ended_at = Clock::now();
                close_fd(c.in);
                close_fd(pidfd);
            } else if (Clock::now() >= deadline) {
                // The one-minute limit set further down also ends here, but only a limit given by
                // the caller is reported as a timeout.
                if (timeout) res.timed_out = true;
                ::kill(target, SIGKILL);
                deadline = Clock::time_point::max();
            }
        }
        // End-of-file on both outputs is the normal finish. A descendant that left the group can
        // keep a pipe open, and then `drain` ends the wait.
        if (ended_at && ((c.out < 0 && c.err < 0) || Clock::now() - *ended_at >= drain)) break;
        if (!ended_at && c.out < 0 && c.err < 0 && !timeout &&
            deadline == Clock::time_point::max()) {
            // Both outputs are closed while it runs on: it gets a minute to end.
            deadline = Clock::now() + std::chrono::seconds(60);
        }

        pollfd fds[4];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (c.in >= 0) fds[idx_in = n++] = {c.in, POLLOUT, 0};
        if (c.out >= 0) fds[idx_out = n++] = {c.out, POLLIN, 0};
        if (c.err >= 0) fds[idx_err = n++] = {c.err, POLLIN, 0};
        if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
        const auto until = ended_at ? *ended_at + drain : deadline;
        // The added 1 rounds up: 0.4 ms left would be cut to 0, and poll would return at once,
        // over and over, until the deadline.
        long long wait_ms =
            until == Clock::time_point::max()
                ? 1000
                : std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                          .count() +
                      1;
        // A deadline already passed gives a negative number, which poll takes as waiting without
        // end; -20 becomes 0 here.
        wait_ms = std::clamp<long long>(wait_ms, 0, (pidfd >= 0 || ended_at) ? 1000 : 50);
        const int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (idx_in >= 0 && fds[idx_in].revents) {
            // On the write end of a pipe an error means the reader is gone, and a write would then
            // raise SIGPIPE in the host.
            if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                close_fd(c.in);
            } else {
                const ssize_t w = ::write(c.in, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    close_fd(c.in);
                // After the last byte the end is closed, since a child that reads to end-of-file
                // would otherwise wait on.
                if (written >= input.size()) close_fd(c.in);
            }
        }
        for (auto [idx, fd, sink] :
             {std::tuple{idx_out, &c.out, &res.out}, std::tuple{idx_err, &c.err, &res.err}}) {
            if (idx < 0 || !fds[idx].revents) continue;
            // A hang-up also arrives here, so what is left in the pipe is read before 0 closes it.
            // One read per round keeps a busy stream from holding up the other one or the
            // deadline.
            const ssize_t r = ::read(*fd, buf, sizeof buf);
            if (r > 0)
                sink->append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(*fd);
        }
    }
    close_fd(pidfd);
    if (ended_at) {
        close_child_pipes(c);
        res.exit_code = decode_status(status);
    } else {
        ::kill(target, SIGKILL);
        // This branch is reached when poll itself failed while the child was running; the group is
        // forgotten before `stop_child` reaps its leader.
        forget_group();
        res.exit_code = stop_child(c, std::chrono::milliseconds(0));
    }
    return res;
}

// True means that the program was started, not that it did its work.
bool spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& keep) {
    SpawnOptions opts;
    opts.argv = argv;
    opts.env_keep.insert(opts.env_keep.end(), keep.begin(), keep.end());
    std::string error;
    auto child = spawn_child(opts, &error);
    if (!child) return false;
    const pid_t pid = child->pid;
    // A child nobody waits for would stay a zombie while the host runs. The thread takes the pid
    // by value, because `child` is gone once this function returns.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace tovik
