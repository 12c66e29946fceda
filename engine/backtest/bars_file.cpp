#include "backtest/bars_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tovik::backtest {

namespace {

constexpr std::string_view kBarsHeader = "time,open,high,low,close,tick_volume,spread";

std::string bars_row_error(std::size_t row, const std::string& path, const char* what) {
    return "row " + std::to_string(row) + " of the bars file " + path + what;
}

// A line's seven fields as strtod reads them from a copy of the line that ends at its NUL:
// leading blanks, a "+", hexadecimal, "inf" and "nan" and numbers out of range included. Only
// lines the plain reader below cannot take come here.
bool strtod_fields(std::string_view line, double v[7]) {
    const std::string copy(line);
    const char* p = copy.c_str();
    for (int k = 0; k < 7; ++k) {
        char* end = nullptr;
        v[k] = std::strtod(p, &end);
        const bool last = k == 6;
        if (end == p || (last ? *end != '\0' : *end != ',')) return false;
        p = end + (last ? 0 : 1);
    }
    return true;
}

bool digit_or_point(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

// A line of seven plain decimal numbers from `p`: each a digit or a point after an optional "-",
// in range, separated by commas, the last ending the line ("\n", "\r\n" or the end of the text).
// There std::from_chars reads what strtod reads, to the same double. The line's end in `*next`
// (past its "\n"); false when the line needs strtod_fields.
[[gnu::always_inline]] inline bool plain_fields(const char* p, const char* end, double v[7],
                                                const char** next) {
    for (int k = 0; k < 7; ++k) {
        const char* q = p + (p < end && *p == '-');
        if (q == end || !digit_or_point(*q)) return false;
        auto r = std::from_chars(p, end, v[k]);
        if (r.ec != std::errc()) return false;
        p = r.ptr;
        if (k < 6) {
            if (p == end || *p != ',') return false;
            ++p;
        }
    }
    // The line ends here, or at a line feed, or at a carriage return then a line feed or the end.
    if (p != end && *p == '\r') ++p;
    if (p != end) {
        if (*p != '\n') return false;
        ++p;
    }
    *next = p;
    return true;
}

// The whole file, read once: mapped when it is a regular file, else read to its end.
struct BarsText {
    const char* data = nullptr;
    std::size_t size = 0;
    void* mapped = nullptr;
    std::string read;
    BarsText() = default;
    BarsText(const BarsText&) = delete;
    BarsText& operator=(const BarsText&) = delete;
    ~BarsText() {
        if (mapped) ::munmap(mapped, size);
    }
};

bool load_bars_text(const std::string& path, BarsText* f, int* err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m != MAP_FAILED) {
            ::madvise(m, size, MADV_SEQUENTIAL);
            f->mapped = m;
            f->data = static_cast<const char*>(m);
            f->size = size;
            ::close(fd);
            return true;
        }
    }
    // A pipe, a device or a folder: what reads of it give until its end or an error (a folder
    // gives nothing).
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        f->read.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    f->data = f->read.data();
    f->size = f->read.size();
    return true;
}

// The line feeds of [p, end): memchr steps over the text many bytes at a time, where a loop over
// every byte (std::count at -O2) took five times as long.
std::size_t line_feeds(const char* p, const char* end) {
    std::size_t n = 0;
    while (
        (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
        ++n;
        ++p;
    }
    return n;
}

// Memory written once from start to end in huge pages where the system has them: a million
// bars are 56 MB, 14,000 first touches of small pages.
void advise_huge(void* p, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

bool parse_bars_csv(std::string_view text, const std::string& path, std::vector<strategy::Bar>* out,
                    std::string* error) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (p == end) {
        *error = "the bars file " + path + " is empty; it needs at least the line " +
                 std::string(kBarsHeader) + ".";
        return false;
    }
    // Row 1, the header; one "\r" before the line feed is dropped, as on every line.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    std::string_view head(p, (nl ? nl : end) - p);
    if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
    if (head != kBarsHeader) {
        *error = "the bars file " + path + " does not start with the line " +
                 std::string(kBarsHeader) + ".";
        return false;
    }
    p = nl ? nl + 1 : end;
    // Room for every line at once: a line feed ends each but perhaps the last.
    out->reserve(out->size() + line_feeds(p, end) + 1);
    advise_huge(out->data(), out->capacity() * sizeof(strategy::Bar));
    std::size_t row = 1;
    double v[7];
    while (p < end) {
        ++row;
        const char* next = nullptr;
        if (!plain_fields(p, end, v, &next)) {
            nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            std::string_view line(p, (nl ? nl : end) - p);
            next = nl ? nl + 1 : end;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) {
                p = next;
                continue;
            }
            if (!strtod_fields(line, v)) {
                *error = bars_row_error(row, path, " is not seven numbers separated by commas.");
                return false;
            }
        }
        p = next;
        strategy::Bar b{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
        if (!std::isfinite(b.time) || !std::isfinite(b.open) || !std::isfinite(b.high) ||
            !std::isfinite(b.low) || !std::isfinite(b.close)) {
            *error = bars_row_error(row, path, " has a time or price that is not a finite number.");
            return false;
        }
        if (!out->empty() && b.time <= out->back().time) {
            *error = "the bars file " + path + " is not in time order at row " +
                     std::to_string(row) + ".";
            return false;
        }
        out->push_back(b);
    }
    return true;
}

bool read_bars_file(const std::string& path, std::vector<strategy::Bar>* out, std::string* error) {
    BarsText f;
    int err = 0;
    if (!load_bars_text(path, &f, &err)) {
        *error = "cannot read the bars file " + path + ": " + std::strerror(err) + ".";
        return false;
    }
    return parse_bars_csv({f.data, f.size}, path, out, error);
}

}  // namespace tovik::backtest
