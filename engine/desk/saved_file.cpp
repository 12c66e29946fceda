/*
 * Keeps the paper account on disk as a JSON snapshot plus a journal of one-line change records,
 * and rebuilds it from the two. open_saved_file comes first, then load_saved, which replays onto
 * the snapshot the records numbered above its seq. After that, append_change writes what differs
 * from the last written state, held in the SavedFile's ticket maps and the desk's JournalMark, and
 * compact_if_due folds a grown journal into a new snapshot. The maps and the mark move on only
 * once a write has succeeded, so a change that failed to be written goes out with the next record.
 */
#include "desk/saved_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/files.hpp"
#include "core/json_bounded.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "desk/state.hpp"

namespace tovik::desk {

namespace fs = std::filesystem;

namespace {

// The journal is folded into the snapshot once it outgrows it (and this), so the rewrite of a
// long history is paid once per that many bytes of changes.
constexpr std::uint64_t kJournalFloor = 1024 * 1024;

// How long a new desk waits for the desk before it (ending after its host) to let the file go.
constexpr std::chrono::seconds kLockWait{5};

// The totals a record must carry in full; apply_record refuses one that lacks any of them, and
// copies the values over as they are.
const char* const kHeadKeys[] = {"balance",     "initial",      "day_start", "day",
                                 "next_ticket", "trades_today", "kill"};

// A position as the journal compares it: its price and P/L move with every quote and are
// written with its other changes only.
bool same_kept(const Position& written, const Position& now) {
    // The copy takes the written price and P/L, so the comparison sees the other fields alone: a
    // position that only moved with the market adds nothing to the record. The price restored
    // after a restart can therefore be an older one.
    Position p = now;
    p.price = written.price;
    p.pnl = written.pnl;
    return p == written;
}
bool same_kept(const PendingOrder& written, const PendingOrder& now) {
    return written == now;
}

// What the journal holds of a list: the items whose ticket it has not written as they are now
// (`set`), and the tickets it wrote that are gone.
template <class Item, class ToJson>
void list_change(const std::vector<Item>& now,
                 const std::unordered_map<std::int64_t, Item>& written, ToJson to_json, json& set,
                 json& gone) {
    // With tickets 1 and 2 written, and now a changed 2 and a new 3, set becomes [2, 3] and gone
    // becomes [1].
    set = json::array();
    gone = json::array();
    for (const auto& item : now) {
        const auto it = written.find(item.ticket);
        if (it == written.end() || !same_kept(it->second, item)) set.push_back(to_json(item));
    }
    // A changed ticket counts in both written and set, so the sizes add up only when nothing
    // changed or went: 2 written and 1 new make 3. With 1 of 2 changed, 2 + 1 is not 2, and the
    // full search below runs and finds nothing gone.
    if (written.size() + set.size() == now.size()) return;  // nothing went
    std::unordered_map<std::int64_t, bool> present;
    for (const auto& item : now)
        present[item.ticket] = true;
    for (const auto& [ticket, item] : written)
        if (!present.count(ticket)) gone.push_back(ticket);
}

template <class Item>
void mark_written(const std::vector<Item>& now, std::unordered_map<std::int64_t, Item>& written) {
    // Whole items are copied, so later edits to the account do not reach the written state they
    // are compared with.
    written.clear();
    for (const auto& item : now)
        written.emplace(item.ticket, item);
}

// Applies a list's change to the saved list: gone tickets out, set items in place of the ones
// with their ticket, or after the rest.
bool apply_list_change(json& list, const json& set, const json& gone) {
    // Returns false when the change is malformed, possibly after altering part of the list, so the
    // caller must drop the list then. Example: [1, 2, 3] with set [2, 4] and gone [1] becomes [2,
    // 3, 4], with 2 replaced in its place.
    if (!list.is_array() || !set.is_array() || !gone.is_array()) return false;
    std::unordered_map<std::int64_t, std::size_t> at;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].is_object() && list[i].value("ticket", json()).is_number_integer())
            at[list[i]["ticket"].get<std::int64_t>()] = i;
    for (const auto& item : set) {
        if (!item.is_object() || !item.value("ticket", json()).is_number_integer()) return false;
        const auto it = at.find(item["ticket"].get<std::int64_t>());
        if (it != at.end()) {
            list[it->second] = item;
        } else {
            // The index is noted before the push, when size() is still the new item's position; a
            // second entry for the same ticket in set then replaces the first.
            at[item["ticket"].get<std::int64_t>()] = list.size();
            list.push_back(item);
        }
    }
    if (gone.empty()) return true;
    // Removal comes after the sets because it shifts the positions that `at` holds. A ticket named
    // in both set and gone ends up out.
    std::unordered_map<std::int64_t, bool> out;
    for (const auto& t : gone) {
        if (!t.is_number_integer()) return false;
        out[t.get<std::int64_t>()] = true;
    }
    json kept = json::array();
    for (auto& item : list)
        if (!(item.is_object() && item.value("ticket", json()).is_number_integer() &&
              out.count(item["ticket"].get<std::int64_t>())))
            kept.push_back(std::move(item));
    list = std::move(kept);
    return true;
}

std::string system_text() {
    // Reads errno, so it must be called before anything else can overwrite it.
    return std::strerror(errno);
}

void sync_folder(const fs::path& file) {
    // An fsync of a file does not cover its name in the folder; syncing the folder makes a
    // creation or rename last through a power loss. A bare file name has no parent path, hence
    // ".". It is best effort: a failure is not reported.
    const int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

bool open_journal(SavedFile& f, std::string* error) {
    // O_APPEND puts each write at the current end, so after a truncation the next record lands
    // right without a seek. O_CLOEXEC keeps the descriptor, and the lock that goes with it, from
    // living on in a program this process starts. O_NOFOLLOW refuses a symbolic link in the
    // journal's place.
    f.fd = ::open(f.journal.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f.fd < 0) {
        if (error) *error = f.journal.string() + ": " + system_text();
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    // LOCK_NB makes a held lock return at once with EWOULDBLOCK, so the deadline can be checked
    // between tries, 20 ms apart.
    while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= until) break;  // go on rather than hang the start
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<std::string> read_journal(int fd) {
    std::string text;
    char buf[65536];
    // pread takes its own offset, so the file is read from the start whatever the descriptor's
    // position. An empty journal gives an empty text; nullopt means a read error.
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

SavedFile::~SavedFile() {
    // Closing the descriptor also releases the lock, which lets a waiting desk go on.
    if (fd >= 0) ::close(fd);
}

fs::path journal_path(const fs::path& snapshot) {
    fs::path j = snapshot;
    // "account.json" gives "account.journal" in the same folder, so one folder sync serves both
    // files.
    j.replace_extension(".journal");
    return j;
}

std::shared_ptr<SavedFile> open_saved_file(const fs::path& snapshot, std::string* error) {
    auto f = std::make_shared<SavedFile>();
    f->snapshot = snapshot;
    f->journal = journal_path(snapshot);
    std::error_code ec;
    // An error here is dropped because the open below fails in turn if the folder is not there,
    // and that error reaches the caller.
    if (snapshot.has_parent_path()) fs::create_directories(snapshot.parent_path(), ec);
    if (!open_journal(*f, error)) return nullptr;
    return f;
}

// Builds the record that takes the account from its last written state to the present one, without
// changing the desk; append_change moves the mark once the record is on disk.
json journal_record(const Desk& d, std::uint64_t seq) {
    const Account& a = d.account;
    json r = json::object();
    put_account_totals(r, d);
    r["seq"] = seq;
    // After a restore or reset the lists go whole, as every record once carried them.
    if (d.mark.log_cleared || !d.saved) {
        json& positions = r["positions"] = json::array();
        for (const auto& p : a.positions)
            positions.push_back(position_json(p));
        json& orders = r["orders"] = json::array();
        for (const auto& o : a.orders)
            orders.push_back(order_json(o));
    } else {
        list_change(a.positions, d.saved->positions, position_json, r["positions_set"],
                    r["positions_gone"]);
        list_change(a.orders, d.saved->orders, order_json, r["orders_set"], r["orders_gone"]);
    }
    // An absent note means unchanged and null means dismissed; load_saved relies on the
    // difference.
    if (d.mark.note_changed || d.mark.log_cleared)
        r["note"] = d.account_note.empty() ? json(nullptr) : json(d.account_note);
    const auto& history = d.account.history;
    // History is sent from the count already written: with 10 written and 12 now, from is 10 and
    // closed holds the last 2. The min covers a history that has become shorter than the mark,
    // where from equals its size and replay cuts off the rest.
    const std::size_t from = std::min(d.mark.history, history.size());
    r["history_from"] = from;
    json& closed = r["closed"] = json::array();
    for (std::size_t i = from; i < history.size(); ++i)
        closed.push_back(trade_json(history[i]));
    r["log_clear"] = d.mark.log_cleared;
    json& log = r["log"] = json::array();
    // The log runs newest first, so the entries not yet written are the first log_new of it.
    const std::size_t fresh = std::min(d.mark.log_new, d.log.size());
    for (std::size_t i = 0; i < fresh; ++i)
        log.push_back(log_entry_json(d.log[i]));
    return r;
}

// Works on saved in place and can fail halfway, leaving it partly changed, so load_saved passes a
// copy. On false, why holds the reason.
bool apply_record(json& saved, const json& r, std::string& why) {
    if (!r.is_object()) return why = "a journal record is not an object", false;
    // With no snapshot the replay starts from empty lists, so a journal alone can rebuild the
    // account.
    if (!saved.is_object())
        saved = {{"version", 1},
                 {"positions", json::array()},
                 {"orders", json::array()},
                 {"history", json::array()},
                 {"log", json::array()}};
    for (const char* key : kHeadKeys) {
        const auto it = r.find(key);
        if (it == r.end()) return why = std::string("a journal record has no ") + key, false;
        saved[key] = *it;
    }
    for (const char* list : {"positions", "orders"}) {
        const std::string name = list;
        // A whole list replaces the saved one; otherwise both the _set and the _gone part must be
        // there, even if empty.
        if (const auto whole = r.find(name); whole != r.end()) {
            saved[name] = *whole;
            continue;
        }
        const auto set = r.find(name + "_set");
        const auto gone = r.find(name + "_gone");
        if (set == r.end() || gone == r.end() || !saved.contains(name) ||
            !apply_list_change(saved[name], *set, *gone))
            return why = "a journal record's " + name + " do not follow the ones before", false;
    }
    json& history = saved["history"];
    json& log = saved["log"];
    if (!history.is_array() || !log.is_array()) return why = "the history is not a list", false;
    const auto from = r.find("history_from");
    const auto closed = r.find("closed");
    const auto fresh = r.find("log");
    // A history_from beyond the saved length would leave a gap in the trades, so it shows that a
    // record before this one is absent.
    if (from == r.end() || !from->is_number_unsigned() ||
        from->get<std::size_t>() > history.size() || closed == r.end() || !closed->is_array() ||
        fresh == r.end() || !fresh->is_array())
        return why = "a journal record does not follow the one before", false;
    // Cutting back to history_from before appending makes the result match the writer's list, even
    // if the saved one is longer.
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(from->get<std::size_t>()),
                  history.end());
    for (const auto& t : *closed)
        history.push_back(t);
    if (r.value("log_clear", false)) log = json::array();
    // New entries go in front to keep the newest first, and old ones fill up to kLogKept; 2 new
    // entries leave room for kLogKept - 2 old ones.
    json merged = *fresh;
    for (const auto& e : log) {
        if (merged.size() >= kLogKept) break;
        merged.push_back(e);
    }
    log = std::move(merged);
    return true;
}

// Needs d.saved set, with its journal open. It ends in one of three ways: the account as saved,
// the account up to the first bad record, or a fresh one when why is set. Each leaves the maps and
// the mark matching the account for the next append_change.
SavedLoad load_saved(Desk& d) {
    SavedFile& f = *d.saved;
    SavedLoad out;
    std::string why;
    json saved;
    std::uint64_t snap_seq = 0;
    std::string snapshot_text;
    std::string note;  // the one the user has not dismissed yet
    std::error_code ec;
    if (fs::exists(f.snapshot, ec)) {
        std::string error;
        auto text = read_file(f.snapshot, &error);
        if (!text) {
            why = "the file does not read: " + error;
        } else {
            snapshot_text = std::move(*text);
            const json doc = parse_bounded(snapshot_text);
            if (!doc.is_object() || doc.value("mode", json()) != "sample") {
                why = "it is not a saved paper account";
            } else {
                saved = doc.value("saved", json());
                // Without a seq the count stays 0, and the journal's records, numbered from 1, all
                // apply.
                if (const auto s = doc.find("seq"); s != doc.end() && s->is_number_unsigned())
                    snap_seq = s->get<std::uint64_t>();
                if (const auto n = doc.find("note"); n != doc.end() && n->is_string()) note = *n;
            }
        }
    }
    std::uint64_t seq = snap_seq;
    std::uint64_t good_end = 0;
    std::size_t lost = 0;  // records after one that does not read, set aside with it
    const auto journal = read_journal(f.fd);
    if (!journal && why.empty()) why = "the journal does not read: " + system_text();
    if (journal && why.empty()) {
        std::size_t at = 0;
        while (at < journal->size()) {
            const std::size_t nl = journal->find('\n', at);
            const std::string_view line =
                std::string_view(*journal).substr(at, nl == std::string::npos ? nl : nl - at);
            const json r = parse_bounded(line);
            // Only the end of the file can be torn by a write cut short; the same damage further
            // up counts as loss. A last line with no newline is dropped even if it parses, since
            // append_change writes the newline with the record.
            const bool last = nl == std::string::npos || nl + 1 == journal->size();
            if ((r.is_discarded() || nl == std::string::npos) && last)
                break;  // a torn last record: its change was never answered
            const auto s = r.is_object() ? r.find("seq") : r.end();
            bool good =
                !r.is_discarded() && r.is_object() && s != r.end() && s->is_number_unsigned();
            // Records up to seq are already in the snapshot, left there when a compaction stopped
            // before emptying the journal. With a snapshot at 7 and records 5 to 9, 5 to 7 are
            // passed over as good and 8 and 9 apply.
            if (good && s->get<std::uint64_t>() > seq) {
                json next = saved;
                std::string bad;
                good = apply_record(next, r, bad);
                if (good) {
                    saved = std::move(next);
                    seq = s->get<std::uint64_t>();
                    if (const auto n = r.find("note"); n != r.end())
                        note = n->is_string() ? n->get<std::string>() : "";
                }
            }
            if (!good) {
                // The account stays as of the record before; this one and the rest are lost.
                for (std::size_t from = at; from < journal->size();) {
                    // Counts the bad line and those after it, as later records build on the one
                    // that failed; blank lines do not count.
                    const std::size_t end = journal->find('\n', from);
                    if (!trim(std::string_view(*journal).substr(
                                  from, end == std::string::npos ? end : end - from))
                             .empty())
                        ++lost;
                    if (end == std::string::npos) break;
                    from = end + 1;
                }
                break;
            }
            at = nl + 1;
            // Marks the end of the last good line; the file is cut here later.
            good_end = at;
        }
    }
    if (why.empty() && !saved.is_null()) {
        if (auto bad = restore_saved(d, saved)) why = *bad;
    }
    if (why.empty() && lost > 0) {
        // Both files are kept for the user as they were; the account as read is written afresh.
        std::string kept = keep_damaged(f.journal);
        keep_damaged(f.snapshot);
        ::close(f.fd);
        // The old descriptor stays tied to the file it was opened on, wherever that was moved, so
        // the journal is opened again by its path.
        f.fd = -1;
        open_journal(f, nullptr);
        sync_folder(f.snapshot);
        // Numbering goes on from the last record applied: the snapshot written below carries this
        // seq, and the next record takes seq + 1.
        f.seq = seq;
        f.journal_bytes = 0;
        note = "The saved paper account was damaged: the last " + std::to_string(lost) +
               (lost == 1 ? " change" : " changes") + " could not be read and " +
               (lost == 1 ? "is" : "are") + " lost (kept as " + kept +
               "); the account is as of the change before.";
        // Set before write_snapshot, which stores the desk's note in the file.
        d.account_note = note;
        write_snapshot(d);
        mark_written(d.account.positions, f.positions);
        mark_written(d.account.orders, f.orders);
        d.mark = JournalMark{d.account.history.size(), 0, false};
        out.restored = true;
        out.note = note;
        return out;
    }
    if (!why.empty()) {
        // Kept for the user to recover by hand; the fresh account writes new files.
        std::string kept = keep_damaged(f.snapshot);
        const std::string kept_journal = keep_damaged(f.journal);
        if (kept.empty()) kept = kept_journal;
        ::close(f.fd);
        f.fd = -1;
        open_journal(f, nullptr);
        sync_folder(f.snapshot);
        // The fresh account starts its count anew; its snapshot says 0, so its first record, 1,
        // applies on the next load.
        f.seq = 0;
        f.journal_bytes = 0;
        f.snapshot_bytes = 0;
        out.note = "The saved paper account could not be read; it was kept as " + kept +
                   " and a fresh account started.";
        // The note is kept with the fresh account until the user dismisses it.
        d.account_note = out.note;
        write_snapshot(d);
        mark_written(d.account.positions, f.positions);
        mark_written(d.account.orders, f.orders);
        d.mark = JournalMark{d.account.history.size(), 0, false};
        return out;
    }
    if (journal && good_end < journal->size()) {
        // Cuts off a torn tail, or the next record would be appended to the broken line and be
        // unreadable with it.
        if (::ftruncate(f.fd, static_cast<off_t>(good_end)) == 0) ::fsync(f.fd);
    }
    f.seq = seq;
    f.journal_bytes = good_end;
    f.snapshot_bytes = snapshot_text.size();
    f.journal_synced = true;
    // False when there was neither a snapshot nor a record to apply; the desk then keeps the
    // account it came with.
    out.restored = !saved.is_null();
    d.account_note = note;
    mark_written(d.account.positions, f.positions);
    mark_written(d.account.orders, f.orders);
    d.mark = JournalMark{d.account.history.size(), 0, false};
    return out;
}

std::optional<std::string> append_change(Desk& d) {
    SavedFile& f = *d.saved;
    if (f.fd < 0) return "the journal is not open";
    // An indent of -1 keeps the record on one line, with newlines inside strings escaped, so '\n'
    // can separate records. The replace handler swaps invalid UTF-8 for a substitute character
    // where the default would throw.
    std::string line =
        journal_record(d, f.seq + 1).dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    struct stat before {};
    // The size before the write is where the file is cut back to if the write or the sync fails.
    if (::fstat(f.fd, &before) != 0) return f.journal.string() + ": " + system_text();
    if (!write_all(f.fd, line.data(), line.size()) || ::fdatasync(f.fd) != 0) {
        // The message is built first because the truncation can overwrite errno.
        const std::string why = f.journal.string() + ": " + system_text();
        // A record that reached the file in part or whole must not be restored as saved.
        if (::ftruncate(f.fd, before.st_size) == 0) ::fdatasync(f.fd);
        return why;
    }
    // Needed once per journal file: fdatasync covers the records but not a new file's entry in its
    // folder.
    if (!f.journal_synced) {
        sync_folder(f.journal);
        f.journal_synced = true;
    }
    // Reached only with the record on disk. On an earlier return seq and the mark stand still, so
    // the next call uses the same number and includes this change.
    ++f.seq;
    f.journal_bytes += line.size();
    mark_written(d.account.positions, f.positions);
    mark_written(d.account.orders, f.orders);
    d.mark = JournalMark{d.account.history.size(), 0, false};
    return std::nullopt;
}

std::optional<std::string> compact_if_due(Desk& d) {
    const SavedFile& f = *d.saved;
    // With a 200 KB snapshot the journal may grow to 1 MiB; with a 3 MiB one, to 3 MiB.
    if (f.journal_bytes > std::max(kJournalFloor, f.snapshot_bytes)) return compact_saved(d);
    return std::nullopt;
}

std::optional<std::string> write_snapshot(Desk& d) {
    SavedFile& f = *d.saved;
    json doc = json::object();
    doc["mode"] = "sample";
    // Pairs the account as it is now with the number of the last record written, so the account's
    // changes should be in the journal before this is called.
    doc["seq"] = f.seq;
    doc["saved"] = saved_account(d);
    if (!d.account_note.empty()) doc["note"] = d.account_note;
    const std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string error;
    if (!replace_file(f.snapshot, text, &error)) return f.snapshot.string() + ": " + error;
    f.snapshot_bytes = text.size();
    return std::nullopt;
}

std::optional<std::string> compact_saved(Desk& d) {
    SavedFile& f = *d.saved;
    // An empty journal has nothing to fold in, and without a descriptor there is none to empty;
    // neither counts as an error.
    if (f.journal_bytes == 0 || f.fd < 0) return std::nullopt;
    // The snapshot names the last record it holds, so a crash before the journal is emptied
    // replays nothing twice.
    if (auto why = write_snapshot(d)) return why;
    // If emptying fails, journal_bytes keeps its value and the next compact_if_due tries again;
    // the records left behind are skipped on load by their seq.
    if (::ftruncate(f.fd, 0) != 0 || ::fsync(f.fd) != 0)
        return f.journal.string() + ": " + system_text();
    f.journal_bytes = 0;
    return std::nullopt;
}

}  // namespace tovik::desk
