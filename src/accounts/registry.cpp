/*
 * Keeps the list of linked accounts in memory and on disk, and starts and stops the thread,
 * sockets and child processes behind each one. Loading turns the JSON document into runtimes that
 * the registry owns and that point back at it weakly, so the two form no ownership cycle. A status
 * change goes through set_account_status, which rebuilds the whole list of views and emits it.
 * Starting and stopping meet in the running flag and the generation: the flag lets one start
 * through, and both move the generation on, so work holding an older number can tell that it is
 * out of date.
 */
#include "accounts/registry.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "accounts/connect.hpp"
#include "core/files.hpp"
#include "core/json_bounded.hpp"
#include "core/json_member.hpp"
#include "state/data_dir.hpp"

namespace tovik::accounts {

using nlohmann::json;

namespace {

// An account desk gets a moment to end on its own once its input is closed.
constexpr std::chrono::milliseconds kDeskGrace{500};

// The type check matters because size() of a JSON string or number is 1 and of an object its
// member count; anything but an array counts as 0 here.
std::size_t array_size(const json& object, const char* key) {
    const json v = member_or_null(object, key);
    return v.is_array() ? v.size() : 0;
}

}  // namespace

// An empty array gives an empty list, not nullopt, so "set to nothing" stays distinct from "not
// given".
std::optional<std::vector<std::string>> json_string_list(const json* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *value) {
        // The cap counts strings kept, not items seen: skipped items of other types use none of
        // the 500.
        if (out.size() == 500) break;
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

std::shared_ptr<AccountRuntime> new_account_runtime(json record,
                                                    std::weak_ptr<AccountRegistry> registry) {
    return std::make_shared<AccountRuntime>(std::move(record), std::move(registry));
}

std::shared_ptr<AccountRegistry> load_registry(std::filesystem::path accounts_file,
                                               std::string engine_exe, EventEmitter emit) {
    // Starting from an empty object lets a missing or damaged file fall through to the defaults
    // below: active "demo", no autostart, no accounts.
    json doc = json::object();
    if (const auto text = read_file(accounts_file)) {
        json parsed = parse_bounded(*text);
        if (parsed.is_object())
            doc = std::move(parsed);
        else
            keep_damaged(accounts_file);  // the next save must not write over the accounts
    }
    auto registry = std::make_shared<AccountRegistry>();
    registry->accounts_file = std::move(accounts_file);
    registry->engine_exe = std::move(engine_exe);
    registry->emit = std::move(emit);
    const json active = member_or_null(doc, "active");
    registry->active_id.set(active.is_string() ? active.get<std::string>() : "demo");
    std::vector<std::string> autostart;
    if (const auto it = doc.find("autostart"); it != doc.end() && it->is_array()) {
        for (const auto& item : *it)
            if (item.is_string()) autostart.push_back(item.get<std::string>());
    }
    registry->autostart.set(std::move(autostart));
    RuntimeList runtimes;
    // Entries are not filtered: one without a string id still gets a runtime, reads as id "" and
    // is written back by the next save.
    if (const auto it = doc.find("accounts"); it != doc.end() && it->is_array()) {
        for (const auto& entry : *it)
            runtimes.push_back(new_account_runtime(entry, registry));
    }
    registry->accounts.set(std::move(runtimes));
    return registry;
}

void save_accounts(AccountRegistry& registry) {
    // Taken before the state is read. Were it held only for the write, a thread with older state
    // could write last and undo a newer save.
    std::lock_guard serial(registry.save_lock);
    json records = json::array();
    registry.accounts.with([&](const RuntimeList& list) {
        for (const auto& rt : list)
            records.push_back(rt->record);
    });
    json doc = {{"active", registry.active_id.get()},
                {"accounts", std::move(records)},
                {"autostart", registry.autostart.get()}};
    // With the replace handler, invalid UTF-8 in a record becomes a replacement character; the
    // default handler would throw and the save would be lost.
    replace_file(registry.accounts_file, doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string account_id(const AccountRuntime& account) {
    const json id = member_or_null(account.record, "id");
    return id.is_string() ? id.get<std::string>() : std::string();
}

std::string account_status(const AccountRuntime& account) {
    return account.status.get().word;
}

json account_snapshot(const AccountRuntime& account) {
    return account.snapshot.get();
}

json account_symbols(const AccountRuntime& account) {
    return account.symbols.get();
}

// The array is in symbol order, because the quotes sit in a std::map; the key itself is dropped.
json account_quotes(const AccountRuntime& account) {
    json out = json::array();
    for (auto& [symbol, quote] : account.quotes.get())
        out.push_back(std::move(quote));
    return out;
}

json account_view(const AccountRuntime& account) {
    const json& rec = account.record;
    // Word and message come from one read, so a change in between cannot pair the word of one
    // status with the message of another.
    const AccountStatus status = account.status.get();
    const json snap = account_snapshot(account);
    json view = json::object();
    for (const char* key : {"id", "label", "broker", "login", "server", "terminal"})
        view[key] = member_or_null(rec, key);
    view["copy"] = member_or_null(rec, "clone_of").is_string();
    view["status"] = status.word;
    view["error"] = status.message ? json(*status.message) : json(nullptr);
    view["demo"] = member_or_null(member_or_null(snap, "broker"), "demo");
    view["balance"] = member_or_null(snap, "balance");
    view["equity"] = member_or_null(snap, "equity");
    view["positions"] = array_size(snap, "positions");
    view["orders"] = array_size(snap, "orders");
    return view;
}

json list_accounts(AccountRegistry& registry) {
    const auto autostart = registry.autostart.get();
    const auto active = registry.active_id.get();
    json views = json::array();
    registry.accounts.with([&](const RuntimeList& list) {
        for (const auto& rt : list)
            views.push_back(account_view(*rt));
    });
    return {{"ok", true}, {"active", active}, {"autostart", autostart}, {"accounts", views}};
}

void emit_accounts(AccountRegistry& registry) {
    if (!registry.emit) return;
    // Held across both building and sending. The mutex is not recursive, so an emitter must not
    // change an account's status or emit the list from inside its own call.
    std::lock_guard g(registry.emit_lock);
    registry.emit("accounts", list_accounts(registry));
}

// The first match in list order wins. The returned pointer keeps the runtime alive even if its
// entry is removed meanwhile.
std::shared_ptr<AccountRuntime> find_account(AccountRegistry& registry, const std::string& id) {
    return registry.accounts.with([&](const RuntimeList& list) -> std::shared_ptr<AccountRuntime> {
        for (const auto& rt : list)
            if (account_id(*rt) == id) return rt;
        return nullptr;
    });
}

std::shared_ptr<AccountRuntime> active_live_account(AccountRegistry& registry) {
    const std::string id = registry.active_id.get();
    // "demo" stands for no live account, so it is never looked up, even if a record carries that
    // id.
    if (id == "demo") return nullptr;
    return find_account(registry, id);
}

std::shared_ptr<AccountRuntime> active_connected_account(AccountRegistry& registry) {
    auto rt = active_live_account(registry);
    if (!rt || account_status(*rt) != "connected") return nullptr;
    return rt;
}

void set_account_status(AccountRuntime& account, std::string word,
                        std::optional<std::string> message) {
    // Set before the emit so that the list sent carries the new status. Once the registry is gone
    // the status still changes, but no event leaves.
    account.status.set({std::move(word), std::move(message)});
    if (auto registry = account.registry.lock()) emit_accounts(*registry);
}

namespace {

// Guards the count below, which covers the connect threads of the whole process, not of one
// account.
std::mutex connects_lock;
std::condition_variable connects_done;
int connects_running = 0;

}  // namespace

bool start_account(AccountRuntime& account) {
    // The exchange tests and claims in one step, so of two simultaneous starts just one goes on.
    if (account.running.exchange(true)) return false;
    // On a fresh runtime the first start gets 1, a stop moves it to 2 and the next start gets 3,
    // so a thread still holding 1 is stale.
    const std::uint64_t generation = ++account.generation;
    {
        // Counted before the thread exists; if the thread counted itself, wait_for_connects could
        // see 0 just after a start.
        std::lock_guard g(connects_lock);
        ++connects_running;
    }
    // The thread is detached, so it holds a shared pointer to keep the runtime alive until the
    // connect returns.
    std::thread([rt = account.shared_from_this(), generation]() mutable {
        connect_account_thread(std::move(rt), generation);
        std::lock_guard g(connects_lock);
        if (--connects_running == 0) connects_done.notify_all();
    }).detach();
    return true;
}

bool wait_for_connects(std::chrono::milliseconds limit) {
    std::unique_lock g(connects_lock);
    // Returns at once when nothing runs; false means the limit passed with a connect still
    // running.
    return connects_done.wait_for(g, limit, [] { return connects_running == 0; });
}

void stop_account(AccountRuntime& account) {
    // Moved on first, so a thread woken by the closing socket below already finds its generation
    // out of date.
    ++account.generation;
    account.running.exchange(false);
    // Swapping in -1 hands the descriptor to one caller, so a second stop cannot close a number
    // since reused. The shutdown wakes a thread blocked on the socket, which close alone need not
    // do.
    if (const int sock = account.bridge_socket.exchange(-1); sock >= 0) {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
    // Must come before the desk is stopped: the end of its input is what tells it to finish within
    // the grace.
    if (const int in = account.desk_input.exchange(-1); in >= 0) ::close(in);
    auto bridge = account.bridge_child.exchange(std::nullopt);
    auto desk = account.desk_child.exchange(std::nullopt);
    if (bridge) stop_child(*bridge, std::chrono::milliseconds(0));
    if (desk) stop_child(*desk, kDeskGrace);
}

void emit_if_active(AccountRuntime& account, const std::string& type, const json& data) {
    auto registry = account.registry.lock();
    if (!registry) return;
    const auto active = active_connected_account(*registry);
    // Compares the runtime itself, not its id, so a removed runtime cannot speak for a newer one
    // with the same id.
    if (active.get() == &account && registry->emit) registry->emit(type, data);
}

void remove_account_entries(RuntimeList& accounts, const std::string& id) {
    // Drops just the list's reference; it neither stops the account nor saves the file.
    std::erase_if(accounts, [&](const auto& rt) { return account_id(*rt) == id; });
}

}  // namespace tovik::accounts
