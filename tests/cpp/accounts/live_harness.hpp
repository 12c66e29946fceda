// A live account whose bridge and desk are scripted by the test: the bridge speaks on one end of
// a socket pair, the desk on a pair of pipes read by the real desk reader.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../app/test_env.hpp"
#include "accounts/link.hpp"
#include "accounts/registry.hpp"
#include "core/process.hpp"

namespace tovik::test {

using nlohmann::json;

// The constructor wires the account by hand, as connected and active, and starts four threads: two
// run the account's own readers and two play the bridge and the desk. Set `bridge` and `desk`
// before the first request, because the serving threads call them without a lock.
struct LiveHarness {
    using BridgeScript = std::function<std::optional<json>(const json& request)>;
    // Lines the desk writes for one command; a line with a null "re" gets the command's id.
    using DeskScript = std::function<std::vector<json>(const json& command)>;

    // The host ignores SIGPIPE; so does the harness, whose desk and bridge close first.
    bool no_sigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    ScopedEnv fast{"TOVIK_TEST_WAIT_MS_PER_S", "20"};  // 15 s become 0.3 s
    std::shared_ptr<accounts::AccountRegistry> registry =
        std::make_shared<accounts::AccountRegistry>();
    std::shared_ptr<accounts::AccountRuntime> account;
    BridgeScript bridge = [](const json&) { return json::object(); };
    DeskScript desk = [](const json&) {
        return std::vector<json>{{{"re", nullptr}, {"ok", true}}};
    };

    // Guards `bridge_seen`, `desk_seen` and `events`. The condition variable is signalled for the
    // first two only, so a test that waits for an event has to poll.
    std::mutex m;
    std::condition_variable cv;
    std::vector<json> bridge_seen;
    std::vector<json> desk_seen;
    std::vector<json> events;

    int bridge_peer = -1, desk_cmd_read = -1, desk_out_write = -1;
    std::thread bridge_thread, desk_thread, bridge_reader_thread, desk_reader_thread;

    LiveHarness() {
        registry->emit = [this](const std::string& type, const json& data) {
            std::lock_guard g(m);
            events.push_back({{"type", type}, {"data", data}});
        };
        account = accounts::new_account_runtime({{"id", "mt5-7"}, {"login", 7}}, registry);
        registry->accounts.set({account});
        registry->active_id.set("mt5-7");
        account->status.set({"connected", std::nullopt});
        account->running = true;
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        bridge_peer = sv[1];
        // The account owns sv[0] from here on; the reader below gets its own duplicate, so closing
        // one descriptor does not close the other.
        account->bridge_socket.set(sv[0]);
        int cmd[2], out[2];
        ::pipe2(cmd, O_CLOEXEC);
        ::pipe2(out, O_CLOEXEC);
        desk_cmd_read = cmd[0];
        account->desk_input.set(cmd[1]);
        desk_out_write = out[1];
        bridge_reader_thread =
            std::thread(accounts::bridge_reader, ::dup(sv[0]), std::weak_ptr(account),
                        account->pending, account->generation.load() + 1);
        // The read end out[0] goes to the desk reader and the harness keeps no copy of it.
        desk_reader_thread = std::thread(accounts::account_desk_reader, std::weak_ptr(account),
                                         out[0], account->pending);
        bridge_thread = std::thread([this] { serve_bridge(); });
        desk_thread = std::thread([this] { serve_desk(); });
    }

    // Each thread blocks in a read, so the descriptors are shut or closed first to give all four
    // an end of file, and the joins come after. A joinable thread that reached its own destructor
    // would end the process.
    ~LiveHarness() {
        account->running = false;
        ::shutdown(bridge_peer, SHUT_RDWR);
        // The exchange takes the descriptor out of the account. If stop_account already did that,
        // the value is -1 and nothing is closed twice.
        if (int fd = account->desk_input.exchange(-1); fd >= 0) ::close(fd);
        ::close(desk_out_write);
        bridge_thread.join();
        desk_thread.join();
        bridge_reader_thread.join();
        desk_reader_thread.join();
        ::close(bridge_peer);
        ::close(desk_cmd_read);
        if (int fd = account->bridge_socket.exchange(-1); fd >= 0) ::close(fd);
    }

    // Reads one byte at a time so that nothing past the newline is swallowed between calls. End of
    // file or an error returns false, and an unfinished last line is dropped.
    static bool read_line(int fd, std::string& line) {
        line.clear();
        char c;
        while (true) {
            const ssize_t n = ::read(fd, &c, 1);
            if (n <= 0) return false;
            if (c == '\n') return true;
            line += c;
        }
    }

    void write_line(int fd, const json& j) {
        const std::string line = j.dump() + "\n";
        std::lock_guard g(write_lock);
        write_all(fd, line.data(), line.size());
    }

    // The request is recorded before the script runs, so bridge_count sees a request whose script
    // is still blocked. One thread serves them all, so a blocked script holds back the later
    // requests.
    void serve_bridge() {
        for (std::string line; read_line(bridge_peer, line);) {
            const json req = json::parse(line);
            {
                std::lock_guard g(m);
                bridge_seen.push_back(req);
            }
            cv.notify_all();
            auto reply = bridge(req);
            if (!reply) continue;  // silent
            (*reply)["id"] = req["id"];
            write_line(bridge_peer, *reply);
        }
    }

    void serve_desk() {
        for (std::string line; read_line(desk_cmd_read, line);) {
            const json cmd = json::parse(line);
            {
                std::lock_guard g(m);
                desk_seen.push_back(cmd);
            }
            cv.notify_all();
            for (json out : desk(cmd)) {
                // Only a "re" that is present and null is filled in. A line without "re", such as
                // a "send" event, goes out as written.
                if (out.contains("re") && out["re"].is_null()) out["re"] = cmd.value("id", json());
                write_line(desk_out_write, out);
            }
        }
    }

    // The commands the desk got with this "cmd", once `count` of them have come (bounded wait).
    std::vector<json> desk_commands(const std::string& name, std::size_t count = 1,
                                    std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        // The predicate may run many times, so it rebuilds `found` on each run. On a timeout the
        // list can be shorter than `count`, which is why callers still check its size.
        std::unique_lock lock(m);
        std::vector<json> found;
        cv.wait_for(lock, wait, [&] {
            found.clear();
            for (const auto& c : desk_seen)
                if (c.value("cmd", "") == name) found.push_back(c);
            return found.size() >= count;
        });
        return found;
    }

    // Counts what has arrived so far and does not wait.
    std::size_t bridge_count(const std::string& type) {
        std::lock_guard g(m);
        std::size_t n = 0;
        for (const auto& r : bridge_seen)
            n += r.value("type", "") == type;
        return n;
    }

    // Keeps lines whole when a test thread and a serving thread write to the same descriptor. It
    // is separate from `m`, so a slow write does not hold up the recorded lists.
    std::mutex write_lock;
};

}  // namespace tovik::test
