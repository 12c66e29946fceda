/*
 * Answers account requests by changing the registry or one account's runtime, and returns a small
 * JSON object. The handlers that need an existing account look it up first and answer "unknown
 * account" before they change anything. Selecting, autostart and removal end by saving the
 * registry and then emitting it, in that order; reconnecting and closing act on the one runtime
 * and do not save here.
 */
#include "accounts/handlers.hpp"

#include <filesystem>

#include "accounts/connect.hpp"
#include "mt5link/installs.hpp"
#include "mt5link/signin.hpp"

namespace tovik::accounts {

using nlohmann::json;

namespace {

json unknown() {
    return {{"ok", false}, {"error", "unknown account"}};
}

void saved_and_told(AccountRegistry& registry) {
    save_accounts(registry);
    emit_accounts(registry);
}

}  // namespace

std::string body_id(const json& body) {
    if (!body.is_object()) return {};
    const auto it = body.find("id");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json select_account(AccountRegistry& registry, const std::string& id) {
    // "demo" needs no lookup, and it is also the id that remove_account falls back to when the
    // active account goes.
    if (id != "demo" && !find_account(registry, id)) return unknown();
    registry.active_id.set(id);
    saved_and_told(registry);
    return {{"ok", true}, {"active", id}};
}

json set_autostart(AccountRegistry& registry, const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    // Ids without an account are dropped silently and the answer is still ok; the order given and
    // any repeats stay.
    for (const auto& id : ids)
        if (find_account(registry, id)) kept.push_back(id);
    registry.autostart.set(std::move(kept));
    saved_and_told(registry);
    return {{"ok", true}};
}

json remove_account(AccountRegistry& registry, const std::string& id) {
    const auto account = find_account(registry, id);
    if (!account) return unknown();
    stop_account(*account);
    registry.accounts.with([&](RuntimeList& list) { remove_account_entries(list, id); });
    const json login =
        account->record.is_object() ? account->record.value("login", json()) : json();
    std::uint64_t number = 0;
    if (login.is_number_unsigned()) number = login.get<std::uint64_t>();
    // This test also holds for unsigned numbers. One above INT64_MAX turns negative as int64_t,
    // fails the check and keeps the value read just before.
    if (login.is_number_integer() && login.get<std::int64_t>() >= 0)
        number = static_cast<std::uint64_t>(login.get<std::int64_t>());
    mt5link::delete_mt5_signin(std::to_string(number));
    registry.active_id.with([&](std::string& active) {
        if (active == id) active = "demo";
    });
    saved_and_told(registry);
    return {{"ok", true}};
}

json reconnect_account(AccountRegistry& registry, const std::string& id) {
    const auto account = find_account(registry, id);
    if (!account) return unknown();
    // The stop has to come first: start_connect starts a thread only when the running flag was
    // clear. The answer does not wait for the connect to succeed.
    stop_account(*account);
    start_connect(*account);
    return {{"ok", true}};
}

json close_account(AccountRegistry& registry, const std::string& id) {
    const auto account = find_account(registry, id);
    if (!account) return unknown();
    stop_account(*account);
    set_account_status(*account, "closed");
    const json& rec = account->record;
    const bool own_copy = rec.is_object() && rec.value("clone_of", json()).is_string();
    const json terminal = rec.is_object() ? rec.value("terminal", json()) : json();
    // A user's own install is never touched: only the program's copy is closed.
    if (own_copy && terminal.is_string())
        mt5link::close_own_terminal(std::filesystem::path(terminal.get<std::string>()) /
                                    "terminal64.exe");
    return {{"ok", true}, {"closed_window", own_copy}};
}

}  // namespace tovik::accounts
