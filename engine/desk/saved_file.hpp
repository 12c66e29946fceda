// The paper account on disk: a snapshot in the form of markets-paper.json beside an append-only
// journal of changes, so a change costs the same whatever the length of the history.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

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
    // The positions and pending orders as the journal last wrote them, by ticket, so a record
    // carries only those that changed (a position's price and P/L at quotes do not count).
    std::unordered_map<std::int64_t, Position> positions;
    std::unordered_map<std::int64_t, PendingOrder> orders;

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

// One journal record: the account's numbers, the positions and orders opened, changed or gone
// since the last record (all of them after a restore or reset), and what the lists gained.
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

// Appends the change to the journal and syncs it; the sentence when it could not (the journal is
// then cut back to where it was).
std::optional<std::string> append_change(Desk& d);
// Compacts once the journal has outgrown the snapshot; the sentence when that failed (the journal
// still holds every change).
std::optional<std::string> compact_if_due(Desk& d);
// Writes the whole account (and its note) as the snapshot; the journal stays as it is.
std::optional<std::string> write_snapshot(Desk& d);
// Writes the whole account as the snapshot and empties the journal.
std::optional<std::string> compact_saved(Desk& d);

}  // namespace tovik::desk
