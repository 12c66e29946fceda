// Reading /proc files of processes that may end at any moment.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>

// A /proc file's text; empty once its process has gone (a stream would throw on that read).
inline std::string proc_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}
