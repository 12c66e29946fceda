/*
 * Turns a request body into a stored, running account, or into a refusal with its reason. The
 * checks that need only the request, the stored sign-in and the MT5 lists come first. The
 * duplicate check, the saved sign-in, the record and the insert then run under the registry's
 * add_lock. The new runtime enters the account list before the list is saved, the connect is
 * started and the change is announced.
 */
#include "accounts/add.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"
#include "mt5link/installs.hpp"
#include "mt5link/signin.hpp"

namespace tovik::accounts {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A missing key, a value that is not a string and a blank string all come back as "", so callers
// need to test only for emptiness.
std::string trimmed_member(const json& body, const char* key) {
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? std::string(trim(it->get<std::string>()))
                                               : std::string();
}

json refusal(std::string error) {
    return {{"ok", false}, {"error", std::move(error)}};
}

// The result points into the list passed in, so that list has to outlive it. An entry without a
// path compares as null and matches no string, not even an empty one.
const json* entry_with_path(const json& list, const std::string& path) {
    for (const auto& e : list)
        if (e.is_object() && e.value("path", json()) == json(path)) return &e;
    return nullptr;
}

std::string login_json_text(const json& login) {
    return login.dump();
}

bool same_login(const json& rec, const std::string& login) {
    const json v = rec.is_object() ? rec.value("login", json()) : json();
    return v.is_number_unsigned() && std::to_string(v.get<std::uint64_t>()) == login;
}

}  // namespace

json add_account(AccountRegistry& registry, const json& body) {
    const std::string login = trimmed_member(body, "login");
    const std::string server = trimmed_member(body, "server");
    const std::string terminal = trimmed_member(body, "terminal");
    // The login later becomes part of the id and of a folder name, so it is checked before
    // anything is built from it.
    if (!mt5link::is_login_text(login)) return refusal("Account number should be digits only.");
    if (server.empty() || server.size() > 120)
        return refusal("Enter the broker's server name, as MT5 shows it.");

    const json installs = mt5link::list_mt5_installs();
    const json running = mt5link::scan_mt5_terminals(registry.accounts_file);
    // The terminal must equal a path found on this PC, character for character; a path that only
    // the request knows is refused.
    const json* chosen = entry_with_path(installs, terminal);
    if (!chosen) chosen = entry_with_path(running, terminal);
    if (!chosen) return refusal("Pick one of the MT5 installs found on this PC.");

    // Only a literal false turns the copy off. A missing key, null or 0 still gives the account
    // its own copy.
    const bool copy = !(body.is_object() && body.value("copy", json()) == json(false));
    const std::string password =
        body.is_object() && body.value("password", json()).is_string() ? body["password"] : "";
    // Trimming only decides whether a password was given; the text is saved untrimmed, since
    // spaces may belong to it.
    const bool has_password = !trim(password).empty();
    const fs::path data = registry.accounts_file.parent_path();
    // With a copy, login 12345678 gets "terminals/mt5-12345678" in the data folder; without one,
    // the record points at the chosen install itself.
    const std::string record_terminal =
        copy ? (data / "terminals" / ("mt5-" + login)).string() : terminal;
    if (copy && !has_password && !mt5link::read_mt5_signin(login)) {
        return refusal(
            "Tovik's own copy of MT5 is not signed in yet: enter the account password (it goes "
            "to the desktop's keyring).");
    }

    // Two adds of one login at once: the second sees the first's record.
    std::lock_guard serial(registry.add_lock);
    // The records are copied out so that the checks below run without holding the account list.
    std::vector<json> records;
    registry.accounts.with([&](const RuntimeList& list) {
        for (const auto& rt : list)
            records.push_back(rt->record);
    });
    const json* same = nullptr;
    for (const auto& r : records)
        if (!same && same_login(r, login)) same = &r;
    // "exists" is true only when the login itself is known. A clash over the install alone gives
    // false and a null id.
    auto duplicate = [&](std::string message) {
        return json{{"ok", false},
                    {"error", std::move(message)},
                    {"exists", same != nullptr},
                    {"id", same ? same->value("id", json()) : json()}};
    };
    if (same) return duplicate("Account #" + login + " is already in Tovik.");
    for (const auto& r : records) {
        if (r.is_object() && r.value("terminal", json()) == json(record_terminal)) {
            return duplicate("Tovik already links this MT5 install to account #" +
                             login_json_text(r.value("login", json())) +
                             ". Choose \"Sign in with my account details\" so Tovik makes its own "
                             "copy of MT5 for #" +
                             login + ".");
        }
    }
    // Saved only after both duplicate checks, so a refused duplicate leaves the stored sign-in as
    // it was.
    if (has_password) {
        const auto saved = mt5link::save_mt5_signin(
            {{"login", login}, {"server", server}, {"password", password}});
        if (!saved.reply) return refusal(saved.error);
    }

    const std::string label_in = trimmed_member(body, "label");
    const json broker_v = chosen->value("broker", json());
    const std::string broker = broker_v.is_string() ? broker_v.get<std::string>() : "MetaTrader 5";
    // strtoull reports overflow through errno but does not reset it on success, so an old ERANGE
    // has to be cleared first.
    errno = 0;
    std::uint64_t number = std::strtoull(login.c_str(), nullptr, 10);
    if (errno == ERANGE) number = 0;  // 20 digits that do not fit
    json record = {{"id", "mt5-" + login},
                   {"login", number},
                   {"server", server},
                   {"terminal", record_terminal},
                   {"broker", broker},
                   {"label", label_in.empty() ? broker + " " + login
                                              : std::string(utf8_prefix(label_in, 40))}};
    if (copy) {
        record["clone_of"] = terminal;
        record["portable"] = true;
    }
    // The record is marked fake only when the variable is exactly "1" and the chosen terminal is
    // the test folder inside the data folder.
    const char* fake = std::getenv("MT5D_FAKE");
    if (fake && std::string(fake) == "1" &&
        terminal == (data / "test-terminal" / "Fake Broker MT5").string()) {
        record["fake"] = true;
    }
    // Read before the record is moved into the runtime.
    const std::string id = record["id"];
    auto runtime = new_account_runtime(std::move(record), registry.weak_from_this());
    registry.accounts.with([&](RuntimeList& list) { list.push_back(runtime); });
    save_accounts(registry);
    start_account(*runtime);
    emit_accounts(registry);
    // Means that the account was added; the result of start_account is not part of the answer.
    return {{"ok", true}, {"id", id}};
}

}  // namespace tovik::accounts
