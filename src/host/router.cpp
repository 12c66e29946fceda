// The host router: starts the engine on the first call and serves the calls that need it.
#include "host/router.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "accounts/add.hpp"
#include "accounts/bars.hpp"
#include "accounts/handlers.hpp"
#include "accounts/orders.hpp"
#include "core/json_member.hpp"
#include "host/examples.hpp"
#include "host/host.hpp"
#include "host/strategy_jobs.hpp"
#include "mt5link/installs.hpp"

namespace tovik::host {

using nlohmann::json;
namespace acc = accounts;

namespace {

// Both replies of info() carry this one list, and bars() falls back to its M15 when the page names
// no timeframe.
json timeframes() {
    return json::array({"M1", "M5", "M15", "M30", "H1", "H4", "D1"});
}

// A connected live account wins over the sample market. Both replies have the same outer members,
// except that "account" exists only in the live one, and signed_in does nothing here but fill
// "ai".
app::Reply info(Engine& engine, const std::shared_ptr<acc::AccountRuntime>& live, bool signed_in) {
    if (live) {
        json status = member_or_null(acc::account_snapshot(*live), "broker");
        // Without this test a null status would become an object claiming account_match, because
        // nlohmann's operator[] makes an object out of null; a status of another type would throw.
        if (status.is_object()) {
            status["account_match"] = true;
            status["sample"] = false;
        }
        return app::Reply::of({{"mode", "mt5"},
                               {"label", nullptr},
                               {"symbols", acc::account_symbols(*live)},
                               {"quotes", acc::account_quotes(*live)},
                               {"status", status},
                               {"timeframes", timeframes()},
                               {"ai", signed_in},
                               {"account", acc::account_view(*live)}});
    }
    // The map is keyed by symbol name, so the quotes leave in name order. They are copied inside
    // with(), since feed_cycle changes the same map from its own thread.
    json quotes = json::array();
    engine.quotes.with([&](const std::map<std::string, json>& all) {
        for (const auto& [name, q] : all)
            quotes.push_back(q);
    });
    return app::Reply::of({{"mode", "sample"},
                           {"label", kSampleLabel},
                           {"symbols", engine.symbol_specs},
                           {"quotes", std::move(quotes)},
                           {"status",
                            {{"terminal_up", false},
                             {"algo_trading", false},
                             {"account_match", false},
                             {"login", nullptr},
                             {"demo", false},
                             {"sample", true}}},
                           {"timeframes", timeframes()},
                           {"ai", signed_in}});
}

// Whole decimal digits that fit 64 bits, as the page's count of bars.
std::optional<std::uint64_t> whole_count(const std::string& text) {
    // Empty text must be refused here, as the loop below would turn it into 0. The digit test also
    // drops signs, blanks and fractions, so the subtraction of '0' stays within 0 to 9.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while a 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// A decimal number (optional "-", digits, fraction, exponent) or inf, infinity, nan.
std::optional<double> before_time(const std::string& text) {
    // Built once, because compiling a std::regex is slow. It must match the whole text, so "5.",
    // ".5" and "-1e3" pass, while "+5", " 5" and "0x10" do not, though strtod alone would read
    // them.
    static const std::regex number(R"(-?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    std::string low = text;
    for (char& c : low)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Takes off one leading minus, so "-Inf" is compared as "inf"; strtod below still gets the
    // full text and keeps the sign.
    const std::string word = !low.empty() && low[0] == '-' ? low.substr(1) : low;
    if (word == "inf" || word == "infinity" || word == "nan" || std::regex_match(text, number))
        return std::strtod(text.c_str(), nullptr);
    return std::nullopt;
}

// Serves three kinds of request, tested in this order: the saved bars alone, a page of bars older
// than a time, or an update of the newest bars.
app::Reply live_bars(acc::AccountRuntime& live, const std::string& path, const std::string& symbol,
                     const std::string& tf) {
    if (acc::query_param(path, "only") == "cache")
        return app::Reply::of({{"bars", bars_to_json(acc::load_cached_bars(live, symbol, tf))}});
    // A missing or malformed "before" gives no value and falls through to the update below. A
    // "nan" does give a value, so it takes the older-bars branch.
    const auto before = before_time(acc::query_param(path, "before").value_or(""));
    if (before) {
        std::uint64_t count =
            whole_count(acc::query_param(path, "count").value_or("")).value_or(2000);
        // A count that is missing, malformed or too large for 64 bits has already become 2000. The
        // clamp then bounds what was given: "0" asks for 1 bar and "50000" for 10000.
        count = std::clamp<std::uint64_t>(count, 1, 10000);
        auto older = acc::older_account_bars(live, symbol, tf, *before, count);
        if (!older.bars) return app::Reply::reject(older.error);
        return app::Reply::of({{"bars", bars_to_json(*older.bars)}, {"more", older.more}});
    }
    // Unlike the cache branch, this one can fail, and the error text then rejects the call. An
    // unset "stale" is sent as null, so the member is present in each successful reply.
    auto fresh = acc::update_account_bars(live, symbol, tf);
    if (!fresh.bars) return app::Reply::reject(fresh.error);
    return app::Reply::of({{"bars", bars_to_json(*fresh.bars)},
                           {"fresh", fresh.fresh},
                           {"gap", fresh.gap},
                           {"stale", fresh.stale ? json(*fresh.stale) : json(nullptr)}});
}

// With a live account the whole query goes to live_bars. The sample market answers otherwise: the
// mere presence of "before", even malformed, gets an empty list with "more" false, so the page
// stops asking for older bars.
app::Reply bars(Engine& engine, const std::string& path,
                const std::shared_ptr<acc::AccountRuntime>& live) {
    const std::string symbol = acc::query_param(path, "symbol").value_or("");
    const std::string tf = acc::query_param(path, "tf").value_or("M15");
    if (live) return live_bars(*live, path, symbol, tf);
    if (acc::query_param(path, "before"))
        return app::Reply::of({{"bars", json::array()}, {"more", false}});
    // Sample bars are made in memory, never saved: there is no cache to show ahead of them.
    if (acc::query_param(path, "only") == "cache") return app::Reply::of({{"bars", json::array()}});
    auto list = sample_bars(engine, symbol, tf);
    if (!list) return app::Reply::reject(list.error);
    return app::Reply::of({{"bars", bars_to_json(*list.value)}});
}

// The live account comes first. Without one, the answer is the last stored desk state, and the
// desk itself is asked only when that state is null.
app::Reply account(Engine& engine, const std::shared_ptr<acc::AccountRuntime>& live) {
    if (live) return app::Reply::of(acc::account_snapshot(*live));
    json state = engine.desk_state.get();
    if (state.is_null()) {
        // The desk ended: its last account is not live; the new desk answers with the saved one.
        app::Reply fresh = paper_desk_request(engine, {{"cmd", "state"}});
        // A failed request is passed on unstored, so desk_state stays as it was and a later call
        // can ask again.
        if (!fresh.resolved) return fresh;
        engine.desk_state.set(fresh.value);
        return fresh;
    }
    return app::Reply::of(std::move(state));
}

// The "demo" entry is built from the stored desk state without asking the desk, so listing never
// waits for it. With no positions array in that state, the count is 0.
app::Reply accounts_list(Engine& engine) {
    json list = acc::list_accounts(*engine.registry);
    const json state = engine.desk_state.get();
    const json positions = member_or_null(state, "positions");
    list["demo"] = {{"balance", member_or_null(state, "balance")},
                    {"equity", member_or_null(state, "equity")},
                    {"positions", positions.is_array() ? positions.size() : 0}};
    return app::Reply::of(std::move(list));
}

// Shows one account by id without selecting it. For "demo" the desk is asked each time, its answer
// is not stored in desk_state, and a failure rejects the call. For other ids, an unknown or
// unconnected account is a normal reply with "ok" false and a text for the page.
app::Reply peek(Engine& engine, const std::string& id) {
    if (id == "demo") {
        app::Reply state = paper_desk_request(engine, {{"cmd", "state"}});
        if (!state.resolved) return state;
        return app::Reply::of({{"ok", true},
                               {"state", std::move(state.value)},
                               {"symbols", json::array()},
                               {"quotes", json::array()}});
    }
    const auto account = acc::find_account(*engine.registry, id);
    if (!account)
        return app::Reply::of({{"ok", false}, {"error", "that account is not in Tovik any more"}});
    // The status is read once, so the text in the error is the same one that failed the test. An
    // account without a string label reads as "the account is " plus that status.
    const std::string status = acc::account_status(*account);
    if (status != "connected") {
        const json label = member_or_null(account->record, "label");
        return app::Reply::of(
            {{"ok", false},
             {"error", (label.is_string() ? label.get<std::string>() : std::string("the account")) +
                           " is " + status}});
    }
    return app::Reply::of({{"ok", true},
                           {"state", acc::send_order_to_terminal(*account, {{"cmd", "state"}})},
                           {"symbols", acc::account_symbols(*account)},
                           {"quotes", acc::account_quotes(*account)}});
}

// The installs and the running terminals come from two separate lookups; the second is given the
// registry's accounts file.
app::Reply accounts_scan(Engine& engine) {
    return app::Reply::of(
        {{"ok", true},
         {"terminals", mt5link::list_mt5_installs()},
         {"running", mt5link::scan_mt5_terminals(engine.registry->accounts_file)}});
}

}  // namespace

// Finds the account's own spelling of a symbol. An exact, case-sensitive match wins; otherwise the
// suffix is cut from the name and the shortest listed name that starts with the rest is taken.
// "EURUSD.m" against "EURUSD.pro" and "EURUSDc" gives "EURUSDc". Returns no value when nothing
// fits.
std::optional<std::string> resolve_broker_symbol(const std::string& name, const json& list) {
    // The account's symbols are desk specs: objects named by `name`.
    std::vector<std::string> names;
    if (list.is_array()) {
        for (const auto& item : list) {
            if (item.is_string()) names.push_back(item.get<std::string>());
            const json name = member_or_null(item, "name");
            if (name.is_string()) names.push_back(name.get<std::string>());
        }
    }
    for (const auto& n : names)
        if (n == name) return name;
    // Cutting must come before the uppercasing below, because lowercase letters are what marks a
    // suffix. A name written wholly in lowercase, such as "eurusd", is therefore cut to nothing
    // and can only match exactly.
    std::string base = name;
    while (!base.empty()) {
        const char c = base.back();
        if ((c >= 'a' && c <= 'z') || c == '#' || c == '.' || c == '_') {
            base.pop_back();
        } else {
            break;
        }
    }
    for (char& c : base)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One or two characters would be the start of too many unrelated symbols, so such a rest
    // matches nothing.
    if (base.size() <= 2) return std::nullopt;
    const std::string* best = nullptr;
    for (const auto& n : names) {
        // Allows at most four characters of suffix: for "EURUSD", names of 6 to 10 characters are
        // considered.
        if (n.size() > base.size() + 4 || n.size() < base.size()) continue;
        std::string upper = n;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!upper.starts_with(base)) continue;
        // The strict comparison keeps the earlier name when two are equally short, so the order of
        // the list decides. The pointer stays valid because names no longer changes.
        if (!best || n.size() < best->size()) best = &n;
    }
    return best ? std::optional<std::string>(*best) : std::nullopt;
}

// Matches the method and exact path, while bars() gets the full path because it reads the query. A
// known path under the wrong method ends in the same rejection as an unknown one.
app::Reply route_host_call(Engine& engine, const std::string& method, const std::string& path,
                           const json& body, bool signed_in) {
    const std::string_view exact = app::exact_path(path);
    // Looked up once, so a call that begins with one account keeps it to the end, even if another
    // is selected meanwhile.
    const auto live = acc::active_connected_account(*engine.registry);
    if (method == "GET") {
        if (exact == "/api/info") return info(engine, live, signed_in);
        if (exact == "/api/bars") return bars(engine, path, live);
        if (exact == "/api/account") return account(engine, live);
        if (exact == "/api/accounts") return accounts_list(engine);
        if (exact == "/api/accounts/scan") return accounts_scan(engine);
        if (exact == "/api/examples") return app::Reply::of({{"examples", example_strategies()}});
    } else if (method == "POST") {
        if (exact == "/api/desk") return handle_desk_command(engine, body);
        if (exact == "/api/accounts/add")
            return app::Reply::of(acc::add_account(*engine.registry, body));
        acc::AccountRegistry& registry = *engine.registry;
        const std::string id = acc::body_id(body);
        if (exact == "/api/accounts/peek") return peek(engine, id);
        if (exact == "/api/accounts/open" || exact == "/api/accounts/reconnect")
            return app::Reply::of(acc::reconnect_account(registry, id));
        if (exact == "/api/accounts/close") return app::Reply::of(acc::close_account(registry, id));
        if (exact == "/api/accounts/remove")
            return app::Reply::of(acc::remove_account(registry, id));
        if (exact == "/api/accounts/select")
            return app::Reply::of(acc::select_account(registry, id));
        if (exact == "/api/accounts/autostart") {
            // Without an "ids" list that json_string_list can turn into strings, the autostart
            // list is set to empty, not left as it was.
            const json* ids = body.is_object() && body.contains("ids") ? &body["ids"] : nullptr;
            return app::Reply::of(acc::set_autostart(
                registry, acc::json_string_list(ids).value_or(std::vector<std::string>{})));
        }
        if (exact == "/api/check") {
            // A missing script, or one that is not a string, is checked as empty text instead of
            // being rejected here.
            auto checked = check_script(
                engine, body.is_object() && body.contains("script") && body["script"].is_string()
                            ? body["script"].get<std::string>()
                            : std::string());
            if (!checked) return app::Reply::reject(checked.error);
            return app::Reply::of(std::move(*checked.value));
        }
        if (exact == "/api/sweep") return app::Reply::of(run_sweep(engine, body, live));
        if (exact == "/api/backtest") return app::Reply::of(handle_backtest(engine, body, live));
        if (exact == "/api/bars_range") return app::Reply::of(bars_range(engine, body, live));
    }
    return app::Reply::reject("unknown call " + method + " " + std::string(exact));
}

app::Reply host_blocking_call(app::App& app, const std::string& method, const std::string& path,
                              const json& body) {
    std::shared_ptr<Engine> engine;
    {
        // The lock is held through start_engine, so first calls that arrive together wait and
        // share one engine. A failed start leaves the engine unset, and the next call tries again.
        std::lock_guard g(app.markets.lock);
        if (!app.markets.engine) {
            auto started =
                start_engine(markets_event_emitter(app.shell.emit, app.shell.emit_market_text),
                             markets_text_emitter(app.shell.emit_market_text));
            if (!started) return app::Reply::reject(started.error);
            app.markets.engine = std::move(*started.value);
        }
        // The copied pointer keeps the engine alive while the call runs outside the lock, so a
        // slow call does not hold up others.
        engine = app.markets.engine;
    }
    const bool signed_in = app.state.gateway_key.get().has_value();
    return route_host_call(*engine, method, path, body, signed_in);
}

}  // namespace tovik::host
