#include "py/py_runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Bars go to the harness in blocks: the current bar and the bars the backtester can foresee while
// the strategy gives nothing. The harness runs the strategy through the block until a bar gives
// something; the bars it ran before that are answered here without a round trip.
constexpr std::size_t kFirstBlock = 32;
constexpr std::size_t kMostBlock = 2048;

struct Machine {
    Child child;
    std::string buf;
    std::size_t block = kFirstBlock;
    std::vector<strategy::BarStep> foreseen;
    std::vector<std::vector<strategy::OrderView>> views;
    // Bars [from, answered) ran in the harness; the one at `answered` gave `answer` (when set).
    std::size_t from = 0, answered = 0;
    std::vector<strategy::BarStep> expected;  // the steps they were run with, from `from`
    std::vector<std::vector<strategy::OrderView>> expected_views;
    bool has_answer = false;
    std::string answer;
};

void put_number(std::string& s, double x) {
    s.append(reinterpret_cast<const char*>(&x), sizeof x);
}

// One bar as the harness reads it: 17 doubles, then the resting orders as JSON after their length.
void put_step(std::string& s, const strategy::BarStep& step) {
    const strategy::Bar& b = step.bars[step.index];
    const double nan = std::nan("");
    for (double x :
         {b.time, b.open, b.high, b.low, b.close, b.tick_volume, b.spread, step.equity,
          step.balance, step.pip, step.point, static_cast<double>(step.position), step.entry,
          step.lots, step.sl.value_or(nan), step.tp.value_or(nan), step.entry_time})
        put_number(s, x);
    std::string orders = scripting::orders_json(step.orders);
    auto n = static_cast<std::uint32_t>(orders.size());
    s.append(reinterpret_cast<const char*>(&n), sizeof n);
    s += orders;
}

bool same_value(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool same_orders(const std::vector<strategy::OrderView>* a,
                 const std::vector<strategy::OrderView>* b) {
    std::size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
    if (na != nb) return false;
    for (std::size_t k = 0; k < na; ++k) {
        const auto &x = (*a)[k], &y = (*b)[k];
        if (x.sell != y.sell || x.limit != y.limit || !same_value(x.price, y.price) ||
            x.tag != y.tag || x.bars_left != y.bars_left)
            return false;
    }
    return true;
}

// Whether the backtester shows the bar as it was foreseen when the harness ran it.
bool as_foreseen(const strategy::BarStep& a, const strategy::BarStep& b) {
    return a.index == b.index && a.position == b.position && a.open_trades == b.open_trades &&
           same_value(a.equity, b.equity) && same_value(a.balance, b.balance) &&
           same_value(a.entry, b.entry) && same_value(a.lots, b.lots) &&
           same_value(a.entry_time, b.entry_time) && a.sl == b.sl && a.tp == b.tp &&
           same_orders(a.orders, b.orders);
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
    if (step.index >= m.from && step.index <= m.answered &&
        step.index - m.from < m.expected.size()) {
        if (!as_foreseen(step, m.expected[step.index - m.from])) {
            *error = "the Python strategy and the backtest went out of step at bar " +
                     std::to_string(step.index) + ".";
            return false;
        }
        if (step.index < m.answered) return true;
        m.expected.clear();
        return !m.has_answer || answer_of(m.answer, out, error);
    }
    std::size_t ahead = step.ahead ? step.ahead->steps(m.block - 1, &m.foreseen, &m.views) : 0;
    std::string& s = m.buf;
    s.clear();
    put_step(s, step);
    for (std::size_t k = 0; k < ahead; ++k)
        put_step(s, m.foreseen[k]);
    std::string head = "K " + std::to_string(ahead + 1) + " " + std::to_string(s.size()) + "\n";
    if (std::fwrite(head.data(), 1, head.size(), m.child.in) != head.size() ||
        std::fwrite(s.data(), 1, s.size(), m.child.in) != s.size() ||
        std::fflush(m.child.in) != 0 || !m.child.read_line()) {
        *error = "the Python strategy stopped without a word (its process ended).";
        return false;
    }
    // "0": every bar of the block gave nothing; "O k json": bar k of the block gave json.
    const std::string& r = m.child.line;
    std::size_t given = ahead + 1;
    bool has_answer = false;
    std::string answer;
    if (r == "0") {
        m.block = std::min(kMostBlock, m.block * 2);
    } else if (r.rfind("O ", 0) == 0) {
        char* end = nullptr;
        unsigned long k = std::strtoul(r.c_str() + 2, &end, 10);
        if (!end || *end != ' ' || k >= given) {
            *error = "the Python harness answered out of turn.";
            return false;
        }
        given = k + 1;
        has_answer = true;
        answer = "O " + std::string(end + 1);
        m.block = kFirstBlock;
    } else {
        return answer_of(r, out, error);
    }
    if (given == 1) return !has_answer || answer_of(answer, out, error);
    // The later bars are answered as the backtester reaches them.
    m.from = step.index + 1;
    m.answered = step.index + given - 1;
    m.expected.assign(m.foreseen.begin(), m.foreseen.begin() + static_cast<long>(given - 1));
    m.expected_views.assign(m.views.begin(), m.views.begin() + static_cast<long>(given - 1));
    for (std::size_t k = 0; k < m.expected.size(); ++k)
        m.expected[k].orders = m.expected_views[k].empty() ? nullptr : &m.expected_views[k];
    m.has_answer = false;
    m.answer.clear();
    if (has_answer) {
        // Bar 0 of the block is this one; bar given - 1 answered.
        m.has_answer = true;
        m.answer = std::move(answer);
    }
    return true;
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
                                              const scripting::Meta& meta, Fault* fault) {
    auto m = std::make_unique<Machine>();
    if (!start(m->child, "run", path, fault)) return std::nullopt;
    std::string first =
        "I " + nlohmann::ordered_json{{"inputs", inputs}, {"ui", ui_on}}.dump() + "\n";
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
    return r;
}

}  // namespace tovik::py
