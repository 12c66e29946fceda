/*
 * Replays a transcript against an in-memory desk and reports where its answers differ from the
 * expected JSON. run_transcript sends an input line to the desk, keeps the resulting output lines
 * in pending, and lets each parseable expected line take the next one and compare it through
 * json_contains. Outputs still queued when another input is sent, or when the file ends, become
 * failures too. Mismatches are collected rather than stopping the run, so later lines are still
 * checked. The desk lives across the whole file, which makes the order of lines matter, until an
 * @broker line replaces it.
 */
#include "transcript.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "desk/broker.hpp"
#include "desk/paper_desk.hpp"

namespace tovik::test {

using nlohmann::json;

// Recurses through the expected value and stops at the first mismatch. The path grows in local
// copies and is written back to where only on failure, so a caller's path is unchanged after a
// match.
bool json_contains(const json& a, const json& e, std::string& where) {
    if (e.is_number() && a.is_number()) {
        double x = a.get<double>(), y = e.get<double>();
        // The tolerance is absolute up to a magnitude of 1 and relative above it: a wanted 10000
        // accepts a difference of 1e-5, a wanted 0.5 one of 1e-9.
        if (std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y))) return true;
        where += " (got " + a.dump() + ", want " + e.dump() + ")";
        return false;
    }
    if (e.is_object()) {
        if (!a.is_object()) {
            where += " (not an object: " + a.dump().substr(0, 200) + ")";
            return false;
        }
        // Only expected members are looked up, so extra ones in the actual object pass and {}
        // matches any object.
        for (auto it = e.begin(); it != e.end(); ++it) {
            auto f = a.find(it.key());
            std::string here = where + "." + it.key();
            if (f == a.end()) {
                where = here + " (missing)";
                return false;
            }
            if (!json_contains(*f, it.value(), here)) {
                where = here;
                return false;
            }
        }
        return true;
    }
    if (e.is_array()) {
        if (!a.is_array()) {
            where += " (not a list: " + a.dump().substr(0, 200) + ")";
            return false;
        }
        // Only a final "..." counts as the marker. [1,"..."] gives n = 1 and needs one item or
        // more, while ["..."] gives n = 0 and matches any list, even an empty one.
        bool prefix = !e.empty() && e.back() == "...";
        std::size_t n = prefix ? e.size() - 1 : e.size();
        if (prefix ? a.size() < n : a.size() != n) {
            where += " (" + std::to_string(a.size()) + " items, want " +
                     (prefix ? "at least " : "") + std::to_string(n) + ": " +
                     a.dump().substr(0, 300) + ")";
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::string here = where + "[" + std::to_string(i) + "]";
            if (!json_contains(a[i], e[i], here)) {
                where = here;
                return false;
            }
        }
        return true;
    }
    // Text, booleans and null must be equal outright, and so must a number against a non-number: 1
    // does not match "1".
    if (a == e) return true;
    where += " (got " + a.dump().substr(0, 200) + ", want " + e.dump() + ")";
    return false;
}

json sample_symbols() {
    auto spec = [](const char* name, int digits, double tick_value) {
        double point = std::pow(10.0, -digits);
        // With 3 or 5 digits the last digit is a tenth of a pip: 5 digits give a point of 0.00001
        // and a pip of 0.0001. With 2 digits the pip equals the point, 0.01.
        double pip = digits == 3 || digits == 5 ? point * 10 : point;
        return json{{"name", name},       {"digits", digits},    {"point", point},
                    {"pip", pip},         {"tick_size", point},  {"tick_value", tick_value},
                    {"volume_min", 0.01}, {"volume_max", 100.0}, {"volume_step", 0.01}};
    };
    return json::array({spec("EURUSD", 5, 1.0), spec("GBPUSD", 5, 1.0), spec("USDJPY", 3, 0.67),
                        spec("XAUUSD", 2, 1.0)});
}

std::vector<std::string> run_transcript(const std::string& path) {
    std::vector<std::string> failures;
    std::ifstream in(path);
    if (!in) return {"cannot read " + path};
    desk::Desk d = desk::new_desk(10000);
    std::vector<std::string> pending;  // outputs of the last "> " line not matched yet
    std::string sent;
    int number = 0;
    auto flush = [&]() {
        for (const auto& line : pending)
            failures.push_back("after \"" + sent.substr(0, 80) + "\": unexpected output " +
                               line.substr(0, 300));
        pending.clear();
    };
    auto send = [&](const std::string& line) {
        // Leftovers must be reported before sent changes, or the message would name the wrong
        // input line.
        flush();
        sent = line;
        std::string diagnostic;
        desk::handle_line(d, line, pending, diagnostic);
        std::reverse(pending.begin(), pending.end());  // pop from the back in order
    };
    std::string line;
    while (std::getline(in, line)) {
        ++number;
        std::string at = path.substr(path.find_last_of('/') + 1) + ":" + std::to_string(number);
        if (line.empty() || line[0] == '#') continue;
        // The new desk starts without the old one's state, but pending is kept, so unmatched
        // outputs of the old desk are still reported by the next flush.
        if (line.rfind("@broker ", 0) == 0) {
            // An account desk with a known key and nonces from 1000, so payloads and signatures
            // can be written down.
            d = desk::new_broker_desk(std::stoull(line.substr(8)), std::string(32, '\x11'));
            d.broker->next_nonce = 1000;
            continue;
        }
        if (line == "@symbols") {
            send(json{{"cmd", "symbols"}, {"id", 0}, {"symbols", sample_symbols()}}.dump());
            // The line is rewritten and falls through to the "< " branch below, which checks the
            // reply to id 0 like any written expectation.
            line = "< {\"ok\":true,\"re\":0}";
        }
        if (line.rfind("> ", 0) == 0) {
            send(line.substr(2));
            continue;
        }
        if (line.rfind("< ", 0) == 0) {
            json want = json::parse(line.substr(2), nullptr, false);
            if (want.is_discarded()) {
                // The queued output is not consumed here, so the next "< " line is compared with
                // it.
                failures.push_back(at + ": the expected line is not JSON");
                continue;
            }
            if (pending.empty()) {
                failures.push_back(at + ": no output left for " + line.substr(2, 200));
                continue;
            }
            json got = json::parse(pending.back(), nullptr, false);
            std::string where = "$";
            if (!json_contains(got, want, where))
                failures.push_back(at + ": " + where +
                                   "\n    line: " + pending.back().substr(0, 400));
            // The output is dropped after a mismatch as well, so one wrong answer does not shift
            // the comparisons that follow.
            pending.pop_back();
            continue;
        }
        failures.push_back(at + ": a transcript line begins with \"> \", \"< \", \"#\" or \"@\"");
    }
    // No further send follows the last input line, so its unmatched outputs are reported here.
    flush();
    return failures;
}

}  // namespace tovik::test
