// The plain C++ job the backtest job benchmark times `tovik backtest` against: reads a bars CSV
// as the engine does (the file mapped, the bars in memory advised for huge pages, fields by
// std::from_chars, blank lines skipped, times in order, prices finite), runs the EMA cross of
// ema_cross_rules.hpp over it and prints its trades, one a line ("side entry_time exit_time
// entry exit lots sl tp pnl", each number the shortest text that reads back the same), then
// "end TRADES FINAL_BALANCE MAX_DRAWDOWN MAX_DRAWDOWN_PCT".
// "ema_cross_ref FILE --parse" reads the bars alone and prints "bars COUNT CHECKSUM".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ema_cross_rules.hpp"

namespace {

struct Bar {
    double time = 0, open = 0, high = 0, low = 0, close = 0, tick_volume = 0, spread = 0;
};

// The whole file, mapped (read once, never copied), as the engine reads a bars file.
bool map_file(const char* path, std::string_view* text) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return false;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) return false;
    *text = {static_cast<const char*>(m), size};
    return true;
}

// Seven numbers a line after the header; false on anything else.
bool parse(std::string_view text, std::vector<Bar>* bars) {
    std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return false;
    const char* p = text.data() + eol + 1;
    const char* end = text.data() + text.size();
    std::size_t lines = 1;  // as the engine counts them: memchr, not a loop over every byte
    for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\n', end - q))); ++q)
        ++lines;
    bars->reserve(lines);
    // As the engine holds its bars: in huge pages where the system has them.
    constexpr std::uintptr_t kHuge = 2u << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(bars->data()) + kHuge - 1) & ~(kHuge - 1);
    const auto to =
        (reinterpret_cast<std::uintptr_t>(bars->data() + bars->capacity())) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    while (p < end) {
        if (*p == '\n' || (*p == '\r' && p + 1 < end && p[1] == '\n')) {  // a blank line
            p += *p == '\n' ? 1 : 2;
            continue;
        }
        double v[7];
        for (int k = 0; k < 7; ++k) {
            auto r = std::from_chars(p, end, v[k]);
            if (r.ec != std::errc()) return false;
            p = r.ptr;
            if (k < 6) {
                if (p == end || *p != ',') return false;
                ++p;
            }
        }
        if (p != end && *p == '\r') ++p;
        if (p != end && *p++ != '\n') return false;
        Bar b{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
        if (!std::isfinite(b.time + b.open + b.high + b.low + b.close)) return false;
        if (!bars->empty() && b.time <= bars->back().time) return false;
        bars->push_back(b);
    }
    return true;
}

void put(std::string& out, double x) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ema_cross_ref FILE [--parse]\n");
        return 2;
    }
    std::string_view text;
    std::vector<Bar> bars;
    if (!map_file(argv[1], &text) || !parse(text, &bars)) {
        std::fprintf(stderr, "ema_cross_ref: cannot read the bars of %s\n", argv[1]);
        return 2;
    }
    if (argc > 2 && std::string_view(argv[2]) == "--parse") {
        double sum = 0;
        for (const Bar& b : bars)
            sum += b.close;
        std::printf("bars %zu %.17g\n", bars.size(), sum);
        return 0;
    }
    auto r = ema_cross::run(bars.data(), bars.size());
    std::string out;
    out.reserve(r.trades.size() * 120 + 100);
    for (const auto& t : r.trades) {
        out += t.side > 0 ? "buy" : "sell";
        for (double x : {t.entry_time, t.exit_time, t.entry, t.exit, t.lots, t.sl, t.tp, t.pnl}) {
            out += ' ';
            put(out, x);
        }
        out += '\n';
    }
    out += "end " + std::to_string(r.trades.size());
    for (double x : {r.final_balance, r.max_drawdown, r.max_drawdown_pct}) {
        out += ' ';
        put(out, x);
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
