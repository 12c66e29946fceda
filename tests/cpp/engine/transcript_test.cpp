// Runs every golden transcript under tests/fixtures/engine.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "transcript.hpp"

namespace {

// The list is read from disk when the suite is instantiated, so a new .txt file becomes a test
// without a change here. Subfolders are not searched.
std::vector<std::string> transcripts() {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(TOVIK_SOURCE_DIR) +
                                                             "/tests/fixtures/engine"))
        if (e.path().extension() == ".txt") files.push_back(e.path().string());
    // directory_iterator gives no fixed order; sorting keeps the test order the same between
    // machines.
    std::sort(files.begin(), files.end());
    return files;
}

class Transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(Transcript, MatchesLineForLine) {
    for (const auto& failure : tovik::test::run_transcript(GetParam()))
        ADD_FAILURE() << failure;
}

INSTANTIATE_TEST_SUITE_P(Engine, Transcript, ::testing::ValuesIn(transcripts()),
                         [](const auto& info) {
                             // GoogleTest allows no dashes in a parameter name, so a-b.txt becomes
                             // a_b. The resulting names must stay unique, so a-b.txt and a_b.txt
                             // cannot both exist.
                             std::string name = std::filesystem::path(info.param).stem().string();
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
