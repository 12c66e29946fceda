/*
 * Checks one bridge message from the outside in, first the object, then the command name, the
 * arguments and the two text keys, and returns at the first failure with only error filled, so a
 * caller tests error before using the rest.
 */
#include "shell/gtk/invoke_args.hpp"

#include "core/json_bounded.hpp"

namespace tovik::shell::gtk {

InvokeCall parse_invoke(std::string_view message) {
    InvokeCall call;
    auto msg = tovik::parse_bounded(message);
    if (!msg.is_object()) {
        call.error = "The page sent a command that is not a JSON object.";
        return call;
    }
    const auto command = msg.find("command");
    if (command == msg.end() || !command->is_string()) {
        call.error = "The page sent a command without a name.";
        return call;
    }
    if (*command != "markets_call") {
        call.error = "There is no command named " + command->get<std::string>() + ".";
        return call;
    }
    const auto args = msg.find("args");
    if (args == msg.end() || !args->is_object()) {
        call.error = "The command markets_call needs its arguments as an object.";
        return call;
    }
    for (const char* key : {"method", "path"}) {
        const auto v = args->find(key);
        if (v == args->end() || !v->is_string()) {
            call.error = std::string("The command markets_call needs the key ") + key + " as text.";
            return call;
        }
    }
    call.method = (*args)["method"].get<std::string>();
    call.path = (*args)["path"].get<std::string>();
    // Without a body, call.body stays JSON null. The move empties the entry inside msg, which is
    // local and not read again.
    if (const auto body = args->find("body"); body != args->end()) call.body = std::move(*body);
    return call;
}

}  // namespace tovik::shell::gtk
