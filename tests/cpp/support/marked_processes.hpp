// Processes found by their command line, whatever their process id means where they run: a
// process in a sandbox has an id of its own there, so a test marks the helpers it starts with an
// argument of its own and looks them up here.
#pragma once
#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>

#include "proc_text.hpp"
#include "within.hpp"

// The running (not zombie) processes whose whole command line is `argv` joined by spaces.
inline int processes_running(const std::string& argv) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        std::string cmd = proc_text(dir + "/cmdline");
        if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
        for (auto& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd != argv) continue;
        const std::string stat = proc_text(dir + "/stat");
        const auto paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
            continue;
        ++n;
    }
    if (d) ::closedir(d);
    return n;
}

// A Python strategy whose helpers try to outlive its job, each a `sleep MARK`: one in a session of
// its own and one double-forked into another. `first` goes before them, `on_bar` is the body of
// its bar handler.
inline std::string forking_strategy(const std::string& mark, const std::string& first,
                                    const std::string& on_bar) {
    return "import os, subprocess, time\nmeta = {}\nMARK = '" + mark + "'\n" + first +
           "subprocess.Popen(['sleep', MARK], start_new_session=True)\n"
           "if os.fork() == 0:\n"
           "    os.setsid()\n"
           "    if os.fork() == 0:\n"
           "        os.execvp('sleep', ['sleep', MARK])\n"
           "    os._exit(0)\n"
           "def on_bar(ctx):\n" +
           on_bar;
}
