/*
 * Matches replies from the bridge and the desk to the threads that wait for them. A request puts a
 * promise into the shared pending map under its id, writes one JSON line and waits; a reader
 * thread takes the promise out by the id in the reply and fulfils it. Messages that no waiter
 * claims go on as pushes or events. Whoever removes an entry under the map's lock is the one that
 * may answer it. When a stream ends, its reader can answer the waiters left on its own side, told
 * apart by the "d" at the start of a key.
 */
#include "accounts/link.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "accounts/connect.hpp"
#include "accounts/orders.hpp"
#include "core/process.hpp"
#include "core/time.hpp"

namespace tovik::accounts {

using nlohmann::json;

namespace {

// The lead byte gives the number n of continuation bytes that must follow. E2 82 AC, for example,
// has n = 2 and passes; E2 82 at the end of the line fails the length check before anything past
// the end is read.
bool valid_utf8_line(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        const auto d = static_cast<unsigned char>(s[i + 1]);
        // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise
        // allow overlong forms, ED the surrogates, and F4 code points above U+10FFFF.
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
            (c == 0xF4 && d >= 0x90))
            return false;
        i += n + 1;
    }
    return true;
}

// Finding and erasing under one lock means that two threads cannot both get the slot, which
// matters because setting a promise twice throws. Null means that the key was never there or that
// someone else took it.
ReplySlot take_slot(ReplySlots& pending, const std::string& key) {
    return pending.with([&](auto& map) -> ReplySlot {
        const auto it = map.find(key);
        if (it == map.end()) return nullptr;
        ReplySlot slot = std::move(it->second);
        map.erase(it);
        return slot;
    });
}

// Waits for the slot; a reply that comes after the wait finds no slot and is dropped.
std::optional<json> wait_for(ReplySlots& pending, const std::string& key, std::future<json>& reply,
                             std::chrono::milliseconds wait) {
    if (reply.wait_for(wait) == std::future_status::ready) return reply.get();
    take_slot(pending, key);
    // The reader may have handed it over between the wait's end and the removal.
    if (reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return reply.get();
    return std::nullopt;
}

bool write_line(Locked<int>& fd_slot, const json& message) {
    // The compact dump escapes line breaks inside strings, so one message is exactly one line.
    // Invalid UTF-8 is replaced instead of making dump throw.
    const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The whole write happens under the lock, so lines from several threads do not mix. A negative
    // descriptor counts as not connected and gives false.
    return fd_slot.with([&](int fd) { return fd >= 0 && write_all(fd, line.data(), line.size()); });
}

// Text, fractions and negative numbers give nothing, so a bridge message with the id "d7" cannot
// claim a desk request.
std::optional<std::uint64_t> whole_id(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Answers, with `answer`, every waiter whose key `pick` takes.
template <class Pick>
void fail_waiting(ReplySlots& pending, Pick pick, const json& answer) {
    // The slots are moved out under the lock and answered after it is released, so no waiter wakes
    // while the map is still held.
    const auto gone = pending.with([&](auto& map) {
        std::vector<ReplySlot> out;
        for (auto it = map.begin(); it != map.end();) {
            if (pick(it->first)) {
                out.push_back(std::move(it->second));
                it = map.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    });
    for (const auto& slot : gone)
        slot->set_value(answer);
}

}  // namespace

std::chrono::milliseconds link_wait(double seconds) {
    double ms_per_s = 1000;
    if (const char* v = std::getenv("TOVIK_TEST_WAIT_MS_PER_S")) {
        char* end = nullptr;
        const double d = std::strtod(v, &end);
        // The override counts only when the whole text is a number above 0 and at most 1000, so it
        // cannot lengthen a wait. With 10, a 15 s wait becomes 150 ms.
        if (end != v && *end == '\0' && d > 0 && d <= 1000) ms_per_s = d;
    }
    return std::chrono::milliseconds(static_cast<long long>(seconds * ms_per_s));
}

// Whatever follows the last line end stays in buf for the next read. After "ab\ncd" the line "ab"
// is delivered and "cd" stays with scanned = 2; when "e\n" arrives, the search starts at index 2
// and "cde" is delivered.
void read_lines(int fd, const std::function<bool(std::string_view)>& line) {
    std::string buf;
    char chunk[65536];
    // Where the search for the next line end goes on: a long line (a history reply of many
    // megabytes) is scanned once, not again with every chunk.
    std::size_t scanned = 0;
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // An unfinished last line is dropped when the stream ends.
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;
             start = scanned = nl + 1) {
            // The view points into buf and holds only during the call; a callback that keeps the
            // text must copy it.
            std::string_view l(buf.data() + start, nl - start);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (!valid_utf8_line(l) || !line(l)) return;
        }
        buf.erase(0, start);
        scanned = buf.size();
    }
}

json bridge_request(AccountRuntime& account, json request, double seconds) {
    const std::uint64_t id = account.next_request_id.fetch_add(1);
    request["id"] = id;
    const std::string key = std::to_string(id);
    auto slot = std::make_shared<std::promise<json>>();
    auto reply = slot->get_future();
    // The slot must be in the map before the write, since the reply can arrive before write_line
    // returns and would find no waiter.
    account.pending->with([&](auto& map) { map[key] = slot; });
    if (!write_line(account.bridge_socket, request)) {
        take_slot(*account.pending, key);
        return {{"type", "error"}, {"error", "not connected"}};
    }
    if (auto r = wait_for(*account.pending, key, reply, link_wait(seconds))) return std::move(*r);
    return {{"type", "error"}, {"error", kNoAnswer}};
}

json desk_quote_command(const json& tick) {
    const json symbol = tick.is_object() ? tick.value("symbol", json()) : json();
    const json time = tick.is_object() ? tick.value("time_msc", json()) : json();
    // A time that is missing, fractional or too large for int64_t is replaced by the host's clock.
    // The unsigned case is checked apart because the conversion would otherwise turn it negative.
    const bool whole = time.is_number_integer() &&
                       (!time.is_number_unsigned() ||
                        time.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    return {{"cmd", "quote"},
            {"symbol", symbol.is_string() ? symbol : json("")},
            {"bid", tick.is_object() ? tick.value("bid", json()) : json()},
            {"ask", tick.is_object() ? tick.value("ask", json()) : json()},
            {"time_ms", whole ? time.get<std::int64_t>() : now_ms()}};
}

// The account is held weakly and locked per message, so the reader does not keep it alive between
// messages. The pending map is shared by itself, so replies can be handed over without the
// account.
void bridge_reader(int fd, std::weak_ptr<AccountRuntime> weak, std::shared_ptr<ReplySlots> pending,
                   std::uint64_t generation) {
    read_lines(fd, [&](std::string_view line) {
        json msg = json::parse(line, nullptr, false);
        // A line that is not JSON is skipped; returning false here would end the link.
        if (msg.is_discarded()) return true;
        if (msg.is_object()) {
            if (const auto id = whole_id(msg.value("id", json()))) {
                // A message whose id has no waiter, such as a late reply, falls through and is
                // judged by its type.
                if (auto slot = take_slot(*pending, std::to_string(*id))) {
                    slot->set_value(std::move(msg));
                    return true;
                }
            }
        }
        auto account = weak.lock();
        if (!account) return false;
        const json type = msg.is_object() ? msg.value("type", json()) : json();
        if (type == "bar") {
            emit_if_active(*account, "bar", msg);
        } else if (type == "tick") {
            // The result is ignored: without a running desk the tick still reaches the quote table
            // and the page.
            write_line(account->desk_input, desk_quote_command(msg));
            const json symbol = msg.value("symbol", json());
            const std::string key = symbol.is_string() ? symbol.get<std::string>() : "";
            account->quotes.with([&](auto& map) { map[key] = msg; });
            emit_if_active(*account, "tick", msg);
        }
        return true;
    });
    ::close(fd);
    // A link that ends on its own leaves nothing running and says why.
    auto account = weak.lock();
    // A changed generation or a cleared running flag means that the account was stopped or
    // connected anew. Going on would stop a link that this reader does not serve.
    if (!account || account->generation.load() != generation || !account->running.load()) return;
    // The requests this link carried get no answer now: say so at once rather than after their
    // wait. An order among them may have been filled; its caller treats it as unknown.
    fail_waiting(*pending, [](const std::string& key) { return !key.starts_with("d"); },
                 {{"type", "error"}, {"error", kNoAnswer}});
    stop_account(*account);
    const auto last = last_log_line(bridge_log_path(*account));
    set_account_status(*account, "stopped",
                       last ? "the MT5 bridge stopped: " + *last
                            : std::string("the MT5 bridge closed the connection"));
}

json account_desk_request(AccountRuntime& account, json command) {
    // Bridge and desk draw from one counter: if it stands at 7, this key is "d7" and the next
    // bridge request gets 8.
    const std::string key = "d" + std::to_string(account.next_request_id.fetch_add(1));
    command["id"] = key;
    auto slot = std::make_shared<std::promise<json>>();
    auto reply = slot->get_future();
    account.pending->with([&](auto& map) { map[key] = slot; });
    // A failed write is told as a plain failure, without the "unknown" mark that a timeout gets
    // below.
    if (!write_line(account.desk_input, command)) {
        take_slot(*account.pending, key);
        return {{"ok", false}, {"error", "the account desk is not running"}};
    }
    if (auto r = wait_for(*account.pending, key, reply, link_wait(15))) return std::move(*r);
    // The desk took the command: what it did is not known, so it is not told as failed.
    return {{"ok", false},
            {"unknown", true},
            {"error",
             "The desk did not answer in time: the outcome is unknown. Check your "
             "positions before you send it again."}};
}

void account_desk_reader(std::weak_ptr<AccountRuntime> weak, int fd,
                         std::shared_ptr<ReplySlots> pending) {
    read_lines(fd, [&](std::string_view line) {
        json msg = json::parse(line, nullptr, false);
        if (msg.is_discarded()) return true;
        // The desk names the request it answers in "re", as text, where the bridge repeats a
        // numeric "id".
        if (msg.is_object() && msg.contains("re") && msg["re"].is_string()) {
            const std::string re = msg["re"].get<std::string>();
            if (auto slot = take_slot(*pending, re)) {
                slot->set_value(std::move(msg));
                return true;
            }
            // The late answer to a request of ours that gave up waiting: nobody else's business.
            if (re.starts_with("d")) return true;
        }
        auto account = weak.lock();
        if (!account) return false;
        const json ev = msg.is_object() ? msg.value("ev", json()) : json();
        if (ev == "send") {
            // Orders need a thread of their own: execute_desk_orders sends the desk a command and
            // waits for the reply, which only this loop can read. Run here, it would block until
            // the wait ran out. The thread's shared pointer keeps the account alive meanwhile.
            std::thread(execute_desk_orders, account, std::move(msg)).detach();
            return true;
        }
        if (ev == "state") {
            const json state = msg.value("state", json());
            account->snapshot.set(state);
            emit_if_active(*account, "account", state);
        } else {
            // Anything else goes to the page as it came, including JSON that is not an object.
            emit_if_active(*account, "desk", msg);
        }
        return true;
    });
    ::close(fd);
    // A desk that is gone answers nobody: its waiters hear so now rather than after 15 s.
    fail_waiting(*pending, [](const std::string& key) { return key.starts_with("d"); },
                 {{"ok", false}, {"error", "the account desk is not running"}});
}

}  // namespace tovik::accounts
