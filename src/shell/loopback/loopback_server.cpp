#include "shell/loopback/loopback_server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/dispatcher.hpp"
#include "app/shell_handlers.hpp"
#include "core/json_bounded.hpp"
#include "shell/assets.hpp"

namespace tovik::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// One subscriber of the event streams: a queue of ready-made SSE frames.
struct Subscriber {
    bool all_events =
        false;  // the page-shell stream gets every event; /api/stream "markets:event" only
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> frames;
    bool closed = false;
};

class EventHub {
  public:
    std::shared_ptr<Subscriber> subscribe(bool all_events) {
        auto s = std::make_shared<Subscriber>();
        s->all_events = all_events;
        std::lock_guard g(m_);
        subs_.push_back(s);
        return s;
    }
    void unsubscribe(const std::shared_ptr<Subscriber>& s) {
        std::lock_guard g(m_);
        subs_.remove(s);
    }
    void emit(const std::string& window, const std::string& event, const json& payload) {
        // Markets events go to the main window only; the page sees them on /api/stream.
        std::string market_frame, shell_frame;
        if (event == "markets:event" && (window.empty() || window == "main") &&
            payload.is_object() && payload.contains("type") && payload["type"].is_string()) {
            market_frame = "event: " + payload["type"].get<std::string>() +
                           "\ndata: " + dump(payload.contains("data") ? payload["data"] : json()) +
                           "\n\n";
        }
        if (window.empty() || window == "main") {
            shell_frame = "event: " + event + "\ndata: " + dump(payload) + "\n\n";
        }
        std::lock_guard g(m_);
        for (const auto& s : subs_) {
            const std::string& f = s->all_events ? shell_frame : market_frame;
            if (f.empty()) continue;
            std::lock_guard sg(s->m);
            if (s->frames.size() < 10000)
                s->frames.push_back(f);  // a stuck reader must not grow us
            s->cv.notify_one();
        }
    }
    void close_all() {
        std::lock_guard g(m_);
        for (const auto& s : subs_) {
            std::lock_guard sg(s->m);
            s->closed = true;
            s->cv.notify_all();
        }
    }

  private:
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
      }).then(
        (r) => r.json().then((j) => (j.ok ? j.value : Promise.reject(String(j.error)))),
        (e) => Promise.reject(String(e && e.message ? e.message : e)),
      );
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

class Server {
  public:
    Server(app::App& app, const ServeOptions& opts) : app_(app), opts_(opts) {}

    int run() {
        token_ = opts_.token.empty() ? random_token() : opts_.token;
        if (token_.empty()) {
            std::cerr << "Tovik Markets could not make a serving token.\n";
            return 1;
        }
        boost::system::error_code ec;
        tcp::acceptor acceptor(io_);
        const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), opts_.port);
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            std::cerr << "Tovik Markets could not listen on 127.0.0.1:" << opts_.port << ": "
                      << ec.message() << "\n";
            return 1;
        }
        port_ = acceptor.local_endpoint().port();
        hosts_[0] = "127.0.0.1:" + std::to_string(port_);
        hosts_[1] = "localhost:" + std::to_string(port_);
        origins_[0] = "http://" + hosts_[0];
        origins_[1] = "http://" + hosts_[1];

        app_.shell.emit = [this](const std::string& w, const std::string& e, const json& p) {
            hub_.emit(w, e, p);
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
            std::thread([this] { app::quit_app(app_); }).detach();
        });
        accept(acceptor);

        std::printf("Tovik Markets is serving on http://127.0.0.1:%u/?token=%s\n",
                    static_cast<unsigned>(port_), token_.c_str());
        std::fflush(stdout);
        io_.run();
        hub_.close_all();
        return exit_code_;
    }

  private:
    void accept(tcp::acceptor& acceptor) {
        acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket sock) {
            if (!ec) {
                std::thread([this, s = std::move(sock)]() mutable {
                    serve(std::move(s));
                }).detach();
            }
            accept(acceptor);
        });
    }

    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    Response text(const Request& req, http::status status, std::string body,
                  std::string_view type = "text/plain; charset=utf-8") {
        Response res{status, req.version()};
        res.set(http::field::content_type, std::string(type));
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    }

    // Which token the request presents, and whether it came in the address (a first visit).
    bool authorised(const Request& req, bool& from_query) {
        from_query = false;
        const std::string_view auth = sv(req[http::field::authorization]);
        if (auth.starts_with("Bearer ") && token_matches(std::string(auth.substr(7)), token_)) {
            return true;
        }
        if (token_matches(cookie_value(sv(req[http::field::cookie]), "tovik_token"), token_)) {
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

    app::Reply call(std::string method, std::string path, json body) {
        std::promise<app::Reply> p;
        auto f = p.get_future();
        app::markets_call(app_, std::move(method), std::move(path), std::move(body),
                          [&p](app::Reply r) { p.set_value(std::move(r)); });
        return f.get();
    }

    void serve(tcp::socket sock) {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            http::read(sock, buf, parser, ec);
            if (ec) return;
            Request req = parser.release();
            std::optional<Response> res = handle(req, sock);
            if (!res) return;  // an event stream ran to its end on this socket
            http::write(sock, *res, ec);
            if (ec || !res->keep_alive()) {
                sock.shutdown(tcp::socket::shutdown_both, ec);
                return;
            }
        }
    }

    std::optional<Response> handle(const Request& req, tcp::socket& sock) {
        const std::string_view host = sv(req[http::field::host]);
        if (host != hosts_[0] && host != hosts_[1]) {
            return text(req, http::status::forbidden, "forbidden: unknown host");
        }
        if (!same_origin(req))
            return text(req, http::status::forbidden, "forbidden: foreign origin");
        bool first_visit = false;
        if (!authorised(req, first_visit)) return text(req, http::status::forbidden, "forbidden");
        if (req.method() == http::verb::post && !json_content(req)) {
            return text(req, http::status::forbidden,
                        "forbidden: POST bodies must be application/json");
        }

        const std::string target(sv(req.target()));
        const std::string_view exact = app::exact_path(target);
        if (req.method() == http::verb::get && exact == "/api/stream") {
            stream(req, sock, false);
            return std::nullopt;
        }
        if (opts_.page_shell) {
            if (req.method() == http::verb::get && exact == "/__shell/events") {
                stream(req, sock, true);
                return std::nullopt;
            }
            if (req.method() == http::verb::get && exact == "/__tovik_shell.js") {
                return text(req, http::status::ok, kPageShellScript,
                            "text/javascript; charset=utf-8");
            }
            if (req.method() == http::verb::post && exact == "/__shell/invoke") {
                return invoke(req);
            }
        }
        if (exact.starts_with("/api/")) {
            bool ok = true;
            std::string why;
            json body = req.method() == http::verb::post ? parse_body(req, ok, &why) : json();
            if (!ok) return text(req, http::status::bad_request, why);
            const app::Reply reply =
                call(std::string(sv(req.method_string())), target, std::move(body));
            std::string out;
            if (app::reply_text(reply, out)) {
                return text(req, http::status::ok, std::move(out), "application/json");
            }
            return text(req, http::status::internal_server_error, std::move(out));
        }
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            return text(req, http::status::method_not_allowed, "method not allowed");
        }
        const Asset* asset = find_asset(exact);
        if (!asset) return text(req, http::status::not_found, "not found");
        std::string body(asset->data);
        if (opts_.page_shell && asset->mime.starts_with("text/html")) {
            const auto head = body.find("<head>");
            const std::string tag = "<script src=\"/__tovik_shell.js\"></script>";
            if (head == std::string::npos)
                body.insert(0, tag);
            else
                body.insert(head + 6, tag);
        }
        Response res = text(req, http::status::ok, std::move(body), asset->mime);
        res.set("Content-Security-Policy", std::string(content_security_policy()));
        if (first_visit) {
            res.set(http::field::set_cookie,
                    "tovik_token=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        }
        return res;
    }

    Response invoke(const Request& req) {
        bool ok = true;
        const json in = parse_body(req, ok);
        auto fail = [&](const std::string& e) {
            return text(req, http::status::ok, json{{"ok", false}, {"error", e}}.dump(),
                        "application/json");
        };
        if (!ok || !in.is_object()) return fail("invalid invoke request");
        const json& command = in.contains("command") ? in["command"] : json();
        if (!command.is_string() || command != "markets_call") {
            return fail("command " + (command.is_string() ? command.get<std::string>() : "") +
                        " not found");
        }
        const json& args = in.contains("args") ? in["args"] : json();
        for (const char* key : {"method", "path"}) {
            if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
                return fail(std::string("invalid args `") + key +
                            "` for command `markets_call`: expected a string");
            }
        }
        json body = args.contains("body") ? args["body"] : json();
        const app::Reply reply =
            call(args["method"].get<std::string>(), args["path"].get<std::string>(), body);
        std::string out;
        if (!app::reply_text(reply, out)) return fail(out);
        return text(req, http::status::ok, "{\"ok\":true,\"value\":" + out + "}",
                    "application/json");
    }

    void stream(const Request& req, tcp::socket& sock, bool all_events) {
        boost::system::error_code ec;
        auto sub = hub_.subscribe(all_events);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\nX-Content-Type-Options: nosniff\r\n\r\n: connected\n\n";
        (void)req;
        asio::write(sock, asio::buffer(head), ec);
        while (!ec) {
            std::deque<std::string> frames;
            {
                std::unique_lock lk(sub->m);
                sub->cv.wait_for(lk, std::chrono::seconds(15),
                                 [&] { return sub->closed || !sub->frames.empty(); });
                if (sub->closed) break;
                frames.swap(sub->frames);
            }
            if (frames.empty()) frames.push_back(": keep-alive\n\n");
            for (const auto& f : frames) {
                asio::write(sock, asio::buffer(f), ec);
                if (ec) break;
            }
        }
        hub_.unsubscribe(sub);
        sock.shutdown(tcp::socket::shutdown_both, ec);
    }

    app::App& app_;
    ServeOptions opts_;
    asio::io_context io_;
    EventHub hub_;
    std::string token_;
    std::uint16_t port_ = 0;
    std::string hosts_[2], origins_[2];
    std::atomic<int> exit_code_{0};
};

}  // namespace

bool token_matches(const std::string& presented, const std::string& token) {
    if (presented.size() != token.size() || token.empty()) return false;
    return CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

int run_loopback_server(app::App& app, const ServeOptions& opts) {
    // Lives as long as the process: connection threads may still hold it while the process exits.
    auto* server = new Server(app, opts);
    return server->run();
}

}  // namespace tovik::shell
