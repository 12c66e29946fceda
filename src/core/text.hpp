// Text helpers shared by the host and the engine.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tovik {

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so it can always go into JSON.
std::string valid_utf8(std::string_view bytes);

// Whether the bytes are valid UTF-8 as they stand (what `valid_utf8` would leave unchanged).
bool is_utf8(std::string_view bytes);

// ASCII white space (blank, tab, line breaks, form feed, vertical tab) cut from both ends.
std::string_view trim(std::string_view text);

// ASCII letters lowered; other bytes kept.
std::string lower(std::string_view text);

// The first `max_chars` characters (code points) of valid UTF-8 text, never cutting one in half.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// Number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// UTF-16 little-endian bytes as UTF-8; a lone surrogate or half a unit at the end becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

}  // namespace tovik
