/*
 * Limits the process's address space and ends the job with a prepared sentence when it runs out.
 * bound_address_space writes the sentence and the bound into globals first and installs the
 * handlers last, because a handler may run when nothing more can be allocated. A failed new and a
 * crash close to the bound both end in say_and_end.
 */
#include "strategy/memory_limit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tovik::strategy {

namespace {

char g_message[4096];
std::size_t g_message_size = 0;
std::uint64_t g_bound = 0;

// Bytes of address space this process maps, from /proc/self/statm; 0 when it cannot be read.
// Async-signal-safe.
std::uint64_t mapped_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 0;
    std::uint64_t pages = 0;
    // The first field of statm is the total mapped size in pages; parsing stops at the space
    // behind it.
    std::from_chars(buf, buf + n, pages);
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void say_and_end() {
    // Plain write and _exit need no memory and run no exit handlers, so this also works inside a
    // signal handler.
    ssize_t ignored = ::write(2, g_message, g_message_size);
    (void)ignored;
    ::_exit(4);
}

void on_crash(int sig) {
    // A runtime that cannot map more memory may stop with a fault of its own rather than an error.
    if (g_bound && mapped_bytes() + (std::uint64_t{64} << 20) >= g_bound) say_and_end();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

std::uint64_t job_memory_limit_bytes() {
    std::uint64_t mib = 4096;
    if (const char* v = std::getenv("TOVIK_JOB_MEMORY_MB"); v && *v) {
        std::uint64_t n = 0;
        const char* end = v + std::strlen(v);
        const auto [p, ec] = std::from_chars(v, end, n);
        // A value such as "512x" or "32" leaves the 4096 default. The upper bound of 2^30 MiB
        // keeps the shift below within 64 bits.
        if (ec == std::errc() && p == end && n >= 64 && n <= (std::uint64_t{1} << 30)) mib = n;
    }
    return mib << 20;
}

std::string memory_limit_message(const std::string& file) {
    return file + ": the strategy went over the job's memory limit (" +
           std::to_string(job_memory_limit_bytes() >> 20) + " MiB)";
}

bool is_memory_fault(const std::string& message) {
    return message.find("MemoryError") != std::string::npos ||
           message.find("Out of memory") != std::string::npos;
}

void bound_address_space(const std::string& file) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow takes terabytes of address space; a bound on it measures nothing.
    (void)file;
    return;
#endif
    const std::string text = memory_limit_message(file) + "\n";
    // A sentence longer than the buffer is cut.
    g_message_size = std::min(text.size(), sizeof g_message);
    std::memcpy(g_message, text.data(), g_message_size);
    const std::uint64_t now = mapped_bytes();
    if (now == 0) return;
    g_bound = now + job_memory_limit_bytes();
    rlimit current{};
    ::getrlimit(RLIMIT_AS, &current);
    // A soft limit that is already as tight stays, as this one would only loosen it.
    if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur <= g_bound) return;
    const rlimit bound{g_bound, current.rlim_max};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) return;
    std::set_new_handler([] { say_and_end(); });
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGABRT})
        ::sigaction(sig, &sa, nullptr);
}

}  // namespace tovik::strategy
