// What another process of the user can see of a process: its environment, and whether the kernel
// keeps its memory from it (a non-dumpable process).
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "proc_text.hpp"

// The process's environment as /proc shows it (empty when the kernel refuses to show it).
inline std::string environ_of(pid_t pid) {
    return proc_text("/proc/" + std::to_string(pid) + "/environ");
}

// Whether the kernel shows the process as non-dumpable: its /proc entries then belong to root
// instead of to its own effective user and group. Nothing when both of those are root, where the
// two look alike (run it under `other_group_launcher`).
inline std::optional<bool> shown_non_dumpable(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    long uid = -1, gid = -1;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        long real = 0;
        fields >> key >> real;
        if (key == "Uid:") fields >> uid;
        if (key == "Gid:") fields >> gid;
    }
    struct stat st {};
    if (uid < 0 || gid < 0 || (uid == 0 && gid == 0) || ::stat((dir + "/environ").c_str(), &st))
        return std::nullopt;
    return st.st_uid == 0 && st.st_gid == 0;
}

// Run as root, a program and its children run in the "nogroup" group through this launcher, so
// `shown_non_dumpable` can tell; empty otherwise.
inline std::vector<std::string> other_group_launcher() {
    if (::getuid() != 0) return {};
    return {"setpriv", "--regid=65534", "--clear-groups"};
}
