/*
 * Turns loosely typed JSON fields into checked values, and numbers and times back into message
 * text. The readers report absent or wrong-typed input through their result, so a caller can tell
 * a missing field from a bad one where NumberField is used.
 */
#include "desk/fields.hpp"

#include <cmath>
#include <cstdio>

#include "core/text.hpp"

namespace tovik::desk {

NumberField number_field(const json& obj, std::string_view key) {
    NumberField f;
    if (!obj.is_object()) return f;
    auto it = obj.find(key);
    if (it == obj.end()) return f;
    f.present = true;
    if (it->is_null()) {
        f.is_null = true;
        return f;
    }
    if (!it->is_number()) {
        f.bad = true;
        return f;
    }
    f.value = it->get<double>();
    // The infinity or NaN stays in `value`, so callers must test `bad` before using it.
    if (!std::isfinite(f.value)) f.bad = true;
    return f;
}

std::optional<std::string> text_field(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

namespace {

// Decodes one code point of valid UTF-8 at `i`; returns its length.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    // The lead byte gives the length: 0xE2 means 3 bytes, and the mask 0x3F >> 2 keeps its low 4
    // bits.
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    cp = b & (0x3F >> (n - 1));
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

bool invisible(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;  // C0, DEL, C1
    if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return true;
    if (cp >= 0x200B && cp <= 0x200F) return true;  // zero-width, direction marks
    if (cp >= 0x202A && cp <= 0x202E) return true;  // embeddings and overrides
    if (cp >= 0x2060 && cp <= 0x206F) return true;
    if (cp == 0xFEFF) return true;
    return false;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t max_chars) {
    std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        char32_t cp = 0;
        std::size_t n = decode(valid, i, cp);
        if (!invisible(cp)) out.append(valid, i, n);
        i += n;
    }
    // Trimming after the removal also catches blanks that a dropped character had shielded.
    return std::string(utf8_prefix(trim(out), max_chars));
}

std::string fixed(double x, int decimals) {
    double scale = std::pow(10.0, decimals);
    // std::round takes 2.5 at 0 decimals to 3, where printf alone would print 2.
    double r = std::round(x * scale) / scale;
    if (r == 0) r = 0;  // no "-0.00"
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, r);
    return buf;
}

std::string money(double x) {
    return fixed(x, 2);
}

std::string plain_number(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", x);
    return buf;
}

std::string utc_hhmm(std::int64_t ms) {
    std::int64_t minute = ms / 60000;
    // Division truncates towards zero, so -1 ms would land in minute 0; stepping back gives -1,
    // which the wrap below turns into 23:59.
    if (ms < 0 && ms % 60000) --minute;
    std::int64_t of_day = ((minute % 1440) + 1440) % 1440;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(of_day / 60),
                  static_cast<int>(of_day % 60));
    return buf;
}

}  // namespace tovik::desk
