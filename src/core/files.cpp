/*
 * Reads and replaces whole files and moves damaged ones aside, reporting failure through the
 * return value and an optional text. A replacement is built in a temporary file beside the target,
 * because a rename cannot cross file systems.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/process.hpp"

namespace tovik {

std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream ss;
    // Inserting an empty buffer sets failbit on `ss`, which is not tested, so an empty file comes
    // back as an empty string and not as an error.
    ss << in.rdbuf();
    if (in.bad()) {
        if (error) *error = "read error";
        return std::nullopt;
    }
    return std::move(ss).str();
}

bool replace_file(const std::filesystem::path& path, std::string_view bytes, std::string* error) {
    auto fail = [&](int err) {
        if (error) *error = std::strerror(err);
        return false;
    };
    std::error_code ec;
    // The error code is not looked at: a folder that could not be made shows up as the failure of
    // the open below.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    const std::string tmp = path.string() + ".tmp";
    // O_TRUNC clears what an interrupted call left, O_NOFOLLOW fails on a symbolic link at the
    // temporary name, and 0600 gives a new file to its owner only.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errno);
    // Synced before the rename, so the name never points at a document still in the page cache.
    const bool wrote = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // Saved at once, because close and unlink may change errno.
    const int write_err = errno;
    ::close(fd);
    if (!wrote) {
        ::unlink(tmp.c_str());
        return fail(write_err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        return fail(e);
    }
    const std::string dir = path.has_parent_path() ? path.parent_path().string() : ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

std::string keep_damaged(const std::filesystem::path& path) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::filesystem::path aside = path.string() + ".damaged-" + stamp;
    // Two in the same second keep both.
    for (int n = 2; ::access(aside.c_str(), F_OK) == 0; ++n)
        aside = path.string() + ".damaged-" + stamp + "-" + std::to_string(n);
    if (::rename(path.c_str(), aside.c_str()) != 0) return {};
    return aside.filename().string();
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace tovik
