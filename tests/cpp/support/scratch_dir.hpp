// The test process's own folder under the temp folder, removed when the process ends: ctest runs
// every test in a process of its own, and a few hundred folders left by each run fill the disk.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace scratch {

struct Dir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tovik-test-" + std::to_string(::getpid()));
    Dir() { std::filesystem::create_directories(path); }
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// `name` is a folder under the process's own one, made on first use.
inline std::filesystem::path dir(const std::string& name) {
    static const Dir root;
    std::filesystem::path p = root.path / name;
    std::filesystem::create_directories(p);
    return p;
}

}  // namespace scratch
