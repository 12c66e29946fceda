/*
 * Brings an account online: it prepares the MT5 folder, starts the Python bridge, signs in over a
 * local socket, starts the desk engine, syncs, and only then reports "connected". connect_account
 * does these steps in order on one thread, while detached threads read the output of both
 * processes and the socket. A stop can come at any moment, so the generation number given at the
 * start is compared again before results are stored or reported. On failure the steps just return;
 * connect_account_thread does the clean-up and sets the final status.
 */
#include "accounts/connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "accounts/link.hpp"
#include "accounts/symbols.hpp"
#include "accounts/sync.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "mt5link/signin.hpp"
#include "workspace/workspace.hpp"

namespace tovik::accounts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kCopying = "Making Tovik's own copy of MT5 for this account\u2026";

// `word` becomes the account's status and `message` its text. "locked" is used when the terminal's
// sign-in does not match or the first sync fails; other failures use "stopped".
struct Failure {
    std::string word = "stopped";
    std::string message;
};

// The connect's outcome: done, failed, or overtaken by a stop (then it leaves the status alone).
struct Outcome {
    std::optional<Failure> failure;
    bool superseded = false;
};

Outcome fail(std::string message, std::string word = "stopped") {
    return {Failure{std::move(word), std::move(message)}, false};
}

Outcome superseded() {
    return {std::nullopt, true};
}

// The first message of the bridge's standard output that is a ready or fatal line.
struct ReadyChannel {
    std::mutex m;
    std::condition_variable cv;
    std::optional<json> message;
    bool ended = false;
};

// Gives "" for a missing member or one of another type, so callers need no type checks.
std::string text_of(const json& rec, const char* key) {
    const json v = rec.is_object() ? rec.value(key, json()) : json();
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Gives 0 when the record holds no usable login: a negative number, a fraction or a string.
std::uint64_t login_of(const json& rec) {
    const json v = rec.is_object() ? rec.value("login", json()) : json();
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
}

// Only a literal true counts; 1 or "true" does not.
bool is_true(const json& rec, const char* key) {
    return rec.is_object() && rec.value(key, json()) == json(true);
}

// Keeps the part after the last ": ", so "python3: No such file or directory" becomes "No such
// file or directory". A text without that separator is kept whole.
std::string system_text(const std::string& spawn_error) {
    const auto colon = spawn_error.rfind(": ");
    return colon == std::string::npos ? spawn_error : spawn_error.substr(colon + 2);
}

// Goes on reading after the first ready or fatal line, because a bridge whose output nobody drains
// would block once the pipe is full. Lines that are not JSON objects are skipped.
void mt5d_stdout_reader(int fd, std::shared_ptr<ReadyChannel> channel) {
    read_lines(fd, [&](std::string_view line) {
        const json msg = json::parse(line, nullptr, false);
        if (!msg.is_object()) return true;
        const json type = msg.value("type", json());
        if (type != "ready" && type != "fatal") return true;
        std::lock_guard g(channel->m);
        if (!channel->message) channel->message = msg;
        channel->cv.notify_all();
        return true;
    });
    ::close(fd);
    // End of output wakes the waiting connect too, so a bridge that dies early is noticed without
    // waiting out the full time.
    std::lock_guard g(channel->m);
    channel->ended = true;
    channel->cv.notify_all();
}

// A socket to 127.0.0.1 at the port, or the system's text.
int connect_bridge_socket(std::uint64_t port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is tested first because the 16-bit cast above wraps: 65616 would become port 80.
    // The error text is taken before close, which may change errno.
    if (port > 65535 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = port > 65535 ? std::strerror(EINVAL) : std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Puts a started child into its slot unless a stop came first; a child found there is killed
// and reaped. False when the connect was stopped: the caller still owns the child.
bool place_child(AccountRuntime& account, Locked<std::optional<Child>>& slot, Child child,
                 std::uint64_t generation, Child* refused) {
    std::optional<Child> found;
    // The generation is compared while the slot is locked, so nothing else that uses the slot can
    // come between the check and the store.
    const bool placed = slot.with([&](std::optional<Child>& held) {
        if (account.generation.load() != generation) return false;
        found = std::exchange(held, child);
        return true;
    });
    // Stopped after the slot is released, so others need not wait for the old process to end.
    if (found) stop_child(*found, std::chrono::milliseconds(0));
    if (!placed) *refused = child;
    return placed;
}

// Runs the whole connect and returns at the first step that fails. Processes and sockets already
// placed in the account stay there on failure; connect_account_thread calls stop_account for them.
Outcome connect_account(AccountRuntime& account, std::uint64_t gen) {
    const json& rec = account.record;
    auto current = [&] { return account.generation.load() == gen; };
    // An overtaken connect must not overwrite the status of whatever came after it.
    auto status = [&](std::string word, std::optional<std::string> message = std::nullopt) {
        if (current()) set_account_status(account, std::move(word), std::move(message));
    };
    const fs::path terminal = text_of(rec, "terminal");
    const std::string clone_of = text_of(rec, "clone_of");
    const bool portable = is_true(rec, "portable");

    // Only an account with its own copy gets here, and only while terminal64.exe is absent from
    // its folder, so later connects do not copy again.
    if (rec.is_object() && rec.value("clone_of", json()).is_string() &&
        !is_file(terminal / "terminal64.exe")) {
        status("starting", kCopying);
        if (const auto err = copy_mt5_install(clone_of, terminal))
            return fail("could not copy the MT5 install: " + *err);
    }
    const char* fake_env = std::getenv("MT5D_FAKE");
    const bool test_mode = fake_env && std::string(fake_env) == "1";
    const bool fake = is_true(rec, "fake");
    // Test mode and a fake account must go together: a real account is refused in test mode, and a
    // fake one outside it.
    if (test_mode && !fake) return fail("MT5D_FAKE=1 is set: real installs stay off in test mode");
    if (fake && !test_mode) return fail("test-terminal account: runs only with MT5D_FAKE=1");
    status("starting");

    // Kept as a strong reference to the end of the function, so the registry's limits and engine
    // path stay valid during the long waits.
    auto registry = account.registry.lock();
    if (!registry) return fail("closing");
    // Neither a failure nor a status change: connect_account_thread then leaves the account alone.
    if (!current()) return {};  // stopped before anything was started
    const auto bridge_dir = find_bridge_folder();
    if (!bridge_dir) return fail("the MT5 bridge (mt5d) is missing next to the app");

    // Both are new for each connect. The gate key goes to the bridge and to the desk engine, the
    // token only to the bridge, which gets it back in the hello. 32 bytes make 64 hex characters,
    // 24 make 48.
    const std::string gate_key = random_hex(32);
    const std::string token = random_hex(24);
    account.bridge_token.set(token);
    const std::uint64_t login = login_of(rec);
    const std::string login_text = std::to_string(login);

    SpawnOptions bridge;
    bridge.argv = {workspace::find_python(), "-m", "mt5d"};
    // "python -m mt5d" looks in the working directory, so the bridge has to start in the folder
    // that holds the package.
    bridge.cwd = bridge_dir->string();
    bridge.pipe_stdout = true;
    // The bridge's own settings of the test terminal and Python's; the secrets come by name below.
    bridge.env_keep.push_back("MT5D_FAKE*");
    const auto& py = workspace::python_env_names();
    bridge.env_keep.insert(bridge.env_keep.end(), py.begin(), py.end());
    json secrets = {{"token", token}, {"gate_key", gate_key}};
    bridge.env_set = {{"MT5D_SECRETS_FD", "3"},
                      {"MT5D_LOGIN", login_text},
                      {"MT5D_PATH", (terminal / "terminal64.exe").string()},
                      {"MT5D_SERVER", text_of(rec, "server")},
                      {"PYTHONUNBUFFERED", "1"},
                      {"MT5D_PORTABLE", portable ? "1" : "0"}};
    const fs::path log_path = bridge_log_path(account);
    std::error_code ec;
    fs::create_directories(log_path.parent_path(), ec);
    // Truncated at each start, so a line that last_log_line finds comes from this run.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bridge.stderr_fd = log_fd;

    if (const auto secret = mt5link::mt5_signin_secret(login_text)) {
        // The stored text is the server, a newline, then the password. Only the first newline
        // splits it; without one, the whole text is the server and there is no password.
        const auto nl = secret->find('\n');
        const std::string server = secret->substr(0, nl);
        const std::string password = nl == std::string::npos ? "" : secret->substr(nl + 1);
        if (!server.empty()) bridge.env_set.emplace_back("MT5D_SERVER", server);
        if (!password.empty()) secrets["password"] = password;
    }
    // Only a literal true sets the variable. It is read once, when the bridge starts, so a later
    // change does not reach a bridge already running.
    const json limits = registry->desk_limits.get();
    if (limits.is_object() && limits.value("real", json()) == json(true))
        bridge.env_set.emplace_back("MT5D_ALLOW_REAL", "1");

    // The secrets reach the bridge on a pipe: an environment can be read by any process of the
    // user.
    bridge.hand_over = {{3, secrets.dump()}};
    secrets = nullptr;

    std::string spawn_error;
    auto child = spawn_child(bridge, &spawn_error);
    if (log_fd >= 0) ::close(log_fd);
    bridge.hand_over.clear();  // the secrets leave the host's memory with the command
    if (!child) {
        return fail(
            "could not start the MT5 bridge (is Python 3 installed with the MetaTrader5 "
            "package?): " +
            system_text(spawn_error));
    }
    // Taken out of the Child before that is stored, so the descriptor has one owner: the reader
    // thread, which closes it.
    const int out_fd = std::exchange(child->out, -1);
    Child refused;
    if (!place_child(account, account.bridge_child, *child, gen, &refused)) {
        ::close(out_fd);
        stop_child(refused, std::chrono::milliseconds(0));
        return superseded();
    }
    // Shared, because the detached reader may still be running after this function has given up
    // and returned.
    auto channel = std::make_shared<ReadyChannel>();
    std::thread(mt5d_stdout_reader, out_fd, channel).detach();

    const int wait_s = portable ? 180 : 60;
    json ready;
    {
        std::unique_lock lock(channel->m);
        // Ends on a message, the end of output or the time limit, whichever is first. The
        // condition is tested before sleeping, so a message that came before the wait is not lost.
        channel->cv.wait_for(lock, link_wait(wait_s),
                             [&] { return channel->message || channel->ended; });
        if (channel->message) {
            ready = *channel->message;
        } else {
            const bool ended = channel->ended;
            // Released before the log file is read, so the reader thread is not held up by the
            // disk.
            lock.unlock();
            if (const auto last = last_log_line(log_path))
                return fail("the MT5 bridge stopped: " + *last);
            return fail(ended ? "the MT5 bridge stopped before MT5 started"
                              : "MT5 did not start within " + std::to_string(wait_s) + " s");
        }
    }
    // A fatal message ends here and its own error text becomes the status message.
    if (ready.value("type", json()) != "ready") {
        const json error = ready.value("error", json());
        return fail(error.is_string() ? error.get<std::string>() : "mt5d failed");
    }
    if (!current()) return superseded();

    const json port_v = ready.value("port", json());
    // A missing or non-numeric port becomes 0, and the connection attempt then fails with the
    // system's text.
    const std::uint64_t port = port_v.is_number_unsigned() ? port_v.get<std::uint64_t>() : 0;
    std::string sock_error;
    const int sock = connect_bridge_socket(port, sock_error);
    if (sock < 0) return fail("mt5d: " + sock_error);
    // The reader gets its own descriptor for the same socket. Writers use the one in
    // bridge_socket, and each side can close its own without pulling it from under the other.
    const int reader_fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    if (reader_fd < 0) {
        const std::string err = std::strerror(errno);
        ::close(sock);
        return fail(err);
    }
    int old_sock = -1;
    // The check and the swap share one lock, as in place_child. The shutdown that follows also
    // ends reads on the old reader's duplicate, which a close alone would not do.
    const bool placed = account.bridge_socket.with([&](int& held) {
        if (!current()) return false;
        old_sock = std::exchange(held, sock);
        return true;
    });
    if (old_sock >= 0) {
        ::shutdown(old_sock, SHUT_RDWR);
        ::close(old_sock);
    }
    if (!placed) {
        ::close(sock);
        ::close(reader_fd);
        return superseded();
    }
    // The reader must run before the hello is sent, since it receives the reply. Its weak pointer
    // does not keep a removed account alive.
    std::thread(bridge_reader, reader_fd, std::weak_ptr<AccountRuntime>(account.shared_from_this()),
                account.pending, gen)
        .detach();

    const json hello = bridge_request(account, {{"type", "hello"}, {"token", token}}, 15);
    const json st = hello.is_object() ? hello.value("status", json()) : json();
    // The bridge must confirm that the terminal is signed in to this very account before anything
    // else is asked of it. A reply without a status object also ends here and reads as "no
    // account".
    if (!st.is_object() || st.value("account_match", json()) != json(true)) {
        const json who = st.is_object() ? st.value("login", json()) : json();
        const bool whole =
            who.is_number_unsigned() || (who.is_number_integer() && who.get<std::int64_t>() >= 0);
        return fail("the terminal is signed in to " +
                        (whole ? std::to_string(who.get<std::uint64_t>()) : "no account") +
                        ", not " + login_text,
                    "locked");
    }
    const json listed = bridge_request(account, {{"type", "symbols"}}, 15);
    json broker_symbols = listed.is_object() ? listed.value("symbols", json()) : json();
    // A failed or odd reply counts as an empty list, so the connect goes on without broker
    // symbols.
    if (!broker_symbols.is_array()) broker_symbols = json::array();
    const json sub = bridge_request(
        account, {{"type", "subscribe"}, {"symbols", subscribe_list(broker_symbols)}}, 15);
    // Collects the values of the "resolved" object, not its keys, as the names passed on to
    // desk_symbol_specs.
    std::vector<std::string> resolved;
    if (sub.is_object() && sub.contains("resolved") && sub["resolved"].is_object()) {
        for (const auto& [k, v] : sub["resolved"].items())
            if (v.is_string()) resolved.push_back(v.get<std::string>());
    }
    const json specs = desk_symbol_specs(broker_symbols, resolved);
    account.symbols.set(specs);
    if (!current()) return superseded();

    SpawnOptions desk;
    // The command line names only the descriptor to read the key from. Other processes can read a
    // command line, so the key itself goes through the pipe.
    desk.argv = {registry->engine_exe, "desk", "--broker", "--login", login_text, "--key-fd", "3"};
    desk.hand_over = {{3, gate_key}};
    desk.pipe_stdin = true;
    desk.pipe_stdout = true;
    auto desk_child = spawn_child(desk, &spawn_error);
    desk.hand_over.clear();
    if (!desk_child) return fail("tovik desk: " + system_text(spawn_error));
    const int desk_in = std::exchange(desk_child->in, -1);
    const int desk_out = std::exchange(desk_child->out, -1);
    if (!place_child(account, account.desk_child, *desk_child, gen, &refused)) {
        ::close(desk_in);
        ::close(desk_out);
        stop_child(refused, std::chrono::milliseconds(0));
        return superseded();
    }
    // The new input is swapped in before the old one is closed, so desk_input does not name a
    // closed descriptor in between.
    const int old_in = account.desk_input.exchange(desk_in);
    if (old_in >= 0) ::close(old_in);
    std::thread(account_desk_reader, std::weak_ptr<AccountRuntime>(account.shared_from_this()),
                desk_out, account.pending)
        .detach();

    // The engine learns its symbols, the broker's label and any kept limits before the first sync.
    // Limits that are null were not set and are not sent.
    account_desk_request(account, {{"cmd", "symbols"}, {"symbols", specs}});
    account_desk_request(account, {{"cmd", "broker"}, {"label", rec.value("broker", json())}});
    if (const json kept = registry->desk_limits.get(); !kept.is_null())
        account_desk_request(account, kept);

    if (!current()) return superseded();
    // The status turns to "connected" only after a full first sync, and the repeating sync starts
    // only after that.
    if (const auto error = sync_account(account)) return fail(*error, "locked");
    if (!current()) return superseded();
    status("connected");
    std::thread(sync_loop, std::weak_ptr<AccountRuntime>(account.shared_from_this())).detach();
    return {};
}

}  // namespace

bool start_connect(AccountRuntime& account) {
    return start_account(account);
}

// Holds the account alive for the whole connect. If the generation has moved on, the failure
// belongs to an abandoned connect and is dropped. Otherwise the account is stopped first and the
// status set last, so the failure's word and message are what remains.
void connect_account_thread(std::shared_ptr<AccountRuntime> account, std::uint64_t generation) {
    const Outcome out = connect_account(*account, generation);
    if (!out.failure || account->generation.load() != generation) return;
    stop_account(*account);
    set_account_status(*account, out.failure->word, out.failure->message);
}

// Copies folder by folder, calling itself for subfolders, and returns the system's text at the
// first error. Files already present are overwritten.
std::optional<std::string> copy_mt5_install(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return ec.message();
    fs::directory_iterator it(from, ec);
    if (ec) return ec.message();
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Looks at the entry itself, not at a link's target, so a linked folder is not entered and
        // a loop of links cannot recurse without end.
        const fs::file_status st = entry.symlink_status(ec);
        if (ec) return ec.message();
        if (fs::is_directory(st)) {
            // These folders are left out at each level, not just the top one. The names are
            // compared with their exact case.
            if (name == "history" || name == "ticks" || name == "logs" || name == "tester")
                continue;
            if (auto err = copy_mt5_install(entry.path(), to / name)) return err;
            continue;
        }
        fs::copy_file(entry.path(), to / name, fs::copy_options::overwrite_existing, ec);
        if (ec) return ec.message();
    }
    return std::nullopt;
}

// Each byte becomes two characters, high half first: 0xA7 gives "a7", so the text is 2n long.
std::string random_hex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) std::abort();  // never a weak key
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (const unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Looks in the folder named by TOVIK_MT5D_DIR first, then in "mt5d" beside the running program. A
// folder counts only if it holds mt5d/__main__.py, so a wrong variable falls through to the second
// place.
std::optional<fs::path> find_bridge_folder() {
    auto holds_package = [](const fs::path& dir) { return is_file(dir / "mt5d" / "__main__.py"); };
    if (const char* dir = std::getenv("TOVIK_MT5D_DIR"); dir && *dir && holds_package(dir))
        return fs::path(dir);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return std::nullopt;
    const fs::path beside = self.parent_path() / "mt5d";
    if (holds_package(beside)) return beside;
    return std::nullopt;
}

// Gives an empty path when the registry is gone, which last_log_line answers with none.
fs::path bridge_log_path(const AccountRuntime& account) {
    auto registry = account.registry.lock();
    if (!registry) return {};
    return registry->accounts_file.parent_path() / "logs" /
           ("mt5d-" + std::to_string(login_of(account.record)) + ".log");
}

std::optional<std::string> last_log_line(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    // Made valid UTF-8 first, since the text ends up in a status message and a process may print
    // any bytes.
    const std::string valid = valid_utf8(*text);
    std::optional<std::string> last;
    std::size_t start = 0;
    // Walks all lines and keeps the last one that is not blank, so trailing newlines do not hide
    // the message: "a\nb\n\n" gives "b".
    while (start <= valid.size()) {
        const auto nl = valid.find('\n', start);
        const std::string_view line =
            trim(std::string_view(valid).substr(start, nl == std::string::npos ? nl : nl - start));
        if (!line.empty()) last = std::string(utf8_prefix(line, 240));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return last;
}

}  // namespace tovik::accounts
