// Golden transcripts of the desk: lines in, lines out. A file holds
//   # a comment              (ignored)
//   @symbols                 (sends the four sample markets; expects {"ok":true})
//   @broker LOGIN            (starts over with an account desk of that login)
//   > a line sent as it stands
//   < a JSON value the next output line must contain
// Every output line of a "> " line must be matched by one "< " line, in order. "Contains" means:
// objects hold at least the expected members, arrays have the same length (or, when the last
// expected item is the text "...", at least the items before it), numbers agree to 1e-9.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::test {

// Whether `actual` contains `expected`; on a mismatch `where` names the path.
bool json_contains(const nlohmann::json& actual, const nlohmann::json& expected,
                   std::string& where);

// The four sample markets as the host sends them.
nlohmann::json sample_symbols();

// Runs the transcript file and returns the failures, one sentence each (empty: it passed).
std::vector<std::string> run_transcript(const std::string& path);

}  // namespace tovik::test
