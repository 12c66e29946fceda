// Prints the desk's figures:
//  1. quotes per second through the line handler with 50 open positions, 20 pending orders and a
//     management plan on every position, against an empty desk in the same process (the
//     reference); once on a quiet path (plans checked, nothing fires) and once with the stops
//     trailing on every quote (a state event each time);
//  2. the round trip of one "order" line through the real `tovik desk` (pipes, parse, gate, fill,
//     reply), p50 and p99, on an idle desk;
//  3. quotes per second with 20 coded rigs (10 JavaScript, 10 Tovik Script, M1, four markets, a
//     quote per market per desk second) and 50 armed triggers, against the empty desk fed the
//     same quotes in the same process; again with 5 Python rigs added; a bar close and a
//     3001-bar "bot_start" per language (p50, p99); the "state" answer while the rigs run (p99);
//  4. an order's round trip through `tovik desk --saved` with 1,000 open positions next to 10,
//     alternating, to its reply and to its state event (p50).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "desk/paper_desk.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
// Desk time zero in milliseconds, a whole minute: 1767261600 seconds divide evenly by 60. Quotes
// count forward from it and bars_of counts back from it, so a one-minute bar begins wherever the
// second passed to quote_of is a multiple of 60.
constexpr std::int64_t kT0 = 1767261600000;

// The one-market spec. order_round_trip and open_book parse its "symbols" array back out to send
// it under their own ids, so a change here reaches the child desks as well.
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

// Drops the desk's replies and diagnostics, so a refused command goes unnoticed here. A caller
// that depends on the outcome has to look at the desk itself, as full_book does with its counts.
void feed(tovik::desk::Desk& d, const std::string& line) {
    std::vector<std::string> out;
    std::string diag;
    tovik::desk::handle_line(d, line, out, diag);
}

// 50 positions (alternating sides) with plans, 20 pending orders far from the market.
tovik::desk::Desk full_book(bool trailing) {
    tovik::desk::Desk d = tovik::desk::new_desk(1e7);
    feed(d, symbols_line());
    // The quote goes in ahead of the orders, because a market order needs a price to fill at.
    feed(d, quote_line(1.1, kT0));
    for (int i = 0; i < 50; ++i) {
        bool buy = i % 2 == 0;
        // Volumes run from 0.01 to 0.05 and start over after five orders. The stops start about
        // 0.05 from the entry, outside both quote paths of quotes_per_second, whose bids stay
        // between 1.0999 and 1.12999.
        json o = {{"cmd", "order"},
                  {"id", 1},
                  {"symbol", "EURUSD"},
                  {"side", buy ? "buy" : "sell"},
                  {"volume", 0.01 * (1 + i % 5)},
                  {"sl", buy ? 1.05 : 1.15}};
        feed(d, o.dump());
        // feed threw the reply away, so the ticket is worked out from the account: the order just
        // filled took the number before next_ticket. This holds while an order uses up one ticket
        // and no other command comes in between.
        std::int64_t ticket = d.account.next_ticket - 1;
        // The scale and reverse_at prices (1.14 and 1.145 for buys, 1.06 and 1.055 for sells) lie
        // outside both quote paths. The 20000 quotes, 330 ms apart, cover 110 minutes, far short
        // of the 10080 in close_after_min.
        json plan = {{"cmd", "manage"},
                     {"id", 2},
                     {"ticket", ticket},
                     {"be_at_r", 40},
                     {"scale", {{{"price", buy ? 1.14 : 1.06}, {"fraction", 0.5}}}},
                     {"reverse_at", buy ? 1.145 : 1.055},
                     {"close_after_min", 10080}};
        plan["trail"] = trailing ? 0.0005 : 0.0005;
        // This is what keeps the quiet book quiet: its trail waits for 1.149 or 1.051, while the
        // wobbling quotes stay within 10 points of 1.1. The trailing book goes without the level,
        // so its stops can move from the start.
        if (!trailing) plan["trail_at"] = buy ? 1.149 : 1.051;
        feed(d, plan.dump());
    }
    for (int i = 0; i < 20; ++i) {
        bool buy = i % 2 == 0;
        // Buy limits run from 1.05 down to 1.0482 and sell limits from 1.1501 up to 1.1519. No
        // quote path gets there, so the 20 orders stay pending through the timed run.
        json o = {{"cmd", "order"},     {"id", 3},
                  {"symbol", "EURUSD"}, {"side", buy ? "buy" : "sell"},
                  {"kind", "limit"},    {"price", buy ? 1.05 - i * 0.0001 : 1.15 + i * 0.0001},
                  {"volume", 0.01}};
        feed(d, o.dump());
    }
    // Refusals are invisible through feed, so the counts are checked once at the end. A short book
    // is reported on stderr and still returned, and the figures that follow then belong to a
    // smaller book.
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
        // Clearing keeps the vector's capacity, so the loop does not allocate it anew for each
        // quote, and the size added below counts this line's outputs alone.
        out.clear();
        tovik::desk::handle_line(d, l, out, diag);
        *outputs += out.size();
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(lines.size()) / s;
}

// Both paths are formatted before any clock starts, so rate times the desk's parsing and handling
// but not the making of the quotes.
void quotes_per_second() {
    const std::size_t n = 20000;
    std::vector<std::string> wobble, rising;
    for (std::size_t i = 0; i < n; ++i) {
        // The multiplier leaves 2 modulo 21, so 21 quotes in a row visit each offset once: i = 0
        // gives -10 points (1.09990), i = 1 gives -8 (1.09992), i = 10 gives +10 (1.10010).
        // Subtracting the double 10.0 matters, since an integer 10 would wrap the unsigned
        // remainder below zero.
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
    // One climb of a point per quote, from 1.1 to 1.12999. At i = 3000 the path drops back to 1.1,
    // far below stops trailed 0.0005 behind the top, so a longer run would time a burst of closes
    // as well.
    std::vector<std::string> first(rising.begin(), rising.begin() + 3000);
    double b = rate(busy, first, &outputs);
    std::printf(
        "quotes/s, same book, stops trailing on every quote: %10.0f  (%.2fx the reference; %zu "
        "output lines)\n",
        b, b / ref, outputs);
}

// Reads one line from `fd` into `line`, using `buf` as carry-over.
bool read_line(int fd, std::string& buf, std::string& line) {
    // The carry-over is searched before reading, since one read can bring several lines and the
    // rest wait in `buf` for the next call. Each descriptor therefore needs its own `buf`, passed
    // to every read of it.
    for (;;) {
        std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            line.assign(buf, 0, nl);
            buf.erase(0, nl + 1);
            return true;
        }
        char chunk[65536];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        // End of stream and a read error both end the wait. An unfinished last line stays in `buf`
        // and is not handed out.
        if (got <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(got));
    }
}

// Sends `line` and waits for the reply whose re is `id`, skipping events.
bool request(tovik::Child& c, std::string& buf, const std::string& line, long long id) {
    std::string text = line + "\n";
    if (!tovik::write_all(c.in, text.data(), text.size())) return false;
    std::string out;
    // The match is on the raw text, which keeps JSON parsing out of the timed round trip. It
    // relies on ids that rise and on one request being out at a time, as "re":7 is also found at
    // the start of "re":70.
    std::string want = "\"re\":" + std::to_string(id);
    // Lines passed over on the way are gone for good. A caller that wants an event sent before the
    // reply cannot use this and has to read the lines itself.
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
    // The clock covers the order alone. The reset after it clears the position, so the 3000
    // samples all meet the same small book, as in order_round_trip.
    for (int i = 0; i < 3000; ++i) {
        auto start = Clock::now();
        feed(d, order);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        feed(d, R"({"cmd":"reset","id":8})");
    }
    std::sort(micros.begin(), micros.end());
    return micros[micros.size() / 2];
}

// Times orders one by one against a child desk: the next is sent after the last was answered, so
// the figure is latency and not throughput. The same order in process then shows how much of it
// the pipes cost.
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
    // The quote carries no id and is not waited for. The first order follows it down the same
    // pipe, so the desk reads the quote first. The temporary string lives until the call returns,
    // and the added 1 is its newline.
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
            // Samples taken so far are still reported below; the count in the printed line shows
            // how many there were.
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Back to an idle desk before the next order (not timed).
        long long rid = id++;
        request(*child, buf, R"({"cmd":"reset","id":)" + std::to_string(rid) + "}", rid);
    }
    tovik::stop_child(*child, std::chrono::milliseconds(2000));
    // Without a sample, size() - 1 would wrap around and back() would have nothing to refer to.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    // The rank is cut down to a whole index, without interpolation: with 3000 samples p99 is 0.99
    // * 2999 = 2969.01, so element 2969.
    auto at = [&](double p) { return micros[static_cast<std::size_t>(p * (micros.size() - 1))]; };
    std::printf(
        "order round trip through tovik desk (%zu orders): p50 %.1f us, p99 %.1f us, max %.1f us\n",
        micros.size(), at(0.5), at(0.99), micros.back());
    double ref = in_process_order_micros();
    std::printf("the same order in process, no pipes (reference): p50 %.1f us (round trip %.1fx)\n",
                ref, at(0.5) / ref);
}

// ---- an order with many positions open

// A desk as the host runs it (its account kept in a file of its own) with `open` positions.
struct BookDesk {
    // Held by pointer so that a BookDesk can exist before open_book has spawned its process; it
    // stays null if that fails.
    std::unique_ptr<tovik::Child> child;
    std::string buf;
    long long id = 1;
    std::string dir;
};

bool open_book(BookDesk& b, int open) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tovik-desk-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    b.dir = tmpl;
    tovik::SpawnOptions opts;
    opts.argv = {TOVIK_BUILD_DIR "/tovik",     "desk", "--balance", "1e9", "--saved",
                 b.dir + "/markets-paper.json"};
    opts.pipe_stdin = opts.pipe_stdout = true;
    std::string error;
    auto child = tovik::spawn_child(opts, &error);
    if (!child) return false;
    b.child = std::make_unique<tovik::Child>(std::move(*child));
    // Takes the members of a command without the braces, adds the next id and waits for that
    // reply, so each step below is done before the next is sent.
    auto send = [&](const std::string& body) {
        long long i = b.id++;
        return request(*b.child, b.buf, "{" + body + ",\"id\":" + std::to_string(i) + "}", i);
    };
    if (!send(R"("cmd":"symbols","symbols":)" + json::parse(symbols_line())["symbols"].dump()) ||
        !send(R"("cmd":"restore","state":null)") ||
        !send(R"("cmd":"quote","symbol":"EURUSD","bid":1.1,"ask":1.10012,"time_ms":)" +
              std::to_string(kT0)))
        return false;
    // request drops events while it looks for a reply, so one order's state event is taken off the
    // pipe during the wait for the next order's reply. After the loop the last order's event is
    // still to be read.
    for (int i = 0; i < open; ++i)
        if (!send(R"("cmd":"order","symbol":"EURUSD","side":"buy","volume":0.01,"sl":1.099,)"
                  R"("comment":"book")"))
            return false;
    // The last order's state event, before anything is timed.
    for (std::string line; read_line(b.child->out, b.buf, line);)
        if (line.rfind("{\"ev\":\"state\"", 0) == 0) return true;
    return false;
}

// One order's round trip (to its reply) and the time until its state event, in microseconds;
// the position is closed again (not timed).
bool book_order(BookDesk& b, double* reply_us, double* state_us) {
    long long oid = b.id++;
    const std::string order =
        R"({"cmd":"order","symbol":"EURUSD","side":"buy","volume":0.01,"sl":1.099,"id":)" +
        std::to_string(oid) + "}\n";
    auto start = Clock::now();
    if (!tovik::write_all(b.child->in, order.data(), order.size())) return false;
    std::string line, ticket;
    bool replied = false;
    // Two stages in one loop: up to the reply, state events are passed over, as they belong to
    // earlier work; after it, the first state event is taken as this order's. Both times run from
    // the same start, so the second includes the first.
    while (read_line(b.child->out, b.buf, line)) {
        if (!replied && line.find("\"re\":" + std::to_string(oid)) != std::string::npos) {
            *reply_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            replied = true;
            // The ticket is needed to close the position again. Parsing comes after the reply time
            // is taken, so it counts towards the state event's time but not the reply's.
            ticket = std::to_string(json::parse(line).value("ticket", 0));
        } else if (replied && line.rfind("{\"ev\":\"state\"", 0) == 0) {
            *state_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            break;
        }
    }
    // The close's own lines, its state event last, are read here, outside the time.
    long long cid = b.id++;
    // If the stream ended before a reply there is no ticket to close, so the test on `replied` has
    // to come first. Closing brings the book back to its set size, 10 or 1000, before the next
    // sample.
    if (!replied ||
        !request(*b.child, b.buf,
                 R"({"cmd":"close","ticket":)" + ticket + R"(,"id":)" + std::to_string(cid) + "}",
                 cid))
        return false;
    while (read_line(b.child->out, b.buf, line))
        if (line.rfind("{\"ev\":\"state\"", 0) == 0) return true;
    return false;
}

void order_with_many_open() {
    BookDesk small, large;
    if (!open_book(small, 10) || !open_book(large, 1000)) {
        std::printf("order with open positions: the desks did not start\n");
        return;
    }
    std::vector<double> reply[2], state[2];
    // Alternating, so both see the same machine and disk.
    for (int i = 0; i < 400; ++i)
        for (int k = 0; k < 2; ++k) {
            double r = 0, s = 0;
            if (!book_order(k ? large : small, &r, &s)) {
                std::printf("order with open positions: a desk stopped answering\n");
                return;
            }
            reply[k].push_back(r);
            state[k].push_back(s);
        }
    // Each desk is stopped before its directory goes, since it keeps its account file there while
    // it runs.
    for (auto* b : {&small, &large}) {
        tovik::stop_child(*b->child, std::chrono::milliseconds(5000));
        std::filesystem::remove_all(b->dir);
    }
    for (int k = 0; k < 2; ++k) {
        std::sort(reply[k].begin(), reply[k].end());
        std::sort(state[k].begin(), state[k].end());
    }
    // Takes sorted samples. Reaching this point means all 400 rounds succeeded, so index 200
    // exists for both desks.
    auto p50 = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf(
        "order round trip, account kept on disk: 10 open p50 %.1f us, 1000 open p50 %.1f us "
        "(%.2fx); until the state event: %.1f us, %.1f us (%.2fx)\n",
        p50(reply[0]), p50(reply[1]), p50(reply[1]) / p50(reply[0]), p50(state[0]), p50(state[1]),
        p50(state[1]) / p50(state[0]));
}

// ---- coded rigs

const char* kJs = R"(export const meta = { name: "EMA", risk: "0.5%" };
export function onBar(ctx) {
  const a = ctx.ta.atr(14);
  const f = ctx.ta.ema(ctx.close, 9), s = ctx.ta.ema(ctx.close, 21);
  if (ctx.crossAbove(f, s)) ctx.buy({ stop: a * 2, target: a * 3 });
  if (ctx.crossBelow(f, s)) ctx.sell({ stop: a * 2, target: a * 3 });
}
)";

// The same rule as kJs and kPy: a cross of the 9 and 21 EMAs, a stop at 2 ATR and a target at 3.
// Change all three together, or the figures per language compare different work.
const char* kTvk = R"(strategy "EMA 9 21" (risk: 0.5%)

on bar:
  a = atr(14)
  if ema(close, 9) crosses above ema(close, 21):
    buy stop: a * 2, target: a * 3
  if ema(close, 9) crosses below ema(close, 21):
    sell stop: a * 2, target: a * 3
)";

const char* kPy = R"(meta = {"name": "EMA", "risk": "0.5%"}


def on_bar(ctx):
    a = ctx.ta.atr(14)
    f = ctx.ta.ema(ctx.close, 9)
    s = ctx.ta.ema(ctx.close, 21)
    if ctx.cross_above(f, s):
        ctx.buy(stop=a * 2, target=a * 3)
    if ctx.cross_below(f, s):
        ctx.sell(stop=a * 2, target=a * 3)
)";

// The market index used throughout the rig figures points into this array and kBase alike, and
// four_specs picks the digits by it too, so the order must stay the same in all three.
const char* kSymbols[] = {"EURUSD", "GBPUSD", "USDJPY", "XAUUSD"};
const double kBase[] = {1.1, 1.3, 150.0, 1900.0};

json four_specs() {
    json out = json::array();
    for (int i = 0; i < 4; ++i) {
        // Market 2, USDJPY, has 3 digits, market 3, XAUUSD, has 2, and the others 5. `point` below
        // must agree with this choice.
        int digits = i == 2 ? 3 : i == 3 ? 2 : 5;
        double point = i == 2 ? 0.001 : i == 3 ? 0.01 : 0.00001;
        out.push_back({{"name", kSymbols[i]},
                       {"digits", digits},
                       {"point", point},
                       {"pip", point * 10},
                       {"tick_size", point},
                       {"tick_value", 1.0},
                       {"volume_min", 0.01},
                       {"volume_max", 100.0},
                       {"volume_step", 0.01}});
    }
    return out;
}

// A walk per market, the same for every run.
double price_at(int market, long second) {
    double x = static_cast<double>(second);
    // Two sine waves around the base price, one repeating after about 609 seconds and one after
    // about 82, together at most 0.27 % away: EURUSD stays between 1.09703 and 1.10297. Negative
    // seconds work as well, which lets bars_of draw history from the same curve the quotes
    // continue.
    return kBase[market] * (1 + 0.002 * std::sin(x / 97.0 + market) + 0.0007 * std::sin(x / 13.0));
}

std::string quote_of(int market, long second) {
    double bid = price_at(market, second);
    // The spread is 0.012 % of the base price: 0.000132 for EURUSD, 0.018 for USDJPY.
    double spread = kBase[market] * 0.00001 * 12;
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  R"({"cmd":"quote","symbol":"%s","bid":%.6f,"ask":%.6f,"time_ms":%lld})",
                  kSymbols[market], bid, bid + spread, static_cast<long long>(kT0 + second * 1000));
    return buf;
}

json bars_of(int market, int count) {
    json out = json::array();
    for (int i = count; i > 0; --i) {
        // Bars come out oldest first. With a count of 200 the first starts at second -12000 and
        // the last at -60, closing at -1, just before the first timed quote at 0.
        long t0 = -60L * i;
        double o = price_at(market, t0), c = price_at(market, t0 + 59);
        // High and low are the larger and smaller of open and close, widened by 0.01 %, not the
        // curve's true extremes within the minute. That is enough to keep open and close inside
        // the range.
        out.push_back(
            {kT0 / 1000 + t0, o, std::max(o, c) * 1.0001, std::min(o, c) * 0.9999, c, 60, 12});
    }
    return out;
}

// The common ground for all rig figures, reference included. Each market gets a quote at second
// -1, so it has a price before rigs start, and the timed quotes from second 0 carry the time
// forward.
tovik::desk::Desk rig_desk() {
    tovik::desk::Desk d = tovik::desk::new_desk(1e6);
    d.rig_time.bar_s = 5;
    d.rig_time.start_s = 60;
    feed(d, json{{"cmd", "symbols"}, {"id", 0}, {"symbols", four_specs()}}.dump());
    for (int m = 0; m < 4; ++m)
        feed(d, quote_of(m, -1));
    return d;
}

bool start_rig(tovik::desk::Desk& d, const std::string& id, const char* script, int market,
               int bars, double* seconds = nullptr) {
    json cmd = {{"cmd", "bot_start"},
                {"id", 1},
                {"bot", id},
                {"name", id},
                {"script", script},
                {"symbol", kSymbols[market]},
                {"tf", 60},
                {"level", "full_auto"},
                {"bars", bars_of(market, bars)}};
    std::string line = cmd.dump();
    std::vector<std::string> out;
    std::string diag;
    // The command with its bars is already built as text, so the time covers the desk's parsing
    // and the rig's start, not the making of 3001 bars.
    auto t0 = Clock::now();
    tovik::desk::handle_line(d, line, out, diag);
    if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The first output line is taken as the reply. No output, or a reply without "ok", counts as a
    // failed start.
    bool ok = !out.empty() && json::parse(out[0]).value("ok", false);
    if (!ok)
        std::fprintf(stderr, "%s did not start: %s\n", id.c_str(),
                     out.empty() ? "" : out[0].c_str());
    return ok;
}

void arm_triggers(tovik::desk::Desk& d) {
    for (int i = 0; i < 50; ++i) {
        int m = i % 4;
        // Levels at twice or half the base price cannot be met by a curve that moves 0.27 %:
        // EURUSD waits below 0.55, GBPUSD above 2.6. The 1440 minutes also outlast the hour of
        // quotes at most, so all 50 stay armed.
        json cmd = {{"cmd", "arm"},
                    {"id", 2},
                    {"symbol", kSymbols[m]},
                    {"when", i % 2 ? "above" : "below"},
                    {"level", kBase[m] * (i % 2 ? 2.0 : 0.5)},
                    {"minutes", 1440},
                    {"order", {{"side", "buy"}, {"volume", 0.01}}}};
        feed(d, cmd.dump());
    }
}

// Markets take turns within each second, so time does not run backwards from line to line: 1800
// seconds make 7200 lines, with market m of second s at index 4 * s + m.
std::vector<std::string> rig_quotes(long seconds) {
    std::vector<std::string> lines;
    for (long s = 0; s < seconds; ++s)
        for (int m = 0; m < 4; ++m)
            lines.push_back(quote_of(m, s));
    return lines;
}

// Sorts its own copy, so the caller's samples keep their order. An empty set gives 0, which is
// what gets printed for a language whose rig did not start.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * (v.size() - 1))];
}

void rigs_figures() {
    const long seconds = 1800;  // 30 one-minute bars a rig
    const auto lines = rig_quotes(seconds);
    std::size_t outputs = 0;
    // The best of three fresh desks each, so that a busy machine's pauses do not set the ratio.
    double ref = 0;
    for (int k = 0; k < 3; ++k) {
        tovik::desk::Desk empty = rig_desk();
        ref = std::max(ref, rate(empty, lines, &outputs));
    }
    // Builds a new desk on each call, because a run leaves positions and rig state behind. With i
    // % 4 the first two markets get three rigs per language and the last two get two.
    auto rigged = [] {
        tovik::desk::Desk d = rig_desk();
        for (int i = 0; i < 10; ++i) {
            start_rig(d, "js." + std::to_string(i), kJs, i % 4, 200);
            start_rig(d, "tvk." + std::to_string(i), kTvk, i % 4, 200);
        }
        arm_triggers(d);
        return d;
    };
    double with = 0;
    for (int k = 0; k < 2; ++k) {
        tovik::desk::Desk spare = rigged();
        with = std::max(with, rate(spare, lines, &outputs));
    }
    // The third run's desk is kept, since the "state" timing below goes on from where its quotes
    // end. The rate printed is the best of the three runs, while the output and position counts
    // come from this one.
    tovik::desk::Desk d = rigged();
    with = std::max(with, rate(d, lines, &outputs));
    std::printf("quotes/s, empty desk, 4 markets (reference):        %10.0f\n", ref);
    std::printf(
        "quotes/s, 10 JS + 10 Tovik Script rigs, 50 triggers: %10.0f  (%.2fx the reference; %zu "
        "output lines, %zu positions)\n",
        with, with / ref, outputs, d.account.positions.size());

    // The "state" answer while they run: one between every 40 quotes of a second pass.
    std::vector<double> state_us;
    {
        // Twice the seconds, of which the second half is used, so the desk sees time go on from
        // second 1800 instead of repeating. The 7200 quotes give 180 "state" samples.
        const auto more = rig_quotes(seconds * 2);
        std::vector<std::string> out;
        std::string diag;
        for (std::size_t i = lines.size(); i < more.size(); ++i) {
            out.clear();
            tovik::desk::handle_line(d, more[i], out, diag);
            if (i % 40 == 0) {
                out.clear();
                auto t0 = Clock::now();
                tovik::desk::handle_line(d, R"({"cmd":"state","id":9})", out, diag);
                state_us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
    }
    std::printf("\"state\" answer while 20 rigs run, in process: p50 %.0f us, p99 %.0f us\n",
                pct(state_us, 0.5), pct(state_us, 0.99));

    tovik::desk::Desk p = rig_desk();
    for (int i = 0; i < 10; ++i) {
        start_rig(p, "js." + std::to_string(i), kJs, i % 4, 200);
        start_rig(p, "tvk." + std::to_string(i), kTvk, i % 4, 200);
    }
    bool python = true;
    // start_rig stands to the left of && so that it runs even after an earlier failure; the other
    // way round, the first failure would skip the remaining starts.
    for (int i = 0; i < 5; ++i)
        python = start_rig(p, "py." + std::to_string(i), kPy, i % 4, 200) && python;
    arm_triggers(p);
    if (python) {
        double withpy = rate(p, lines, &outputs);
        std::printf(
            "quotes/s, the same and 5 Python rigs:                %10.0f  (%.2fx the reference)\n",
            withpy, withpy / ref);
    } else {
        std::printf("quotes/s with Python rigs: Python did not start\n");
    }

    // One rig per language: the quote that closes its bar, and its start over 3001 bars.
    struct Lang {
        const char* name;
        const char* script;
        int starts;
    };
    for (Lang l :
         {Lang{"JavaScript", kJs, 10}, Lang{"Tovik Script", kTvk, 10}, Lang{"Python", kPy, 5}}) {
        std::vector<double> start_ms, close_us;
        // A new desk for each start, so no earlier rig or its positions weigh on the sample. A
        // failed start ends the loop for that language, and pct works with what was gathered.
        for (int k = 0; k < l.starts; ++k) {
            tovik::desk::Desk one = rig_desk();
            double s = 0;
            if (!start_rig(one, "one", l.script, 0, 3001, &s)) break;
            start_ms.push_back(s * 1000);
            std::vector<std::string> out;
            std::string diag;
            for (long sec = 0; sec < 600; ++sec) {
                out.clear();
                std::string q = quote_of(0, sec);
                auto t0 = Clock::now();
                tovik::desk::handle_line(one, q, out, diag);
                // The first quote of a new minute closes the bar before it, so seconds 60, 120 and
                // so on to 540 count: 9 samples a start, 90 for ten starts. Second 0 is left out,
                // as no quoted minute lies behind it.
                if (sec % 60 == 0 && sec > 0)
                    close_us.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        }
        std::printf(
            "%-12s: bot_start over 3001 bars p50 %.1f ms, p99 %.1f ms; bar close p50 %.0f "
            "us, p99 %.0f us\n",
            l.name, pct(start_ms, 0.5), pct(start_ms, 0.99), pct(close_us, 0.5),
            pct(close_us, 0.99));
    }
}

}  // namespace

// A part whose child desk does not start prints a line and returns, so the parts after it still
// run and the exit status stays 0.
int main(int argc, char** argv) {
    // "book": only the order with many positions open.
    if (argc > 1 && std::string(argv[1]) == "book") {
        order_with_many_open();
        return 0;
    }
    quotes_per_second();
    order_round_trip();
    order_with_many_open();
    rigs_figures();
    return 0;
}
