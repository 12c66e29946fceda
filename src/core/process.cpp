#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace tovik {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool looks_secret(std::string upper) {
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* word : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"})
        if (upper.find(word) != std::string::npos) return true;
    return upper.ends_with("_KEY") || upper == "KEY" || upper == "DBUS_SESSION_BUS_ADDRESS";
}

std::vector<std::string> build_env(const SpawnOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(kv.substr(0, eq));
        if (opts.drop_secrets && looks_secret(name)) continue;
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

}  // namespace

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
    if ((opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
        (opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (opts.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
        const int e = errno;
        close_all();
        return fail("could not make a pipe", e);
    }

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
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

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
    const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_all();
        return fail("could not start " + opts.argv[0], rc);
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

int stop_child(Child& child, std::chrono::milliseconds grace) {
    close_fd(child.in);
    if (child.pid <= 0) {
        close_child_pipes(child);
        return -1;
    }
    int status = 0;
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

RunOutput run_child(const SpawnOptions& opts_in, const std::string& input,
                    std::optional<std::chrono::milliseconds> timeout) {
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
    std::size_t written = 0;
    if (input.empty()) close_fd(c.in);

    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point::max();
    char buf[65536];
    while (c.out >= 0 || c.err >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (c.in >= 0) fds[idx_in = n++] = {c.in, POLLOUT, 0};
        if (c.out >= 0) fds[idx_out = n++] = {c.out, POLLIN, 0};
        if (c.err >= 0) fds[idx_err = n++] = {c.err, POLLIN, 0};
        int wait_ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                res.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        }
        const int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (idx_in >= 0 && fds[idx_in].revents) {
            if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
                close_fd(c.in);
            } else {
                const ssize_t w = ::write(c.in, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    close_fd(c.in);
                if (written >= input.size()) close_fd(c.in);
            }
        }
        for (auto [idx, fd, sink] :
             {std::tuple{idx_out, &c.out, &res.out}, std::tuple{idx_err, &c.err, &res.err}}) {
            if (idx < 0 || !fds[idx].revents) continue;
            const ssize_t r = ::read(*fd, buf, sizeof buf);
            if (r > 0)
                sink->append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(*fd);
        }
    }
    if (res.timed_out) {
        ::kill(c.pid, SIGKILL);
    }
    res.exit_code = stop_child(
        c, res.timed_out ? std::chrono::milliseconds(0) : std::chrono::milliseconds(60000));
    return res;
}

bool spawn_detached(const std::vector<std::string>& argv) {
    SpawnOptions opts;
    opts.argv = argv;
    std::string error;
    auto child = spawn_child(opts, &error);
    if (!child) return false;
    const pid_t pid = child->pid;
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace tovik
