// tovik: the engine program. "sample-bars" prints the sample series; "desk" runs the paper desk
// on standard input and output.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backtest/commands.hpp"
#include "core/process.hpp"
#include "desk/broker.hpp"
#include "desk/paper_desk.hpp"
#include "desk/saved_file.hpp"
#include "py/py_runtime.hpp"
#include "sample_bars.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: tovik sample-bars SEED COUNT SECONDS START\n"
    "       tovik desk --balance N [--saved FILE] [--key-fd FD]\n"
    "       tovik desk --broker --login N --key-fd FD\n"
    "       tovik check FILE.tvk\n"
    "       tovik backtest FILE.tvk --bars B.csv --json [flags]\n";

int refuse(const std::string& sentence) {
    std::cerr << "tovik: " << sentence << "\n" << kUsage;
    return 2;
}

// A decimal whole number made of digits only (a leading "-" when `negative_ok`).
std::optional<std::int64_t> whole(const std::string& text, bool negative_ok = false) {
    std::size_t i = negative_ok && !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() > 19 + i) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> seed_of(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

int run_sample_bars(const std::vector<std::string>& args) {
    if (args.size() != 4)
        return refuse("sample-bars takes four numbers: SEED COUNT SECONDS START.");
    auto seed = seed_of(args[0]);
    auto count = whole(args[1]);
    auto seconds = whole(args[2]);
    auto start = whole(args[3]);
    if (!seed) return refuse("SEED must be a whole number from 0 to 18446744073709551615.");
    if (!count || *count < 0 || static_cast<std::uint64_t>(*count) > tovik::kMostSampleBars)
        return refuse("COUNT must be a whole number from 0 to 10000000.");
    if (!seconds || *seconds < 1 || *seconds > 31'622'400)
        return refuse("SECONDS must be a whole number of seconds from 1 to 31622400.");
    if (!start || *start < 0 || *start > 253'402'300'799)
        return refuse("START must be seconds since 1970, from 0 to the year 9999.");
    auto bars = tovik::sample_bars(*seed, static_cast<std::uint64_t>(*count), *seconds, *start);
    std::cout << tovik::sample_bars_json(bars) << "\n";
    std::cout.flush();
    return std::cout ? 0 : 1;
}

// A job that leads its own process group (as the host starts it) takes the group with it when it
// is told to end, so no Python child or helper of the strategy outlives it.
void end_group_on_term(int) {
    ::kill(0, SIGKILL);
}

void end_with_group() {
    if (::getpgrp() != ::getpid()) return;
    struct sigaction sa {};
    sa.sa_handler = end_group_on_term;
    ::sigaction(SIGTERM, &sa, nullptr);
}

// The desk key as the host hands it over: on descriptor `text`, read to its end and closed.
std::optional<std::string> key_on_fd(const std::string& text) {
    const auto fd = whole(text);
    if (!fd || *fd < 3 || *fd > 1'000'000) return std::nullopt;
    return tovik::take_handed_over(static_cast<int>(*fd), 4096);
}

// `desk --broker --login N --key-fd FD`: the account desk of a live account.
int run_account_desk(const std::vector<std::string>& args) {
    std::optional<std::uint64_t> login;
    std::optional<std::string> hex;
    bool broker = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--key-fd" && i + 1 < args.size()) {
            hex = key_on_fd(args[++i]);
            if (!hex) return refuse("--key-fd must name the descriptor that holds the gate key.");
        } else if (args[i] == "--broker") {
            broker = true;
        } else if (args[i] == "--login" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            login = text.empty() || text.size() > 20 ||
                            text.find_first_not_of("0123456789") != std::string::npos
                        ? std::nullopt
                        : std::optional<std::uint64_t>(std::strtoull(text.c_str(), nullptr, 10));
            if (!login || *login == 0)
                return refuse("--login must be the account number in digits.");
        } else {
            return refuse("an account desk does not take \"" + args[i] + "\".");
        }
    }
    if (!broker || !login) return refuse("an account desk needs --broker and --login N.");
    auto key = tovik::desk::desk_key_bytes(hex ? *hex : "");
    if (hex) std::fill(hex->begin(), hex->end(), '\0');
    if (!key) return refuse("--key-fd must hand over the gate key as 64 hexadecimal characters.");
    std::ios::sync_with_stdio(false);
    tovik::desk::Desk desk = tovik::desk::new_broker_desk(*login, std::move(*key));
    return tovik::desk::run_desk(desk, std::cin, std::cout, std::cerr);
}

int run_desk(const std::vector<std::string>& args) {
    // A desk holds the key and the account: no other process of the user may read its memory.
    tovik::refuse_memory_readers();
    // The desk keeps the account; the rigs' Python runs sealed away from it.
    tovik::py::seal_children(true);
    if (std::find(args.begin(), args.end(), "--broker") != args.end() ||
        std::find(args.begin(), args.end(), "--login") != args.end())
        return run_account_desk(args);
    double balance = 10000;
    std::string saved;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--balance" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            char* end = nullptr;
            errno = 0;
            balance = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(balance) ||
                balance <= 0 || balance > 1e12)
                return refuse("--balance must be a number above 0.");
        } else if (args[i] == "--saved" && i + 1 < args.size() && !args[i + 1].empty()) {
            saved = args[++i];
        } else if (args[i] == "--key-fd" && i + 1 < args.size()) {
            // The paper desk hands no order out, so it only takes the key off its descriptor.
            auto key = key_on_fd(args[++i]);
            if (!key) return refuse("--key-fd must name the descriptor that holds the gate key.");
            std::fill(key->begin(), key->end(), '\0');
        } else {
            return refuse("desk does not take \"" + args[i] + "\".");
        }
    }
    std::ios::sync_with_stdio(false);
    tovik::desk::Desk desk = tovik::desk::new_desk(balance);
    // A rig's bar, and its start with the warm-up, may take this long before it is cut.
    auto seconds = [](const char* name, double fallback) {
        const char* v = std::getenv(name);
        char* end = nullptr;
        double s = v && *v ? std::strtod(v, &end) : 0;
        return v && *v && *end == '\0' && std::isfinite(s) && s > 0 && s <= 60 ? s : fallback;
    };
    desk.rig_time.bar_s = seconds("TOVIK_RIG_SECONDS", 1);
    desk.rig_time.start_s = seconds("TOVIK_RIG_START_SECONDS", 10);
    if (!saved.empty()) {
        std::string error;
        desk.saved = tovik::desk::open_saved_file(saved, &error);
        if (!desk.saved) return refuse("the saved account cannot be opened: " + error);
    }
    return tovik::desk::run_desk(desk, std::cin, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return refuse("say what to run.");
    std::string what = args.front();
    args.erase(args.begin());
    if (what == "sample-bars") return run_sample_bars(args);
    if (what == "desk") return run_desk(args);
    if (what == "check" || what == "backtest") {
        end_with_group();
        if (!args.empty())
            tovik::backtest::start_job_time_limit(args[0], tovik::backtest::job_time_limit());
        std::ios::sync_with_stdio(false);
        return what == "check" ? tovik::backtest::check_command(args, std::cout, std::cerr)
                               : tovik::backtest::backtest_command(args, std::cout, std::cerr);
    }
    return refuse("there is no command \"" + what + "\".");
}
