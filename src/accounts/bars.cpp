/*
 * Serves an account's price bars by joining a cache file on disk with history asked from the
 * bridge. fresh_bars extends the cache towards now and older_bars extends it into the past; both
 * reach the account only through the four functions of a BarAccess, which account_access binds to
 * the real file, bridge and clock. Both take the front of a bar list as the oldest bar and the
 * back as the newest, so lists must stay in ascending time. Saves go to a temporary file that is
 * renamed over the cache, one at a time per file.
 */
#include "accounts/bars.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "accounts/link.hpp"
#include "core/files.hpp"
#include "core/time.hpp"

namespace tovik::accounts {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Expects an object. A field of the wrong type counts as missing, so a bad field does not throw.
double number_or_zero(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The shortest text that reads back as the same double; whole values without a fraction.
void append_number(std::string& out, double v) {
    // JSON has no NaN or infinity. The null written instead makes parse_cache reject the whole
    // file, and the next read then starts from an empty cache.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    // The shortest form may use an exponent: 1700000000 becomes "1.7e+09", which JSON still reads
    // back as the same number.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Keeps the newest n: with five bars and n = 3, those at index 2 to 4 remain.
BarList last_bars(const BarList& bars, std::size_t n) {
    if (bars.size() <= n) return bars;
    return BarList(bars.end() - static_cast<std::ptrdiff_t>(n), bars.end());
}

// One lock per cache file, so two reads of the same chart never interleave their saves.
std::shared_ptr<std::mutex> file_lock(const fs::path& path) {
    // The map holds weak pointers, so a mutex lives only as long as some caller keeps the returned
    // pointer. That caller must hold on to it for as long as the mutex is locked.
    static std::mutex m;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard g(m);
    auto& weak = locks[path.string()];
    auto lock = weak.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        weak = lock;
    }
    // Drops the entries of finished saves so the map does not grow with each chart ever opened.
    // The entry just handed out survives because `lock` still owns it.
    std::erase_if(locks, [](const auto& e) { return e.second.expired(); });
    return lock;
}

// Accepts a signed value too when it is not negative, because a JSON value built from a signed
// integer keeps that type. Negative numbers, fractions and strings give none.
std::optional<std::uint64_t> login_number(const json& record) {
    const json login = record.is_object() ? record.value("login", json()) : json();
    if (login.is_number_unsigned()) return login.get<std::uint64_t>();
    if (login.is_number_integer() && login.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(login.get<std::int64_t>());
    return std::nullopt;
}

// The functions hold the account by reference but copy the symbol and timeframe, so the result
// must not outlive the account.
BarAccess account_access(AccountRuntime& account, const std::string& symbol,
                         const std::string& tf) {
    BarAccess a;
    a.load = [&account, symbol, tf] { return load_cached_bars(account, symbol, tf); };
    a.save = [&account, symbol, tf](const BarList& bars) {
        save_cached_bars(account, symbol, tf, bars);
    };
    a.fetch = [&account, symbol, tf](const json& extra) {
        return bridge_history(account, symbol, tf, extra);
    };
    a.now_s = [] { return now_ms() / 1000; };
    return a;
}

}  // namespace

// The result is used as a divisor in fresh_bars, so it must not be zero. A name outside the table
// gets 2,592,000 seconds, which is 30 days.
std::int64_t timeframe_seconds(std::string_view tf) {
    static constexpr std::pair<std::string_view, std::int64_t> kTable[] = {
        {"M1", 60},   {"M5", 300},   {"M15", 900},  {"M30", 1800},
        {"H1", 3600}, {"H4", 14400}, {"D1", 86400}, {"W1", 604800},
    };
    for (const auto& [name, seconds] : kTable)
        if (name == tf) return seconds;
    return 2'592'000;
}

BarsOrError bars_of_reply(const json& reply) {
    // Only a reply of type "error" counts as a failure. A reply without a "bars" array gives an
    // empty list, which fresh_bars takes as nothing new.
    if (reply.is_object() && reply.value("type", json()) == "error") {
        const json e = reply.value("error", json());
        return {std::nullopt, e.is_string() ? e.get<std::string>() : std::string("no bars")};
    }
    BarList bars;
    const json rows = reply.is_object() ? reply.value("bars", json()) : json();
    if (rows.is_array()) {
        bars.reserve(rows.size());
        for (const auto& r : rows) {
            if (!r.is_object()) {
                // A row that is not an object still takes its place as a default bar, so the count
                // and order match the reply.
                bars.push_back({});
                continue;
            }
            bars.push_back({number_or_zero(r, "time"), number_or_zero(r, "open"),
                            number_or_zero(r, "high"), number_or_zero(r, "low"),
                            number_or_zero(r, "close"), number_or_zero(r, "tick_volume"),
                            number_or_zero(r, "spread")});
        }
    }
    return {std::move(bars), {}};
}

BarsOrError bridge_history(AccountRuntime& account, const std::string& symbol,
                           const std::string& tf, const json& extra) {
    json request = {{"type", "bar"}, {"symbol", symbol}, {"timeframe", tf}};
    // Added last, so a key in `extra` replaces the one set above. It carries the range, such as
    // "since", or "before" with "count".
    if (extra.is_object())
        for (const auto& [k, v] : extra.items())
            request[k] = v;
    return bars_of_reply(bridge_request(account, std::move(request), 60));
}

// Turns a symbol into a single path component: "BRENT/USD" with "H1" gives "BRENT_USD_H1.json".
// Because a slash is replaced, the symbol cannot add a folder level.
std::string cache_file_name(const std::string& symbol, const std::string& tf) {
    std::string name;
    const std::string raw = symbol + "_" + tf;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (keep) {
            name += static_cast<char>(c);
            continue;
        }
        name += '_';
        // A character of several bytes is one character.
        if (c >= 0xC0)
            while (i + 1 < raw.size() && (static_cast<unsigned char>(raw[i + 1]) & 0xC0) == 0x80)
                ++i;
    }
    return name + ".json";
}

std::optional<fs::path> bars_cache_path(const AccountRuntime& account, const std::string& symbol,
                                        const std::string& tf) {
    // The account holds its registry weakly, so the registry may already be gone; there is then no
    // folder to build a path from.
    auto registry = account.registry.lock();
    if (!registry) return std::nullopt;
    const fs::path folder = registry->accounts_file.parent_path();
    if (folder.empty()) return std::nullopt;
    // Only digits reach the path, so no login can climb out of "cache".
    const auto login = login_number(account.record);
    if (!login) return std::nullopt;
    return folder / "cache" / std::to_string(*login) / cache_file_name(symbol, tf);
}

std::string cache_text(const BarList& bars) {
    std::string out = "[";
    // 64 bytes a bar is only an estimate that saves reallocations; longer rows still fit.
    out.reserve(bars.size() * 64 + 2);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const Bar& b = bars[i];
        if (i) out += ',';
        out += '[';
        const double v[7] = {b.time, b.open, b.high, b.low, b.close, b.tick_volume, b.spread};
        for (int k = 0; k < 7; ++k) {
            if (k) out += ',';
            append_number(out, v[k]);
        }
        out += ']';
    }
    out += ']';
    return out;
}

BarList parse_cache(std::string_view text) {
    // With exceptions off, broken JSON yields a discarded value, which is not an array and so ends
    // as an empty list.
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_array()) return {};
    BarList bars;
    bars.reserve(doc.size());
    for (const auto& row : doc) {
        // One bad row discards the whole file instead of just that row, which would leave an
        // unnoticed hole in the chart.
        if (!row.is_array() || row.size() != 7) return {};
        double v[7];
        for (std::size_t k = 0; k < 7; ++k) {
            if (!row[k].is_number()) return {};
            v[k] = row[k].get<double>();
        }
        bars.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
    }
    return bars;
}

BarList load_cached_bars(const AccountRuntime& account, const std::string& symbol,
                         const std::string& tf) {
    const auto path = bars_cache_path(account, symbol, tf);
    if (!path) return {};
    const auto text = read_file(*path);
    // A missing or unreadable file looks like an empty cache, which makes fresh_bars ask for a
    // first batch.
    return text ? parse_cache(*text) : BarList{};
}

void save_cache_file(const fs::path& path, const BarList& bars) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return;
    const std::string text = cache_text(last_bars(bars, kCachedBarsKept));
    // The extension is replaced, so "EURUSD_H1.json" is written as "EURUSD_H1.tmp" in the same
    // folder, where a rename can swap it in whole.
    fs::path tmp = path;
    tmp.replace_extension(".tmp");
    auto lock = file_lock(path);
    // Saves of one chart share the temporary name, so the lock covers everything from opening it
    // to the rename.
    std::lock_guard g(*lock);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so `done` marks where to go on. An interrupted call is
    // repeated; any other error, or a write of 0 bytes, ends the save.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that a crash cannot leave the cache's name on a
    // file whose content never reached the disk.
    ok = ok && ::fdatasync(fd) == 0;
    ::close(fd);
    // On failure the temporary file is removed and the previous cache stays in place.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void save_cached_bars(const AccountRuntime& account, const std::string& symbol,
                      const std::string& tf, const BarList& bars) {
    if (const auto path = bars_cache_path(account, symbol, tf)) save_cache_file(*path, bars);
}

// Asks only for what came after the last cached bar and joins it on. On M1, with cached times 100,
// 160, 220 and fetched times 220, 280, 340, the cached 220 gives way to the fetched one. The
// result is 100, 160, 220, 280, 340, with fresh = 2 and gap = 1.
FreshBars fresh_bars(const BarAccess& access, std::int64_t tf_seconds) {
    BarList cache = access.load();
    json ask = {{"count", 600}};
    if (!cache.empty()) {
        const auto last = static_cast<std::int64_t>(cache.back().time);
        // Whole bar lengths since the last cached bar: on H1, 7,300 seconds make 2. The count goes
        // by the clock, so closed-market hours are included. At 50,001 or more the cache is not
        // extended.
        const std::int64_t missed = (access.now_s() - last) / tf_seconds;
        if (missed < 50001)
            ask = {{"since", last}};
        else
            cache.clear();  // too far behind: start again from the latest bars
    }
    BarsOrError got = access.fetch(ask);
    FreshBars out;
    if (!got.bars) {
        // Without a cache the failure is the answer. With one, the old bars are still returned and
        // `stale` carries the reason.
        if (cache.empty()) {
            out.error = got.error;
            return out;
        }
        out.bars = std::move(cache);
        out.stale = got.error;
        return out;
    }
    const BarList& fetched = *got.bars;
    if (fetched.empty()) {
        access.save(cache);
        out.bars = std::move(cache);
        return out;
    }
    // Both values are taken before the erase below, which may remove the last cached bar or even
    // all of them.
    const bool had_cache = !cache.empty();
    const double last_time = had_cache ? cache.back().time : 0;
    const double first = fetched.front().time;
    // The fetched bars win wherever the two lists overlap, so a bar cached while still forming
    // gets its later values and no time appears twice.
    std::erase_if(cache, [&](const Bar& b) { return !(b.time < first); });
    std::int64_t fresh = 0;
    for (const Bar& b : fetched)
        if (!had_cache || b.time > last_time) ++fresh;
    cache.insert(cache.end(), fetched.begin(), fetched.end());
    access.save(cache);
    out.fresh = fresh;
    // One new bar is the normal step and counts as no gap; a first load without a cache has none
    // either.
    out.gap = had_cache ? std::max<std::int64_t>(fresh - 1, 0) : 0;
    out.bars = std::move(cache);
    return out;
}

// Pages backwards. With cached times 10 to 50 in steps of 10, before = 40 and count = 2 give 20
// and 30 from the cache alone. With count = 5 only three are held, so the bridge is asked for bars
// before 10.
OlderBars older_bars(const BarAccess& access, double before, std::size_t count) {
    BarList cache = access.load();
    auto older_than = [](const BarList& bars, double t, std::size_t n) {
        BarList out;
        for (const Bar& b : bars)
            if (b.time < t) out.push_back(b);
        return last_bars(out, n);
    };
    std::size_t held = 0;
    for (const Bar& b : cache)
        if (b.time < before) ++held;
    OlderBars out;
    if (held >= count) {
        out.bars = older_than(cache, before, count);
        out.more = true;
        return out;
    }
    // The fetch starts at the oldest cached bar when that lies before the requested time, so bars
    // already held are not the ones asked for.
    const double edge = !cache.empty() && cache.front().time < before ? cache.front().time : before;
    BarsOrError got = access.fetch({{"before", static_cast<std::int64_t>(edge)}, {"count", count}});
    if (!got.bars) {
        out.error = got.error;
        return out;
    }
    BarList kept;
    // Repeats the limit on our side, so a reply that includes the edge bar cannot put it in the
    // cache twice.
    for (const Bar& b : *got.bars)
        if (b.time < edge) kept.push_back(b);
    // False once the bridge has nothing older than the edge, which tells the caller to stop
    // paging.
    out.more = !kept.empty();
    if (!kept.empty() && cache.size() + kept.size() <= kCachedBarsKept) {
        // The older bars go in front, which keeps the cache in ascending time.
        kept.insert(kept.end(), cache.begin(), cache.end());
        cache = std::move(kept);
        access.save(cache);
    }
    out.bars = older_than(cache, before, count);
    return out;
}

FreshBars update_account_bars(AccountRuntime& account, const std::string& symbol,
                              const std::string& tf) {
    // A symbol without a quote entry is subscribed before its history is asked for. The reply is
    // ignored, so a failed subscription does not stop the read.
    const bool subscribed = account.quotes.with([&](auto& q) { return q.count(symbol) > 0; });
    if (!subscribed)
        bridge_request(account, {{"type", "subscribe"}, {"symbols", json::array({symbol})}}, 15);
    return fresh_bars(account_access(account, symbol, tf), timeframe_seconds(tf));
}

OlderBars older_account_bars(AccountRuntime& account, const std::string& symbol,
                             const std::string& tf, double before, std::size_t count) {
    return older_bars(account_access(account, symbol, tf), before, count);
}

// Keys are compared undecoded and a piece without '=' is skipped. In "/bars?x&symbol=EUR%2FUSD"
// the key "symbol" gives "EUR/USD".
std::optional<std::string> query_param(std::string_view path, std::string_view key) {
    const auto q = path.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = path.substr(q + 1);
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == key) {
            const std::string_view raw = piece.substr(eq + 1);
            std::string out;
            out.reserve(raw.size());
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    // In a query '+' stands for a space; a real plus has to arrive as "%2B".
                    out += ' ';
                } else if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 &&
                           hex(raw[i + 2]) >= 0) {
                    // Two hex digits make one byte: "2F" is 2 * 16 + 15 = 47, a slash. A '%'
                    // without two hex digits after it stays as it is.
                    out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
                    i += 2;
                } else {
                    out += raw[i];
                }
            }
            return out;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query = query.substr(amp + 1);
    }
}

}  // namespace tovik::accounts
