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
// `start_limit` the module's own evaluation is cut past that many seconds. `steady_bars`: the
// engine's bars stay where they are, unchanged, while the runtime lives (a backtest), so the
// context reads older bars there instead of keeping a copy of every bar.
std::optional<strategy::Runtime> make_runtime(const std::string& path, const std::string& source,
                                              const nlohmann::ordered_json& inputs, bool ui,
                                              const scripting::Meta& meta, scripting::Fault* fault,
                                              double start_limit = 0, bool steady_bars = false);

}  // namespace tovik::js
