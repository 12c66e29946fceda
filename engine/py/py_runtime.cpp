#include "py/py_runtime.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "core/sandbox.hpp"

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

// How long a side waits for the other by asking again before it sleeps in the kernel. A pipe's
// wake-up of a sleeping reader costs tens of microseconds on both sides, far more than the
// harness's usual answer takes; a wait longer than this is long enough that its wake-up does not
// matter.
constexpr auto kSpin = std::chrono::microseconds(300);

struct Child {
    pid_t pid = -1;
    int in = -1;   // the harness's standard input
    int out = -1;  // its protocol lines, read without blocking
    std::string line;
    std::string got;  // read from `out`, from `at` on not yet taken
    std::size_t at = 0;

    ~Child() {
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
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
    void close_input() {
        if (in >= 0) ::close(in);
        in = -1;
    }
    bool send(const std::string& text) {
        return in >= 0 && write_all(in, text.data(), text.size());
    }
    // More bytes into `got`; false at the end of the stream.
    bool more() {
        if (at > 0 && at == got.size()) {
            got.clear();
            at = 0;
        }
        char buf[1 << 14];
        auto until = std::chrono::steady_clock::now() + kSpin;
        for (int tries = 0;; ++tries) {
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
            // The harness may be waiting for this very processor.
            ::sched_yield();
            if ((tries & 15) == 15 && std::chrono::steady_clock::now() > until) {
                pollfd p{out, POLLIN, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            }
        }
    }
    // The next n bytes into `into`; false when the stream ends first.
    bool read_bytes(std::size_t n, std::string* into) {
        while (got.size() - at < n)
            if (!more()) return false;
        into->assign(got, at, n);
        at += n;
        return true;
    }
    bool read_line() {
        line.clear();
        for (;;) {
            std::size_t nl = got.find('\n', at);
            if (nl != std::string::npos) {
                line.assign(got, at, nl - at);
                at = nl + 1;
                return true;
            }
            if (!more()) {
                line.assign(got, at, std::string::npos);
                at = got.size();
                return !line.empty();
            }
        }
    }
};

std::atomic<bool> sealed_children{false};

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
    std::vector<std::string> args = {*python, "-c", harness, mode, path};
    if (sealed_children && sandbox_available()) {
        // Sealed: the interpreter and its packages, the script, and nothing else of this PC.
        SandboxSpec spec;
        spec.readable = python_readable_paths(*python);
        spec.readable.push_back(path);
        args[0] = python_real_executable(*python);
        args = sandboxed_argv(spec, std::move(args));
    }
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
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
    c.in = to_child[1];
    c.out = from_child[0];
    ::fcntl(c.out, F_SETFL, ::fcntl(c.out, F_GETFL) | O_NONBLOCK);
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
    std::string buf, orders, answer;
    scripting::Blocks blocks{"Python"};
    // The bars the harness holds already for the steps from `held_from` on: the bars after the
    // one that answered, which the next block begins with. A block shorter than what the
    // harness held sends no bars, and the harness keeps holding the ones past it.
    std::size_t held_from = 0;
    std::vector<strategy::Bar> held;
    bool sent_bars = false;  // whether the last block sent bars
};

// A step's account and position, as the harness keeps them from step to step.
constexpr std::size_t kState = 9;
void state_of(const strategy::BarStep& step, double* r) {
    const double nan = std::nan("");
    r[0] = step.balance;
    r[1] = step.pip;
    r[2] = step.point;
    r[3] = static_cast<double>(step.position);
    r[4] = step.entry;
    r[5] = step.lots;
    r[6] = step.sl.value_or(nan);
    r[7] = step.tp.value_or(nan);
    r[8] = step.entry_time;
}

bool same_bar(const strategy::Bar& a, const strategy::Bar& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A block as the harness reads it: "B" and 7 bytes, then 5 integers of 8 bytes (the bytes after
// them, the steps, the first step whose bar is new to the harness, the account changes, whether
// orders follow), then doubles: the new bars (7 each, as the bar record holds them), the equity of
// each step, the changes (the step, then balance, pip, point, position, entry, lots, sl, tp and
// entry time; the first step always has one), and with orders the length of each step's resting
// orders' JSON, then those texts. Most steps of a block change nothing but their equity, and most
// bars were sent with the block before.
void put_block(Machine& m, const strategy::BarStep& first,
               const std::vector<strategy::BarStep>& ahead, std::size_t count) {
    auto step_at = [&](std::size_t j) -> const strategy::BarStep& {
        return j == 0 ? first : ahead[j - 1];
    };
    auto bar_at = [&](std::size_t j) -> const strategy::Bar& {
        const strategy::BarStep& st = step_at(j);
        return st.bars[st.index];
    };
    std::size_t known = 0;
    if (first.index == m.held_from)
        while (known < count && known < m.held.size() && same_bar(m.held[known], bar_at(known)))
            ++known;
    const std::size_t fresh = count - known;
    m.sent_bars = fresh > 0;
    std::string& s = m.buf;
    s.resize(48 + (7 * fresh + count) * sizeof(double));
    std::memset(s.data(), 0, 8);
    s[0] = 'B';
    auto* d = reinterpret_cast<double*>(s.data() + 48);
    static_assert(sizeof(strategy::Bar) == 7 * sizeof(double));
    for (std::size_t j = known; j < count; ++j, d += 7)
        std::memcpy(d, &bar_at(j), sizeof(strategy::Bar));
    for (std::size_t j = 0; j < count; ++j)
        d[j] = step_at(j).equity;
    // The changes, after the equities.
    bool any_orders = false;
    std::size_t changes = 0;
    double last[kState], now[1 + kState];
    for (std::size_t j = 0; j < count; ++j) {
        const strategy::BarStep& st = step_at(j);
        any_orders = any_orders || (st.orders && !st.orders->empty());
        state_of(st, now + 1);
        if (j > 0 && std::memcmp(now + 1, last, sizeof last) == 0) continue;
        std::memcpy(last, now + 1, sizeof last);
        now[0] = static_cast<double>(j);
        s.append(reinterpret_cast<const char*>(now), sizeof now);
        ++changes;
    }
    m.orders.clear();
    if (any_orders) {
        const std::size_t lengths = s.size();
        s.resize(lengths + count * sizeof(double));
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t before = m.orders.size();
            m.orders += scripting::orders_json(step_at(j).orders);
            const double n = static_cast<double>(m.orders.size() - before);
            std::memcpy(s.data() + lengths + j * sizeof(double), &n, sizeof n);
        }
        s += m.orders;
    }
    const std::int64_t head[5] = {
        static_cast<std::int64_t>(s.size() - 48), static_cast<std::int64_t>(count),
        static_cast<std::int64_t>(known), static_cast<std::int64_t>(changes), any_orders ? 1 : 0};
    std::memcpy(s.data() + 8, head, sizeof head);
}

// After the harness ran `given` steps of the block of `count` from `first`: the bars it holds
// for the steps after.
void hold(Machine& m, const strategy::BarStep& first, std::size_t given, std::size_t count) {
    m.held_from = first.index + given;
    if (!m.sent_bars && count <= m.held.size()) {
        // The block's bars were the first `count` held, and the harness holds the rest still.
        m.held.erase(m.held.begin(), m.held.begin() + static_cast<std::ptrdiff_t>(given));
        return;
    }
    const auto& ahead = m.blocks.foreseen();
    m.held.clear();
    for (std::size_t j = given; j < count; ++j)
        m.held.push_back(ahead[j - 1].bars[ahead[j - 1].index]);
}

// A bar's packed answer (the harness's packed()): doubles (the actions, the texts, then kind,
// stop and target of each action, NaN for none, then each text's length) and the texts; false
// when it does not hold together.
bool unpack_answer(const std::string& b, strategy::BarOutcome* out) {
    auto cell = [&](std::size_t j) {
        double d;
        std::memcpy(&d, b.data() + j * sizeof d, sizeof d);
        return d;
    };
    if (b.size() < 2 * sizeof(double)) return false;
    const double na = cell(0), nt = cell(1);
    if (!(na >= 0 && nt >= 0 && na < 1e9 && nt < 1e9)) return false;
    const std::size_t actions = static_cast<std::size_t>(na), texts = static_cast<std::size_t>(nt);
    std::size_t at = (2 + 3 * actions + texts) * sizeof(double);
    if (at > b.size()) return false;
    for (std::size_t k = 0; k < actions; ++k) {
        const double kind = cell(2 + 3 * k), stop = cell(3 + 3 * k), target = cell(4 + 3 * k);
        strategy::Action act;
        act.kind = kind == 0   ? strategy::ActionKind::buy
                   : kind == 1 ? strategy::ActionKind::sell
                               : strategy::ActionKind::exit;
        if (!std::isnan(stop)) act.stop = stop;
        if (!std::isnan(target)) act.target = target;
        out->actions.push_back(act);
    }
    for (std::size_t k = 0; k < texts; ++k) {
        const double n = cell(2 + 3 * actions + k);
        if (!(n >= 0 && n <= static_cast<double>(b.size() - at))) return false;
        const std::size_t len = static_cast<std::size_t>(n);
        out->explains.emplace_back(b, at, len);
        at += len;
    }
    return at == b.size();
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
    const std::size_t count = ahead + 1;
    put_block(m, step, m.blocks.foreseen(), count);
    Watchdog guard(m.child.pid, m.limit);
    if (!m.child.send(m.buf) || !m.child.read_line()) {
        *error = "the Python strategy stopped without a word (its process ended).";
        return false;
    }
    // "0": every bar of the block gave nothing; "P k n" and n bytes: bar k of the block gave the
    // packed answer; "O k json": bar k of the block gave json.
    const std::string& r = m.child.line;
    if (r == "0") {
        hold(m, step, count, count);
        return m.blocks.ran(step, count, nullptr, out, error);
    }
    if (r.rfind("P ", 0) == 0) {
        char* end = nullptr;
        unsigned long k = std::strtoul(r.c_str() + 2, &end, 10);
        char* after = nullptr;
        unsigned long n = end && *end == ' ' ? std::strtoul(end + 1, &after, 10) : 0;
        strategy::BarOutcome read;
        if (!after || *after != '\0' || k > ahead || !m.child.read_bytes(n, &m.answer) ||
            !unpack_answer(m.answer, &read)) {
            *error = "the Python harness answered out of turn.";
            return false;
        }
        hold(m, step, k + 1, count);
        return m.blocks.ran(step, k + 1, std::move(read), out, error);
    }
    if (r.rfind("O ", 0) != 0) return answer_of(r, out, error);
    char* end = nullptr;
    unsigned long k = std::strtoul(r.c_str() + 2, &end, 10);
    if (!end || *end != ' ' || k > ahead) {
        *error = "the Python harness answered out of turn.";
        return false;
    }
    hold(m, step, k + 1, count);
    std::string answer(end + 1);
    return m.blocks.ran(step, k + 1, &answer, out, error);
}

std::string ui(void* self) {
    auto& m = *static_cast<Machine*>(self);
    if (!m.child.send("U\n") || !m.child.read_line()) return {};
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
    if (!m.child.send("L\n") || !m.child.read_line()) return {};
    return m.child.line.rfind("L ", 0) == 0 ? m.child.line.substr(2) : std::string();
}

int on_event(void* self, const std::string& event_json, strategy::BarOutcome* out,
             std::string* error) {
    auto& m = *static_cast<Machine*>(self);
    std::string line = "V " + event_json + "\n";
    Watchdog guard(m.child.pid, m.limit);
    if (!m.child.send(line) || !m.child.read_line()) {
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
    m.child.send(line);
}

}  // namespace

void seal_children(bool on) {
    sealed_children = on;
}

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
    c.close_input();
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
    if (!m->child.send(first) || !m->child.read_line() || m->child.line != "R") {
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
