/*
 * Builds a readable system name from an os-release document and the kernel release. os_name
 * gathers both texts once and passes them to os_name_from, which picks the name through
 * os_release_value. Whatever cannot be read stays empty and leads to a fallback or a shorter name.
 */
#include "platform/os_info.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace tovik::platform {

namespace {
// The value of KEY=VALUE in an os-release document, unquoted.
std::string os_release_value(const std::string& doc, std::string_view key) {
    std::istringstream in(doc);
    std::string line;
    while (std::getline(in, line)) {
        // The length test keeps the index below in range, and the "=" test demands the whole key:
        // "NAMESPACE=x" does not match NAME.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
            line[key.size()] != '=') {
            continue;
        }
        std::string v = line.substr(key.size() + 1);
        // At least two characters are needed, or a lone quote would count as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Drops a backslash and keeps the character after it; a backslash at the very end
            // stays.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return {};
}
}  // namespace

std::string os_name_from(const std::string& os_release, const std::string& kernel) {
    std::string name = os_release_value(os_release, "PRETTY_NAME");
    if (name.empty()) name = os_release_value(os_release, "NAME");
    if (name.empty()) name = "Linux";
    if (!kernel.empty()) name += " (kernel " + kernel + ")";
    return name;
}

std::string os_name() {
    // Read once: the system does not change while the program runs.
    static const std::string name = [] {
        std::string doc;
        for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
            // The first file that opens wins, even if it is empty.
            std::ifstream in(path);
            if (in) {
                std::ostringstream ss;
                ss << in.rdbuf();
                doc = ss.str();
                break;
            }
        }
        struct utsname u {};
        std::string kernel;
        // If uname fails, kernel stays empty and the suffix is left out.
        if (::uname(&u) == 0) kernel = u.release;
        return os_name_from(doc, kernel);
    }();
    return name;
}

}  // namespace tovik::platform
