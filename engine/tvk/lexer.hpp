// Tovik Script text as tokens, with the line structure made explicit: one `newline` per
// statement line and `indent` / `dedent` around blocks. Blank and comment-only lines vanish.
#pragma once
#include <string>
#include <vector>

#include "tvk/program.hpp"

namespace tovik::tvk {

enum class Tok {
    number,  // value, unit
    string,
    name,
    punct,  // text: ( ) , : = == != < <= > >= + - * / [ ]
    newline,
    indent,
    dedent,
    end,
};

struct Token {
    Tok kind = Tok::end;
    int line = 0;
    std::string text;
    double value = 0;
    Unit unit = Unit::none;
};

// The tokens, or false with the first fault (a tab in an indent, a stray character, an open
// string, an indent that matches no block).
bool tokenize(const std::string& source, std::vector<Token>* out, ParseError* error);

}  // namespace tovik::tvk
