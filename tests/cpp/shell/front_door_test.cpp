// The loopback transport under hostile load: idle and half-sent connections by the thousand, bodies
// over their limits and event-stream readers that stop reading, against the real host program.
// Every socket here has time-outs, so a host that went deaf fails a test instead of hanging it.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "serve_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

fs::path data_dir(const std::string& name) {
    return fs::temp_directory_path() / ("front-door-" + name + "-" + std::to_string(::getpid()));
}

struct Host : serve::ServeHost {
    explicit Host(const std::string& name, std::vector<std::string> limits = {})
        : ServeHost(data_dir(name), {}, "door-token-42", launcher(std::move(limits))) {
        EXPECT_GT(port, 0) << banner;
    }
    ~Host() { kill_and_remove_data(); }
    static std::vector<std::string> launcher(std::vector<std::string> limits) {
        if (limits.empty()) return {};
        limits.insert(limits.begin(), "prlimit");
        limits.push_back("--");
        return limits;
    }

    // A field of the host's /proc status, in its own unit (kB for sizes).
    long status_field(const std::string& name) const {
        std::ifstream in("/proc/" + std::to_string(child.pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
        return -1;
    }
    long rss_kb() const { return status_field("VmRSS"); }
    long threads() const { return status_field("Threads"); }
    std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    std::string auth_header() const { return "Authorization: Bearer " + token + "\r\n"; }
};

bool send_text(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one answer (headers and a body of Content-Length) or up to the end, time-out or `most`.
std::string read_answer(int fd, std::size_t most = 1 << 20) {
    std::string in;
    char buf[16384];
    while (in.size() < most) {
        const auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto cl = in.find("Content-Length: ");
            if (cl != std::string::npos && cl < head_end &&
                in.size() >= head_end + 4 + std::stoul(in.substr(cl + 16)))
                break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
}

int status_of(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string body_of(const std::string& answer) {
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The real client: GET /api/about on a new connection, answered within a bounded wait.
// A loaded small machine can take seconds over the answer; only a host that gave up fails this.
bool served(const Host& host) {
    const int fd = serve::plain_socket(host.port, std::chrono::seconds(30));
    if (fd < 0) return false;
    const bool sent = send_text(fd, "GET /api/about HTTP/1.1\r\n" + host.host_header() +
                                        host.auth_header() + "Connection: close\r\n\r\n");
    const std::string answer = sent ? read_answer(fd) : std::string();
    ::close(fd);
    return status_of(answer) == 200 && answer.find("\"version\"") != std::string::npos;
}

// Room for the test's own thousands of sockets.
void allow_files(rlim_t want) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur >= want) return;
    r.rlim_cur = std::min(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
}

struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds)
            ::close(fd);
    }
};

}  // namespace

// Under a 1,024-file limit the host cannot even accept all of them; under a task limit a thread
// per connection would end it. Either way the real client is served all along.
TEST(FrontDoor, TwoThousandIdleConnectionsLeaveTheRealClientServed) {
    allow_files(8192);
    const struct {
        const char* what;
        std::vector<std::string> limits;
    } cases[] = {
        {"1,024 files", {"--nofile=1024:1024"}},
        {"400 tasks", {"--nproc=400:400"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Host host("idle", c.limits);
        ASSERT_TRUE(served(host));
        const long idle_rss = host.rss_kb();
        const long idle_threads = host.threads();
        Sockets idle;
        int unserved = 0;
        for (int i = 0; i < 2000; ++i) {
            const int fd = serve::plain_socket(host.port, std::chrono::milliseconds(500));
            if (fd >= 0) idle.fds.push_back(fd);
            if (i % 250 == 249 && !served(host)) ++unserved;
        }
        EXPECT_EQ(unserved, 0);
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(served(host)) << "request " << i << " with the connections held";
        EXPECT_TRUE(host.alive());
        // No thread per connection: a handful at most beyond the idle host's.
        EXPECT_LE(host.threads(), idle_threads + 8);
        EXPECT_LE(host.rss_kb(), 2 * idle_rss);
    }
}

// Unauthenticated bodies of 60 MiB, never finished: refused on their headers, never buffered.
TEST(FrontDoor, UnfinishedHugeUnauthenticatedBodiesAreNotRead) {
    Host host("bodies");
    ASSERT_TRUE(served(host));
    const long idle_rss = host.rss_kb();
    const std::string head =
        "POST /api/desk HTTP/1.1\r\n" + host.host_header() +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(60 * kMiB) +
        "\r\n\r\n";
    const std::string chunk(256 * 1024, ' ');
    Sockets senders;
    for (int i = 0; i < 100; ++i) {
        const int fd = serve::plain_socket(host.port, std::chrono::milliseconds(200));
        ASSERT_GE(fd, 0);
        senders.fds.push_back(fd);
        send_text(fd, head);
        // As much of the body as the connection takes before it stalls or is closed.
        for (int k = 0; k < 8 && send_text(fd, chunk); ++k) {
        }
        if (i % 20 == 19) {
            EXPECT_TRUE(served(host)) << "after " << i + 1 << " bodies";
        }
    }
    EXPECT_TRUE(served(host));
    EXPECT_TRUE(host.alive());
    EXPECT_LE(host.rss_kb(), 2 * idle_rss);
    // The refusal reached the sender although it was still sending.
    const std::string first = read_answer(senders.fds.front());
    EXPECT_EQ(status_of(first), 403) << first.substr(0, 200);
}

// Each call's body limit holds on the declared length, before the body is sent, and on a chunked
// body as it grows; the sentence names the call and its limit.
TEST(FrontDoor, BodiesOverTheirCallsLimitAre413WithASentence) {
    Host host("limits");
    const struct {
        const char* path;
        std::size_t limit;
        const char* named;
    } cases[] = {
        {"/api/ui-state", 12 * kMiB, "12 MiB"}, {"/api/desk", 8 * kMiB, "8 MiB"},
        {"/api/backtest", 4 * kMiB, "4 MiB"},   {"/api/sweep", 4 * kMiB, "4 MiB"},
        {"/api/ai", 40 * kMiB, "40 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const int fd = serve::plain_socket(host.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_text(fd, std::string("POST ") + c.path + " HTTP/1.1\r\n" +
                                      host.host_header() + host.auth_header() +
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(c.limit + 1) + "\r\n\r\n"));
        const std::string answer = read_answer(fd);
        ::close(fd);
        EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 200);
        EXPECT_EQ(body_of(answer),
                  std::string("too large: a body for ") + c.path + " may hold at most " + c.named);
    }

    // A chunked body past the limit is cut off as it arrives.
    const int fd = serve::plain_socket(host.port);
    ASSERT_GE(fd, 0);
    send_text(fd, "POST /api/backtest HTTP/1.1\r\n" + host.host_header() + host.auth_header() +
                      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece(kMiB, ' ');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    for (int i = 0; i < 5 && send_text(fd, size_line + piece + "\r\n"); ++i) {
    }
    const std::string answer = read_answer(fd);
    ::close(fd);
    EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 200);

    // A body at its limit passes the door.
    const std::string script(4 * kMiB - std::string(R"({"script":""})").size(), 'x');
    const serve::Answer at_limit = host.post("/api/check", json{{"script", script}});
    EXPECT_NE(at_limit.status, 413);
    EXPECT_TRUE(served(host));
}

// The desk's own line limit: a command that would be longer is refused by the host at once, and
// the desk that would have skipped it goes on.
TEST(FrontDoor, DeskCommandLongerThanTheDeskReadsIsRefusedByTheHost) {
    Host host("desk-line");
    ASSERT_EQ(host.post("/api/desk", {{"cmd", "state"}}).value()["ok"], true);
    const auto desks = serve::engine_children(host.child.pid);
    ASSERT_EQ(desks.size(), 1u);
    // Exactly the desk's limit as sent; the host adds the command's id to it.
    const std::string frame = R"({"cmd":"state","pad":""})";
    const std::string pad(8 * kMiB - frame.size(), 'p');
    const serve::Answer long_one = host.request(boost::beast::http::verb::post, "/api/desk",
                                                R"({"cmd":"state","pad":")" + pad + "\"}");
    EXPECT_EQ(long_one.status, 500);
    EXPECT_EQ(long_one.body, "the desk command is larger than 8 MiB, the most the desk reads");
    EXPECT_EQ(host.post("/api/desk", {{"cmd", "state"}}).value()["ok"], true);
    EXPECT_EQ(serve::engine_children(host.child.pid), desks);
}

namespace {

// A market order that stays open, so every account event carries more positions than the last.
const json kOrder = {{"cmd", "order"},   {"symbol", "EURUSD"}, {"side", "buy"},
                     {"kind", "market"}, {"volume", 0.01},     {"comment", std::string(60, 'c')}};

void place_orders(Host& host, int n) {
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(host.post("/api/desk", kOrder).value()["ok"], true) << "order " << i;
}

std::string stream_request(const Host& host, const std::string& last_id = "") {
    return "GET /api/stream HTTP/1.1\r\n" + host.host_header() + host.auth_header() +
           (last_id.empty() ? "" : "Last-Event-ID: " + last_id + "\r\n") + "\r\n";
}

// Reads what a stream sends within `wait`.
std::string read_for(int fd, std::chrono::milliseconds wait) {
    std::string in;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
}

}  // namespace

// A reader that stops reading is dropped once its queue passes the byte limit, while a reader that
// reads goes on; the dropped one is told once when it comes back with its stream's id.
TEST(FrontDoor, AStreamReaderThatStopsReadingIsDroppedAndToldWhenItComesBack) {
    Host host("stream");
    serve::Stream reading(host);
    // A small receive buffer, but not under one segment: below it the host's kernel sends only at
    // its zero-window probes, which back off, and the end could come long after the drop.
    const int stuck = serve::plain_socket(host.port, std::chrono::milliseconds(300), 64 * 1024);
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(send_text(stuck, stream_request(host)));
    std::string first;
    serve::within(std::chrono::seconds(5), [&] {
        first += read_for(stuck, std::chrono::milliseconds(100));
        return first.find(": connected\n\n") != std::string::npos;
    });
    const auto id_at = first.find("\r\n\r\nid: ");
    ASSERT_NE(id_at, std::string::npos) << first;
    const std::string id = first.substr(id_at + 8, first.find('\n', id_at + 8) - id_at - 8);

    // Whole-account events until far more than the limit (and what the sockets hold) was sent to
    // every reader: the reader that reads has taken it all.
    auto sent = [&] {
        std::lock_guard g(reading.m);
        return reading.raw.size();
    };
    // The first order waits for the sample market's first quote.
    ASSERT_TRUE(serve::within(std::chrono::seconds(30), [&] {
        return host.post("/api/desk", kOrder).value()["ok"] == true;
    }));
    // The stuck reader holds the host's queue (4 MiB) and the host's socket buffer, which the
    // kernel may grow to tcp_wmem's largest size: past both, it must have been dropped.
    std::size_t socket_most = 4 * kMiB;
    if (std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem"); wmem) {
        std::size_t least = 0, initial = 0, most = 0;
        if (wmem >> least >> initial >> most) socket_most = most;
    }
    const std::size_t enough = 4 * kMiB + socket_most + 2 * kMiB;
    for (int round = 0; round < 200 && sent() < enough; ++round)
        place_orders(host, 10);
    ASSERT_GE(sent(), enough);
    // The stuck reader's socket ends after what it had taken in.
    bool ended = false;
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(stuck, buf, sizeof buf, 0);
        ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    EXPECT_TRUE(ended);
    ::close(stuck);
    EXPECT_TRUE(served(host));
    EXPECT_TRUE(host.alive());

    const std::string note = "The event stream fell behind and was restarted";
    for (const bool told : {true, false}) {
        const int back = serve::plain_socket(host.port, std::chrono::milliseconds(500));
        ASSERT_GE(back, 0);
        ASSERT_TRUE(send_text(back, stream_request(host, id)));
        const std::string again = read_for(back, std::chrono::milliseconds(500));
        ::close(back);
        EXPECT_EQ(again.find(note) != std::string::npos, told) << again.substr(0, 400);
    }
}

// Headers sent a byte at a time, never finished: the connection is closed after the header time.
TEST(FrontDoor, HeadersThatNeverEndAreCutOff) {
    Host host("slow");
    const int fd = serve::plain_socket(host.port, std::chrono::milliseconds(500));
    ASSERT_GE(fd, 0);
    const std::string start = "GET /api/about HTTP/1.1\r\n" + host.host_header() + "X-Slow: ";
    ASSERT_TRUE(send_text(fd, start));
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!closed && std::chrono::steady_clock::now() < until) {
        closed = !send_text(fd, "a");
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        closed = closed || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(served(host));
}
