/*
 * Checks a gzip-compressed tar package of a new program version and puts it in the program
 * folder's place. walk reads the archive from front to back: check_package runs it without
 * writing, on complete bytes or on an ArrivingBytes that is still being filled, and stage_package
 * runs it again while writing into a folder beside the program. swap_in_staged then exchanges the
 * two folders, so it must follow a successful staging, as install_package arranges. Errors travel
 * as texts, and an empty one means success.
 */
#include "updates/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app.hpp"
#include "updates/update_release.hpp"

namespace tovik::app::update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxReleaseFile = 64 * 1024;

using ReadHandle = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteHandle = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string outside(std::string_view name) {
    return "The update package has an entry outside the program's folder: " + std::string(name) +
           ".";
}
std::string wrong_kind(std::string_view name) {
    return "The update package has an entry of a kind it may not hold: " + std::string(name) + ".";
}
std::string missing(std::string_view name) {
    return "The update package has no " + std::string(name) + ".";
}
const char* kUnreadable = "The update package is not a gzip-compressed tar archive.";

// The entry's path inside the folder, its parts split; nothing when it climbs out or is absolute.
std::optional<std::vector<std::string>> inside_parts(std::string_view name,
                                                     std::vector<std::string> base = {}) {
    if (name.starts_with("/")) return std::nullopt;
    std::vector<std::string> parts = std::move(base);
    while (!name.empty()) {
        const auto slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        if (part == "..") {
            // A ".." with nothing left to remove would climb above the folder, so the name is
            // refused even if later parts would lead back in.
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            // Empty and "." parts are dropped, so "./a//b" and "a/b" give the same parts; the
            // duplicate test in walk relies on that.
            parts.emplace_back(part);
        }
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// Opens the reader on its source of bytes.
using Opener = std::function<int(archive*)>;

Opener from_memory(std::string_view bytes) {
    // Captures the view and not the bytes, so the caller's buffer must last as long as the walk.
    return [bytes](archive* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); };
}

// Each read hands over whatever has arrived since the last, straight from the buffer.
struct ArrivingReader {
    const ArrivingBytes* bytes;
    std::size_t at = 0;

    static la_ssize_t read(archive*, void* self_p, const void** block) {
        auto* self = static_cast<ArrivingReader*>(self_p);
        // Blocks until there is something past `at` or the buffer is closed. An empty piece
        // returns 0, which libarchive takes as the end of the input.
        const std::string_view piece = self->bytes->wait_past(self->at);
        self->at += piece.size();
        *block = piece.data();
        return static_cast<la_ssize_t>(piece.size());
    }
};

// Walks the package under its rules; with `dest`, writes each entry below it as it goes.
std::string walk(const Opener& open, std::string_view version, const fs::path* dest,
                 const fs::path& program_folder) {
    ReadHandle in(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (open(in.get()) != ARCHIVE_OK) return kUnreadable;
    WriteHandle out(nullptr, archive_write_free);
    if (dest) {
        // Without `dest` the writer stays null, and each use of it below is guarded by the same
        // test.
        out.reset(archive_write_disk_new());
        archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    }
    // Both sets hold joined paths, relative to the package's folder.
    std::set<std::string> seen, links;
    std::optional<std::string> release;
    bool program = false;
    archive_entry* entry = nullptr;
    while (true) {
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Warnings are refused along with errors: anything but a cleanly read header ends the
        // walk.
        if (rc != ARCHIVE_OK) return kUnreadable;
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        const auto parts = inside_parts(name);
        if (!parts) return outside(name);
        if (parts->empty()) {
            // The folder itself ("./"): nothing to write.
            if (archive_entry_filetype(entry) != AE_IFDIR) return wrong_kind(name);
            continue;
        }
        const std::string path = joined(*parts);
        // For "a/b/c" this looks up "a" and "a/b"; the full path is left to the duplicate test.
        for (std::size_t i = 1; i < parts->size(); ++i) {
            // Through a link the entry would land wherever the link points.
            if (links.count(joined({parts->begin(), parts->begin() + static_cast<long>(i)}))) {
                return outside(name);
            }
        }
        // A second entry of the same path could replace one that has already been judged, such as
        // release.json.
        if (!seen.insert(path).second) return wrong_kind(name);
        const auto type = archive_entry_filetype(entry);
        // A hard link can be listed with the type of a regular file, so it is recognised by its
        // link name.
        if (archive_entry_hardlink(entry) != nullptr) return wrong_kind(name);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // The target is resolved from the link's own folder. For a link "lib/x", "../y" ends
            // at "y" and passes, while "../../y" climbs out and is refused, as is an absolute
            // target.
            if (!target || !inside_parts(target, {parts->begin(), parts->end() - 1})) {
                return outside(name);
            }
            // Remembered so that later entries cannot be placed beneath the link.
            links.insert(path);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return wrong_kind(name);
        }
        const bool is_release = path == "release.json" && type == AE_IFREG;
        // Only a regular file at the top level counts as the program; a folder or link of that
        // name does not.
        if (path == "tovik-markets" && type == AE_IFREG) program = true;
        if (is_release) {
            // This file is gathered in memory, so its stated size is limited before any of it is
            // read.
            if (archive_entry_size(entry) > static_cast<la_int64_t>(kMaxReleaseFile)) {
                return "The update package's release.json does not read.";
            }
        }
        // When only checking, release.json is the one entry whose content is needed.
        if (!dest && !is_release) {
            if (archive_read_data_skip(in.get()) != ARCHIVE_OK) return kUnreadable;
            continue;
        }
        std::string content;
        // The mask 0777 drops the setuid, setgid and sticky bits: 04755 becomes 0755.
        if (dest) {
            // The name was checked above; the absolute path is the staging folder's own.
            archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
            archive_entry_set_pathname(entry, (*dest / path).c_str());
            if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
                return cannot_update(program_folder, archive_error_string(out.get()));
            }
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (true) {
            const int r = archive_read_data_block(in.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) return kUnreadable;
            if (is_release) content.append(static_cast<const char*>(block), size);
            // Each block is written at its own offset, so gaps in a sparse file keep their place.
            if (dest && archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                return cannot_update(program_folder, archive_error_string(out.get()));
            }
        }
        if (dest && archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return cannot_update(program_folder, archive_error_string(out.get()));
        }
        if (is_release) release = std::move(content);
    }
    // libarchive puts off some folder modes and times until the close, so its result counts like
    // that of a write.
    if (dest && archive_write_close(out.get()) != ARCHIVE_OK) {
        return cannot_update(program_folder, archive_error_string(out.get()));
    }
    // Judged after the last entry, so release.json and the program may stand anywhere in the
    // archive. When staging, the files are already on disk by now, and stage_package removes them
    // on an error.
    if (!release) return missing("release.json");
    const auto doc = nlohmann::json::parse(*release, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string() ||
        !doc.contains("platform") || !doc["platform"].is_string()) {
        return "The update package's release.json does not read.";
    }
    const std::string held = doc["version"];
    const std::string platform = doc["platform"];
    // Tested against the running version first, so the same or an older version is refused even
    // when it is the one asked for.
    if (!version_newer(held, kVersion)) {
        return "The update package holds version " + held + ", which is not newer than " +
               kVersion + ".";
    }
    if (held != version) {
        return "The update package holds version " + held + ", not " + std::string(version) + ".";
    }
    if (platform != kPlatform) {
        return "The update package is for " + platform + ", not " + kPlatform + ".";
    }
    if (!program) return missing("tovik-markets");
    return {};
}

}  // namespace

std::string cannot_update(const fs::path& folder, const std::string& reason) {
    // Adds the closing full stop itself, so the reason is passed without one.
    return "Tovik Markets cannot update itself in " + folder.string() + ": " + reason + ".";
}

std::string check_package(std::string_view bytes, std::string_view version) {
    // Nothing is written, so the program folder, used only in write errors, can stay empty.
    return walk(from_memory(bytes), version, nullptr, {});
}

namespace {
constexpr std::size_t kLargePage = 2 * 1024 * 1024;
// Readers are woken each time this much more has arrived (and at the end), not at every chunk.
constexpr std::size_t kWakeStep = 1024 * 1024;
// Four large pages make 8 MiB a call, and the stop flag is looked at between calls.
constexpr std::size_t kFaultStep = 4 * kLargePage;
}  // namespace

ArrivingBytes::ArrivingBytes(std::size_t capacity) : capacity_(capacity) {
    // Rounds up to whole large pages: a capacity of 3 MiB maps 4 MiB. Appends are still limited by
    // the capacity asked for.
    const std::size_t length = (capacity + kLargePage - 1) / kLargePage * kLargePage;
    // mmap refuses a length of zero, so an empty buffer goes straight to the heap branch.
    void* p = length == 0 ? MAP_FAILED
                          : ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        ::madvise(p, length, MADV_HUGEPAGE);  // a hint: small pages where the kernel has none
        base_ = static_cast<char*>(p);
        mapped_ = length;
        // Brings pages in ahead of the writer, so that append meets fewer page faults. Populating
        // leaves the contents as they are, so it can run beside the copying. The base and length
        // are set before the thread starts because it reads both.
        fault_ahead_ = std::thread([this] {
            for (std::size_t at = 0; at < mapped_ && !stop_faulting_.load(); at += kFaultStep) {
                // Unsupported or out of memory: the writer's own faults do it.
                if (::madvise(base_ + at, std::min(kFaultStep, mapped_ - at),
                              MADV_POPULATE_WRITE) != 0)
                    return;
            }
        });
    } else {
        base_ = new char[capacity == 0 ? 1 : capacity];
    }
}

ArrivingBytes::~ArrivingBytes() {
    // The thread must be stopped and joined before the memory it works on is unmapped.
    stop_faulting_.store(true);
    if (fault_ahead_.joinable()) fault_ahead_.join();
    if (mapped_ != 0) {
        ::munmap(base_, mapped_);
    } else {
        delete[] base_;
    }
}

bool ArrivingBytes::append(std::string_view chunk) {
    // Holds for one writer at a time: the size is read here and advanced below, with the copy in
    // between outside the lock.
    const std::size_t had = size_.load(std::memory_order_relaxed);
    // The size never passes the capacity, so this subtraction cannot wrap, whereas adding the
    // chunk's size first could overflow.
    if (chunk.size() > capacity_ - had) return false;
    std::memcpy(base_ + had, chunk.data(), chunk.size());
    const std::size_t now = had + chunk.size();
    {
        // The size is published after the copy, so readers see only bytes that are in place.
        // Taking the mutex keeps a reader from testing the old size and then missing the wake-up.
        std::lock_guard g(m_);
        size_.store(now, std::memory_order_release);
    }
    // Going from 900 to 1100 KiB crosses the 1 MiB mark and wakes readers; going on to 1200 KiB
    // does not. The remainder is announced by close.
    if (had / kWakeStep != now / kWakeStep) more_.notify_all();
    return true;
}

void ArrivingBytes::close(bool abandoned) {
    stop_faulting_.store(true);
    {
        std::lock_guard g(m_);
        closed_ = true;
        // Once abandoned, the buffer stays so, whatever a later close passes.
        abandoned_ = abandoned_ || abandoned;
    }
    more_.notify_all();
}

std::string_view ArrivingBytes::wait_past(std::size_t from) const {
    std::unique_lock g(m_);
    // A reader that arrives when bytes past `from` are already there does not sleep, even if no
    // wake step was crossed.
    more_.wait(g, [&] { return closed_ || size_.load(std::memory_order_relaxed) > from; });
    const std::size_t have = size_.load(std::memory_order_relaxed);
    // After abandonment nothing more is handed out, even if unread bytes remain.
    if (abandoned_ || have <= from) return {};
    // The buffer is never moved or regrown, so the view holds until the object is destroyed.
    return {base_ + from, have - from};
}

std::string check_package(const ArrivingBytes& bytes, std::string_view version) {
    ArrivingReader reader{&bytes};
    // The reader is captured by reference and keeps the position; it outlives the walk, which ends
    // before this function returns.
    const Opener open = [&reader](archive* a) {
        return archive_read_open(a, &reader, nullptr, &ArrivingReader::read, nullptr);
    };
    return walk(open, version, nullptr, {});
}

fs::path staging_folder(const fs::path& program_folder) {
    // For /opt/app this is /opt/.app.update. A sibling folder is normally on the same file system,
    // which the exchange by rename needs.
    return program_folder.parent_path() / ("." + program_folder.filename().string() + ".update");
}

std::string stage_package(std::string_view bytes, std::string_view version,
                          const fs::path& program_folder) {
    const fs::path staging = staging_folder(program_folder);
    std::error_code ec;
    // Clears what an earlier attempt may have left; a folder that is not there is no error.
    fs::remove_all(staging, ec);
    if (ec) return cannot_update(program_folder, ec.message());
    // create_directory returns false without an error when the folder exists, which here means
    // that it appeared after the removal.
    if (!fs::create_directory(staging, ec) || ec) {
        return cannot_update(program_folder,
                             ec ? ec.message() : "the folder for the new version exists");
    }
    // The staging folder will become the program folder, so it takes over that folder's
    // permissions.
    fs::permissions(staging, fs::status(program_folder, ec).permissions(), ec);
    std::string error = walk(from_memory(bytes), version, &staging, program_folder);
    // A partly written tree is removed, while the walk's own error is what the caller gets.
    if (!error.empty()) fs::remove_all(staging, ec);
    return error;
}

std::string swap_in_staged(const fs::path& program_folder) {
    const fs::path staging = staging_folder(program_folder);
    std::error_code ec;
    // RENAME_EXCHANGE swaps the two names in one step, so the program's path leads to a whole tree
    // at every moment. Both folders must exist.
    if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, program_folder.c_str(),
                  RENAME_EXCHANGE) != 0) {
        // The reason is taken before remove_all, whose own system calls may change errno.
        const std::string reason = std::strerror(errno);
        fs::remove_all(staging, ec);
        return cannot_update(program_folder, reason);
    }
    // The old tree now sits under the staging name; the running program keeps its open files.
    fs::remove_all(staging, ec);
    // Leftovers of the old tree do not make the update fail: the new version is already in place,
    // and the next staging clears that name.
    return {};
}

std::string install_package(std::string_view bytes, std::string_view version,
                            const fs::path& program_folder) {
    // Staging applies the same rules as check_package, so a package that breaks them never reaches
    // the swap.
    std::string error = stage_package(bytes, version, program_folder);
    if (!error.empty()) return error;
    return swap_in_staged(program_folder);
}

}  // namespace tovik::app::update
