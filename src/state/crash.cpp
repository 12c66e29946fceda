/*
 * Leaves a JSON report in the data folder when the process dies of an uncaught exception or a
 * fatal signal, and when a handler's caught exception is passed in. install_crash_hook copies the
 * folder into a static buffer and keeps the earlier handlers, to which both hooks pass control
 * after writing. The exception paths build the report with the JSON library, while the signal path
 * keeps to stack buffers and system calls. Both get their file from open_report.
 */
#include "state/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "state/app.hpp"

namespace tovik::app {

namespace {

// Captured once at installation; read-only afterwards, also from signal handlers.
char g_dir[4096];
bool g_installed = false;
std::terminate_handler g_previous_terminate = nullptr;
// Indexed by signal number, so on_fatal_signal finds the earlier action without a search.
struct sigaction g_previous_actions[32];

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// mkdir -p with plain system calls (usable from a signal handler).
void make_dirs(const char* dir) {
    char buf[sizeof g_dir];
    const std::size_t n = strnlen(dir, sizeof buf - 1);
    memcpy(buf, dir, n);
    buf[n] = 0;
    // Starts at 1 so that the leading slash of an absolute path is not cut to an empty name. For
    // "/a/b" it makes "/a" at the second slash and "/a/b" at the terminator. Results are ignored,
    // since a folder that exists already is no error and a missing one shows when the report is
    // opened.
    for (std::size_t i = 1; i <= n; ++i) {
        if (buf[i] == '/' || buf[i] == 0) {
            const char c = buf[i];
            buf[i] = 0;
            ::mkdir(buf, 0700);
            buf[i] = c;
        }
    }
}

// Appends the decimal digits of v to out; returns the new end.
char* put_number(char* out, long long v) {
    // Digits come out lowest first and are then copied backwards: 305 is held as 5, 0, 3. A long
    // long has at most 19 digits, so 24 places are enough.
    char tmp[24];
    int k = 0;
    if (v < 0) v = 0;
    // The body runs once even for zero, which gives "0" instead of no digits.
    do {
        tmp[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (k)
        *out++ = tmp[--k];
    return out;
}

// Copies without the terminator and returns the new end, so calls can be chained. The caller must
// provide the room.
char* put_text(char* out, const char* s) {
    while (*s)
        *out++ = *s++;
    return out;
}

// Opens a fresh "crash-<n>.txt" with O_EXCL, trying later numbers when a name is taken.
int open_report(const char* dir, long long secs, char* path_out, std::size_t path_cap) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The 64 extra bytes take "/crash-", up to 19 digits, ".txt" and the terminator, 31 bytes
        // at most.
        char path[sizeof g_dir + 64];
        char* p = path;
        const std::size_t dn = strnlen(dir, sizeof g_dir - 1);
        memcpy(p, dir, dn);
        p += dn;
        p = put_text(p, "/crash-");
        // With secs 100 and "crash-100.txt" taken, the next try is "crash-101.txt".
        p = put_number(p, secs + attempt);
        p = put_text(p, ".txt");
        *p = 0;
        // O_EXCL makes the test for a free name and the creation one step, so two threads failing
        // in the same second get different files.
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (path_out) {
                const std::size_t len = static_cast<std::size_t>(p - path);
                memcpy(path_out, path, std::min(len + 1, path_cap));
            }
            return fd;
        }
        // Only a taken name is worth another number; a missing folder or a full disk would fail
        // the same way again.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "segmentation fault (SIGSEGV)";
        case SIGBUS:
            return "bus error (SIGBUS)";
        case SIGFPE:
            return "arithmetic fault (SIGFPE)";
        case SIGILL:
            return "illegal instruction (SIGILL)";
        case SIGABRT:
            return "aborted (SIGABRT)";
    }
    return "fatal signal";
}

void on_fatal_signal(int sig) {
    // Only system calls and our own formatting here: the process is in an unknown state.
    const long long secs = static_cast<long long>(::time(nullptr));
    make_dirs(g_dir);
    const int fd = open_report(g_dir, secs < 0 ? 0 : secs, nullptr, 0);
    if (fd >= 0) {
        char buf[512];
        char* p = buf;
        // The texts put together here are fixed and hold nothing that JSON would need escaped.
        p = put_text(p, "{\"at\":");
        p = put_number(p, secs);
        p = put_text(p, ",\"kind\":\"panic\",\"msg\":\"");
        p = put_text(p, signal_name(sig));
        p = put_text(p, "\",\"stack\":\"unknown:0\",\"version\":\"0.3.0\"}");
        ssize_t ignored = ::write(fd, buf, static_cast<std::size_t>(p - buf));
        (void)ignored;
        ::close(fd);
    }
    // Hand the signal on to the handler that was there before (or the default action).
    ::sigaction(sig, &g_previous_actions[sig], nullptr);
    ::raise(sig);
}

void on_terminate() {
    static std::once_flag once;
    // Several threads may terminate at once; the first writes the report and the others wait here
    // until it is done.
    std::call_once(once, [] {
        std::string msg = "panic", location = "unknown:0";
        // There is no current exception when std::terminate was called directly; the default texts
        // then stand.
        if (auto e = std::current_exception()) describe_failure(e, msg, location);
        write_crash_report(g_dir, msg, location);
    });
    // The report is written; SIGABRT from the previous handler must not write a second one.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGABRT, &dfl, nullptr);
    if (g_previous_terminate) g_previous_terminate();
    // Reached when there was no earlier handler or when it returned; a terminate handler must not
    // return.
    std::abort();
}

}  // namespace

// Rethrows the exception to sort it by type. Panic has to be caught before std::exception, its
// base, or its source location would be lost. A type not listed keeps the default texts.
void describe_failure(const std::exception_ptr& failure, std::string& msg, std::string& location) {
    msg = "panic";
    location = "unknown:0";
    try {
        std::rethrow_exception(failure);
    } catch (const Panic& p) {
        msg = p.what();
        location = std::string(p.where().file_name()) + ":" + std::to_string(p.where().line());
    } catch (const std::exception& e) {
        msg = e.what();
    } catch (const std::string& s) {
        msg = s;
    } catch (const char* s) {
        msg = s ? s : "panic";
    } catch (...) {
    }
    if (msg.empty()) msg = "panic";
}

std::optional<std::filesystem::path> write_crash_report(const std::filesystem::path& dir,
                                                        const std::string& msg,
                                                        const std::string& location) {
    try {
        const auto secs = now_seconds();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        char path[sizeof g_dir + 64];
        const int fd = open_report(dir.c_str(), secs, path, sizeof path);
        if (fd < 0) return std::nullopt;
        const nlohmann::json report = {
            {"kind", "panic"},
            {"msg",
             msg.empty() ? std::string("panic") : std::string(utf8_prefix(valid_utf8(msg), 600))},
            {"stack", valid_utf8(location)},
            {"version", kVersion},
            {"at", secs},
        };
        // dump() throws on invalid UTF-8, which is why both texts pass through valid_utf8 first.
        const std::string text = report.dump();
        ssize_t ignored = ::write(fd, text.data(), text.size());
        (void)ignored;
        ::close(fd);
        return std::filesystem::path(path);
    } catch (...) {
        return std::nullopt;
    }
}

void install_crash_hook(const std::filesystem::path& data_dir) {
    if (g_installed) return;
    const std::string d = data_dir.string();
    // The path must fit together with its terminator; otherwise no hook is installed and
    // crash_hook_dir stays empty.
    if (d.empty() || d.size() >= sizeof g_dir) return;
    // The folder is stored before the handlers are set, because they read it as soon as something
    // fails.
    memcpy(g_dir, d.c_str(), d.size() + 1);
    g_installed = true;
    g_previous_terminate = std::set_terminate(on_terminate);
    for (const int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESETHAND restores the default action on entry, so a second fault of the same kind
        // inside the handler ends the process instead of looping. SA_NODEFER leaves the signal
        // unblocked, so the raise at the handler's end takes effect at once.
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(sig, &sa, &g_previous_actions[sig]);
    }
}

std::optional<std::filesystem::path> crash_hook_dir() {
    if (!g_installed) return std::nullopt;
    return std::filesystem::path(g_dir);
}

void report_handler_failure(const std::exception_ptr& failure) {
    const auto dir = crash_hook_dir();
    if (!dir) return;
    std::string msg, location;
    describe_failure(failure, msg, location);
    write_crash_report(*dir, msg, location);
}

}  // namespace tovik::app
