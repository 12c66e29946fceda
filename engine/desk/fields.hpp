// Reading command fields and writing the numbers and words of the desk's messages.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik::desk {

using json = nlohmann::json;

// A field read from a command: absent, null, or a value; `bad` when it has the wrong type.
struct NumberField {
    bool present = false;  // the key is there (null included)
    bool is_null = false;
    bool bad = false;  // present, not null, and not a finite JSON number
    double value = 0;
};

NumberField number_field(const json& obj, std::string_view key);

// The text member, or nothing when absent or not text.
std::optional<std::string> text_field(const json& obj, std::string_view key);

// Text cleaned for keeping: control and invisible characters removed, blanks trimmed, cut to
// `max_chars` characters.
std::string clean_text(std::string_view text, std::size_t max_chars);

// Fixed decimals, half away from zero ("-0.00" never appears).
std::string fixed(double x, int decimals);
// Money as shown in sentences: two decimals.
std::string money(double x);
// A rule value as the user typed it: 1 -> "1", 0.5 -> "0.5".
std::string plain_number(double x);
// "HH:MM" of a time in milliseconds since the Unix epoch, UTC.
std::string utc_hhmm(std::int64_t ms);

}  // namespace tovik::desk
