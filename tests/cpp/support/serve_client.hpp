// Drives the real host through `tovik-markets --serve`, with the real engine beside it.
#pragma once
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Boost.Asio uses std::exchange without including its header.
#include <sstream>
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "within.hpp"

namespace serve {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A desk whose host was killed or quit still folds its journal once its input ends, so the data
// folder can change under a removal for a moment.
inline void remove_data_folder(const std::filesystem::path& dir) {
    for (int i = 0; i < 100; ++i) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::remove_all(dir);
}
namespace fs = std::filesystem;
using nlohmann::json;

struct Answer {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
    json value() const { return json::parse(body, nullptr, false); }
};

// The running children of a process (zombies left out), with their programs.
inline std::vector<std::pair<pid_t, fs::path>> children_of(pid_t parent) {
    std::vector<std::pair<pid_t, fs::path>> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent || state == 'Z') continue;
        std::error_code ec;
        fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (ec) {  // a non-dumpable child's link is hidden from a user who is not root
            std::ifstream cmdline(e.path() / "cmdline");
            std::string first;
            std::getline(cmdline, first, '\0');
            exe = first;
        }
        out.emplace_back(std::stoi(name), std::move(exe));
    }
    return out;
}

// The engine processes the host started: its children whose program is "tovik".
inline std::vector<pid_t> engine_children(pid_t host) {
    std::vector<pid_t> out;
    for (const auto& [pid, exe] : children_of(host))
        if (exe.filename() == "tovik") out.push_back(pid);
    return out;
}

inline bool process_gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

struct ServeHost {
    tovik::Child child;
    int port = 0;
    fs::path data;
    std::string token;
    std::string banner;  // the first line the host printed

    // `env` adds to (or overrides) the host's environment; `launcher` runs before the host in the
    // same process (a program that sets limits and then runs the rest of its arguments).
    explicit ServeHost(fs::path data_dir, std::vector<std::pair<std::string, std::string>> env = {},
                       std::string serve_token = "serve-token",
                       std::vector<std::string> launcher = {})
        : data(std::move(data_dir)), token(std::move(serve_token)) {
        fs::create_directories(data);
        tovik::SpawnOptions o;
        o.argv = std::move(launcher);
        o.argv.insert(o.argv.end(), {std::string(TOVIK_BUILD_DIR) + "/tovik-markets", "--serve"});
        o.env_keep = {"*"};  // the host sees the whole test environment
        o.env_set = {{"TOVIK_MARKETS_DATA", data.string()}, {"TOVIK_SERVE_TOKEN", token}};
        o.env_set.insert(o.env_set.end(), env.begin(), env.end());
        o.env_unset = {"TOVIK_CLI", "DBUS_SESSION_BUS_ADDRESS"};
        o.pipe_stdout = true;
        std::string err;
        child = *tovik::spawn_child(o, &err);
        std::string line;
        char c;
        while (::read(child.out, &c, 1) == 1 && c != '\n')
            line += c;
        banner = line;
        const std::string prefix = "Tovik Markets is serving on http://127.0.0.1:";
        if (line.rfind(prefix, 0) == 0) port = std::stoi(line.substr(prefix.size()));
    }
    ~ServeHost() { kill_now(); }
    void kill_now() {
        if (child.pid > 0) {
            ::kill(child.pid, SIGKILL);
            tovik::stop_child(child, std::chrono::milliseconds(0));
        }
    }
    // For a test that owns its data folder: the host ends first, so nothing writes there after.
    void kill_and_remove_data() {
        kill_now();
        remove_data_folder(data);
    }
    // Waits for the host to end; its exit code.
    int wait_exit() {
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        child.pid = -1;
        tovik::close_child_pipes(child);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool alive() const { return ::kill(child.pid, 0) == 0; }

    // `headers` override the defaults; an empty value removes the header.
    Answer request(http::verb verb, const std::string& target, const std::string& body = "",
                   const std::map<std::string, std::string>& headers = {}) {
        asio::io_context io;
        asio::ip::tcp::socket sock(io);
        sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        req.set(http::field::authorization, "Bearer " + token);
        if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
        for (const auto& [k, v] : headers) {
            if (v.empty())
                req.erase(k);
            else
                req.set(k, v);
        }
        req.body() = body;
        req.prepare_payload();
        http::write(sock, req);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(sock, buf, res);
        Answer a{static_cast<int>(res.result_int()), res.body(), {}};
        for (const auto& f : res)
            a.headers[std::string(f.name_string())] = std::string(f.value());
        return a;
    }
    Answer get(const std::string& target) { return request(http::verb::get, target); }
    Answer post(const std::string& target, const json& body) {
        return request(http::verb::post, target, body.dump());
    }
};

// The account with this id in GET /api/accounts, or null.
inline json account_of(ServeHost& host, const std::string& id) {
    const json list = host.get("/api/accounts").value();
    for (const auto& a : list["accounts"])
        if (a["id"] == id) return a;
    return nullptr;
}

// GET /api/stream (or another event stream), read on a thread of its own; the frames as {type,
// data}.
struct Stream {
    asio::io_context io;
    asio::ip::tcp::socket sock{io};
    std::thread reader;
    std::mutex m;
    std::string raw;

    explicit Stream(ServeHost& host, const std::string& path = "/api/stream") {
        sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(host.port)});
        const std::string req = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port) +
                                "\r\nAuthorization: Bearer " + host.token + "\r\n\r\n";
        asio::write(sock, asio::buffer(req));
        reader = std::thread([this] {
            char buf[65536];
            boost::system::error_code ec;
            while (true) {
                const std::size_t n = sock.read_some(asio::buffer(buf), ec);
                if (ec) return;
                std::lock_guard g(m);
                raw.append(buf, n);
            }
        });
    }
    ~Stream() {
        boost::system::error_code ec;
        sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        reader.join();
    }
    std::vector<json> frames(const std::string& type) {
        std::string text;
        {
            std::lock_guard g(m);
            text = raw;
        }
        std::vector<json> out;
        const std::string head = "event: " + type + "\ndata: ";
        for (std::size_t at = text.find(head); at != std::string::npos;
             at = text.find(head, at + 1)) {
            const std::size_t start = at + head.size();
            const std::size_t end = text.find("\n\n", start);
            if (end == std::string::npos) break;
            out.push_back(json::parse(text.substr(start, end - start), nullptr, false));
        }
        return out;
    }
};

// A blocking socket whose connect, sends and reads give up after `timeout`; -1 when it cannot.
inline int plain_socket(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                        int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

using ::within;

}  // namespace serve
