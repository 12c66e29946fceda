/*
 * Keeps a WebSocket to the relay open for the paired room and carries messages both ways between
 * it and the page. start_live_link puts a queue in the single slot and spawns a Task, which gets a
 * ticket, connects, serves and, after a lost connection, waits and tries again. The page's calls
 * lock the slot before the queue; the task locks just the queue. The task's coroutines share one
 * strand and one timer, whose cancel is the wake-up signal. Replacing or removing the link clears
 * `sender`, and the task then ends by itself.
 */
#include "pairlink/live_link.hpp"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "assistant/gateway_relay.hpp"
#include "auth/gateway_key.hpp"
#include "core/json_member.hpp"
#include "gateway/addresses.hpp"
#include "gateway/gateway_client.hpp"

namespace tovik::pairlink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::thread_pool::executor_type>;

namespace {

constexpr std::size_t kMaxOut = 140000;
constexpr std::size_t kMaxIn = 200000;

// The queue between the page's calls and the task. `sender` goes when the link is replaced or
// removed; `receiver` goes when the task ends.
struct LinkQueue {
    std::mutex m;
    std::deque<std::string> texts;
    bool sender = true;
    bool receiver = true;
    std::function<void()> wake;  // set once by the task before anything can be queued
};

struct LiveLinkSlot {
    std::mutex m;
    std::string room;
    std::shared_ptr<LinkQueue> queue;
};

LiveLinkSlot& live_link() {
    static LiveLinkSlot slot;
    return slot;
}

void drop_sender(const std::shared_ptr<LinkQueue>& q) {
    if (!q) return;
    std::lock_guard lock(q->m);
    q->sender = false;
    // Called with q->m held: wake only posts to the strand and does not take this mutex, so it
    // cannot deadlock here.
    if (q->wake) q->wake();
}

// The link's waits, divided by TOVIK_TEST_LINK_WAITS so that tests see minutes in seconds.
struct Waits {
    std::chrono::milliseconds ping{45000};
    std::chrono::milliseconds connect{20000};
    std::chrono::milliseconds unit{1000};  // one second of the back-off
};

Waits link_waits() {
    Waits w;
    const char* v = std::getenv("TOVIK_TEST_LINK_WAITS");
    // Text that is no number reads as 0 and leaves the waits alone. A value of 100 gives a ping
    // every 450 ms, 200 ms to connect and 10 ms per back-off second.
    const long d = v ? std::strtol(v, nullptr, 10) : 1;
    if (d > 1) {
        w.ping /= d;
        w.connect /= d;
        w.unit /= d;
    }
    return w;
}

struct RelayAddress {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string base_path;
};

bool loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// wss:// anywhere, ws:// only to this machine: the ticket is the socket's one credential.
std::optional<RelayAddress> relay_address(const std::string& base) {
    RelayAddress a;
    std::string rest;
    if (base.starts_with("wss://")) {
        a.tls = true;
        rest = base.substr(6);
    } else if (base.starts_with("ws://")) {
        rest = base.substr(5);
    } else {
        return std::nullopt;
    }
    const auto slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    a.base_path = slash == std::string::npos ? "" : rest.substr(slash);
    // run() appends its own path and query to base_path, so a base with ? or # would spoil the
    // target.
    if (a.base_path.find_first_of("?#") != std::string::npos) return std::nullopt;
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    a.host_header = authority;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        a.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::nullopt;
        a.port = after.empty() ? "" : after.substr(1);
    } else {
        const auto colon = authority.find(':');
        a.host = authority.substr(0, colon);
        a.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    }
    if (a.port.empty()) a.port = a.tls ? "443" : "80";
    if (!a.tls && !loopback_host(a.host)) return std::nullopt;
    return a;
}

// run() tries again only after `down` or when no socket opened; the other values end the task.
enum class Outcome { down, unpaired, ended, gone };

// The coroutines of a Task run on its strand, so the timer and the reader's state need no lock;
// the queue, shared with other threads, does. The lambda in start_live_link keeps the Task alive
// until run() returns.
struct Task {
    app::App& app;
    std::string room;
    std::shared_ptr<LinkQueue> queue;
    Strand strand;
    std::shared_ptr<asio::steady_timer> timer;
    Waits waits = link_waits();

    // Emits only while this task's link is still the one the page asked for, so an old room's
    // close cannot reach a new pairing.
    void emit(json data) {
        {
            std::lock_guard lock(queue->m);
            if (!queue->sender) return;
        }
        // The lock has ended before the shell is called. `data` must be an object; its `room` is
        // set here, over any value the relay sent.
        data["room"] = room;
        if (!app.shell.emit) return;
        try {
            app.shell.emit("main", "markets:event", {{"type", "pair"}, {"data", std::move(data)}});
        } catch (...) {
            // A window that is gone drops the event.
        }
    }

    bool sender_alive() {
        std::lock_guard lock(queue->m);
        return queue->sender;
    }

    // A text leaves the queue before it is written, so one whose write fails is not sent again;
    // those behind it stay for the next connection.
    std::optional<std::string> next_text() {
        std::lock_guard lock(queue->m);
        if (queue->texts.empty()) return std::nullopt;
        std::string t = std::move(queue->texts.front());
        queue->texts.pop_front();
        return t;
    }

    bool has_texts() {
        std::lock_guard lock(queue->m);
        return !queue->texts.empty();
    }

    // Returns at the given time or on a cancel, and the ignored error does not tell which. Callers
    // therefore test their own condition again afterwards.
    asio::awaitable<void> sleep_until(Clock::time_point at) {
        timer->expires_at(at);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // The ticket request blocks on libcurl, so it runs on the blocking pool.
    asio::awaitable<gateway::GatewayResult> ask_ticket(const std::string& key) {
        auto result = std::make_shared<std::optional<gateway::GatewayResult>>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        app.blocking.post([this, key, result, done, t = timer, s = strand] {
            const json body = json::object();
            auto r = gateway::gateway_request(*app.state.client, "POST",
                                              "/api/markets/pair/" + room + "/ticket", key, &body);
            asio::post(s, [result, done, t, r = std::move(r)]() mutable {
                *result = std::move(r);
                done->store(true);
                t->cancel();
            });
        });
        // The hour only limits one sleep. A queued text cancels the timer too, so `done` decides,
        // and it is set after the result is in place.
        while (!done->load())
            co_await sleep_until(Clock::now() + std::chrono::hours(1));
        co_return std::move(**result);
    }

    // A spawned coroutine does the reading while this one does the writing, since a Beast stream
    // allows one read and one write at a time. Texts, pings and the close go out one after another
    // from the loop below.
    template <class Ws>
    asio::awaitable<Outcome> serve(Ws& ws) {
        struct Reader {
            bool done = false;
            Outcome outcome = Outcome::down;
            Clock::time_point heard = Clock::now();
        };
        auto rd = std::make_shared<Reader>();
        ws.control_callback(
            [rd](websocket::frame_type, beast::string_view) { rd->heard = Clock::now(); });
        asio::co_spawn(
            strand,
            [this, &ws, rd]() -> asio::awaitable<void> {
                for (;;) {
                    beast::flat_buffer buf;
                    boost::system::error_code ec;
                    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) {
                        // Close code 4404 is taken as the end of the pairing. Any other read error
                        // leaves `down`, so run() connects again.
                        if (ec == websocket::error::closed && ws.reason().code == 4404) {
                            emit({{"type", "unpaired"}});
                            rd->outcome = Outcome::unpaired;
                        }
                        break;
                    }
                    // Set before the filters: a message that is binary, too large or not an object
                    // is dropped, but still shows that the relay is there.
                    rd->heard = Clock::now();
                    if (!ws.got_text() || buf.size() > kMaxIn) continue;
                    json msg = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
                    if (!msg.is_object()) continue;
                    const json type = member_or_null(msg, "type");
                    if (type == "pong") continue;
                    emit(msg);
                    if (type == "unpaired") {
                        rd->outcome = Outcome::unpaired;
                        break;
                    }
                }
                rd->done = true;
                timer->cancel();
            },
            asio::detached);

        Outcome outcome = Outcome::down;
        auto next_ping = Clock::now() + waits.ping;
        ws.text(true);
        for (;;) {
            bool failed = false;
            // Queued texts go before the `sender` test, so what the page queued before an unlink
            // is still written before the close.
            while (!rd->done) {
                const auto text = next_text();
                if (!text) break;
                boost::system::error_code ec;
                co_await ws.async_write(asio::buffer(*text),
                                        asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    failed = true;
                    break;
                }
            }
            if (!sender_alive()) {
                // open() removed the deadline, so the closing handshake gets one of its own; a
                // silent peer would otherwise hold it up.
                beast::get_lowest_layer(ws).expires_after(waits.connect);
                boost::system::error_code ec;
                co_await ws.async_close(websocket::close_reason{},
                                        asio::redirect_error(asio::use_awaitable, ec));
                outcome = Outcome::gone;
                break;
            }
            if (rd->done) {
                outcome = rd->outcome;
                break;
            }
            const auto now = Clock::now();
            if (!failed && now >= next_ping) {
                boost::system::error_code ec;
                co_await ws.async_write(asio::buffer(std::string_view("ping")),
                                        asio::redirect_error(asio::use_awaitable, ec));
                failed = static_cast<bool>(ec);
                next_ping = now + waits.ping;
            }
            // Nothing heard, not even "pong", for two ping periods: the socket is silently gone.
            if (failed || now - rd->heard >= 2 * waits.ping) {
                outcome = Outcome::down;
                break;
            }
            // A text queued during the ping's write has already spent its cancel, so the queue is
            // tested again before sleeping. With nothing heard since 0 s, the wake-ups come at 45
            // s for a ping and at 90 s to give up.
            if (!has_texts()) co_await sleep_until(std::min(next_ping, rd->heard + 2 * waits.ping));
        }
        // Closing the socket makes a pending read fail. The reader holds a reference to `ws`, a
        // local of run(), so it must have ended before this returns.
        beast::get_lowest_layer(ws).close();
        while (!rd->done)
            co_await sleep_until(Clock::now() + std::chrono::hours(1));
        if (outcome == Outcome::down) emit({{"type", "down"}});
        co_return outcome;
    }

    // Resolves, connects and shakes hands within the connect wait; nothing on failure.
    template <class Ws>
    asio::awaitable<bool> open(Ws& ws, const RelayAddress& a, const std::string& target) {
        boost::system::error_code ec;
        asio::ip::tcp::resolver resolver(strand);
        auto& tcp = beast::get_lowest_layer(ws);
        // One deadline, set once, covers the connect and the handshakes together, not each of
        // them.
        tcp.expires_after(waits.connect);
        const auto found = co_await resolver.async_resolve(
            a.host, a.port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        co_await tcp.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
            auto& tls = ws.next_layer();
            if (!SSL_set_tlsext_host_name(tls.native_handle(), a.host.c_str())) co_return false;
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification(a.host));
            co_await tls.async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
        }
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
        co_await ws.async_handshake(a.host_header, target,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        // Without this the connect deadline would cut the working socket; from here serve()
        // watches for silence.
        tcp.expires_never();
        co_return true;
    }

    template <class Ws>
    asio::awaitable<std::optional<Outcome>> connect_and_serve(Ws& ws, const RelayAddress& a,
                                                              const std::string& target,
                                                              int& backoff) {
        // Every awaited value is named first: GCC 12 miscompiles a co_await inside a condition.
        const bool opened = co_await open(ws, a, target);
        if (!opened) co_return std::nullopt;
        // A connection that opened starts the back-off over.
        backoff = 2;
        emit({{"type", "up"}});
        const Outcome served = co_await serve(ws);
        co_return served;
    }

    asio::awaitable<void> run() {
        {
            std::lock_guard lock(queue->m);
            // Other threads call this, and a timer must not be used from two threads at once, so
            // the cancel is posted to the strand. There it runs after the coroutine has suspended,
            // so it is not lost between the queue test and the sleep.
            queue->wake = [s = strand, t = timer] { asio::post(s, [t] { t->cancel(); }); };
        }
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_default_verify_paths();
        int backoff = 2;
        for (;;) {
            // Key and ticket are fetched anew each round, so a sign-out or another key takes
            // effect at the next connect.
            const auto key = auth::copy_gateway_key(app);
            if (!key) {
                emit({{"type", "down"}, {"why", "signed out"}});
                break;
            }
            const auto ticket = co_await ask_ticket(*key);
            std::optional<Outcome> outcome;
            if (!ticket.ok() && ticket.error.find("not paired") != std::string::npos) {
                emit({{"type", "unpaired"}});
                break;
            }
            const json t = ticket.ok() ? member_or_null(*ticket.value, "ticket") : json();
            const auto address = gateway::relay_base();
            const auto a = relay_address(address);
            if (t.is_string() && a) {
                const std::string target =
                    a->base_path + "/api/markets/pair/" + room + "/pcws?t=" + t.get<std::string>();
                if (a->tls) {
                    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(strand, tls);
                    const auto served = co_await connect_and_serve(ws, *a, target, backoff);
                    outcome = served;
                } else {
                    websocket::stream<beast::tcp_stream> ws(strand);
                    const auto served = co_await connect_and_serve(ws, *a, target, backoff);
                    outcome = served;
                }
            }
            if (outcome && *outcome != Outcome::down) break;
            if (!sender_alive()) break;
            // Failed rounds in a row wait 2, 4, 8, 16, 32 and then 60 s each. The loop is needed
            // because a queued text cancels the timer and would otherwise cut the wait short.
            const auto until = Clock::now() + backoff * waits.unit;
            while (Clock::now() < until && sender_alive())
                co_await sleep_until(until);
            if (!sender_alive()) break;
            backoff = std::min(backoff * 2, 60);
        }
        // Both change under one lock, so a later send gets "no live link" rather than queueing a
        // text that nobody reads, and a later start makes a new task.
        std::lock_guard lock(queue->m);
        queue->receiver = false;
        queue->texts.clear();
    }
};

}  // namespace

json start_live_link(app::App& app, const std::string& room) {
    if (!assistant::check_room_id(room)) return fail_reply("unknown pairing");
    auto& slot = live_link();
    std::lock_guard lock(slot.m);
    // The same room with a living task is kept. The queue lock ends with this block, since
    // drop_sender locks the same mutex, which is not recursive.
    if (slot.queue && slot.room == room) {
        std::lock_guard qlock(slot.queue->m);
        if (slot.queue->receiver && slot.queue->sender) return {{"ok", true}, {"already", true}};
    }
    drop_sender(slot.queue);
    slot.room = room;
    slot.queue = std::make_shared<LinkQueue>();
    Strand strand = asio::make_strand(app.tasks.get_executor());
    auto task = std::make_shared<Task>(
        Task{app, room, slot.queue, strand, std::make_shared<asio::steady_timer>(strand)});
    asio::co_spawn(
        strand, [task]() -> asio::awaitable<void> { co_await task->run(); }, asio::detached);
    return {{"ok", true}};
}

json send_to_live_link(const std::string& room, const json& msg) {
    const json type = member_or_null(msg, "type");
    if (!msg.is_object() ||
        !(type == "out" || type == "beat" || type == "done" || type == "state")) {
        return fail_reply("unknown message");
    }
    // `replace` puts U+FFFD for bad UTF-8, where dump would otherwise throw.
    std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kMaxOut) return fail_reply("too large");
    auto& slot = live_link();
    std::lock_guard lock(slot.m);
    if (!slot.queue || slot.room != room) return fail_reply("no live link");
    std::lock_guard qlock(slot.queue->m);
    if (!slot.queue->receiver || !slot.queue->sender) return fail_reply("no live link");
    slot.queue->texts.push_back(std::move(text));
    // wake is empty until run() has started; serve() drains the queue before it first sleeps, so
    // an early text needs no signal. The ok below means queued, not delivered.
    if (slot.queue->wake) slot.queue->wake();
    return {{"ok", true}};
}

// The task keeps its own reference to the queue, so clearing the slot does not take it away.
// Without a link this still answers ok.
json unlink_live_link() {
    auto& slot = live_link();
    std::lock_guard lock(slot.m);
    drop_sender(slot.queue);
    slot.queue.reset();
    slot.room.clear();
    return {{"ok", true}};
}

}  // namespace tovik::pairlink
