// The paper account on disk: the journal's replay, its torn last record, the snapshot's fold-in,
// a file of the first form, and a damaged file kept aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desk/saved_file.hpp"
#include "desk/state.hpp"
#include "desk_harness.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tovik::desk::saved_account;
using tovik::test::kTen;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The name of the copy the desk kept of a damaged `file` in `dir`, or "" when there is none.
std::string kept_copy(const fs::path& dir, const std::string& file) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(file + ".damaged-"))
            return e.path().filename().string();
    return "";
}

struct SavedFileTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("tovik-saved-" + std::to_string(::getpid()));
    fs::path file = dir / "markets-paper.json";
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A desk on the file, restored from it as the host starts one.
    std::unique_ptr<tovik::test::DeskHarness> open_desk(json* restore_reply = nullptr) {
        auto h = std::make_unique<tovik::test::DeskHarness>();
        std::string error;
        h->desk.saved = tovik::desk::open_saved_file(file, &error);
        EXPECT_TRUE(h->desk.saved) << error;
        const json reply = h->send({{"cmd", "restore"}, {"state", nullptr}});
        if (restore_reply) *restore_reply = reply;
        return h;
    }
};

void trade(tovik::test::DeskHarness& h, int round_trips, std::int64_t t = kTen) {
    h.quote("EURUSD", 1.1, 1.10012, t);
    for (int i = 0; i < round_trips; ++i) {
        const json a =
            h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.01}});
        ASSERT_EQ(a["ok"], true) << a;
        h.send({{"cmd", "close"}, {"ticket", a["ticket"]}});
    }
    h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "sell"}, {"volume", 0.02}});
    h.send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 1000}});  // refused
}

TEST_F(SavedFileTest, EveryAnsweredChangeComesBackAndATornLastRecordIsDropped) {
    json expected;
    {
        auto a = open_desk();
        trade(*a, 3);
        expected = saved_account(a->desk);
    }
    const std::string good = read_text(tovik::desk::journal_path(file));
    EXPECT_FALSE(fs::exists(file));  // nothing but the journal yet
    // A crash in the middle of the next record: it was never answered.
    std::ofstream(tovik::desk::journal_path(file), std::ios::app) << R"({"seq":99,"balance":1)";

    json reply;
    auto b = open_desk(&reply);
    EXPECT_EQ(reply["restored"], true) << reply;
    EXPECT_FALSE(reply.contains("note"));
    EXPECT_EQ(saved_account(b->desk), expected);
    // Cut back to the last whole record before the next one was added.
    const std::string after = read_text(tovik::desk::journal_path(file));
    EXPECT_EQ(after.substr(0, good.size()), good);
    EXPECT_EQ(after.find("\"seq\":99"), std::string::npos);

    // The next change follows on, ticket numbers included.
    b->quote("EURUSD", 1.1, 1.10012, kTen);
    const json next =
        b->send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.01}});
    EXPECT_EQ(next["ticket"], expected["next_ticket"]);
}

TEST_F(SavedFileTest, TheSnapshotFoldsTheJournalInAndACrashBeforeItIsEmptiedReplaysNothingTwice) {
    json expected;
    std::string journal;
    {
        auto a = open_desk();
        trade(*a, 4);
        expected = saved_account(a->desk);
        journal = read_text(tovik::desk::journal_path(file));
        ASSERT_FALSE(tovik::desk::compact_saved(a->desk));
        EXPECT_EQ(fs::file_size(tovik::desk::journal_path(file)), 0u);
    }
    // The journal as it was before it was emptied: every record is already in the snapshot.
    std::ofstream(tovik::desk::journal_path(file), std::ios::binary | std::ios::trunc) << journal;
    auto b = open_desk();
    EXPECT_EQ(saved_account(b->desk), expected);
    EXPECT_EQ(saved_account(b->desk)["history"].size(), 4u);
}

TEST_F(SavedFileTest, AFileOfTheFirstFormStillRestores) {
    fs::copy_file(fs::path(TOVIK_SOURCE_DIR) / "tests/fixtures/engine/markets-paper-v1.json", file);
    json reply;
    auto h = open_desk(&reply);
    EXPECT_EQ(reply["restored"], true) << reply;
    const json s = saved_account(h->desk);
    EXPECT_EQ(s["balance"], 10012.5);
    EXPECT_EQ(s["history"].size(), 2u);
    EXPECT_EQ(s["positions"][0]["comment"], "keep");
    EXPECT_EQ(s["next_ticket"], 4);
    h->quote("EURUSD", 1.1, 1.10012, kTen);
    EXPECT_EQ(h->send({{"cmd", "close"}, {"ticket", 3}})["ok"], true);
    h.reset();
    EXPECT_EQ(saved_account(open_desk()->desk)["history"].size(), 3u);
}

TEST_F(SavedFileTest, ADamagedFileIsKeptAsideByteForByteAndAFreshAccountStarts) {
    std::string whole;
    {
        auto a = open_desk();
        trade(*a, 2);
        ASSERT_FALSE(tovik::desk::compact_saved(a->desk));
        whole = read_text(file);
    }
    const std::string cut = whole.substr(0, whole.size() / 2);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;

    json reply;
    auto b = open_desk(&reply);
    EXPECT_EQ(reply["restored"], false);
    const std::string kept = kept_copy(dir, "markets-paper.json");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(read_text(dir / kept), cut);
    EXPECT_EQ(reply["note"], "The saved paper account could not be read; it was kept as " + kept +
                                 " and a fresh account started.");
    EXPECT_EQ(saved_account(b->desk)["balance"], 10000.0);

    // The fresh account's first order leaves the kept copy alone.
    trade(*b, 1);
    EXPECT_EQ(read_text(dir / kept), cut);
}

TEST_F(SavedFileTest, AnOrderWritesTheSameBytesWhateverTheHistory) {
    auto h = open_desk();
    const fs::path journal = tovik::desk::journal_path(file);
    auto bytes_of_an_order = [&](int closed_before) {
        trade(*h, closed_before);
        const auto before = fs::file_size(journal);
        h->send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.01}});
        return fs::file_size(journal) - before;
    };
    const auto early = bytes_of_an_order(2);
    const auto late = bytes_of_an_order(300);
    // Only the open positions (one more each round) may add to it, never the closed trades.
    EXPECT_LT(late, early + 1024) << early << " " << late;
}

TEST_F(SavedFileTest, AChangeThatCannotBeSavedIsAnsweredAsNotMadeAndTheDeskStops) {
    std::size_t kept_positions = 0;
    {
        auto h = open_desk();
        h->quote("EURUSD", 1.1, 1.10012);
        const json first =
            h->send({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.01}});
        ASSERT_EQ(first["ok"], true) << first;
        kept_positions = saved_account(h->desk)["positions"].size();
        // The journal's descriptor now refuses writes, as a full or failing disk would.
        const int read_only = ::open(tovik::desk::journal_path(file).c_str(), O_RDONLY);
        ASSERT_GE(read_only, 0);
        ASSERT_GE(::dup2(read_only, h->desk.saved->fd), 0);
        ::close(read_only);
        const auto out =
            h->lines({{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "sell"}, {"volume", 0.05}});
        ASSERT_EQ(out.size(), 1u);  // the refusal alone: no fill, no state
        EXPECT_EQ(out[0]["ok"], false);
        const std::string error = out[0]["error"];
        EXPECT_TRUE(error.starts_with("The change could not be saved, so it was not made ("))
            << error;
        EXPECT_TRUE(h->desk.save_failed);
        // Nothing more is answered from an account that is ahead of its file.
        EXPECT_TRUE(h->lines({{"cmd", "state"}}).empty());
    }
    auto again = open_desk();
    EXPECT_EQ(saved_account(again->desk)["positions"].size(), kept_positions);
}

// One record in the middle that does not read: the account is as of the record before it, the
// rest is set aside, and the note saying so stays, across restarts, until it is dismissed.
TEST_F(SavedFileTest, ABadMiddleRecordKeepsTheAccountBeforeItAndTellsUntilDismissed) {
    json before_bad;
    {
        auto a = open_desk();
        a->quote("EURUSD", 1.1, 1.10012, kTen);
        a->order({{"volume", 0.01}});
        a->order({{"volume", 0.02}});
        before_bad = saved_account(a->desk);
        a->order({{"volume", 0.03}});  // its record is damaged below
        a->order({{"volume", 0.04}});
    }
    const fs::path journal = tovik::desk::journal_path(file);
    std::string text = read_text(journal);
    // The second-to-last record is the third order's.
    const std::size_t last = text.rfind('\n', text.size() - 2);
    const std::size_t third = text.rfind('\n', last - 1) + 1;
    text.replace(third, last - third, "{\"seq\":");
    std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;

    json reply;
    auto b = open_desk(&reply);
    EXPECT_EQ(reply["restored"], true);
    EXPECT_EQ(saved_account(b->desk), before_bad);
    const std::string note = reply.value("note", "");
    EXPECT_NE(note.find("the last 2 changes could not be read"), std::string::npos) << note;
    const std::string kept = kept_copy(dir, "markets-paper.journal");
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(read_text(dir / kept), text);
    EXPECT_NE(note.find(kept), std::string::npos);
    b.reset();

    // A later desk, after a change of its own, still tells it until the user dismisses it.
    for (int round = 0; round < 2; ++round) {
        auto c = open_desk();
        json state = c->send({{"cmd", "state"}});
        EXPECT_EQ(state["note"], note);
        EXPECT_EQ(state["note_waits"], true);
        EXPECT_EQ(state["positions"].size(), 2u + static_cast<std::size_t>(round));
        if (round == 0) {
            c->quote("EURUSD", 1.1, 1.10012, kTen);
            c->order({{"volume", 0.05}});
        }
    }
    auto d = open_desk();
    EXPECT_EQ(d->send({{"cmd", "dismiss"}, {"note", true}})["ok"], true);
    EXPECT_EQ(d->last_state.contains("note_waits"), false);
    d.reset();
    json state = open_desk()->send({{"cmd", "state"}});
    EXPECT_EQ(state["note"], "Paper account: simulated fills at the quotes the desk is sent.");
    EXPECT_EQ(state["positions"].size(), 3u);
}

// A record carries the positions and orders that changed, not the whole book, and a journal of
// the form that carried the whole book still reads.
TEST_F(SavedFileTest, ARecordCarriesOnlyWhatChangedAndTheOlderFormStillReads) {
    auto h = open_desk();
    h->quote("EURUSD", 1.1, 1.10012, kTen);
    for (int i = 0; i < 200; ++i)
        h->order({{"volume", 0.01}, {"comment", "book " + std::to_string(i)}});
    h->order({{"kind", "limit"}, {"price", 1.09}, {"volume", 0.01}});
    const fs::path journal = tovik::desk::journal_path(file);
    auto last_record = [&] {
        const std::string text = read_text(journal);
        return json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
    };
    h->send({{"cmd", "modify"}, {"ticket", 7}, {"sl", 1.095}});
    json r = last_record();
    EXPECT_FALSE(r.contains("positions"));
    ASSERT_EQ(r["positions_set"].size(), 1u);
    EXPECT_EQ(r["positions_set"][0]["sl"], 1.095);
    EXPECT_TRUE(r["positions_gone"].empty());
    EXPECT_TRUE(r["orders_set"].empty());
    h->send({{"cmd", "close"}, {"ticket", 9}, {"volume", 0.01}});
    h->send({{"cmd", "cancel"}, {"ticket", 201}});
    EXPECT_EQ(last_record()["orders_gone"], json::array({201}));
    h->send({{"cmd", "close"}, {"ticket", 10}});
    r = last_record();
    EXPECT_EQ(r["positions_gone"], json::array({10}));
    EXPECT_LT(r.dump().size(), 2048u);
    const json expected = saved_account(h->desk);
    h.reset();
    EXPECT_EQ(saved_account(open_desk()->desk), expected);

    // Today's records carried every position and order: such a journal reads as it did.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path fixture = fs::path(TOVIK_SOURCE_DIR) / "tests/fixtures/engine/journal-v1";
    fs::copy_file(fixture / "markets-paper.journal", journal);
    const json want = json::parse(read_text(fixture / "expected.json"));
    json reply;
    auto old = open_desk(&reply);
    EXPECT_EQ(reply["restored"], true) << reply;
    const json got = saved_account(old->desk);
    for (const char* key : {"balance", "positions", "orders", "history", "kill", "initial"})
        EXPECT_EQ(got[key], want[key]) << key;
    // And it goes on in the new form.
    old->quote("EURUSD", 1.1, 1.10012, kTen + 180000);
    old->order({{"volume", 0.01}});
    const json on = saved_account(old->desk);
    old.reset();
    EXPECT_EQ(saved_account(open_desk()->desk), on);
}

}  // namespace
