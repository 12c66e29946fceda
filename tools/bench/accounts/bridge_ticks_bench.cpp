// Ticks a second through the host's bridge reader (desk quote line, quote table, page event) for
// 40 symbols, against a bare loop that only splits and parses the same socket's lines.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "accounts/link.hpp"
#include "core/process.hpp"

using namespace tovik;
using namespace tovik::accounts;
using nlohmann::json;

namespace {

// Tick i belongs to symbol i % 40, so the symbols take turns and each gets 10,000 of the 400,000
// ticks.
constexpr int kSymbols = 40;
constexpr int kTicks = 400000;

// Writes every tick line into the socket, then closes it.
std::thread feed(int fd) {
    return std::thread([fd] {
        std::string batch;
        // Prices repeat every 100 ticks while time_msc grows by one each tick. Tick 141 is SYM21
        // with a bid of 1.10041.
        for (int i = 0; i < kTicks; ++i) {
            const json tick = {{"type", "tick"},
                               {"symbol", "SYM" + std::to_string(i % kSymbols)},
                               {"bid", 1.1 + (i % 100) * 0.00001},
                               {"ask", 1.1002 + (i % 100) * 0.00001},
                               {"time_msc", 1700000000000LL + i}};
            batch += tick.dump() + "\n";
            // Many lines share one write, which keeps the writer's system calls few next to the
            // reader's work.
            if (batch.size() > 65536) {
                write_all(fd, batch.data(), batch.size());
                batch.clear();
            }
        }
        // Sends the lines left below the batch limit. The close after it gives the reader its end
        // of stream, without which a read loop would wait on.
        write_all(fd, batch.data(), batch.size());
        ::close(fd);
    });
}

// Sets up by hand an account that is active and connected, with no terminal or desk process, then
// runs the reader on this thread until the stream ends. The setup is done before the clock starts.
double host_reader() {
    auto registry = std::make_shared<AccountRegistry>();
    std::size_t events = 0;
    registry->emit = [&](const std::string&, const json&) { ++events; };
    auto account = new_account_runtime({{"id", "mt5-1"}, {"login", 1}}, registry);
    registry->accounts.set({account});
    registry->active_id.set("mt5-1");
    account->status.set({"connected", std::nullopt});
    // Quote lines for the desk are still written to a real descriptor, but nothing has to read
    // them.
    account->desk_input.set(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    const auto start = std::chrono::steady_clock::now();
    auto writer = feed(sv[1]);
    bridge_reader(sv[0], account, account->pending, 0);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The thread must be joined before its object goes away, or the program terminates. The time
    // is already taken by then.
    writer.join();
    ::close(account->desk_input.exchange(-1));
    // One event is expected for each tick, so another count means the rate below does not describe
    // the full work.
    if (events != static_cast<std::size_t>(kTicks)) std::fprintf(stderr, "lost events\n");
    return kTicks / s;
}

// Uses the same feed as host_reader(), so the cost of building and sending the lines weighs on
// both rates.
double bare_loop() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    const auto start = std::chrono::steady_clock::now();
    auto writer = feed(sv[1]);
    std::size_t parsed = 0;
    read_lines(sv[0], [&](std::string_view line) {
        // With exceptions off, a line that is not valid JSON yields a discarded value, which is no
        // object and adds 0.
        parsed += json::parse(line, nullptr, false).is_object();
        return true;
    });
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    ::close(sv[0]);
    return parsed / s;
}

}  // namespace

int main() {
    bare_loop();  // warm up
    const double bare = bare_loop();
    const double host = host_reader();
    std::printf(
        "bridge reader, %d symbols: %.0f ticks/s; bare parse loop: %.0f ticks/s; "
        "ratio %.2f\n",
        kSymbols, host, bare, host / bare);
}
