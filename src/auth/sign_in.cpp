/*
 * Signs the user in through the browser: a listener on a loopback port waits for the gateway's
 * redirect, swaps the code it brings for a key, and stores that key. handle_start_sign_in cancels
 * the previous attempt, opens the listener, marks the outcome slot pending and starts sign_in_flow
 * on a detached thread before opening the browser. The flow serves one connection at a time until
 * one settles the sign-in, the user cancels or 300 seconds pass, then reports through
 * emit_auth_result. A random nonce ties the redirect to this attempt, and a generation number
 * keeps an older attempt from overwriting a newer one's outcome.
 */
#include "auth/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "auth/gateway_key.hpp"
#include "core/text.hpp"
#include "desktop/shell_handlers.hpp"
#include "gateway/addresses.hpp"
#include "gateway/http_client.hpp"

namespace tovik::auth {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// kSignInWait covers the whole attempt, kReadWait the request line of a single connection, so a
// silent connection holds up the loop for 5 seconds at most while it is read.
constexpr auto kSignInWait = std::chrono::seconds(300);
constexpr auto kReadWait = std::chrono::seconds(5);
constexpr std::size_t kReadMax = 8192;

// kNotFound and kStale leave the sign-in waiting for another connection; the other three pages go
// with its end.
const SignInPage kNotFound = {404, "Not Found", "Not found", ""};
const SignInPage kStale = {400, "Bad Request", "Stale sign-in link",
                           "This sign-in link does not match the Tovik Markets window that is "
                           "waiting. Return to Tovik Markets and try again."};
const SignInPage kUnreachable = {502, "Bad Gateway", "Gateway unreachable",
                                 "Tovik Markets could not reach the Tovik gateway to finish "
                                 "sign-in. Check your connection and try again."};
const SignInPage kSignedIn = {200, "OK", "You're signed in",
                              "Tovik Markets received your sign-in. You can close this tab and "
                              "return to the app."};
const SignInPage kExpired = {410, "Gone", "Sign-in expired",
                             "This sign-in session expired or was already used. Return to Tovik "
                             "Markets and try again."};

// The newest sign-in; read and changed only under the outcome slot's lock.
std::uint64_t g_newest = 0;

// Sole owner of a descriptor, closed on destruction; -1 means none. Copying is disabled because
// two owners would close the same number twice, so the flow and the handler share one through
// shared_ptr.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The cancel signal's two ends share one event counter.
struct CancelSignal {
    // A write makes the counter readable for poll. The flow never reads it back, so a cancel fired
    // before the flow reaches poll is still seen.
    Fd event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    void fire() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(event.fd, &one, sizeof one);
    }
};

// Gives 0 to 15, or -1 for any other character, which lets the caller test and convert with one
// function.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole process. The call may take only part of the data, hence the
        // loop.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // write failures are ignored: the browser gets what it gets
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sign_in_page_reply(int fd, const SignInPage& page) {
    // The body is built first because the head states its length in bytes.
    const std::string body = sign_in_page_body(page);
    write_all(fd, sign_in_page_head(page, body.size()));
    write_all(fd, body);
    ::shutdown(fd, SHUT_WR);
}

// Reads until the request line is complete (a line feed), 8192 bytes or the end of the stream,
// within 5 s in all. Nothing when the read failed, timed out first or brought no bytes.
std::optional<std::string> read_request_start(int fd) {
    // One deadline for all reads together. Each round polls only for the time left, so a client
    // sending single bytes cannot extend the 5 seconds.
    const auto deadline = Clock::now() + kReadWait;
    std::string got;
    char buf[kReadMax];
    while (got.size() < kReadMax && got.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        // Asks only for the room left below 8192 bytes; the loop condition keeps that above zero,
        // so a result of 0 really means the end of the stream.
        const ssize_t n = ::recv(fd, buf, kReadMax - got.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // The peer closed its side: whatever arrived is returned even without a line feed, and
        // nothing at all counts as a failure below.
        if (n == 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.empty()) return std::nullopt;
    return got;
}

// Three outcomes of the exchange; key_text is filled only for key.
struct Exchange {
    enum { key, unreachable, expired } kind;
    std::string key_text;
};

Exchange exchange_code(app::App& app, const std::string& code) {
    gateway::HttpRequest req;
    req.url = gateway::site_base() + "/api/auth/exchange?token=" + percent_encode(code);
    req.timeout_ms = 20000;
    // The code is a credential: it goes only to a secure or loopback address.
    if (!gateway::secret_allowed(req.url)) return {Exchange::unreachable, {}};
    const gateway::HttpResponse res = gateway::http_send(*app.state.client, req);
    // No answer counts as unreachable. Every answer that does arrive without a usable key, whether
    // from its status, an unreadable body or a blank key, falls through to expired.
    if (!res.arrived) return {Exchange::unreachable, {}};
    const json body = res.read_failed ? json() : json::parse(res.body, nullptr, false);
    if (res.status >= 200 && res.status <= 299 && body.is_object() && body.contains("key") &&
        body["key"].is_string()) {
        const std::string key(trim(body["key"].get_ref<const std::string&>()));
        if (!key.empty()) return {Exchange::key, key};
    }
    return {Exchange::expired, {}};
}

// One browser connection. The outcome when it ends the sign-in, nothing to keep waiting.
std::optional<AuthResult> serve_connection(app::App& app, int fd, const std::string& nonce) {
    const auto raw = read_request_start(fd);
    if (!raw) return std::nullopt;
    const std::string text = valid_utf8(*raw);
    const std::string first_line = text.substr(0, text.find('\n'));
    // The target is the second word of the first line.
    std::string target = "/";
    {
        // For "GET /cb?code=a&state=b HTTP/1.1" the second word is "/cb?code=a&state=b". The
        // carriage return is whitespace and so never joins a word. With fewer than two words the
        // target stays "/" and gets the not-found page.
        std::size_t i = 0, word = 0;
        while (i < first_line.size()) {
            while (i < first_line.size() && std::isspace(static_cast<unsigned char>(first_line[i])))
                ++i;
            const std::size_t start = i;
            while (i < first_line.size() &&
                   !std::isspace(static_cast<unsigned char>(first_line[i])))
                ++i;
            if (i > start && ++word == 2) {
                target = first_line.substr(start, i - start);
                break;
            }
        }
    }
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // Browsers may also ask for other paths, such as an icon; these get an answer but do not end
    // the wait.
    if (path != "/cb") {
        sign_in_page_reply(fd, kNotFound);
        return std::nullopt;
    }
    const std::string code = sign_in_query_param(query, "code");
    const std::string state = sign_in_query_param(query, "state");
    // The state must repeat the nonce that was put into this attempt's address. The check precedes
    // the exchange, so a code from an older tab or another page is never sent on, and the real
    // redirect can still arrive.
    if (code.empty() || state != nonce) {
        sign_in_page_reply(fd, kStale);
        return std::nullopt;
    }
    const Exchange ex = exchange_code(app, code);
    if (ex.kind == Exchange::unreachable) {
        sign_in_page_reply(fd, kUnreachable);
        return AuthResult{false, "Could not reach the Tovik gateway to finish sign-in.", {}};
    }
    if (ex.kind == Exchange::expired) {
        sign_in_page_reply(fd, kExpired);
        return AuthResult{false, "The sign-in session expired \xE2\x80\x94 please try again.", {}};
    }
    sign_in_page_reply(fd, kSignedIn);
    const std::string masked = mask_key(ex.key_text);
    // The slot is set only after the credential store took the key, so a failed store leaves the
    // app's current key unchanged.
    if (const auto failure = store_gateway_key(ex.key_text)) return AuthResult{false, failure, {}};
    app.state.gateway_key.set(ex.key_text);
    return AuthResult{true, {}, masked};
}

void sign_in_flow(app::App& app, std::shared_ptr<Fd> listener, std::string nonce,
                  std::shared_ptr<CancelSignal> cancel, std::uint64_t generation) {
    const auto deadline = Clock::now() + kSignInWait;
    int backoff_ms = 0;
    AuthResult outcome;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Checked at the top of every round, so stray connections that end nothing cannot prolong
        // the attempt.
        if (left <= 0) {
            outcome = {false, "Timed out waiting for the browser sign-in. Try again.", {}};
            break;
        }
        pollfd p[2] = {{cancel->event.fd, POLLIN, 0}, {listener->fd, POLLIN, 0}};
        // After a failed accept only the cancel signal and the deadline are watched for a while.
        const int wait = backoff_ms > 0 ? std::min<long long>(backoff_ms, left) : left;
        const int r = ::poll(p, backoff_ms > 0 ? 1 : 2, static_cast<int>(std::min(wait, 1 << 30)));
        if (r < 0 && errno != EINTR) {
            outcome = {false, "Timed out waiting for the browser sign-in. Try again.", {}};
            break;
        }
        // Either the pause after a failed accept is over or a signal interrupted the poll.
        // Clearing the pause makes the next round watch the listener again, and that round also
        // checks the deadline.
        if (r <= 0) {
            backoff_ms = 0;
            continue;
        }
        const bool cancelled = (p[0].revents & POLLIN) != 0;
        // During a pause only the first entry was polled, so the listener's result is not
        // considered.
        const bool incoming = backoff_ms == 0 && (p[1].revents & (POLLIN | POLLERR)) != 0;
        unsigned char coin = 0;
        if (cancelled && incoming) RAND_bytes(&coin, 1);  // neither is favoured
        // A cancel alone always ends the flow. When a connection is waiting too, the low bit of
        // the random byte decides: 1 cancels, 0 serves the connection, and the cancel remains
        // readable for the next round.
        if (cancelled && (!incoming || (coin & 1))) {
            outcome = {false, "cancelled", {}};
            break;
        }
        Fd conn(::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC));
        // After a failed accept the connection may still be queued and keep the listener readable,
        // so polling it again at once could spin. A short pause prevents that while a cancel is
        // still noticed.
        if (conn.fd < 0) {
            backoff_ms = backoff_ms == 0 ? 50 : std::min(backoff_ms * 2, 2000);
            continue;
        }
        backoff_ms = 0;
        // A value means the sign-in is settled, well or badly. Otherwise conn closes at the end of
        // this round and the wait goes on.
        if (auto end = serve_connection(app, conn.fd, nonce)) {
            outcome = std::move(*end);
            break;
        }
    }
    // Each way out of the loop leads here, so the page hears of the end exactly once per flow.
    emit_auth_result(app, outcome, generation);
}

}  // namespace

std::string make_sign_in_nonce() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // No cryptographic randomness: a sign-in without it is not started.
        throw std::runtime_error("no random source for the sign-in nonce");
    }
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Three bytes make 24 bits and so four characters: 0, 0, 1 gives "AAAB". The 24 bytes
    // therefore become 32 characters, and since the alphabet is URL-safe the nonce goes into the
    // address without encoding.
    for (int i = 0; i < 24; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    return out;
}

// Returns the decoded value of the first parameter with this name, or an empty string when there
// is none; an absent and an empty parameter look the same to the caller. Names are compared
// undecoded.
std::string sign_in_query_param(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string_view piece = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const auto eq = piece.find('=');
        const std::string_view key = piece.substr(0, eq);
        if (key == name) {
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            std::string out;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '+') {
                    out += ' ';
                } else if (value[i] == '%' && i + 2 < value.size() &&
                           hex_digit(value[i + 1]) >= 0 && hex_digit(value[i + 2]) >= 0) {
                    out +=
                        static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
                    i += 2;
                } else {
                    out += value[i];
                }
            }
            // Decoded bytes can form anything, so the result passes through valid_utf8 before it
            // is compared or put into a URL.
            return valid_utf8(out);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return "";
}

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // The cast keeps bytes above 127 positive; as a negative char they would be invalid for
        // isalnum and would index outside the hex table.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            // Works byte by byte: "a&b" becomes "a%26b", and a two-byte UTF-8 letter becomes two
            // escapes.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// body_length must be the exact byte count of the body sent next, as the browser reads that many.
// Connection: close fits the one request served per connection.
std::string sign_in_page_head(const SignInPage& page, std::size_t body_length) {
    return "HTTP/1.1 " + std::to_string(page.status) + " " + page.reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body_length) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// Title and message are inserted as they are, without HTML escaping, so a SignInPage has to hold
// text that is already valid in HTML; the pages used here are constants.
std::string sign_in_page_body(const SignInPage& page) {
    std::string b =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    b += page.title;
    b += "</title>\n<style>\n"
         "html,body{margin:0;height:100%;background:#07070d;color:#e2e2f0;"
         "font-family:Inter,system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif}\n"
         "body{display:flex;flex-direction:column;align-items:center;justify-content:center;"
         "gap:14px;text-align:center}\n"
         "h1{margin:0;font-size:22px;font-weight:600;background:linear-gradient(90deg,#22d3ee,"
         "#3b82f6);-webkit-background-clip:text;background-clip:text;color:transparent}\n"
         "p{margin:0;font-size:14px;color:rgba(255,255,255,.6);max-width:420px;line-height:1.6}\n"
         "</style>\n</head>\n<body>\n<h1>";
    b += page.title;
    b += "</h1>\n<p>";
    b += page.message;
    b += "</p>\n</body>\n</html>\n";
    return b;
}

void emit_auth_result(app::App& app, const AuthResult& result, std::uint64_t generation) {
    app.state.sign_in_outcome.with([&](json& slot) {
        // An attempt that was replaced may finish after the new one has set pending. Its number is
        // then no longer the newest, and the slot is left to the new attempt.
        if (generation != g_newest) return;
        slot = result.ok
                   ? json{{"ok", true},
                          {"masked", result.masked_key ? json(*result.masked_key) : json()}}
                   : json{{"ok", false}, {"error", result.error ? json(*result.error) : json()}};
    });
    // The shell may have no emit function; the slot above then remains the way to learn the
    // outcome.
    if (app.shell.emit) {
        app.shell.emit("", "auth:result",
                       {{"ok", result.ok},
                        {"error", result.error ? json(*result.error) : json()},
                        {"masked_key", result.masked_key ? json(*result.masked_key) : json()}});
    }
}

app::Reply handle_start_sign_in(app::App& app, const std::string&, const json&) {
    // Takes the previous attempt's cancel function out of the slot and fires it, so its flow ends
    // instead of waiting out its 300 seconds.
    if (auto older = app.state.sign_in_task.exchange({})) older();
    auto cancel = std::make_shared<CancelSignal>();
    // The stored function shares ownership of the signal, so its descriptor stays open for a later
    // cancel even after the flow has ended.
    app.state.sign_in_task.set([cancel] { cancel->fire(); });

    auto listener = std::make_shared<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound to loopback, so other machines cannot connect. Port 0 lets the system pick a free
    // port, which getsockname reads back below for the address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (cancel->event.fd < 0 || listener->fd < 0 ||
        ::bind(listener->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener->fd, 16) != 0) {
        return app::Reply::reject(
            "Could not start the local sign-in listener. Use 'Paste a key' instead.");
    }
    socklen_t len = sizeof addr;
    if (::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return app::Reply::reject(std::strerror(errno));
    }
    const unsigned port = ntohs(addr.sin_port);

    // Only a started listener makes a pending sign-in.
    std::uint64_t generation = 0;
    app.state.sign_in_outcome.with([&](json& slot) {
        // Raising the number and writing pending happen under one lock, so no older attempt can
        // slip its result in between.
        generation = ++g_newest;
        slot = {{"pending", true}};
    });
    std::string nonce = make_sign_in_nonce();
    // Built before the thread starts, because the nonce is moved into it. The port and the nonce
    // tell the gateway where to redirect and what to return as state.
    const std::string address = gateway::site_base() +
                                "/api/auth/google?dest=cli&port=" + std::to_string(port) +
                                "&cli_nonce=" + nonce;
    // The detached thread keeps a plain reference to app, so app must outlive the attempt; the
    // listener and the cancel signal are shared and stay open as long as the flow holds them.
    std::thread(sign_in_flow, std::ref(app), listener, std::move(nonce), cancel, generation)
        .detach();

    const app::Reply opened = app::handle_open_link(app, "/api/open", {{"url", address}});
    if (!opened.resolved || !opened.value.value("ok", false)) {
        return app::Reply::reject("Could not open your browser for sign-in.");
    }
    // A page in a browser of its own (under --serve) shows the address as a link as well.
    return app::Reply::of({{"ok", true}, {"address", address}});
}

}  // namespace tovik::auth
