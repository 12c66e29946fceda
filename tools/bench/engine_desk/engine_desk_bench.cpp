// Prints the desk's figures:
//  1. quotes per second through the line handler with 50 open positions, 20 pending orders and a
//     management plan on every position, against an empty desk in the same process (the
//     reference); once on a quiet path (plans checked, nothing fires) and once with the stops
//     trailing on every quote (a state event each time);
//  2. the round trip of one "order" line through the real `tovik desk` (pipes, parse, gate, fill,
//     reply), p50 and p99, on an idle desk.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "desk/paper_desk.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kT0 = 1767261600000;

std::string symbols_line() {
    json spec = {{"name", "EURUSD"},   {"digits", 5},          {"point", 0.00001},
                 {"pip", 0.0001},      {"tick_size", 0.00001}, {"tick_value", 1.0},
                 {"volume_min", 0.01}, {"volume_max", 100.0},  {"volume_step", 0.01}};
    return json{{"cmd", "symbols"}, {"id", 0}, {"symbols", {spec}}}.dump();
}

std::string quote_line(double bid, std::int64_t t) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  R"({"cmd":"quote","symbol":"EURUSD","bid":%.5f,"ask":%.5f,"time_ms":%lld})", bid,
                  bid + 0.00012, static_cast<long long>(t));
    return buf;
}

void feed(tovik::desk::Desk& d, const std::string& line) {
    std::vector<std::string> out;
    std::string diag;
    tovik::desk::handle_line(d, line, out, diag);
}

// 50 positions (alternating sides) with plans, 20 pending orders far from the market.
tovik::desk::Desk full_book(bool trailing) {
    tovik::desk::Desk d = tovik::desk::new_desk(1e7);
    feed(d, symbols_line());
    feed(d, quote_line(1.1, kT0));
    for (int i = 0; i < 50; ++i) {
        bool buy = i % 2 == 0;
        json o = {{"cmd", "order"},
                  {"id", 1},
                  {"symbol", "EURUSD"},
                  {"side", buy ? "buy" : "sell"},
                  {"volume", 0.01 * (1 + i % 5)},
                  {"sl", buy ? 1.05 : 1.15}};
        feed(d, o.dump());
        std::int64_t ticket = d.account.next_ticket - 1;
        json plan = {{"cmd", "manage"},
                     {"id", 2},
                     {"ticket", ticket},
                     {"be_at_r", 40},
                     {"scale", {{{"price", buy ? 1.14 : 1.06}, {"fraction", 0.5}}}},
                     {"reverse_at", buy ? 1.145 : 1.055},
                     {"close_after_min", 10080}};
        plan["trail"] = trailing ? 0.0005 : 0.0005;
        if (!trailing) plan["trail_at"] = buy ? 1.149 : 1.051;
        feed(d, plan.dump());
    }
    for (int i = 0; i < 20; ++i) {
        bool buy = i % 2 == 0;
        json o = {{"cmd", "order"},     {"id", 3},
                  {"symbol", "EURUSD"}, {"side", buy ? "buy" : "sell"},
                  {"kind", "limit"},    {"price", buy ? 1.05 - i * 0.0001 : 1.15 + i * 0.0001},
                  {"volume", 0.01}};
        feed(d, o.dump());
    }
    if (d.account.positions.size() != 50 || d.account.orders.size() != 20)
        std::fprintf(stderr, "the book did not build: %zu positions, %zu orders\n",
                     d.account.positions.size(), d.account.orders.size());
    return d;
}

// Quotes per second over `lines`.
double rate(tovik::desk::Desk& d, const std::vector<std::string>& lines, std::size_t* outputs) {
    std::vector<std::string> out;
    std::string diag;
    *outputs = 0;
    auto start = Clock::now();
    for (const auto& l : lines) {
        out.clear();
        tovik::desk::handle_line(d, l, out, diag);
        *outputs += out.size();
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(lines.size()) / s;
}

void quotes_per_second() {
    const std::size_t n = 20000;
    std::vector<std::string> wobble, rising;
    for (std::size_t i = 0; i < n; ++i) {
        double w = 1.1 + ((i * 7919) % 21 - 10.0) * 0.00001;  // within 10 points of 1.1
        wobble.push_back(quote_line(w, kT0 + 1000 + static_cast<std::int64_t>(i) * 330));
        rising.push_back(
            quote_line(1.1 + static_cast<double>(i % 3000) * 0.00001 + (i / 3000) * 0.0,
                       kT0 + 1000 + static_cast<std::int64_t>(i) * 330));
    }
    tovik::desk::Desk empty = tovik::desk::new_desk(1e7);
    feed(empty, symbols_line());
    std::size_t outputs = 0;
    rate(empty, wobble, &outputs);  // warm up
    double ref = rate(empty, wobble, &outputs);

    tovik::desk::Desk quiet = full_book(false);
    double q = rate(quiet, wobble, &outputs);
    std::printf("quotes/s, empty desk (reference):                   %10.0f\n", ref);
    std::printf(
        "quotes/s, 50 positions + 20 orders + plans, quiet:  %10.0f  (%.2fx the reference; %zu "
        "output lines)\n",
        q, q / ref, outputs);

    tovik::desk::Desk busy = full_book(true);
    std::vector<std::string> first(rising.begin(), rising.begin() + 3000);
    double b = rate(busy, first, &outputs);
    std::printf(
        "quotes/s, same book, stops trailing on every quote: %10.0f  (%.2fx the reference; %zu "
        "output lines)\n",
        b, b / ref, outputs);
}

// Reads one line from `fd` into `line`, using `buf` as carry-over.
bool read_line(int fd, std::string& buf, std::string& line) {
    for (;;) {
        std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            line.assign(buf, 0, nl);
            buf.erase(0, nl + 1);
            return true;
        }
        char chunk[65536];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(got));
    }
}

// Sends `line` and waits for the reply whose re is `id`, skipping events.
bool request(tovik::Child& c, std::string& buf, const std::string& line, long long id) {
    std::string text = line + "\n";
    if (!tovik::write_all(c.in, text.data(), text.size())) return false;
    std::string out;
    std::string want = "\"re\":" + std::to_string(id);
    while (read_line(c.out, buf, out))
        if (out.find(want) != std::string::npos && out.find("\"ev\":") == std::string::npos)
            return true;
    return false;
}

// The same order handled in this process, without pipes: the reference for the round trip.
double in_process_order_micros() {
    tovik::desk::Desk d = tovik::desk::new_desk(10000);
    feed(d, symbols_line());
    feed(d, quote_line(1.1, kT0));
    const std::string order =
        R"({"cmd":"order","symbol":"EURUSD","side":"buy","volume":0.01,"sl":1.099,"id":7})";
    std::vector<double> micros;
    for (int i = 0; i < 3000; ++i) {
        auto start = Clock::now();
        feed(d, order);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        feed(d, R"({"cmd":"reset","id":8})");
    }
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

void order_round_trip() {
    tovik::SpawnOptions opts;
    opts.argv = {TOVIK_BUILD_DIR "/tovik", "desk", "--balance", "10000"};
    opts.pipe_stdin = opts.pipe_stdout = true;
    std::string error;
    auto child = tovik::spawn_child(opts, &error);
    if (!child) {
        std::printf("order round trip: the desk did not start: %s\n", error.c_str());
        return;
    }
    std::string buf;
    long long id = 1;
    request(
        *child, buf,
        json{{"cmd", "symbols"}, {"id", id}, {"symbols", json::parse(symbols_line())["symbols"]}}
            .dump(),
        id);
    ++id;
    std::string q = quote_line(1.1, kT0);
    tovik::write_all(child->in, (q + "\n").data(), q.size() + 1);
    std::vector<double> micros;
    const int rounds = 3000;
    for (int i = 0; i < rounds; ++i) {
        long long oid = id++;
        std::string order =
            R"({"cmd":"order","symbol":"EURUSD","side":"buy","volume":0.01,"sl":1.099,"id":)" +
            std::to_string(oid) + "}";
        auto start = Clock::now();
        if (!request(*child, buf, order, oid)) {
            std::printf("order round trip: the desk stopped answering\n");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Back to an idle desk before the next order (not timed).
        long long rid = id++;
        request(*child, buf, R"({"cmd":"reset","id":)" + std::to_string(rid) + "}", rid);
    }
    tovik::stop_child(*child, std::chrono::milliseconds(2000));
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };
    std::printf(
        "order round trip through tovik desk (%zu orders): p50 %.1f us, p99 %.1f us, max %.1f us\n",
        micros.size(), at(0.5), at(0.99), micros.back());
    double ref = in_process_order_micros();
    std::printf("the same order in process, no pipes (reference): p50 %.1f us (round trip %.1fx)\n",
                ref, at(0.5) / ref);
}

}  // namespace

int main() {
    quotes_per_second();
    order_round_trip();
    return 0;
}
