/*
 * Answers both system calls from the Python check with its default time limits. Path and body are
 * ignored, and a failed install still resolves, with ok false in the value.
 */
#include "system/routes.hpp"

#include "system/python_check.hpp"

namespace tovik::system {

app::Reply handle_python_check(app::App&, const std::string&, const nlohmann::json&) {
    return app::Reply::of(python_check());
}

app::Reply handle_install_packages(app::App&, const std::string&, const nlohmann::json&) {
    return app::Reply::of(install_python_packages());
}

}  // namespace tovik::system
