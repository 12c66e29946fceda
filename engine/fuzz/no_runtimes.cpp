// The desk-lines fuzzer is built without the strategy languages: a rig's script never checks
// there, so "bot_start" answers its refusal and the rest of the desk is fuzzed as it runs.
#include "js/js_runtime.hpp"
#include "py/py_runtime.hpp"
#include "scripting/scripts.hpp"
#include "tvk/interpreter.hpp"
#include "tvk/program.hpp"

namespace tovik {

namespace tvk {
std::optional<Program> parse_program(const std::string&, ParseError* error) {
    if (error) *error = {1, "scripts are not run in this build"};
    return std::nullopt;
}
strategy::Runtime make_runtime(Program, const std::map<std::string, double>&, double) {
    return strategy::Runtime{};
}
}  // namespace tvk

namespace scripting {
nlohmann::ordered_json run_inputs(const Meta&, const std::map<std::string, double>&) {
    return nlohmann::ordered_json::object();
}
}  // namespace scripting

namespace js {
bool check(const std::string&, const std::string&, scripting::Meta*, scripting::Fault* fault) {
    if (fault) *fault = {1, "scripts are not run in this build"};
    return false;
}
std::optional<strategy::Runtime> make_runtime(const std::string&, const std::string&,
                                              const nlohmann::ordered_json&, bool,
                                              const scripting::Meta&, scripting::Fault*, double) {
    return std::nullopt;
}
}  // namespace js

namespace py {
bool check(const std::string&, scripting::Meta*, scripting::Fault* fault) {
    if (fault) *fault = {1, "scripts are not run in this build"};
    return false;
}
std::optional<strategy::Runtime> make_runtime(const std::string&, const nlohmann::ordered_json&,
                                              bool, const scripting::Meta&, scripting::Fault*,
                                              double) {
    return std::nullopt;
}
}  // namespace py

}  // namespace tovik
