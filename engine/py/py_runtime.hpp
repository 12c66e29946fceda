// Python strategies in the user's Python 3 (`TOVIK_PYTHON`, else `python3` on the PATH): a child
// running the harness the engine carries (engine/py/harness.py), driven one bar at a time over
// its standard input and output.
#pragma once
#include <optional>
#include <string>

#include "scripting/scripts.hpp"
#include "strategy/runtime.hpp"

namespace tovik::py {

// Whether Python children start sealed in the sandbox (the desk's rigs). Off by default: an
// engine job runs whole inside a sandbox of its own.
void seal_children(bool on);

// The interpreter to run, or nothing and the sentence saying what is missing.
std::optional<std::string> find_python(std::string* error);

// Parses the file with Python's ast and reads `meta` without running the module.
bool check(const std::string& path, scripting::Meta* meta, scripting::Fault* fault);

// Starts the strategy; nothing and the fault when Python or the module does not start.
std::optional<strategy::Runtime> make_runtime(const std::string& path,
                                              const nlohmann::ordered_json& inputs, bool ui,
                                              const scripting::Meta& meta, scripting::Fault* fault,
                                              double start_limit = 0);

}  // namespace tovik::py
