// The bridge link against an in-test socket peer, and the desk's ids on the same counter.
#include "accounts/link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "../app/test_env.hpp"
#include "core/process.hpp"

using namespace tovik;
using namespace tovik::accounts;
using nlohmann::json;

namespace {

// One end of a socket pair is the account's bridge socket; the test speaks for the bridge.
struct Link {
    ScopedEnv fast{"TOVIK_TEST_WAIT_MS_PER_S", "20"};  // 15 s become 0.3 s
    std::vector<json> events;
    std::mutex m;
    std::shared_ptr<AccountRegistry> registry = std::make_shared<AccountRegistry>();
    std::shared_ptr<AccountRuntime> account;
    int peer = -1;
    int desk_read = -1;
    std::thread reader;

    // `live`: the reader is the account's current link, so its end stops the account.
    explicit Link(bool live = false) {
        registry->emit = [this](const std::string& type, const json& data) {
            std::lock_guard g(m);
            events.push_back({{"type", type}, {"data", data}});
        };
        account = new_account_runtime({{"id", "mt5-7"}, {"login", 7}}, registry);
        registry->accounts.set({account});
        registry->active_id.set("mt5-7");
        account->status.set({"connected", std::nullopt});
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        peer = sv[1];
        account->bridge_socket.set(sv[0]);
        int pipe_fds[2];
        ::pipe2(pipe_fds, O_CLOEXEC);
        desk_read = pipe_fds[0];
        account->desk_input.set(pipe_fds[1]);
        const int reader_fd = ::dup(sv[0]);
        account->running = live;
        reader = std::thread(bridge_reader, reader_fd, std::weak_ptr<AccountRuntime>(account),
                             account->pending, account->generation.load() + (live ? 0 : 1));
    }
    ~Link() {
        ::shutdown(peer, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        ::close(peer);
        ::close(desk_read);
        if (int fd = account->desk_input.exchange(-1); fd >= 0) ::close(fd);
        if (int fd = account->bridge_socket.exchange(-1); fd >= 0) ::close(fd);
    }
    // The next request line the bridge got.
    json take() {
        std::string line;
        char c;
        while (::read(peer, &c, 1) == 1 && c != '\n')
            line += c;
        return json::parse(line);
    }
    void say(const json& j) {
        const std::string line = j.dump() + "\n";
        write_all(peer, line.data(), line.size());
    }
    // A reply after the pushes: the reader has handled them all once it is through.
    void flush() {
        auto reply = std::async(std::launch::async, [&] {
            return bridge_request(*account, {{"type", "s"}}, 15);
        });
        say({{"id", take()["id"]}});
        reply.get();
    }
    std::string desk_line() {
        std::string line;
        char c;
        while (::read(desk_read, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
};

}  // namespace

TEST(BridgeLink, RepliesReachTheirOwnWaitersAndLateOnesAreDropped) {
    Link link;
    // A request that times out, then its late reply, then a fresh request.
    const json lost = bridge_request(*link.account, {{"type", "status"}}, 1);
    EXPECT_EQ(lost, json({{"type", "error"}, {"error", "no answer from the terminal"}}));
    EXPECT_EQ(link.take()["id"], 1);
    auto next = std::async(std::launch::async, [&] {
        return bridge_request(*link.account, {{"type", "account"}, {"id", 99}}, 15);
    });
    const json req = link.take();
    EXPECT_EQ(req, json({{"type", "account"}, {"id", 2}}));
    link.say({{"id", 1}, {"late", true}});
    link.say({{"id", 2}, {"account", {{"balance", 5}}}});
    EXPECT_EQ(next.get(), json({{"id", 2}, {"account", {{"balance", 5}}}}));

    // Two at once, answered out of order; an id given as text answers no one.
    auto a = std::async(std::launch::async, [&] {
        return bridge_request(*link.account, {{"type", "a"}}, 15);
    });
    const json first = link.take();
    auto b = std::async(std::launch::async, [&] {
        return bridge_request(*link.account, {{"type", "b"}}, 15);
    });
    const json second = link.take();
    link.say({{"id", std::to_string(second["id"].get<int>())}, {"text", true}});
    link.say({{"id", second["id"]}, {"for", second["type"]}});
    link.say({{"id", first["id"]}, {"for", first["type"]}});
    EXPECT_EQ(a.get()["for"], "a");
    EXPECT_EQ(b.get()["for"], "b");
    EXPECT_TRUE(link.account->pending->get().empty());
}

TEST(BridgeLink, WithoutASocketARequestFailsAtOnce) {
    Link link;
    const int fd = link.account->bridge_socket.exchange(-1);
    EXPECT_EQ(bridge_request(*link.account, {{"type", "status"}}, 15),
              json({{"type", "error"}, {"error", "not connected"}}));
    EXPECT_TRUE(link.account->pending->get().empty());
    ::close(fd);
}

TEST(BridgeLink, ALinkThatEndsAnswersItsWaitingRequestsAtOnceAndStopsTheAccount) {
    Link link(true);
    ScopedEnv full_waits{"TOVIK_TEST_WAIT_MS_PER_S", "1000"};
    auto order = std::async(std::launch::async, [&] {
        return bridge_request(*link.account, {{"type", "order_request"}}, 15);
    });
    link.take();
    ::shutdown(link.peer, SHUT_RDWR);  // the bridge went with the order in hand
    ASSERT_EQ(order.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(order.get(), json({{"type", "error"}, {"error", "no answer from the terminal"}}));
    link.reader.join();
    EXPECT_EQ(link.account->status.get().word, "stopped");
    EXPECT_EQ(link.account->bridge_socket.get(), -1);
}

TEST(BridgeLink, TicksGoToTheDeskTheQuoteTableAndThePageWhileActive) {
    Link link;
    const json tick = {
        {"type", "tick"}, {"symbol", "EURUSD"}, {"bid", 1.1}, {"ask", 1.2}, {"time_msc", 5000}};
    link.say(tick);
    EXPECT_EQ(json::parse(link.desk_line()), json({{"cmd", "quote"},
                                                   {"symbol", "EURUSD"},
                                                   {"bid", 1.1},
                                                   {"ask", 1.2},
                                                   {"time_ms", 5000}}));
    link.flush();
    // Not the active account any more: the desk and the table still get it, the page does not.
    link.registry->active_id.set("demo");
    link.say({{"type", "tick"}, {"bid", 2}, {"time_msc", 1.5}});
    const json quote = json::parse(link.desk_line());
    EXPECT_EQ(quote["symbol"], "");
    EXPECT_EQ(quote["ask"], nullptr);
    EXPECT_GT(quote["time_ms"].get<std::int64_t>(), 1700000000000);
    link.say({{"type", "bar"}, {"symbol", "EURUSD"}});
    link.say({{"type", "other"}});
    // A reply after the pushes: the reader has handled them all once it is through.
    auto flush = std::async(std::launch::async, [&] {
        return bridge_request(*link.account, {{"type", "s"}}, 15);
    });
    link.say({{"id", link.take()["id"]}});
    flush.get();
    const auto quotes = link.account->quotes.get();
    ASSERT_EQ(quotes.size(), 2u);
    EXPECT_EQ(quotes.at("EURUSD"), tick);
    std::lock_guard g(link.m);
    ASSERT_EQ(link.events.size(), 1u);
    EXPECT_EQ(link.events[0], json({{"type", "tick"}, {"data", tick}}));
}

TEST(BridgeLink, DeskRequestsShareTheCounterWithTheirOwnKeys) {
    Link link;
    auto desk = std::async(std::launch::async, [&] {
        return account_desk_request(*link.account, {{"cmd", "state"}, {"id", 5}});
    });
    const json cmd = json::parse(link.desk_line());
    EXPECT_EQ(cmd["id"], "d1");
    auto bridge = std::async(std::launch::async, [&] {
        return bridge_request(*link.account, {{"type", "x"}}, 15);
    });
    EXPECT_EQ(link.take()["id"], 2);
    EXPECT_EQ(link.account->pending->get().count("d1"), 1u);
    link.say({{"id", 2}, {"ok", "bridge"}});
    EXPECT_EQ(bridge.get()["ok"], "bridge");
    const json unknown = desk.get();
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["unknown"], true);
    EXPECT_EQ(unknown["error"],
              "The desk did not answer in time: the outcome is unknown. Check "
              "your positions before you send it again.");
}

// Lines come whole whatever the reads cut: a line of megabytes across many reads, several lines
// in one read, a CR before the line end, and a last line without its end is not a line.
TEST(BridgeLink, LinesComeWholeAcrossReads) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::string long_line(3'000'000, 'x');
    std::thread writer([&] {
        const std::string text = "a\nb\r\n" + long_line + "\nc\nd";
        for (std::size_t at = 0; at < text.size(); at += 7777)
            write_all(sv[1], text.data() + at, std::min<std::size_t>(7777, text.size() - at));
        ::close(sv[1]);
    });
    std::vector<std::string> lines;
    read_lines(sv[0], [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
    });
    writer.join();
    ::close(sv[0]);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "b");
    EXPECT_EQ(lines[2], long_line);
    EXPECT_EQ(lines[3], "c");
}
