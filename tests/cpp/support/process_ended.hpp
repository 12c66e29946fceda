// Whether a process has ended: no such process, or a zombie its parent has not reaped yet.
#pragma once
#include <signal.h>

#include <cerrno>
#include <string>

#include "proc_text.hpp"

inline bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string text = proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}
