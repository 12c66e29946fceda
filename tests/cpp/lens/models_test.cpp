/*
 * Checks how installed Lens models are found, chosen, refused and reported by lens_status, and how
 * the last scan is kept. Each test installs generated folders under the data root, the extra root
 * or both, damages some files, and then reads the status JSON. The hash counter and the scan slot
 * belong to the process and outlive a test, so counts are compared with a value taken before and
 * the slot is cleared around its use.
 */
#include <gtest/gtest.h>

#include "lens/models.hpp"
#include "lens_fixture.hpp"

using namespace lens_test;
using namespace tovik::lens;

namespace {

class Status : public LensDirs {
  protected:
    // Asks for a fresh status on every call, which is what lets the hash test count calls. A model
    // that is not listed gives null, and reading a key from that constant null throws, so the test
    // fails rather than passing by accident.
    json entry(const std::string& model, const std::string& tier) {
        // The status is kept in a named value because the loop below walks a reference into it;
        // looping over a temporary's member would leave that reference dangling.
        const json status = lens_status();
        for (const json& e : status["models"])
            if (e["model"] == model && e["tier"] == tier) return e;
        return nullptr;
    }
};

TEST(RelaxJson, ReplacesBareTokensOutsideStringsOnly) {
    // The minus sign belongs to the token, since replacing only the word would leave "-null". An
    // escaped quote keeps a string open, so the NaN after it stays; an escaped backslash does not,
    // so in the last case the string ends and the second NaN is replaced.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"a":NaN,"b":-Infinity,"c":Infinity})", R"({"a":null,"b":null,"c":null})"},
        {R"({"s":"NaN -Infinity","t":"q\"NaN"})", R"({"s":"NaN -Infinity","t":"q\"NaN"})"},
        {R"([1,NaN,"\\",NaN])", R"([1,null,"\\",null])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relax_json(c.in), c.out) << c.in;
}

TEST_F(Status, EmptyRootsGiveNoModels) {
    const json s = lens_status();
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["models"], json::array());
}

TEST_F(Status, PicksVersionsByByteOrderAndLetsTheSecondRootWin) {
    const fs::path lens = data / "lens";
    // Both versions are whole and valid, so only the ordering decides. Compared as bytes "9" comes
    // after "10", because '9' is greater than '1'; a numeric order would pick 10.
    install(lens, "cloud/regime/low/1", "regime", "low", "9");
    install(lens, "cloud/regime/low/1", "regime", "low", "10");
    fs::create_directories(lens / "regime" / "low" / "99");  // no model.json: not a version
    fs::create_directories(lens / "odds" / "low" / "3");     // a tier with no version: no entry
    install(lens, "cloud/odds/mid/1", "odds", "mid");
    install(extra, "cloud/odds/mid/1", "odds", "mid", "2");
    // Without its card the extra copy is refused, while the one in the data folder is still good.
    // The status must report the refused copy and not fall back.
    fs::remove(extra / "odds" / "mid" / "2" / "card.json");
    install(lens, "cloud/pressure/low/1", "pressure", "low");

    const json models = lens_status()["models"];
    // Three entries for the four model and tier folders: the two copies of odds/mid make one
    // entry, and odds/low has no version. They come sorted by model name.
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[0]["model"], "odds");
    EXPECT_EQ(models[1]["model"], "pressure");
    EXPECT_EQ(models[2]["model"], "regime");
    EXPECT_EQ(models[2]["version"], "9");
    EXPECT_EQ(models[2]["dir"], (lens / "regime" / "low" / "9").string());
    EXPECT_EQ(models[2]["ok"], true);
    EXPECT_EQ(models[2]["refused"], nullptr);
    EXPECT_EQ(models[2]["card"]["accepted"], true);
    EXPECT_EQ(models[2]["meta"]["name"], "regime");
    // The extra root's copy replaces the data folder's, refused as it is.
    EXPECT_EQ(models[0]["version"], "2");
    EXPECT_EQ(models[0]["refused"], "its report card is not accepted");
}

TEST_F(Status, RefusalsComeInTheirOrder) {
    struct Case {
        const char* model;
        std::function<void(const fs::path&)> spoil;
        const char* refused;
    };
    // Each case has the first fault that should be named, and some have a later one as well. The
    // name dejavu is refused with nothing wrong in its files, and finder keeps that same reason
    // although its card is gone, so the name is judged before the card.
    const Case cases[] = {
        {"dejavu", [](const fs::path&) {}, "not accepted by training (lens/STATUS.md)"},
        {"finder", [](const fs::path& d) { fs::remove(d / "card.json"); },
         "not accepted by training (lens/STATUS.md)"},
        {"nocard",
         [](const fs::path& d) {
             // Two faults at once: no card, and a model.json without a sha256. The card's reason
             // has to win, which shows that it is checked before the metadata.
             fs::remove(d / "card.json");
             fs::remove(d / "model.json");
             write(d / "model.json", "{}");
         },
         "its report card is not accepted"},
        {"texttrue", [](const fs::path& d) { write(d / "card.json", R"({"accepted":"true"})"); },
         "its report card is not accepted"},
        {"nullmeta", [](const fs::path& d) { write(d / "model.json", "null"); },
         "model.json is missing or unreadable"},
        {"badmeta", [](const fs::path& d) { write(d / "model.json", "{not json"); },
         "model.json is missing or unreadable"},
        {"noonnx", [](const fs::path& d) { fs::remove(d / "model.onnx"); },
         "model.onnx is missing"},
        {"wrongsha", [](const fs::path& d) { write(d / "model.onnx", "other bytes"); },
         "model.onnx does not match the sha256 in model.json"},
    };
    // All folders are spoiled before the first status is read, so one bad model must not disturb
    // the entries of the others.
    for (const Case& c : cases)
        c.spoil(install(extra, "echo", c.model, "low"));
    for (const Case& c : cases) {
        const json e = entry(c.model, "low");
        EXPECT_EQ(e["ok"], false) << c.model;
        EXPECT_EQ(e["refused"], c.refused) << c.model;
    }
}

TEST_F(Status, LenientJsonAndUpperCaseDigest) {
    const fs::path d = install(extra, "echo", "echo", "low");
    json meta = json::parse(*tovik::read_file(d / "model.json"));
    std::string sha = meta["sha256"];
    // The digest is put in upper case, so it matches only if letter case is ignored. The cast to
    // unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : sha)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    write(d / "model.json",
          R"({"sha256":")" + sha + R"(","loss":NaN,"floor":-Infinity,"note":"NaN stays"})");
    // Infinity is not valid JSON, so this file loads only through the lenient reader; the check
    // below sees it as null at its place in the pair, with the 1 still second.
    write(d / "features.json", R"({"features":["ret_1_atr"],"norm":{"ret_1_atr":[Infinity,1]}})");
    const json e = entry("echo", "low");
    EXPECT_EQ(e["ok"], true) << e.dump();
    EXPECT_EQ(e["meta"]["loss"], nullptr);
    EXPECT_EQ(e["meta"]["floor"], nullptr);
    EXPECT_EQ(e["meta"]["note"], "NaN stays");
    EXPECT_EQ(e["features"]["norm"]["ret_1_atr"], json::parse("[null,1]"));
}

TEST_F(Status, HashesAgainOnlyAfterASizeOrTimeChange) {
    const fs::path d = install(extra, "echo", "echo", "low");
    // The counter covers the whole process, so only differences from this value mean something.
    // One model is installed, so each status call can add at most one hash.
    const auto before = lens_hash_count();
    EXPECT_EQ(entry("echo", "low")["ok"], true);
    EXPECT_EQ(lens_hash_count(), before + 1);
    EXPECT_EQ(entry("echo", "low")["ok"], true);
    EXPECT_EQ(lens_hash_count(), before + 1);  // the cached verdict
    const std::string bytes = *tovik::read_file(d / "model.onnx");
    write(d / "model.onnx", bytes + " ");  // another size
    EXPECT_EQ(entry("echo", "low")["ok"], false);
    EXPECT_EQ(lens_hash_count(), before + 2);
    // The file has its first size and content back. The time is then moved on by five seconds, so
    // it differs from the one seen with the first verdict even where file times are coarse.
    write(d / "model.onnx", bytes);  // the size again, a newer time
    fs::last_write_time(d / "model.onnx",
                        fs::last_write_time(d / "model.onnx") + std::chrono::seconds(5));
    EXPECT_EQ(entry("echo", "low")["ok"], true);
    EXPECT_EQ(lens_hash_count(), before + 3);
}

TEST_F(Status, ScanIsReadBackFromItsFileAndThenCarried) {
    // An earlier test in the same process may have left a scan in memory, so the slot is emptied
    // first. With no file on disk either, the read gives null.
    store_lens_scan(nullptr);
    EXPECT_EQ(read_lens_scan(), nullptr);
    write(data / "lens-scan.json", R"({"ok":true,"pick":"mid","ms":NaN})");
    EXPECT_EQ(lens_status()["scan"], nullptr);  // the status reports only the slot
    // Reading falls back to the file, leniently, as it holds a NaN, and fills the slot; after that
    // the status carries the same scan. The last line empties the slot again for the tests that
    // follow.
    const json scan = read_lens_scan();
    EXPECT_EQ(scan["pick"], "mid");
    EXPECT_EQ(lens_status()["scan"], scan);
    store_lens_scan(nullptr);
}

}  // namespace
