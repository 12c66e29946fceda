// The paper account on disk: a snapshot in the form of markets-paper.json beside an append-only
// journal of changes, so a change costs the same whatever the length of the history.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desk/paper_desk.hpp"

namespace tovik::desk {

struct SavedFile {
    std::filesystem::path snapshot;  // {"mode": "sample", "seq": N, "saved": ...}
    std::filesystem::path journal;   // one record a line, each fsynced before the desk answers
    int fd = -1;                     // the journal, open for appending and locked
    std::uint64_t seq = 0;           // the last record written
    std::uint64_t journal_bytes = 0;
    std::uint64_t snapshot_bytes = 0;
    bool journal_synced = false;  // its folder entry is on disk

    SavedFile() = default;
    SavedFile(const SavedFile&) = delete;
    SavedFile& operator=(const SavedFile&) = delete;
    ~SavedFile();
};

// "markets-paper.journal" beside "markets-paper.json".
std::filesystem::path journal_path(const std::filesystem::path& snapshot);

// Opens the journal beside `snapshot` and waits (a few seconds at most) for an earlier desk on the
// same file to let it go. Nothing is read yet.
std::shared_ptr<SavedFile> open_saved_file(const std::filesystem::path& snapshot,
                                           std::string* error);

// One journal record: the account's numbers, positions and orders, and what the lists gained
// since the last record.
json journal_record(const Desk& d, std::uint64_t seq);
// Applies a record to a `saved` account; false with the reason when it does not fit.
bool apply_record(json& saved, const json& record, std::string& why);

struct SavedLoad {
    bool restored = false;
    std::string note;  // for the page when the file was damaged and kept aside
};
// Restores the desk from the snapshot and the journal. A torn last record is dropped; a file that
// does not read is moved aside as "<name>.damaged-<UTC time>" and the desk keeps its fresh account.
SavedLoad load_saved(Desk& d);

// Appends the change to the journal and syncs it; the sentence when it could not.
std::optional<std::string> append_change(Desk& d);
// Writes the whole account as the snapshot and empties the journal.
std::optional<std::string> compact_saved(Desk& d);

}  // namespace tovik::desk
