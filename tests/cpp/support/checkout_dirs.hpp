// Where the build folder and the checkout are, found when the test runs. Compiled in as text they
// made every test object differ from one checkout to the next, and the compiler cache could
// serve none of them to a fresh clone. It reaches every test source through the compiler's
// -include.
#pragma once
#include <unistd.h>

#include <fstream>
#include <string>

namespace tovik_test {

// The running test program's folder: every program lands in the build folder itself.
inline const std::string& build_dir() {
    static const std::string dir = [] {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        const std::string exe(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        return exe.substr(0, exe.rfind('/'));
    }();
    return dir;
}

// The checkout the build folder was configured from, as CMake wrote it there.
inline const std::string& source_dir() {
    static const std::string dir = [] {
        std::ifstream in(build_dir() + "/tovik-source-dir");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    return dir;
}

}  // namespace tovik_test

#define TOVIK_BUILD_DIR (::tovik_test::build_dir().c_str())
#define TOVIK_SOURCE_DIR (::tovik_test::source_dir().c_str())
