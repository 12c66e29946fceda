// JavaScript strategies on JavaScriptCore: a bare context per strategy (no file, network or
// process objects), the context of engine/js/prelude.js, and the module's `meta` and `onBar`.
#pragma once
#include <optional>
#include <string>

#include "scripting/scripts.hpp"
#include "strategy/runtime.hpp"

namespace tovik::js {

// The module's top-level `export` declarations as plain declarations, every other character in
// its place (the words become blanks), so lines and columns stay those of the file.
std::string strip_exports(const std::string& source);

// Evaluates the module and reads `meta` and `onBar`.
bool check(const std::string& path, const std::string& source, scripting::Meta* meta,
           scripting::Fault* fault);

// The runtime of a checked module; nothing and the fault when it does not evaluate. With
// `start_limit` the module's own evaluation is cut past that many seconds.
std::optional<strategy::Runtime> make_runtime(const std::string& path, const std::string& source,
                                              const nlohmann::ordered_json& inputs, bool ui,
                                              const scripting::Meta& meta, scripting::Fault* fault,
                                              double start_limit = 0);

// The same for a backtest, whose bars stay where they are, unchanged, while it runs: the context
// reads older bars there instead of keeping a copy of every bar.
std::optional<strategy::Runtime> make_backtest_runtime(const std::string& path,
                                                       const std::string& source,
                                                       const nlohmann::ordered_json& inputs,
                                                       bool ui, const scripting::Meta& meta,
                                                       scripting::Fault* fault);

}  // namespace tovik::js
