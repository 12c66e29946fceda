/*
 * Turns script source into a flat token list in which block structure is explicit. Each line is
 * cut out and its indent compared with a stack of open block widths, which yields indent and
 * dedent tokens. The rest of the line is then scanned left to right into numbers, names, strings
 * and punctuation, closed by a newline token. The first error stops the scan with a line number
 * and message.
 */
#include "tvk/lexer.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace tovik::tvk {

namespace {

// The cast matters because isalpha and isalnum are undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
bool name_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Returns false so that a caller can record the error and leave in one statement; error must not
// be null.
bool fail(ParseError* error, int line, std::string message) {
    error->line = line;
    error->message = std::move(message);
    return false;
}

}  // namespace

// Appends to out without clearing it, so tokens from before an error remain there when this
// returns false. On success every indent has its matching dedent and the last token is end.
bool tokenize(const std::string& src, std::vector<Token>* out, ParseError* error) {
    // Widths of the open blocks, strictly increasing from bottom to top. The 0 at the bottom is
    // never popped, since no width is below it, so back() is always valid.
    std::vector<int> indents{0};
    std::size_t pos = src.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte-order mark from an editor
    int line = 0;
    while (pos < src.size() || line == 0) {
        ++line;
        std::size_t eol = src.find('\n', pos);
        if (eol == std::string::npos) eol = src.size();
        std::string_view text(src.data() + pos, eol - pos);
        // When the last line has no line break, this puts pos one past src.size(), which the later
        // checks use to stop.
        pos = eol + 1;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        std::size_t i = 0;
        int width = 0;
        for (; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i) {
            if (text[i] == '\t') {
                std::size_t rest = text.find_first_not_of(" \t");
                if (rest != std::string_view::npos && text[rest] != '#')
                    return fail(error, line, "indent with blanks, not tabs.");
            }
            ++width;
        }
        // Blank and comment-only lines leave no tokens and don't touch the indent stack, so a
        // comment at any depth can't open or close a block.
        if (i == text.size() || text[i] == '#') {
            if (pos > src.size()) break;
            continue;
        }
        if (width > indents.back()) {
            indents.push_back(width);
            out->push_back({Tok::indent, line, "", 0, Unit::none});
        } else {
            // One line may close several blocks: with widths 0, 4, 8 open, a width of 0 gives two
            // dedents. A width of 2 also pops both, then fails below because 2 is not 0.
            while (width < indents.back()) {
                indents.pop_back();
                out->push_back({Tok::dedent, line, "", 0, Unit::none});
            }
            if (width != indents.back())
                return fail(error, line, "this indent does not line up with any block above it.");
        }
        while (i < text.size()) {
            char c = text[i];
            if (c == ' ' || c == '\t') {
                ++i;
            } else if (c == '#') {
                break;
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       (c == '.' && i + 1 < text.size() &&
                        std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
                std::size_t start = i;
                while (i < text.size() &&
                       (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
                    ++i;
                std::string digits(text.substr(start, i - start));
                // The scan above takes any run of digits and dots, so "1.2.3" arrives whole and is
                // refused here, while "5." and ".5" pass.
                if (digits.find('.') != digits.rfind('.'))
                    return fail(error, line, "\"" + digits + "\" is not a number.");
                Token t{Tok::number, line, digits, std::strtod(digits.c_str(), nullptr),
                        Unit::none};
                // A unit right after the digits ("0.5%", "4h") or as the word pips ("20 pips").
                auto ends_word = [&](std::size_t k) {
                    return k >= text.size() || !name_char(text[k]);
                };
                if (i < text.size() && text[i] == '%') {
                    t.unit = Unit::percent;
                    ++i;
                } else if (i < text.size() &&
                           (text[i] == 'm' || text[i] == 'h' || text[i] == 'd') &&
                           ends_word(i + 1)) {
                    // The value is not converted: "4h" stays 4 with unit hours.
                    t.unit = text[i] == 'm'   ? Unit::minutes
                             : text[i] == 'h' ? Unit::hours
                                              : Unit::days;
                    ++i;
                } else {
                    // Looks ahead with k so that i stays put unless the whole word pips follows;
                    // "20 pipsize" remains a plain number and then a name.
                    std::size_t k = i;
                    while (k < text.size() && text[k] == ' ')
                        ++k;
                    if (text.substr(k, 4) == "pips" && ends_word(k + 4)) {
                        t.unit = Unit::pips;
                        i = k + 4;
                    }
                }
                // Catches letters stuck to a number, such as "4hours" or "1e5", which would
                // otherwise split silently into a number and a name.
                if (i < text.size() && name_char(text[i]))
                    return fail(error, line,
                                "\"" + std::string(text.substr(start, i + 1 - start)) +
                                    "\" is not a number; the units are %, m, h, d and pips.");
                out->push_back(std::move(t));
            } else if (name_start(c)) {
                std::size_t start = i;
                while (i < text.size() && name_char(text[i]))
                    ++i;
                out->push_back(
                    {Tok::name, line, std::string(text.substr(start, i - start)), 0, Unit::none});
            } else if (c == '"') {
                std::string s;
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    if (text[i] == '\\' && i + 1 < text.size() &&
                        (text[i + 1] == '"' || text[i + 1] == '\\')) {
                        s += text[i + 1];
                        i += 2;
                    } else if (text[i] == '"') {
                        closed = true;
                        ++i;
                        break;
                    } else {
                        s += text[i++];
                    }
                }
                if (!closed) return fail(error, line, "this text has no closing \".");
                out->push_back({Tok::string, line, std::move(s), 0, Unit::none});
            } else {
                static const char* two[] = {"==", "!=", "<=", ">="};
                std::string p;
                // Two-character operators are tried first, or "<=" would come out as "<" and "=".
                // A lone "!" matches neither set and is an error.
                for (const char* t : two)
                    if (text.substr(i, 2) == t) p = t;
                if (p.empty() &&
                    std::string_view("(),:=<>+-*/[]").find(c) != std::string_view::npos)
                    p = std::string(1, c);
                if (p.empty())
                    return fail(error, line,
                                std::string("the character \"") + c + "\" has no meaning here.");
                i += p.size();
                out->push_back({Tok::punct, line, p, 0, Unit::none});
            }
        }
        out->push_back({Tok::newline, line, "", 0, Unit::none});
        if (pos > src.size()) break;
    }
    // Closes blocks still open at the end of the source, after the last newline token.
    while (indents.size() > 1) {
        indents.pop_back();
        out->push_back({Tok::dedent, line, "", 0, Unit::none});
    }
    out->push_back({Tok::end, line, "", 0, Unit::none});
    return true;
}

}  // namespace tovik::tvk
