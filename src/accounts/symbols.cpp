/*
 * Matches broker symbol names, which may carry a suffix, to a fixed table of well-known markets,
 * and uses the match to pick and order symbols. preferred_symbol_rank makes the match and the
 * other functions build on it. subscribe_list yields table rows first and the broker's own
 * spellings after them, while desk_symbol_specs keeps the broker's names throughout and marks as
 * watched those found in the list it is given. Broker data is checked field by field, so an entry
 * without a string name is skipped and a bad number gets a default.
 */
#include "accounts/symbols.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include "core/json_member.hpp"

namespace tovik::accounts {

using nlohmann::json;

namespace {

// A row's index is its rank, so moving a row changes both the subscribe order and the order of the
// specs. Rows must be upper case, as names are upper-cased before the comparison. Keep the array
// size equal to the number of rows: spare places would be empty strings, which every name begins
// with.
constexpr std::array<std::string_view, 23> kPreferred = {
    "XAUUSD", "EURUSD", "GBPUSD", "USDJPY", "US30",   "USOIL",  "NAS100", "USTEC",
    "US500",  "BTCUSD", "XAGUSD", "GBPJPY", "AUDUSD", "USDCAD", "USDCHF", "EURJPY",
    "NZDUSD", "UKOIL",  "GER40",  "DE30",   "UK100",  "ETHUSD", "EURGBP"};

constexpr std::size_t kMaxSubscribed = 40;

std::string upper(std::string_view name) {
    // GLib allocates the result, so it has to be released with g_free.
    std::unique_ptr<gchar, decltype(&g_free)> up(
        g_utf8_strup(name.data(), static_cast<gssize>(name.size())), g_free);
    return up ? std::string(up.get()) : std::string(name);
}

bool is_number(const json& v) {
    return v.is_number();
}

int rank_or_max(const std::string& name) {
    // Names without a rank get 23, one past the last rank, and so sort after every ranked name.
    return preferred_symbol_rank(name).value_or(static_cast<int>(kPreferred.size()));
}

}  // namespace

std::optional<int> preferred_symbol_rank(std::string_view name) {
    const std::string up = upper(name);
    for (std::size_t i = 0; i < kPreferred.size(); ++i) {
        const std::string_view row = kPreferred[i];
        // Up to five bytes of suffix are allowed: "eurusd.m" becomes "EURUSD.M", 8 bytes against a
        // limit of 11, and ranks 1, while "XAUUSD.micro" has 12 and gets no rank.
        if (!up.starts_with(row) || up.size() > row.size() + 5) continue;
        // A digit right after the row means another instrument: "US300" begins with "US30" but is
        // refused, whereas "US30.c" ranks 4.
        if (up.size() == row.size() || up[row.size()] < '0' || up[row.size()] > '9')
            return static_cast<int>(i);
    }
    return std::nullopt;
}

std::vector<std::string> preferred_symbols(const std::vector<std::string>& broker_names) {
    std::vector<std::string> ranked;
    for (const auto& n : broker_names)
        if (preferred_symbol_rank(n)) ranked.push_back(upper(n));
    std::vector<std::string> rows;
    for (const std::string_view row : kPreferred) {
        // Each row is added at most once, however many names match: "EURUSD" and "EURUSD.m"
        // together give one "EURUSD".
        if (std::any_of(ranked.begin(), ranked.end(),
                        [&](const std::string& u) { return u.starts_with(row); })) {
            rows.emplace_back(row);
        }
    }
    return rows;
}

std::vector<std::string> subscribe_list(const json& broker_symbols) {
    std::vector<std::string> names;
    if (broker_symbols.is_array()) {
        for (const auto& s : broker_symbols)
            if (s.is_object() && member_or_null(s, "name").is_string()) names.push_back(s["name"]);
    }
    // Built from all names, visible or not, so a well-known market is listed even when the broker
    // hides it.
    std::vector<std::string> list = preferred_symbols(names);
    if (broker_symbols.is_array()) {
        for (const auto& s : broker_symbols) {
            // Just a JSON true counts as visible; a 1 or the text "true" does not.
            if (!s.is_object() || member_or_null(s, "visible") != json(true) ||
                !member_or_null(s, "name").is_string())
                continue;
            const std::string name = s["name"];
            const std::string up = upper(name);
            // With the row "EURUSD" in the list, a visible "EURUSD.m" adds nothing. A name that is
            // not covered goes in with the broker's spelling, since the upper-case form serves the
            // comparison alone.
            if (std::none_of(list.begin(), list.end(),
                             [&](const std::string& e) { return up.starts_with(e); })) {
                list.push_back(name);
            }
        }
    }
    // The cut takes the tail, so the table rows, at most 23, survive and at least 17 places remain
    // for other names.
    if (list.size() > kMaxSubscribed) list.resize(kMaxSubscribed);
    return list;
}

json desk_symbol_specs(const json& broker_symbols, const std::vector<std::string>& resolved) {
    struct Entry {
        bool watch;
        int rank;
        std::string name;
        json spec;
    };
    std::vector<Entry> entries;
    if (broker_symbols.is_array()) {
        for (const auto& s : broker_symbols) {
            if (!s.is_object() || !member_or_null(s, "name").is_string()) continue;
            const std::string name = s["name"];
            const json digits_v = member_or_null(s, "digits");
            // Negative, fractional or missing digits fall back to 5, which goes with the default
            // point of 0.00001.
            const bool whole = digits_v.is_number_unsigned() ||
                               (digits_v.is_number_integer() && digits_v.get<std::int64_t>() >= 0);
            const std::int64_t digits = whole ? digits_v.get<std::int64_t>() : 5;
            const json point_v = member_or_null(s, "point");
            const double point = is_number(point_v) ? point_v.get<double>() : 0.00001;
            const json size_v = member_or_null(s, "trade_tick_size");
            const json value_v = member_or_null(s, "trade_tick_value");
            // An exact, case-sensitive match: `resolved` must hold the broker's spelling, not the
            // table row.
            const bool watch = std::find(resolved.begin(), resolved.end(), name) != resolved.end();
            // With 5 digits and a point of 0.00001 the pip is 0.0001; with 2 digits it equals the
            // point. Tick size and value must be above zero, or the point and 1.0 stand in. The
            // volume limits get no default and may be null.
            json spec = {
                {"name", name},
                {"digits", digits},
                {"point", point},
                {"pip", digits == 3 || digits == 5 ? point * 10 : point},
                {"tick_size",
                 is_number(size_v) && size_v.get<double>() > 0 ? size_v.get<double>() : point},
                {"tick_value",
                 is_number(value_v) && value_v.get<double>() > 0 ? value_v.get<double>() : 1.0},
                {"volume_min", member_or_null(s, "volume_min")},
                {"volume_max", member_or_null(s, "volume_max")},
                {"volume_step", member_or_null(s, "volume_step")},
                {"description", member_or_null(s, "description")},
                {"path", member_or_null(s, "path")},
                {"watch", watch}};
            entries.push_back({watch, rank_or_max(name), name, std::move(spec)});
        }
    }
    // The name breaks ties, so the order does not depend on the broker's; entries with equal names
    // keep the order they came in.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.watch != b.watch) return a.watch;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.name < b.name;
    });
    json out = json::array();
    for (auto& e : entries)
        out.push_back(std::move(e.spec));
    return out;
}

}  // namespace tovik::accounts
