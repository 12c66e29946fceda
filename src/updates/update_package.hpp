// The update package: a gzip-compressed tar of the program's folder with release.json at its top,
// checked entry by entry and unpacked beside the program's folder, then swapped in at once.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tovik::app::update {

// Reads every entry under the package rules and its release.json against the version the
// manifest named; nothing is written. The refusal's sentence, or empty when the package holds.
std::string check_package(std::string_view bytes, std::string_view version);

// A package that arrives in pieces: one writer appends into room mapped up front (in large pages,
// so filling it costs few faults), the bytes never move, and readers on other threads follow what
// has arrived.
class ArrivingBytes {
  public:
    explicit ArrivingBytes(std::size_t capacity);
    ~ArrivingBytes();
    ArrivingBytes(const ArrivingBytes&) = delete;
    ArrivingBytes& operator=(const ArrivingBytes&) = delete;

    // The writer's part; false (and nothing added) when the bytes would pass the capacity.
    bool append(std::string_view chunk);
    // No more bytes come: readers read to the end. With `abandoned`, they stop where they are.
    void close(bool abandoned = false);
    // Waits until more than `from` bytes have arrived or the bytes are closed; the ones past `from`
    // (empty at the end).
    std::string_view wait_past(std::size_t from) const;
    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    // Every byte arrived so far.
    std::string_view view() const { return {base_, size()}; }

  private:
    char* base_ = nullptr;
    std::size_t mapped_ = 0;  // 0: base_ came from new[]
    std::size_t capacity_;
    std::atomic<std::size_t> size_{0};
    mutable std::mutex m_;
    mutable std::condition_variable more_;
    bool closed_ = false;
    bool abandoned_ = false;
    // Faults the room in ahead of the writer, so the kernel's clearing of fresh pages is not done
    // on the receiving thread.
    std::atomic<bool> stop_faulting_{false};
    std::thread fault_ahead_;
};

// check_package over bytes still arriving: reads them as they come and returns once the archive
// ends or is refused, or the bytes are closed.
std::string check_package(const ArrivingBytes& bytes, std::string_view version);

// The folder an install unpacks into: hidden, beside the program's folder, on its file system.
std::filesystem::path staging_folder(const std::filesystem::path& program_folder);

// Unpacks and checks the package into staging_folder (whatever an interrupted install left there
// is removed first). On a refusal or a failure nothing is left there; the sentence, or empty.
std::string stage_package(std::string_view bytes, std::string_view version,
                          const std::filesystem::path& program_folder);

// Swaps the staged folder with the program's folder in one step and removes the old tree. On a
// failure the program's folder is as it was and the staged one is removed; the sentence, or empty.
std::string swap_in_staged(const std::filesystem::path& program_folder);

// stage_package, then swap_in_staged.
std::string install_package(std::string_view bytes, std::string_view version,
                            const std::filesystem::path& program_folder);

// "Tovik Markets cannot update itself in FOLDER: REASON."
std::string cannot_update(const std::filesystem::path& folder, const std::string& reason);

}  // namespace tovik::app::update
