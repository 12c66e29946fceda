/*
 * Looks for a Python interpreter in the environment, first in PYTHON and then along PATH, and
 * falls back to a bare command name.
 */
#include "platform/python.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace tovik::platform {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
    // With an error code, a path that cannot be examined yields false instead of an exception.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::string find_python() {
    if (const char* p = std::getenv("PYTHON"); p && *p && is_file(p)) return p;
    if (const char* path = std::getenv("PATH")) {
        // Names are the outer loop, so with PATH "/a:/b", /b/python3 wins over /a/python.
        for (const char* name : {"python3", "python"}) {
            std::string_view rest(path);
            while (true) {
                const auto colon = rest.find(':');
                const std::string_view dir = rest.substr(0, colon);
                if (!dir.empty()) {
                    const fs::path candidate = fs::path(std::string(dir)) / name;
                    if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
                        return candidate.string();
                    }
                }
                // Must come before the step below: npos + 1 wraps to 0 and the loop would never
                // end.
                if (colon == std::string_view::npos) break;
                rest.remove_prefix(colon + 1);
            }
        }
    }
    return "python";
}

}  // namespace tovik::platform
