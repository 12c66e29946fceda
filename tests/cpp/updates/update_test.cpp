// The updater's parts without a network: version order, release dates, the manifest, signatures
// made at run time with the signing tool, crafted packages and the folder swap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "extract/extract.hpp"
#include "updates/update_package.hpp"
#include "updates/update_release.hpp"
#include "updates/update_signature.hpp"

using namespace tovik::app::update;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file that cannot be read gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp(const fs::path& p) {
    return tovik::read_file(p).value_or("");
}

std::string base64(std::string_view bytes) {
    std::string out;
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    // Three bytes make 24 bits, cut into four groups of six from the top: "Man" gives "TWFu". The
    // test is written i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes. The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over
    // its neighbours.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out += kAlphabet[(v >> k) & 63];
    }
    // One byte left over fills two characters and two pads: "M" gives "TQ==". No mask is needed on
    // v >> 18, since v never has more than 24 bits.
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes left over fill three characters and one pad: "Ma" gives "TWE=". When the
        // length is a multiple of three neither branch runs and there is no padding.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// Returns the status from std::system, which is 0 when the command ran and exited with 0; callers
// compare with 0 and nothing else. The output is thrown away, so a failing tool shows only as a
// non-zero status.
int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Inside single quotes the shell takes each character literally except the single quote itself,
// which has to close the text, stand escaped and open it again: it's becomes 'it'\''s'. This lets
// JSON with its double quotes and paths with blanks pass as one argument.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A folder for one test, emptied at the start and removed at the end. The process id keeps
// parallel runs apart and the test name keeps tests apart. Create it inside a running test only:
// current_test_info() is null elsewhere.
struct Scratch {
    fs::path dir = fs::temp_directory_path() /
                   ("tovik-update-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// The package bytes of each named list of entries (see make_package.py), in one run of Python.
std::map<std::string, std::string> packages(const fs::path& dir, const json& named) {
    // EXPECT is used because ASSERT needs a function that returns void. If the script fails, the
    // files are missing, the map holds empty strings, and the test is already marked as failed.
    EXPECT_EQ(run("python3 " +
                  quoted(std::string(TOVIK_SOURCE_DIR) + "/tests/cpp/updates/make_package.py") +
                  " " + quoted(dir.string()) + " " + quoted(named.dump())),
              0);
    std::map<std::string, std::string> out;
    for (const auto& [name, entries] : named.items()) {
        out[name] = slurp(dir / (name + ".tar.gz"));
        // The archive is removed once read, since the install test lists this same folder
        // afterwards and expects to find the program's folder alone.
        fs::remove(dir / (name + ".tar.gz"));
    }
    return out;
}

// The data is JSON dumped to text, because it becomes the content of a file in the archive and not
// part of the entry list. The defaults describe a package that is accepted as 0.4.0.
json release_entry(const std::string& version = "0.4.0",
                   const std::string& platform = "linux-x86_64") {
    return {{"name", "release.json"},
            {"data", json({{"version", version}, {"platform", platform}}).dump()}};
}

// The smallest package with one of each accepted kind: file, folder, and a symlink that stays
// inside. The folder comes before the file in it. Mode 04755 sets the setuid bit on purpose, so
// that the install test can see it dropped.
json good_entries() {
    return json::array({release_entry(),
                        {{"name", "tovik-markets"}, {"data", "#!/bin/sh\n"}, {"mode", 04755}},
                        {{"name", "mt5d"}, {"type", "dir"}},
                        {{"name", "mt5d/bridge.py"}, {"data", "print(1)\n"}},
                        {{"name", "engine"}, {"type", "symlink"}, {"target", "mt5d/bridge.py"}}});
}

}  // namespace

// Parts compare as numbers, so 0.10.0 is newer than 0.9.0 though it sorts before it as text.
// Anything but three plain numbers joined by dots makes the answer false, even where the leading
// parts are higher: a prefix, a suffix, a blank, a sign, or a part missing or extra.
TEST(UpdateRelease, VersionOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"0.3.1", "0.3.0", true},       {"0.4.0", "0.3.9", true},    {"1.0.0", "0.99.99", true},
        {"0.10.0", "0.9.0", true},      {"0.3.0", "0.3.0", false},   {"0.2.9", "0.3.0", false},
        {"0.3", "0.2.0", false},        {"0.3.0.1", "0.2.0", false}, {"v0.4.0", "0.3.0", false},
        {"0.4.0-beta", "0.3.0", false}, {"0.4.", "0.3.0", false},    {"0..4", "0.3.0", false},
        {" 0.4.0", "0.3.0", false},     {"0.4.+1", "0.3.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The output drops the hour's leading zero, always has a fraction, trimmed to at least one digit
// (.250 becomes .25, none becomes .0), and gives the offset seconds. A missing zone, a bare point,
// a one-digit offset hour or a day not in the calendar gives no text: 29 February reads in 2028
// but not in 2026.
TEST(UpdateRelease, DateText) {
    const std::map<std::string, std::optional<std::string>> cases = {
        {"2026-12-01T09:30:00Z", "2026-12-01 9:30:00.0 +00:00:00"},
        {"2026-12-01T19:05:07.250+02:00", "2026-12-01 19:05:07.25 +02:00:00"},
        {"2026-12-01T00:00:09.000001-05:30", "2026-12-01 0:00:09.000001 -05:30:00"},
        {"2028-02-29T12:00:00z", "2028-02-29 12:00:00.0 +00:00:00"},
        {"2026-02-29T12:00:00Z", std::nullopt},
        {"2026-13-01T09:30:00Z", std::nullopt},
        {"2026-12-01T24:00:00Z", std::nullopt},
        {"2026-12-01T09:30:00", std::nullopt},
        {"2026-12-01", std::nullopt},
        {"2026-12-01T09:30:00.Z", std::nullopt},
        {"2026-12-01T09:30:00+2:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(release_date_text(in), want) << in;
}

TEST(UpdateRelease, Manifest) {
    // A SHA-256 digest is 32 bytes, so 64 characters in hex; "a" is a valid digit.
    const std::string sha(64, 'a');
    const json entry = {
        {"url", "https://x/p.tar.gz"}, {"signature", "c2ln"}, {"size", 10}, {"sha256", sha}};
    // Builds a manifest that differs from a good one only in the version and the platforms given.
    const auto manifest = [&](const std::string& version, json platforms) {
        return json({{"version", version},
                     {"notes", "Faster charts."},
                     {"pub_date", "2026-12-01T09:30:00Z"},
                     {"platforms", platforms}})
            .dump();
    };
    const auto read = read_manifest(manifest("0.4.0", {{"linux-x86_64", entry}}), "0.3.0");
    ASSERT_TRUE(read.release) << read.error;
    EXPECT_EQ(read.release->version, "0.4.0");
    EXPECT_EQ(read.release->notes, "Faster charts.");
    EXPECT_EQ(read.release->date, "2026-12-01 9:30:00.0 +00:00:00");
    EXPECT_EQ(read.release->size, 10u);

    // An empty error with no release means there is nothing to offer: the same version, or no
    // entry for this platform. A manifest that cannot be read gives an error instead, and "0.4"
    // counts as unreadable because it lacks a third part. A bad entry gets its own sentence, which
    // names the platform.
    struct Case {
        std::string text;
        bool release;
        std::string error;
    } cases[] = {
        {manifest("0.3.0", {{"linux-x86_64", entry}}), false, ""},
        {manifest("0.4.0", {{"windows-x86_64", entry}}), false, ""},
        {manifest("0.4.0", json::object()), false, ""},
        {manifest("0.4", {{"linux-x86_64", entry}}), false,
         "The update server sent a manifest that does not read."},
        {"<html>", false, "The update server sent a manifest that does not read."},
        {manifest("0.4.0", {{"linux-x86_64", {{"url", "https://x"}, {"size", -1}}}}), false,
         "The update manifest's linux-x86_64 entry does not read."},
    };
    for (const auto& c : cases) {
        const auto r = read_manifest(c.text, "0.3.0");
        EXPECT_EQ(r.release.has_value(), c.release) << c.text;
        EXPECT_EQ(r.error, c.error) << c.text;
    }
    // A date that does not read leaves the release with no date.
    const auto undated = read_manifest(
        json({{"version", "0.4.0"}, {"pub_date", "soon"}, {"platforms", {{"linux-x86_64", entry}}}})
            .dump(),
        "0.3.0");
    ASSERT_TRUE(undated.release);
    EXPECT_FALSE(undated.release->date);
    EXPECT_FALSE(undated.release->notes);
}

// Makes two key pairs once for the whole suite, since each costs a run of minisign. "k" is the key
// that checks; "other" signs to show that a valid signature by a different key is refused.
class UpdateSignature : public ::testing::Test {
  protected:
    static inline fs::path dir;
    static void SetUpTestSuite() {
        // The name uses the process id alone, as no test is running yet whose name could be added.
        // The folder is cleared first because minisign will not write over an existing key pair
        // unless forced.
        dir = fs::temp_directory_path() / ("tovik-sign-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // -W makes keys without a password, so neither this step nor the signing stops to ask for
        // one.
        for (const char* name : {"k", "other"}) {
            ASSERT_EQ(run("minisign -G -W -p " + (dir / name).string() + ".pub -s " +
                          (dir / name).string() + ".key"),
                      0);
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    // The signature file of `data` by key `name`, as one base64 text; `legacy` signs the bytes.
    static std::string sign(const std::string& data, const char* name = "k", bool legacy = false) {
        const fs::path file = dir / "data";
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before minisign reads them. Each call reuses the same two files, which is why the
        // signature is returned as a copy and not as a path.
        std::ofstream(file, std::ios::binary) << data;
        EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                      (dir / name).string() + ".key -m " + file.string() + " -x " +
                      (dir / "data.sig").string() + " -t 'release 0.4.0'"),
                  0);
        return base64(slurp(dir / "data.sig"));
    }
    static PublicKey key(const char* name = "k") {
        const std::string text = base64(slurp(dir / (std::string(name) + ".pub")));
        // 152 characters are 38 groups of four, so the key file has 112 to 114 bytes: the comment
        // line and the key line together, not the key line alone.
        EXPECT_EQ(text.size(), 152u);
        return parse_public_key(text).value();
    }
};

TEST_F(UpdateSignature, ChecksBothAlgorithmsTheKeyAndTheTrustedComment) {
    const std::string data = "package bytes \x01\x02";
    const std::string hashed = sign(data);
    const std::string legacy = sign(data, "k", true);
    // Lines of a signature file, decoded, to change one part at a time.
    const auto lines = [](const std::string& b64) {
        std::vector<std::string> out;
        std::string file = tovik::extract::decode_base64(b64).value(), line;
        std::istringstream in(file);
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    };
    const auto join = [](std::vector<std::string> ls, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += ls[i] + "\n";
        return base64(s);
    };
    auto tampered = lines(hashed);
    tampered[2] = "trusted comment: release 9.9.9";

    struct Case {
        std::string name, signature, data;
        bool holds;
    } cases[] = {
        {"hashed", hashed, data, true},
        {"legacy", legacy, data, true},
        {"another key", sign(data, "other"), data, false},
        {"one byte changed", hashed, "package bytes \x01\x03", false},
        {"legacy, one byte changed", legacy, "Package bytes \x01\x02", false},
        {"trusted comment changed", join(tampered, 4), data, false},
        {"cut to three lines", join(lines(hashed), 3), data, false},
        {"cut inside", hashed.substr(0, hashed.size() / 2), data, false},
        {"not base64", "%%%%", data, false},
        {"empty", "", data, false},
    };
    const PublicKey k = key();
    for (const auto& c : cases)
        EXPECT_EQ(signature_holds(k, c.signature, c.data), c.holds) << c.name;
}

TEST_F(UpdateSignature, PublicKeyForms) {
    EXPECT_TRUE(parse_public_key(update_key_setting()));  // the built-in one reads
    EXPECT_FALSE(parse_public_key("not a key"));
    // A comment line and a key line are both present here, but four base64 characters hold at most
    // three bytes, far too few for a key.
    EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nRWQ=\n")));
    const std::string pub = slurp(dir / "k.pub");
    EXPECT_FALSE(parse_public_key(base64(pub.substr(pub.find('\n') + 1))));  // no comment line
}

// check_package over bytes handed over in `piece`-byte chunks by another thread as they arrive;
// with `abandon_at`, the writer gives up there.
std::string check_arriving(std::string_view bytes, std::string_view version, std::size_t piece,
                           std::size_t abandon_at = std::string_view::npos) {
    // The full size is given up front, and nothing can be added beyond it. The package is checked
    // on this thread while the other one appends, so the check runs over bytes that are still
    // coming in.
    ArrivingBytes arriving(bytes.size());
    std::thread writer([&] {
        // With abandon_at 12 and pieces of 5 the appends are 5, 5 and 2 bytes. Without it, npos -
        // at stays huge and the piece size decides, with substr cutting the last piece short. A
        // piece of 0 would never end.
        for (std::size_t at = 0; at < bytes.size() && at < abandon_at; at += piece)
            EXPECT_TRUE(arriving.append(bytes.substr(at, std::min(piece, abandon_at - at))));
        // Called on both paths, so the reader learns that no more bytes will come; the flag tells
        // an abandoned transfer from a complete one.
        arriving.close(abandon_at != std::string_view::npos);
    });
    std::string error = check_package(arriving, version);
    // Joined before returning, since the writer holds references to locals of this function and
    // destroying a joinable thread ends the process.
    writer.join();
    return error;
}

TEST(UpdatePackage, Rules) {
    Scratch s;
    // Adds entries to the good package, so that a refusal can only come from what was added. The
    // argument has to be a list, hence the extra pair of braces around even a single entry.
    const auto with = [&](json extra) {
        json e = good_entries();
        for (auto& x : extra)
            e.push_back(x);
        return e;
    };
    const std::string out = "The update package has an entry outside the program's folder: ";
    const std::string kind = "The update package has an entry of a kind it may not hold: ";
    struct Case {
        std::string name;
        json entries;
        std::string version, error;
    } cases[] = {
        {"climbs out", with({{{"name", "../x"}}}), "0.4.0", out + "../x."},
        {"absolute", with({{{"name", "/x"}}}), "0.4.0", out + "/x."},
        {"climbs out deeper", with({{{"name", "a/../../x"}}}), "0.4.0", out + "a/../../x."},
        {"link outside", with({{{"name", "l"}, {"type", "symlink"}, {"target", "/etc"}}}), "0.4.0",
         out + "l."},
        {"through a link",
         with({{{"name", "l"}, {"type", "symlink"}, {"target", "mt5d"}}, {{"name", "l/x"}}}),
         "0.4.0", out + "l/x."},
        {"link up", with({{{"name", "up"}, {"type", "symlink"}, {"target", ".."}}}), "0.4.0",
         out + "up."},
        {"hard link", with({{{"name", "h"}, {"type", "hardlink"}, {"target", "tovik-markets"}}}),
         "0.4.0", kind + "h."},
        {"device node", with({{{"name", "tty"}, {"type", "chr"}}}), "0.4.0", kind + "tty."},
        {"fifo", with({{{"name", "pipe"}, {"type", "fifo"}}}), "0.4.0", kind + "pipe."},
        {"one name twice", with({{{"name", "./mt5d/bridge.py"}}}), "0.4.0",
         kind + "./mt5d/bridge.py."},
        {"no release.json", json::array({{{"name", "tovik-markets"}}}), "0.4.0",
         "The update package has no release.json."},
        {"no program", json::array({release_entry()}), "0.4.0",
         "The update package has no tovik-markets."},
        {"another version", good_entries(), "0.5.0",
         "The update package holds version 0.4.0, not 0.5.0."},
        {"replayed older", json::array({release_entry("0.2.3"), {{"name", "tovik-markets"}}}),
         "0.4.0", "The update package holds version 0.2.3, which is not newer than 0.3.0."},
        {"another platform",
         json::array({release_entry("0.4.0", "windows-x86_64"), {{"name", "tovik-markets"}}}),
         "0.4.0", "The update package is for windows-x86_64, not linux-x86_64."},
    };
    // One object for every case, so that Python starts only once. The case names become keys and
    // file names: they must differ from each other and from "good", and must not contain a slash.
    json named = {{"good", good_entries()}};
    for (const auto& c : cases)
        named[c.name] = c.entries;
    const auto made = packages(s.dir, named);
    const std::string unreadable = "The update package is not a gzip-compressed tar archive.";
    EXPECT_EQ(check_package(made.at("good"), "0.4.0"), "");
    for (const auto& c : cases)
        EXPECT_EQ(check_package(made.at(c.name), c.version), c.error) << c.name;
    EXPECT_EQ(check_package("not an archive", "0.4.0"), unreadable);

    // Read as it arrives, in pieces of any size, a package gets the same answer as read whole.
    const std::string& good = made.at("good");
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        EXPECT_EQ(check_arriving(good, "0.4.0", piece), "") << piece;
        for (const auto& c : cases)
            EXPECT_EQ(check_arriving(made.at(c.name), c.version, piece), c.error) << c.name;
    }
    EXPECT_EQ(check_arriving("not an archive", "0.4.0", 3), unreadable);
    EXPECT_EQ(check_arriving("", "0.4.0", 3), unreadable);
    const std::string cut = good.substr(0, good.size() / 2);
    EXPECT_EQ(check_arriving(cut, "0.4.0", 5), check_package(cut, "0.4.0"));
    // Abandoned halfway, the check must come back with an error and not wait for the rest. The
    // wording is left open.
    EXPECT_NE(check_arriving(good, "0.4.0", 5, good.size() / 2), "");

    ArrivingBytes full(4);
    EXPECT_TRUE(full.append("abc"));
    EXPECT_FALSE(full.append("de"));  // past the room reserved, nothing is added
    full.close();
    // wait_past takes an offset and gives what lies beyond it: past 1 of "abc" is "bc", past 3 is
    // nothing. Both calls come after close, as no other thread is here to add more.
    EXPECT_EQ(full.wait_past(1), "bc");
    EXPECT_EQ(full.wait_past(3), "");
    EXPECT_EQ(full.view(), "abc");
}

// A tree as path -> kind and content, to compare a folder before and after.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        // Links are tested first because is_directory follows them, and a link to a folder would
        // otherwise be listed as "dir". The iterator does not descend into linked folders by
        // default.
        if (e.is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_directory()) {
            out[rel] = "dir";
        } else {
            out[rel] = slurp(e.path());
        }
    }
    return out;
}

TEST(UpdatePackage, InstallSwapsTheFolderAndARefusalLeavesItAsItWas) {
    Scratch s;
    const fs::path program = s.dir / "Tovik Markets";
    // This folder is not in the package, so its absence afterwards shows that the program's folder
    // was replaced and not merged with the new files.
    fs::create_directories(program / "old");
    std::ofstream(program / "release.json") << R"({"version":"0.3.0","platform":"linux-x86_64"})";
    std::ofstream(program / "tovik-markets") << "old program";
    const auto before = tree(program);
    const auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(s.dir))
            names.push_back(e.path().filename());
        // Sorted because a directory iterator gives names in no fixed order.
        std::sort(names.begin(), names.end());
        return names;
    };

    json bad = good_entries();
    // The fifo comes last, so the refusal has to hold even though valid entries stand before it.
    bad.push_back({{"name", "pipe"}, {"type", "fifo"}});
    json named = json::object();
    named["refused"] = bad;
    named["good"] = good_entries();
    const auto made = packages(s.dir, named);
    const std::string& refused = made.at("refused");
    const std::string& good = made.at("good");
    // What an interrupted install left is cleared before the next one.
    fs::create_directories(staging_folder(program) / "leftover");
    EXPECT_EQ(install_package(refused, "0.4.0", program),
              "The update package has an entry of a kind it may not hold: pipe.");
    // Together these two checks show that a refusal changes nothing inside the program's folder
    // and leaves nothing next to it, the staging folder with its leftover included.
    EXPECT_EQ(tree(program), before);
    EXPECT_EQ(beside(), std::vector<std::string>{"Tovik Markets"});

    ASSERT_EQ(install_package(good, "0.4.0", program), "");
    EXPECT_EQ(beside(), std::vector<std::string>{"Tovik Markets"});
    const auto after = tree(program);
    EXPECT_EQ(after.count("old"), 0u);
    EXPECT_EQ(after.at("tovik-markets"), "#!/bin/sh\n");
    EXPECT_EQ(after.at("engine"), "-> mt5d/bridge.py");
    EXPECT_EQ(after.at("mt5d/bridge.py"), "print(1)\n");
    struct stat st {};
    ASSERT_EQ(::stat((program / "tovik-markets").c_str(), &st), 0);
    // The mask 07777 keeps the setuid, setgid and sticky bits next to the permissions. The package
    // asks for 04755, which a mask of 0777 would show as 0755 whether or not the bit was dropped.
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the setuid bit is dropped

    // A folder that cannot be swapped says where and why, and is left alone.
    const fs::path missing = s.dir / "gone" / "Tovik Markets";
    // rfind with position 0 can match only at the start, so it returns 0 when the message begins
    // with this text and npos otherwise. The reason after the colon is not compared.
    EXPECT_EQ(install_package(good, "0.4.0", missing)
                  .rfind("Tovik Markets cannot update itself in " + missing.string() + ": ", 0),
              0u);
}
