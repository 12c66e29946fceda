#include "shell/loopback/loopback_server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json_bounded.hpp"
#include "plugins/staging.hpp"
#include "shell/assets.hpp"

namespace tovik::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Connections run on these threads only; calls go on to the dispatcher's pools.
constexpr int kIoThreads = 2;
// A new connection has this long to send its first request line and headers.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// A kept-alive connection may wait this long for its next request.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Reading a body that was let in, or writing an answer, may take this long.
constexpr auto kTransferTimeout = std::chrono::seconds(60);
constexpr std::size_t kHeaderLimit = 32 * 1024;
// The most connections held open; fewer when the process may open fewer files, so the host keeps
// descriptors for its files and children.
constexpr std::size_t kMostConnections = 4096;
constexpr std::size_t kDescriptorsKept = 256;
// A refused request's unread body is drained this long (and this much) before the close, so the
// refusal reaches a client that is still sending instead of being lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// Frames waiting for an event-stream reader; past this the reader is dropped.
constexpr std::size_t kStreamQueueBytes = 4 * 1024 * 1024;
// The kernel's share for a stream's socket, fixed so that a reader who stops cannot park megabytes
// there before its queue counts them.
constexpr int kStreamSendBuffer = 256 * 1024;
constexpr auto kStreamKeepAlive = std::chrono::seconds(15);
// Streams dropped for falling behind, remembered so each is told when it comes back.
constexpr std::size_t kDroppedRemembered = 64;
constexpr const char* kDroppedNote =
    "The event stream fell behind and was restarted; events sent meanwhile were missed.";
// Back-off of accept when the process is out of descriptors or memory.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMost = std::chrono::milliseconds(500);

std::size_t connection_cap() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return kMostConnections;
    const auto soft = static_cast<std::size_t>(files.rlim_cur);
    return std::clamp<std::size_t>(soft > 2 * kDescriptorsKept ? soft - kDescriptorsKept : soft / 2,
                                   16, kMostConnections);
}

// One event-stream reader: its frames wait here until its connection has written them.
struct Subscriber {
    bool all_events =
        false;  // the page-shell stream gets every event; /api/stream "markets:event" only
    std::function<void()> wake;  // asks the connection to write what waits (or to drop)
    std::mutex m;
    std::deque<std::string> frames;
    std::size_t bytes = 0;  // queued or being written
    bool woken = false;
    bool dropped = false;
};

class EventHub {
  public:
    std::shared_ptr<Subscriber> subscribe(bool all_events, std::function<void()> wake) {
        auto s = std::make_shared<Subscriber>();
        s->all_events = all_events;
        s->wake = std::move(wake);
        std::lock_guard g(m_);
        subs_.push_back(s);
        return s;
    }
    void unsubscribe(const std::shared_ptr<Subscriber>& s) {
        std::lock_guard g(m_);
        subs_.remove(s);
    }
    void emit(const std::string& window, const std::string& event, const json& payload) {
        if (!(window.empty() || window == "main") || subscribers() == 0) return;
        // Markets events go to the main window only; the page sees them on /api/stream.
        std::string market_frame;
        if (event == "markets:event" && payload.is_object() && payload.contains("type") &&
            payload["type"].is_string()) {
            market_frame = "event: " + payload["type"].get<std::string>() +
                           "\ndata: " + dump(payload.contains("data") ? payload["data"] : json()) +
                           "\n\n";
        }
        deliver(market_frame, "event: " + event + "\ndata: " + dump(payload) + "\n\n");
    }
    // A markets event whose data is JSON text: the frames the call above makes of {type, data}.
    void emit_market(const std::string& type, const std::string& data_json) {
        if (subscribers() == 0) return;
        deliver("event: " + type + "\ndata: " + data_json + "\n\n",
                "event: markets:event\ndata: {\"data\":" + data_json + ",\"type\":" + dump(type) +
                    "}\n\n");
    }

  private:
    std::size_t subscribers() {
        std::lock_guard g(m_);
        return subs_.size();
    }
    void deliver(const std::string& market_frame, const std::string& shell_frame) {
        std::lock_guard g(m_);
        for (const auto& s : subs_) {
            const std::string& f = s->all_events ? shell_frame : market_frame;
            if (f.empty()) continue;
            std::lock_guard sg(s->m);
            if (s->dropped) continue;
            if (s->bytes + f.size() > kStreamQueueBytes) {
                // A reader this far behind is dropped rather than let grow the host.
                s->dropped = true;
                s->frames.clear();
            } else {
                s->frames.push_back(f);
                s->bytes += f.size();
            }
            if (!s->woken) {
                s->woken = true;
                s->wake();
            }
        }
    }
    static std::string dump(const json& v) {
        return v.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    std::mutex m_;
    std::list<std::shared_ptr<Subscriber>> subs_;
};

constexpr const char* kPageShellScript = R"JS((() => {
  let source = null;
  const events = () => source || (source = new EventSource('/__shell/events'));
  window.__TOVIK_SHELL__ = Object.freeze({
    invoke(command, args) {
      return fetch('/__shell/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ command, args }),
      }).then((r) => {
        // Refused by the door before the call ran: the status goes along with the text.
        if (!r.ok) {
          return r.text().then((t) => {
            const e = new Error(t.trim() || 'refused: ' + r.status);
            e.status = r.status;
            return Promise.reject(e);
          });
        }
        return r.json().then((j) => (j.ok ? j.value : Promise.reject(String(j.error))));
      });
    },
    listen(event, handler) {
      const fn = (e) => {
        let payload;
        try { payload = JSON.parse(e.data); } catch { return; }
        handler(payload);
      };
      const source = events();
      source.addEventListener(event, fn);
      const stop = () => source.removeEventListener(event, fn);
      // Listening is in place once the stream is open, as in the window.
      if (source.readyState === EventSource.OPEN) return Promise.resolve(stop);
      return new Promise((resolve) => {
        const ready = () => { source.removeEventListener('open', ready); resolve(stop); };
        source.addEventListener('open', ready);
      });
    },
  });
})();
)JS";

// Beast of Boost 1.74 has its own string_view.
std::string_view sv(beast::string_view v) {
    return {v.data(), v.size()};
}

std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string query_value(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key &&
            pair[key.size()] == '=') {
            return std::string(pair.substr(key.size() + 1));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

std::string cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name &&
            part[name.size()] == '=') {
            return std::string(part.substr(name.size() + 1));
        }
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What an answer needs of its request.
struct Head {
    unsigned version = 11;
    bool keep_alive = false;
    static Head of(const Request& req) { return {req.version(), req.keep_alive()}; }
};

Response text(const Head& head, http::status status, std::string body,
              std::string_view type = "text/plain; charset=utf-8") {
    Response res{status, head.version};
    res.set(http::field::content_type, std::string(type));
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // The address of a page may hold the token (the first visit): it is never passed on.
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(head.keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

std::string size_text(std::size_t bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

class Server;

// One connection, on its own strand of the I/O threads: headers first, then (once they pass the
// door) the body within the call's limit, the call on the dispatcher's pools, and the answer.
class Session : public std::enable_shared_from_this<Session> {
  public:
    enum Phase : int { working, waiting, streaming, closing };

    Session(Server& server, tcp::socket sock);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // From any thread: closes the connection when it is waiting for a request.
    bool try_evict();
    int phase() const { return phase_.load(); }
    unsigned served() const { return served_.load(); }
    asio::any_io_executor executor() { return stream_.get_executor(); }

    // On the strand: the answer to the request that was handed over.
    void respond(Response res, bool close_after = false);
    // On the strand: the connection becomes an event stream.
    void start_stream(bool all_events, std::string_view last_event_id);

    std::list<Session*>::iterator place;  // in the server's list, under its lock

  private:
    void read_request();
    void on_header(boost::system::error_code ec);
    void on_body(boost::system::error_code ec);
    void refuse_too_large();
    void linger();
    void drain();
    void close();
    void pump();
    void write_out(std::size_t from_queue);
    void watch_reader();
    void arm_keep_alive();

    Server& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::atomic<int> phase_{working};
    std::atomic<unsigned> served_{0};
    bool first_visit_ = false;
    std::size_t limit_ = 0;
    std::string exact_;
    std::unique_ptr<std::array<char, 4096>> scratch_;
    std::size_t lingered_ = 0;
    // The event stream.
    std::shared_ptr<Subscriber> sub_;
    std::string stream_id_;
    std::string out_;
    bool writing_ = false;
    std::optional<asio::steady_timer> keep_alive_;
};

class Server {
  public:
    Server(app::App& app, const ServeOptions& opts)
        : app_(app), opts_(opts), acceptor_(io_), accept_timer_(io_) {}

    int run() {
        token_ = opts_.token.empty() ? random_token() : opts_.token;
        nonce_ = random_token().substr(0, 12);
        if (token_.empty() || nonce_.empty()) {
            std::cerr << "Tovik Markets could not make a serving token.\n";
            return 1;
        }
        boost::system::error_code ec;
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), opts_.port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            std::cerr << "Tovik Markets could not listen on 127.0.0.1:" << opts_.port << ": "
                      << ec.message() << "\n";
            return 1;
        }
        cap_ = connection_cap();
        port_ = acceptor_.local_endpoint().port();
        // Cookies of one host name are shared by all its ports: each instance has its own name.
        cookie_name_ = "tovik_token_" + std::to_string(port_);
        hosts_[0] = "127.0.0.1:" + std::to_string(port_);
        hosts_[1] = "localhost:" + std::to_string(port_);
        origins_[0] = "http://" + hosts_[0];
        origins_[1] = "http://" + hosts_[1];
        // Chromium resolves every *.localhost name to the loopback, so the plug-in pages get an
        // origin of their own on the same port.
        plugin_host_ = "tovikplugin.localhost:" + std::to_string(port_);
        plugin_ancestors_ = origins_[0] + " " + origins_[1];
        main_policy_ = main_page_policy("http://" + plugin_host_);
        app_.shell.plugin_base = "http://" + plugin_host_ + "/";

        app_.shell.emit = [this](const std::string& w, const std::string& e, const json& p) {
            hub_.emit(w, e, p);
        };
        app_.shell.emit_market_text = [this](const std::string& type, const std::string& data) {
            hub_.emit_market(type, data);
        };
        app_.shell.show_main = [] {};
        app_.shell.exit = [this](int code) {
            exit_code_ = code;
            // A moment for the answer of the call that asked to quit to reach its caller.
            auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(150));
            timer->async_wait([this, timer](const boost::system::error_code&) { io_.stop(); });
        };

        asio::signal_set signals(io_, SIGINT, SIGTERM);
        signals.async_wait([this](const boost::system::error_code& e, int) {
            if (e) return;
            // Quitting runs off the loop: it waits for the engine's children.
            std::thread([this] { opts_.quit(app_); }).detach();
        });
        accept();

        if (opts_.on_serving) opts_.on_serving(port_, token_);
        std::printf("Tovik Markets is serving on http://127.0.0.1:%u/?token=%s\n",
                    static_cast<unsigned>(port_), token_.c_str());
        std::fflush(stdout);
        std::vector<std::thread> threads;
        for (int i = 1; i < kIoThreads; ++i)
            threads.emplace_back([this] { io_.run(); });
        io_.run();
        for (auto& t : threads)
            t.join();
        return exit_code_;
    }

    // The plug-in origin's answer, when the request is addressed to it: a staged page once, for
    // a GET of its token, and "gone" for everything else. It needs no token; it can reach
    // nothing but the page it names.
    std::optional<Response> plugin_answer(const Request& req) {
        if (sv(req[http::field::host]) != plugin_host_) return std::nullopt;
        const plugins::PluginResponse page =
            req.method() == http::verb::get
                ? plugins::staged_plugin_pages().serve(sv(req.target()), plugin_ancestors_)
                : plugins::gone_response();
        Response res{static_cast<http::status>(page.status), req.version()};
        for (const auto& [name, value] : page.headers)
            res.set(name, value);
        if (res.find("Referrer-Policy") == res.end()) res.set("Referrer-Policy", "no-referrer");
        res.keep_alive(false);
        res.body() = page.body;
        res.prepare_payload();
        return res;
    }

    // The door, on the headers alone: an answer when the request is refused.
    std::optional<Response> refuse(const Request& req, bool& first_visit) {
        const Head head = Head::of(req);
        const std::string_view host = sv(req[http::field::host]);
        if (host != hosts_[0] && host != hosts_[1]) {
            return text(head, http::status::forbidden, "forbidden: unknown host");
        }
        if (!same_origin(req))
            return text(head, http::status::forbidden, "forbidden: foreign origin");
        if (!authorised(req, first_visit)) return text(head, http::status::forbidden, "forbidden");
        if (req.method() == http::verb::post && !json_content(req)) {
            return text(head, http::status::forbidden,
                        "forbidden: POST bodies must be application/json");
        }
        return std::nullopt;
    }

    std::size_t body_limit(const Request& req, std::string_view exact) const {
        if (opts_.page_shell && exact == "/__shell/invoke") return opts_.largest_body_limit();
        return opts_.body_limit(sv(req.method_string()), exact);
    }

    void handle(const std::shared_ptr<Session>& session, Request req, bool first_visit) {
        const Head head = Head::of(req);
        const std::string target(sv(req.target()));
        const std::string_view exact = app::exact_path(target);
        if (req.method() == http::verb::get && exact == "/api/stream") {
            return session->start_stream(false, sv(req["Last-Event-ID"]));
        }
        if (opts_.page_shell) {
            if (req.method() == http::verb::get && exact == "/__shell/events") {
                return session->start_stream(true, sv(req["Last-Event-ID"]));
            }
            if (req.method() == http::verb::get && exact == "/__tovik_shell.js") {
                return session->respond(text(head, http::status::ok, kPageShellScript,
                                             "text/javascript; charset=utf-8"));
            }
            if (req.method() == http::verb::post && exact == "/__shell/invoke") {
                return invoke(session, req);
            }
        }
        if (exact.starts_with("/api/")) {
            bool ok = true;
            std::string why;
            json body = req.method() == http::verb::post ? parse_body(req, ok, &why) : json();
            if (!ok) return session->respond(text(head, http::status::bad_request, why));
            call(session, std::string(sv(req.method_string())), target, std::move(body),
                 [head](bool resolved, bool bad_body, std::string out) {
                     if (resolved)
                         return text(head, http::status::ok, std::move(out), "application/json");
                     return text(
                         head,
                         bad_body ? http::status::bad_request : http::status::internal_server_error,
                         std::move(out));
                 });
            return;
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            return session->respond(
                text(head, http::status::method_not_allowed, "method not allowed"));
        }
        const Asset* asset = find_asset(exact);
        if (!asset) return session->respond(text(head, http::status::not_found, "not found"));
        // Scripts, styles and fonts may be kept by the browser and revalidated by their hash, so
        // a start reuses its compiled scripts; a page's address may carry the token, so pages
        // are never kept.
        const bool page = asset->mime.starts_with("text/html");
        if (!page && req[http::field::if_none_match] == asset->etag) {
            Response res{http::status::not_modified, head.version};
            res.set(http::field::cache_control, "no-cache");
            res.set(http::field::etag, asset->etag);
            res.set("Referrer-Policy", "no-referrer");
            res.keep_alive(head.keep_alive);
            res.prepare_payload();
            return session->respond(std::move(res));
        }
        std::string body(asset->data);
        if (opts_.page_shell && page) {
            const auto at = body.find("<head>");
            const std::string tag = "<script src=\"/__tovik_shell.js\"></script>";
            if (at == std::string::npos)
                body.insert(0, tag);
            else
                body.insert(at + 6, tag);
        }
        Response res = text(head, http::status::ok, std::move(body), asset->mime);
        if (!page) {
            res.set(http::field::cache_control, "no-cache");
            res.set(http::field::etag, asset->etag);
        }
        res.set("Content-Security-Policy", asset->policy == content_security_policy()
                                               ? main_policy_
                                               : std::string(asset->policy));
        if (first_visit) {
            res.set(http::field::set_cookie,
                    cookie_name_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        }
        session->respond(std::move(res));
    }

    EventHub& hub() { return hub_; }

    std::string new_stream_id() { return nonce_ + "-" + std::to_string(++streams_); }

    void remember_dropped(const std::string& id) {
        std::lock_guard g(dropped_m_);
        dropped_.push_back(id);
        if (dropped_.size() > kDroppedRemembered) dropped_.pop_front();
    }

    // True once for a stream that was dropped: its reader has come back.
    bool forget_dropped(std::string_view id) {
        if (id.empty()) return false;
        std::lock_guard g(dropped_m_);
        const auto it = std::find(dropped_.begin(), dropped_.end(), id);
        if (it == dropped_.end()) return false;
        dropped_.erase(it);
        return true;
    }

    void enrol(const std::shared_ptr<Session>& s) {
        std::lock_guard g(conns_m_);
        s->place = conns_.insert(conns_.end(), s.get());
    }
    void leave(Session* s) {
        std::lock_guard g(conns_m_);
        conns_.erase(s->place);
    }

  private:
    void accept() {
        acceptor_.async_accept(asio::make_strand(io_),
                               [this](boost::system::error_code ec, tcp::socket sock) {
                                   if (ec) return accept_failed(ec);
                                   backoff_ = kAcceptBackoffFirst;
                                   admit(std::move(sock));
                                   accept();
                               });
    }

    // Out of descriptors or memory: idle connections give way and accept waits a little longer
    // each time, instead of retrying at once and spinning.
    void accept_failed(boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        const int e = ec.value();
        const bool exhausted = ec.category() == boost::system::system_category() &&
                               (e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS);
        if (exhausted) {
            for (int i = 0; i < 8 && evict_one(); ++i) {
            }
        }
        accept_timer_.expires_after(backoff_);
        if (exhausted) backoff_ = std::min(backoff_ * 2, kAcceptBackoffMost);
        accept_timer_.async_wait([this](const boost::system::error_code& e2) {
            if (!e2) accept();
        });
    }

    void admit(tcp::socket sock) {
        std::size_t open = 0;
        {
            std::lock_guard g(conns_m_);
            open = conns_.size();
        }
        // At the cap the connection that has waited longest without a request gives way, so
        // connections that never ask cannot keep the real client out.
        if (open >= cap_ && !evict_one()) {
            boost::system::error_code ec;
            sock.close(ec);
            return;
        }
        auto s = std::make_shared<Session>(*this, std::move(sock));
        enrol(s);
        s->start();
    }

    // Closes the oldest connection that waits for its first request, else the oldest idle one.
    bool evict_one() {
        std::vector<std::shared_ptr<Session>> held;  // let go outside the lock
        std::lock_guard g(conns_m_);
        for (const bool fresh_only : {true, false}) {
            for (Session* c : conns_) {
                if (c->phase() != Session::waiting || (fresh_only && c->served() > 0)) continue;
                auto s = c->weak_from_this().lock();
                if (!s) continue;
                const bool evicted = s->try_evict();
                held.push_back(std::move(s));
                if (evicted) return true;
            }
        }
        return false;
    }

    // Which token the request presents, and whether it came in the address (a first visit).
    bool authorised(const Request& req, bool& from_query) {
        from_query = false;
        const std::string_view auth = sv(req[http::field::authorization]);
        if (auth.starts_with("Bearer ") && token_matches(std::string(auth.substr(7)), token_)) {
            return true;
        }
        if (token_matches(cookie_value(sv(req[http::field::cookie]), cookie_name_), token_)) {
            return true;
        }
        if (token_matches(query_value(sv(req.target()), "token"), token_)) {
            from_query = true;
            return true;
        }
        return false;
    }

    // A foreign page may send a request without reading the answer (a no-cors GET carries no
    // Origin, and the strict cookie still goes along between ports of one host): the browser's own
    // fetch-site header tells.
    bool same_origin(const Request& req) {
        const std::string_view site = sv(req["Sec-Fetch-Site"]);
        if (!site.empty() && site != "same-origin" && site != "none") return false;
        const std::string_view origin = sv(req[http::field::origin]);
        if (origin.empty()) return true;
        return origin == origins_[0] || origin == origins_[1];
    }

    static bool json_content(const Request& req) {
        std::string_view type = sv(req[http::field::content_type]);
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ')
            type.remove_suffix(1);
        return type.size() == 16 &&
               boost::beast::iequals(beast::string_view(type.data(), type.size()),
                                     "application/json");
    }

    // Null for no body; discarded with the sentence when it does not read or nests too deep.
    static json parse_body(const Request& req, bool& ok, std::string* why = nullptr) {
        ok = true;
        if (req.body().empty()) return nullptr;
        if (!json_depth_within(req.body())) {
            ok = false;
            if (why)
                *why = "the body nests deeper than " + std::to_string(kJsonDepthLimit) + " levels";
            return json(json::value_t::discarded);
        }
        json v = json::parse(req.body(), nullptr, false);
        if (v.is_discarded()) {
            ok = false;
            if (why) *why = "the body is not valid JSON";
        }
        return v;
    }

    // The call on the dispatcher's pools; its answer is written back on the connection's strand.
    template <class MakeAnswer>
    void call(const std::shared_ptr<Session>& session, std::string method, std::string path,
              json body, MakeAnswer make) {
        opts_.call(app_, std::move(method), std::move(path), std::move(body),
                   [session, make](app::Reply reply) {
                       std::string out;
                       const bool resolved = app::reply_text(reply, out);
                       const bool bad = !reply.resolved && reply.bad_request;
                       asio::post(session->executor(),
                                  [session, make, resolved, bad, out = std::move(out)]() mutable {
                                      session->respond(make(resolved, bad, std::move(out)));
                                  });
                   });
    }

    void invoke(const std::shared_ptr<Session>& session, const Request& req) {
        const Head head = Head::of(req);
        bool ok = true;
        const json in = parse_body(req, ok);
        auto fail = [head](const std::string& e) {
            return text(head, http::status::ok, json{{"ok", false}, {"error", e}}.dump(),
                        "application/json");
        };
        if (!ok || !in.is_object()) return session->respond(fail("invalid invoke request"));
        const json& command = in.contains("command") ? in["command"] : json();
        if (!command.is_string() || command != "markets_call") {
            return session->respond(fail("command " +
                                         (command.is_string() ? command.get<std::string>() : "") +
                                         " not found"));
        }
        const json& args = in.contains("args") ? in["args"] : json();
        for (const char* key : {"method", "path"}) {
            if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
                return session->respond(fail(std::string("invalid args `") + key +
                                             "` for command `markets_call`: expected a string"));
            }
        }
        json body = args.contains("body") ? args["body"] : json();
        call(session, args["method"].get<std::string>(), args["path"].get<std::string>(),
             std::move(body), [head, fail](bool resolved, bool, std::string out) {
                 if (!resolved) return fail(out);
                 return text(head, http::status::ok, "{\"ok\":true,\"value\":" + out + "}",
                             "application/json");
             });
    }

    app::App& app_;
    ServeOptions opts_;
    asio::io_context io_{kIoThreads};
    tcp::acceptor acceptor_;
    asio::steady_timer accept_timer_;
    std::chrono::milliseconds backoff_ = kAcceptBackoffFirst;
    std::size_t cap_ = kMostConnections;
    std::mutex conns_m_;
    std::list<Session*> conns_;
    EventHub hub_;
    std::string token_, nonce_;
    std::atomic<std::uint64_t> streams_{0};
    std::mutex dropped_m_;
    std::deque<std::string> dropped_;
    std::uint16_t port_ = 0;
    std::string hosts_[2], origins_[2];
    std::string cookie_name_;
    std::string plugin_host_, plugin_ancestors_, main_policy_;
    std::atomic<int> exit_code_{0};
};

Session::Session(Server& server, tcp::socket sock) : server_(server), stream_(std::move(sock)) {}

Session::~Session() {
    if (sub_) server_.hub().unsubscribe(sub_);
    server_.leave(this);
}

void Session::start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
}

bool Session::try_evict() {
    int expected = waiting;
    if (!phase_.compare_exchange_strong(expected, closing)) return false;
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    return true;
}

void Session::read_request() {
    int expected = working;
    if (!phase_.compare_exchange_strong(expected, waiting)) return;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The call's own limit is set once the headers have passed the door.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(served_ == 0 ? kHeaderTimeout : kIdleTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                self->on_header(ec);
                            });
}

void Session::on_header(boost::system::error_code ec) {
    int expected = waiting;
    if (ec || !phase_.compare_exchange_strong(expected, working)) {
        if (ec == http::error::header_limit) {
            return respond(text({11, false}, http::status::request_header_fields_too_large,
                                "the request's headers are larger than " + size_text(kHeaderLimit)),
                           true);
        }
        return close();
    }
    const Request& req = parser_->get();
    first_visit_ = false;
    if (auto page = server_.plugin_answer(req)) return respond(std::move(*page), true);
    if (auto refused = server_.refuse(req, first_visit_)) return respond(std::move(*refused), true);
    exact_ = std::string(app::exact_path(sv(req.target())));
    limit_ = server_.body_limit(req, exact_);
    if (const auto length = parser_->content_length(); length && *length > limit_)
        return refuse_too_large();
    parser_->body_limit(limit_);
    if (parser_->is_done()) return on_body({});
    if (beast::iequals(req[http::field::expect], "100-continue")) {
        // The client waits for this before it sends the body it was allowed.
        static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(kTransferTimeout);
        asio::async_write(stream_, asio::buffer(go_on),
                          [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                              if (e) return self->close();
                              self->stream_.expires_after(kTransferTimeout);
                              http::async_read(self->stream_, self->buf_, *self->parser_,
                                               [self](boost::system::error_code e2, std::size_t) {
                                                   self->on_body(e2);
                                               });
                          });
        return;
    }
    stream_.expires_after(kTransferTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](boost::system::error_code e, std::size_t) {
                         self->on_body(e);
                     });
}

void Session::on_body(boost::system::error_code ec) {
    if (ec == http::error::body_limit) return refuse_too_large();
    if (ec) return close();
    server_.handle(shared_from_this(), parser_->release(), first_visit_);
}

void Session::refuse_too_large() {
    const Request& req = parser_->get();
    respond(text(Head::of(req), http::status::payload_too_large,
                 "too large: a body for " + exact_ + " may hold at most " + size_text(limit_)),
            true);
}

void Session::respond(Response res, bool close_after) {
    if (phase_ == closing) return;
    if (close_after) res.keep_alive(false);
    auto held = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kTransferTimeout);
    http::async_write(stream_, *held,
                      [self = shared_from_this(), held](boost::system::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          ++self->served_;
                          if (!held->keep_alive()) return self->linger();
                          self->read_request();
                      });
}

void Session::linger() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    scratch_ = std::make_unique<std::array<char, 4096>>();
    stream_.expires_after(kLingerTime);
    drain();
}

void Session::drain() {
    stream_.async_read_some(
        asio::buffer(*scratch_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
            self->lingered_ += n;
            if (ec || self->lingered_ >= kLingerBytes) return self->close();
            self->drain();
        });
}

void Session::close() {
    phase_ = closing;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    if (keep_alive_) keep_alive_->cancel();
    if (sub_) {
        server_.hub().unsubscribe(sub_);
        sub_.reset();
    }
}

void Session::start_stream(bool all_events, std::string_view last_event_id) {
    int expected = working;
    if (!phase_.compare_exchange_strong(expected, streaming)) return;
    std::weak_ptr<Session> weak = weak_from_this();
    sub_ = server_.hub().subscribe(all_events, [weak] {
        if (auto self = weak.lock()) asio::post(self->executor(), [self] { self->pump(); });
    });
    boost::system::error_code ec;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
    stream_id_ = server_.new_stream_id();
    // The id names this stream; a browser's event source sends it back when it reconnects.
    out_ =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
        "\r\nid: " +
        stream_id_ + "\n: connected\n\n";
    if (server_.forget_dropped(last_event_id)) {
        out_ +=
            "event: desk\ndata: " + json{{"ev", "note"}, {"text", kDroppedNote}}.dump() + "\n\n";
    }
    keep_alive_.emplace(stream_.get_executor());
    write_out(0);
    watch_reader();
    arm_keep_alive();
}

// A stream's reader sends nothing; its end closes the stream at once.
void Session::watch_reader() {
    scratch_ = std::make_unique<std::array<char, 4096>>();
    stream_.socket().async_read_some(
        asio::buffer(*scratch_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->watch_reader();
        });
}

void Session::arm_keep_alive() {
    keep_alive_->expires_after(kStreamKeepAlive);
    keep_alive_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->phase_ == closing) return;
        if (!self->writing_) {
            self->out_ = ": keep-alive\n\n";
            self->write_out(0);
        }
        self->arm_keep_alive();
    });
}

void Session::pump() {
    if (!sub_) return;
    std::size_t from_queue = 0;
    bool dropped = false;
    {
        std::lock_guard g(sub_->m);
        sub_->woken = false;
        dropped = sub_->dropped;
        if (!dropped) {
            if (writing_ || sub_->frames.empty()) return;
            out_.clear();
            for (const auto& f : sub_->frames)
                out_ += f;
            sub_->frames.clear();
            from_queue = out_.size();
        }
    }
    if (dropped) {
        server_.remember_dropped(stream_id_);
        return close();
    }
    write_out(from_queue);
}

void Session::write_out(std::size_t from_queue) {
    writing_ = true;
    stream_.expires_after(kTransferTimeout);
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = shared_from_this(), from_queue](boost::system::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec || !self->sub_) return self->close();
            {
                std::lock_guard g(self->sub_->m);
                self->sub_->bytes -= from_queue;
            }
            self->pump();
        });
}

}  // namespace

bool token_matches(const std::string& presented, const std::string& token) {
    if (presented.size() != token.size() || token.empty()) return false;
    return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

int run_loopback_server(app::App& app, const ServeOptions& opts) {
    // Lives as long as the process: the pools may still answer calls while the process exits.
    auto* server = new Server(app, opts);
    return server->run();
}

}  // namespace tovik::shell
