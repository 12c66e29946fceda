#include "py/py_runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
extern const char tovik_py_harness[];
extern const char tovik_py_harness_end[];
}

namespace tovik::py {

namespace {

using scripting::Fault;

bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

struct Child {
    pid_t pid = -1;
    FILE* in = nullptr;   // the harness's standard input
    FILE* out = nullptr;  // its protocol lines
    std::string line;

    ~Child() {
        if (in) std::fclose(in);
        if (out) std::fclose(out);
        if (pid > 0) {
            // Its input is closed, so a healthy harness ends by itself; one still busy is ended.
            int status = 0;
            for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
                ::usleep(2000);
            if (::waitpid(pid, &status, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
    }
    bool read_line() {
        line.clear();
        char buf[4096];
        while (std::fgets(buf, sizeof buf, out)) {
            line += buf;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                return true;
            }
        }
        return !line.empty();
    }
};

// Starts the harness in `mode` on `path`. The child is killed when the engine ends (the job's
// time limit ends the engine while an endless strategy runs).
bool start(Child& c, const char* mode, const std::string& path, Fault* fault) {
    std::string error;
    // A harness that has ended must not take the engine down with it on the next write.
    ::signal(SIGPIPE, SIG_IGN);
    auto python = find_python(&error);
    if (!python) {
        *fault = {0, error};
        return false;
    }
    int to_child[2], from_child[2], exec_error[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0 ||
        ::pipe2(exec_error, O_CLOEXEC) != 0) {
        *fault = {0, std::string("Python could not be started: ") + std::strerror(errno) + "."};
        return false;
    }
    std::string harness(tovik_py_harness, tovik_py_harness_end);
    std::vector<const char*> argv = {python->c_str(), "-c",   harness.c_str(), mode,
                                     path.c_str(),    nullptr};
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        int e = errno;
        ssize_t ignored = ::write(exec_error[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    ::close(exec_error[1]);
    int e = 0;
    bool exec_failed = pid > 0 && ::read(exec_error[0], &e, sizeof e) == sizeof e;
    ::close(exec_error[0]);
    if (pid < 0 || exec_failed) {
        if (pid < 0) e = errno;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        ::close(to_child[1]);
        ::close(from_child[0]);
        *fault = {0, "Python 3 (" + *python + ") could not be started: " + std::strerror(e) + "."};
        return false;
    }
    c.pid = pid;
    c.in = ::fdopen(to_child[1], "w");
    c.out = ::fdopen(from_child[0], "r");
    return true;
}

// "E <line>\t<message>" from the harness.
Fault fault_of(const std::string& line) {
    Fault f;
    if (line.rfind("E ", 0) == 0) {
        f.line = std::atoi(line.c_str() + 2);
        std::size_t tab = line.find('\t');
        f.message = tab == std::string::npos ? line.substr(2) : line.substr(tab + 1);
    } else {
        f.message = "the Python harness stopped without an answer; is it Python 3?";
    }
    return f;
}

// Kills the child when the call it guards runs past its time; the call then fails.
class Watchdog {
  public:
    Watchdog(pid_t pid, double seconds) {
        if (seconds <= 0 || pid <= 0) return;
        thread_ = std::thread([this, pid, seconds] {
            std::unique_lock<std::mutex> lock(mu_);
            if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done_; }))
                ::kill(pid, SIGKILL);
        });
    }
    ~Watchdog() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

struct Machine {
    double limit = 0;  // seconds a bar may take; 0: no limit
    Child child;
    std::string buf, orders;
    scripting::Blocks blocks{"Python"};
};

// A block as the harness reads it: 18 columns of one double per bar (the last the length of the
// bar's resting orders' JSON), then those JSON texts in the order of the bars.
void put_block(std::string& s, std::string& orders, const strategy::BarStep& first,
               const std::vector<strategy::BarStep>& ahead, std::size_t count) {
    const double nan = std::nan("");
    orders.clear();
    s.assign(18 * count * sizeof(double), '\0');
    auto* col = reinterpret_cast<double*>(s.data());
    for (std::size_t j = 0; j < count; ++j) {
        const strategy::BarStep& step = j == 0 ? first : ahead[j - 1];
        const strategy::Bar& b = step.bars[step.index];
        const std::size_t before = orders.size();
        orders += scripting::orders_json(step.orders);
        const double r[18] = {b.time,
                              b.open,
                              b.high,
                              b.low,
                              b.close,
                              b.tick_volume,
                              b.spread,
                              step.equity,
                              step.balance,
                              step.pip,
                              step.point,
                              static_cast<double>(step.position),
                              step.entry,
                              step.lots,
                              step.sl.value_or(nan),
                              step.tp.value_or(nan),
                              step.entry_time,
                              static_cast<double>(orders.size() - before)};
        for (std::size_t f = 0; f < 18; ++f)
            col[f * count + j] = r[f];
    }
    s += orders;
}

// The head and the block in one write, so the harness wakes once and reads the block whole
// rather than in pieces of the stream's buffer.
bool send_block(FILE* in, const std::string& head, const std::string& block) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(block.data()), block.size()}};
    iovec* at = parts;
    int left = 2;
    const int fd = ::fileno(in);
    while (left > 0) {
        ssize_t n = ::writev(fd, at, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto done = static_cast<std::size_t>(n);
        while (left > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            ++at;
            --left;
        }
        if (left > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
    return true;
}

bool answer_of(const std::string& r, strategy::BarOutcome* out, std::string* error) {
    if (r.empty()) return true;
    if (r.rfind("O ", 0) == 0) return scripting::decode_outcome(r.substr(2), out, error);
    Fault f = fault_of(r);
    *error = f.line > 0 ? "line " + std::to_string(f.line) + ": " + f.message : f.message;
    return false;
}

bool on_bar(void* self, const strategy::BarStep& step, strategy::BarOutcome* out,
            std::string* error) {
    auto& m = *static_cast<Machine*>(self);
    if (m.blocks.ran_already(step)) return m.blocks.replay(step, out, error);
    std::size_t ahead = m.blocks.foresee(step);
    std::string& s = m.buf;
    put_block(s, m.orders, step, m.blocks.foreseen(), ahead + 1);
    std::string head = "K " + std::to_string(ahead + 1) + " " + std::to_string(s.size()) + "\n";
    Watchdog guard(m.child.pid, m.limit);
    // The stream is flushed after every other line, so the raw write keeps the order.
    if (!send_block(m.child.in, head, s) || !m.child.read_line()) {
        *error = "the Python strategy stopped without a word (its process ended).";
        return false;
    }
    // "0": every bar of the block gave nothing; "O k json": bar k of the block gave json.
    const std::string& r = m.child.line;
    if (r == "0") return m.blocks.ran(step, ahead + 1, nullptr, out, error);
    if (r.rfind("O ", 0) != 0) return answer_of(r, out, error);
    char* end = nullptr;
    unsigned long k = std::strtoul(r.c_str() + 2, &end, 10);
    if (!end || *end != ' ' || k > ahead) {
        *error = "the Python harness answered out of turn.";
        return false;
    }
    std::string answer(end + 1);
    return m.blocks.ran(step, k + 1, &answer, out, error);
}

std::string ui(void* self) {
    auto& m = *static_cast<Machine*>(self);
    if (std::fputs("U\n", m.child.in) < 0 || std::fflush(m.child.in) != 0 || !m.child.read_line())
        return {};
    return m.child.line.rfind("U ", 0) == 0 ? m.child.line.substr(2) : std::string();
}

void destroy(void* self) {
    delete static_cast<Machine*>(self);
}

void time_limit(void* self, double seconds) {
    static_cast<Machine*>(self)->limit = seconds;
}

std::string live_ui(void* self) {
    auto& m = *static_cast<Machine*>(self);
    if (std::fputs("L\n", m.child.in) < 0 || std::fflush(m.child.in) != 0 || !m.child.read_line())
        return {};
    return m.child.line.rfind("L ", 0) == 0 ? m.child.line.substr(2) : std::string();
}

int on_event(void* self, const std::string& event_json, strategy::BarOutcome* out,
             std::string* error) {
    auto& m = *static_cast<Machine*>(self);
    std::string line = "V " + event_json + "\n";
    Watchdog guard(m.child.pid, m.limit);
    if (std::fputs(line.c_str(), m.child.in) < 0 || std::fflush(m.child.in) != 0 ||
        !m.child.read_line()) {
        *error = "the Python strategy stopped without a word (its process ended).";
        return -1;
    }
    if (m.child.line == "N") return 0;
    if (m.child.line.rfind("O 0 ", 0) == 0)
        return scripting::decode_outcome(m.child.line.substr(4), out, error) ? 1 : -1;
    return answer_of(m.child.line, out, error) ? 0 : -1;
}

void calendar(void* self, const std::string& events_json) {
    auto& m = *static_cast<Machine*>(self);
    std::string line = "C " + events_json + "\n";
    if (std::fputs(line.c_str(), m.child.in) >= 0) std::fflush(m.child.in);
}

}  // namespace

std::optional<std::string> find_python(std::string* error) {
    const char* set = std::getenv("TOVIK_PYTHON");
    if (set && *set) {
        if (executable(set)) return std::string(set);
        *error = std::string("Python 3 was not found at ") + set +
                 " (TOVIK_PYTHON): install Python 3 or point TOVIK_PYTHON at its program to run "
                 "Python strategies.";
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (!dir.empty() && executable(dir + "/python3")) return dir + "/python3";
        at = end + 1;
    }
    *error =
        "Python 3 was not found: install Python 3 (python3) or set TOVIK_PYTHON to its "
        "program to run Python strategies.";
    return std::nullopt;
}

bool check(const std::string& path, scripting::Meta* meta, Fault* fault) {
    Child c;
    if (!start(c, "check", path, fault)) return false;
    std::fclose(c.in);
    c.in = nullptr;
    if (!c.read_line() || c.line.rfind("R ", 0) != 0) {
        *fault = fault_of(c.line);
        return false;
    }
    std::string error;
    if (!scripting::read_meta(nlohmann::json::parse(c.line.substr(2), nullptr, false), meta,
                              &error)) {
        *fault = {0, error};
        return false;
    }
    return true;
}

std::optional<strategy::Runtime> make_runtime(const std::string& path,
                                              const nlohmann::ordered_json& inputs, bool ui_on,
                                              const scripting::Meta& meta, Fault* fault,
                                              double start_limit) {
    auto m = std::make_unique<Machine>();
    if (!start(m->child, "run", path, fault)) return std::nullopt;
    std::string first =
        "I " + nlohmann::ordered_json{{"inputs", inputs}, {"ui", ui_on}}.dump() + "\n";
    Watchdog guard(m->child.pid, start_limit);
    if (std::fputs(first.c_str(), m->child.in) < 0 || std::fflush(m->child.in) != 0 ||
        !m->child.read_line() || m->child.line != "R") {
        *fault = fault_of(m->child.line);
        return std::nullopt;
    }
    strategy::Runtime r;
    r.info = {meta.name, meta.risk_pct};
    r.self = m.release();
    r.on_bar = on_bar;
    r.destroy = destroy;
    r.ui = ui;
    r.time_limit = time_limit;
    r.calendar = calendar;
    r.live_ui = live_ui;
    r.on_event = on_event;
    return r;
}

}  // namespace tovik::py
