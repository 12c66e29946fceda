/*
 * Checks, repairs, measures and converts text held as raw bytes. One strict helper decides what a
 * valid UTF-8 sequence is, and checking and repair share it, so text that passes the check comes
 * back from the repair unchanged. Counting and cutting look just at continuation bytes, which is
 * exact on valid text. Results of type `string_view` point into the caller's buffer and must not
 * outlive it.
 */
#include "core/text.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace tovik {

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t n;
    // These bounds apply to the second byte alone. They reject overlong forms and values above
    // U+10FFFF: in E0 80 80 the second byte is below A0, so the result is 0.
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this test keeps the loop inside
    // the buffer.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}
}  // namespace

std::string valid_utf8(std::string_view bytes) {
    // Nearly every text is valid already (an engine's megabyte of bars): one fast pass, one copy.
    if (is_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            // Writes U+FFFD and moves on one byte, so good bytes after a broken start survive: E2
            // 82 41 becomes two marks and "A". The result can be longer than the input.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Eight bytes of ASCII at a time: the desk's long lines are nearly all ASCII.
        if (std::uint64_t w; i + 8 <= bytes.size()) {
            // `memcpy` allows any alignment, and the mask tests the top bit of each byte, so byte
            // order does not matter. A block with a non-ASCII byte falls through to a single
            // sequence step.
            std::memcpy(&w, bytes.data() + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // Works byte by byte under the current C locale; the cast is needed because `tolower` is
    // undefined for negative values other than EOF.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Takes each lead byte with its continuation bytes, so the cut never splits a valid character: C3
// A9 61 with a limit of 1 keeps two bytes. Code points are counted, so a combining accent counts
// separately.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < max_chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
        ++chars;
    }
    return text.substr(0, i);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

namespace {

// Does not check `cp`: the caller must pass no surrogate and nothing above U+10FFFF. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Joins bytes low first, whatever the host's byte order. A leading byte order mark is kept as
// U+FEFF.
std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    auto unit = [&](std::size_t at) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[at]) |
                                     (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        const char16_t u = unit(i);
        i += 2;
        // `i` is already past the first unit. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        // An unpaired high surrogate becomes U+FFFD, and the unit after it is then read by itself.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size() && unit(i) >= 0xDC00 &&
            unit(i) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i) - 0xDC00));
            i += 2;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    // An odd last byte cannot form a unit and becomes one U+FFFD.
    if (i < bytes.size()) append_utf8(out, 0xFFFD);
    return out;
}

}  // namespace tovik
