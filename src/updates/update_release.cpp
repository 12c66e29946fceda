/*
 * Turns the manifest's JSON text into a release offer, or into a sentence saying why it cannot.
 * The readers walk a text with an index passed by reference: each helper moves it past what it
 * accepted, and the caller demands at the end that nothing is left over. read_manifest relies on
 * them for the version and the date, and checks the platform entry's fields itself before it fills
 * a Release. With neither a release nor an error set, there is nothing to offer. No state is kept
 * between calls.
 */
#include "updates/update_release.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

namespace tovik::app::update {

namespace {

// Exactly `n` decimal digits at `at`; advances past them.
std::optional<int> digits(std::string_view s, std::size_t& at, std::size_t n) {
    // A text that is too short is refused before any character is read. The index moves only after
    // all `n` characters proved to be digits, so a refusal leaves it where it was.
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    at += n;
    return v;
}

bool take(std::string_view s, std::size_t& at, char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Holds for 0 to 99 only: 7 gives "07", while 100 would push the first character past '9'.
std::string two(int v) {
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

const char* kUnreadableManifest = "The update server sent a manifest that does not read.";

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0 && !take(text, at, '.')) return std::nullopt;
        const char* first = text.data() + at;
        const char* last = text.data() + text.size();
        // Each part must start with a digit, so "1..2" and "1.2." are refused here.
        if (first == last || *first < '0' || *first > '9') return std::nullopt;
        const auto [end, ec] = std::from_chars(first, last, parts[i]);
        // A number that does not fit 64 bits refuses the whole text instead of wrapping round to a
        // small version.
        if (ec != std::errc()) return std::nullopt;
        at += static_cast<std::size_t>(end - first);
    }
    // Text after the third number refuses the version: "1.2.3-beta" stops at the '-' with `at` at
    // 5 of 10.
    if (at != text.size()) return std::nullopt;
    return Version{parts[0], parts[1], parts[2]};
}

bool version_newer(std::string_view candidate, std::string_view current) {
    const auto a = parse_version(candidate);
    const auto b = parse_version(current);
    // The parts compare as numbers, major first, so 0.10.0 is newer than 0.9.0. Equal versions, or
    // one that does not read, give false.
    return a && b && *a > *b;
}

std::optional<std::string> release_date_text(std::string_view s) {
    std::size_t at = 0;
    const auto year = digits(s, at, 4);
    if (!year || !take(s, at, '-')) return std::nullopt;
    const auto month = digits(s, at, 2);
    if (!month || !take(s, at, '-')) return std::nullopt;
    const auto day = digits(s, at, 2);
    if (!day || at >= s.size() || (s[at] != 'T' && s[at] != 't' && s[at] != ' '))
        return std::nullopt;
    ++at;
    const auto hour = digits(s, at, 2);
    if (!hour || !take(s, at, ':')) return std::nullopt;
    const auto minute = digits(s, at, 2);
    if (!minute || !take(s, at, ':')) return std::nullopt;
    const auto second = digits(s, at, 2);
    if (!second) return std::nullopt;
    // Kept as text, so a fraction of any length passes through without rounding.
    std::string fraction;
    if (take(s, at, '.')) {
        while (at < s.size() && s[at] >= '0' && s[at] <= '9')
            fraction += s[at++];
        if (fraction.empty()) return std::nullopt;
    }
    // "250" becomes "25" and "000" becomes "0": the size test keeps the last digit, even a zero.
    while (fraction.size() > 1 && fraction.back() == '0')
        fraction.pop_back();
    if (fraction.empty()) fraction = "0";
    // These defaults serve 'Z', which is written out as +00:00:00. A time with no offset at all is
    // refused below.
    char sign = '+';
    int off_h = 0, off_m = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        sign = s[at++];
        const auto h = digits(s, at, 2);
        if (!h || !take(s, at, ':')) return std::nullopt;
        const auto m = digits(s, at, 2);
        if (!m || *h > 23 || *m > 59) return std::nullopt;
        off_h = *h;
        off_m = *m;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month's range must be settled before it indexes kDays.
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    const int days = kDays[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
    // A second of 60 is refused, so a leap second does not read as a date.
    if (*day > days || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // The year is put together from its thousands, its hundreds and two more digits, which keeps
    // leading zeros. The hour alone is not padded: 09:05:07 comes out as "9:05:07.0".
    return std::to_string(*year / 1000) + std::to_string(*year / 100 % 10) + two(*year % 100) +
           "-" + two(*month) + "-" + two(*day) + " " + std::to_string(*hour) + ":" + two(*minute) +
           ":" + two(*second) + "." + fraction + " " + sign + two(off_h) + ":" + two(off_m) + ":00";
}

ManifestRead read_manifest(std::string_view text, std::string_view current) {
    ManifestRead out;
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so falls into the refusal below.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
        out.error = kUnreadableManifest;
        return out;
    }
    const std::string version = doc["version"];
    // Tested apart from the comparison below: version_newer answers false for a version that does
    // not read, and a broken manifest would pass for "nothing newer".
    if (!parse_version(version)) {
        out.error = kUnreadableManifest;
        return out;
    }
    const auto platforms = doc.find("platforms");
    // An offer that is not newer, or has no entry for this platform, is no error, so both fields
    // stay empty. The entry's own fields are looked at only past this point.
    if (!version_newer(version, current) || platforms == doc.end() || !platforms->is_object() ||
        !platforms->contains(kPlatform)) {
        return out;
    }
    const auto& entry = (*platforms)[kPlatform];
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string())
            return std::nullopt;
        return entry[key].get<std::string>();
    };
    const auto url = text_of("url");
    const auto signature = text_of("signature");
    auto sha = text_of("sha256");
    // A negative or fractional size is not an unsigned number in the parsed JSON and refuses the
    // entry.
    const bool sized =
        entry.is_object() && entry.contains("size") && entry["size"].is_number_unsigned();
    bool hex = sha && sha->size() == 64;
    if (hex) {
        // Capitals are folded in place, because the download's digest is later compared as
        // lower-case text.
        for (char& c : *sha) {
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        }
    }
    if (!url || url->empty() || !signature || !sized || !hex) {
        out.error = "The update manifest's " + std::string(kPlatform) + " entry does not read.";
        return out;
    }
    Release r;
    r.version = version;
    // Notes and date are extras: one that is absent, of another type or unreadable is left empty
    // and the release still stands.
    if (doc.contains("notes") && doc["notes"].is_string())
        r.notes = doc["notes"].get<std::string>();
    if (doc.contains("pub_date") && doc["pub_date"].is_string()) {
        r.date = release_date_text(doc["pub_date"].get<std::string>());
    }
    r.url = *url;
    r.signature = *signature;
    r.size = entry["size"].get<std::uint64_t>();
    r.sha256 = *sha;
    out.release = std::move(r);
    return out;
}

}  // namespace tovik::app::update
