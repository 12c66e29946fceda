/*
 * Checks which crash reports `pending_crash_reports` picks out of a folder, and that reading them
 * uses them up. The first two tests fill a `Folder` of their own and call the function directly,
 * comparing the messages returned with the files still on disk. The last test goes through a
 * running `ServeHost`, where a report left in the data folder comes back from the first request
 * and is gone at the second.
 */
#include "cloud/crash_pending.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "serve_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Folder {
    fs::path dir;
    explicit Folder(const std::string& name)
        : dir(fs::temp_directory_path() /
              ("crash-pending-" + name + "-" + std::to_string(::getpid()))) {
        // An earlier process with the same pid may have left a folder of this name, and its files
        // would shift the counts below.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Folder() { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name) << text;
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }
};

TEST(CrashPending, OnlyCrashFilesAmongTheFirstFiftyListedAreTaken) {
    Folder f("first-fifty");
    for (int i = 0; i < 60; ++i)
        f.write("note-" + std::to_string(i) + ".json", "{}");
    for (int i = 0; i < 8; ++i)
        f.write("crash-" + std::to_string(i) + ".txt", json{{"msg", std::to_string(i)}}.dump());
    // The walk follows the system's listing, so the expectation is read from the same listing.
    const auto order = f.listed();
    std::vector<std::string> taken, kept;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (!order[i].starts_with("crash-")) continue;
        // The 10 is "crash-" (6) plus ".txt" (4): "crash-3.txt" has 11 characters, so one is taken
        // from position 6, giving "3", the message written into that file.
        const std::string n = order[i].substr(6, order[i].size() - 10);
        (i < 50 ? taken : kept).push_back(n);
    }
    std::vector<std::string> got;
    for (const auto& c : tovik::cloud::pending_crash_reports(f.dir))
        got.push_back(c.value("msg", ""));
    std::sort(got.begin(), got.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(got, taken);
    for (const auto& n : kept)
        EXPECT_TRUE(fs::exists(f.dir / ("crash-" + n + ".txt"))) << n;
    // Reports returned are deleted, while the 60 notes and the reports listed after the fiftieth
    // entry remain. With 5 of 8 reports among the first fifty, 63 files are left.
    EXPECT_EQ(f.listed().size(), 60 + kept.size());
}

TEST(CrashPending, InvalidReportIsDeletedAndOtherFilesAreLeft) {
    Folder f("kinds");
    f.write("crash-10.txt", R"({"kind":"panic","msg":"boom","at":10})");
    f.write("crash-11.txt", "{not json");
    // Nothing stands between prefix and suffix here, yet the file still counts as a crash report.
    f.write("crash-.txt", R"({"kind":"panic","msg":"short name"})");
    f.write("crash-12.json", "{}");
    f.write("ui-state.json", "{}");
    f.write("crashes.txt", "{}");
    // A folder whose name fits the pattern is neither read as a report nor removed.
    fs::create_directories(f.dir / "crash-dir.txt");
    json crashes = tovik::cloud::pending_crash_reports(f.dir);
    std::vector<std::string> msgs;
    for (const auto& c : crashes)
        msgs.push_back(c.value("msg", ""));
    std::sort(msgs.begin(), msgs.end());
    EXPECT_EQ(msgs, (std::vector<std::string>{"boom", "short name"}));
    auto left = f.listed();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"crash-12.json", "crash-dir.txt", "crashes.txt",
                                              "ui-state.json"}));
    // A folder that does not exist yields an empty array, not an exception.
    EXPECT_EQ(tovik::cloud::pending_crash_reports(f.dir / "missing"), json::array());
}

TEST(CrashPending, ServedHostHandsOverTheReportsItsHookLeftOnce) {
    const fs::path data =
        fs::temp_directory_path() / ("crash-pending-serve-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    std::ofstream(data / "crash-1700000000000.txt")
        << R"({"kind":"panic","msg":"index out of range","stack":"src/x.cpp:1","version":"0.3.0","at":1700000000000})";
    {
        serve::ServeHost host(data);
        ASSERT_GT(host.port, 0) << host.banner;
        const json first = host.get("/api/crash/pending").value();
        ASSERT_EQ(first.value("ok", false), true) << first.dump();
        ASSERT_EQ(first["crashes"].size(), 1u);
        EXPECT_EQ(first["crashes"][0]["msg"], "index out of range");
        EXPECT_EQ(host.get("/api/crash/pending").value(),
                  (json{{"ok", true}, {"crashes", json::array()}}));
    }
    // The host's scope has closed by now, so the folder is not removed while the host object still
    // exists.
    serve::remove_data_folder(data);
}

}  // namespace
