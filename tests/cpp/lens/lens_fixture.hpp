// A private data folder and Lens tree per test, filled from the generated model folders.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "test_env.hpp"

namespace lens_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The build makes these folders; tests copy from them through install and should not write into
// them, since other tests share them.
inline fs::path generated(const std::string& name) {
    return fs::path(TOVIK_BUILD_DIR) / "lens-models" / name;
}

// Replaces the whole file and makes missing parent folders first. Binary mode keeps the bytes as
// given, which matters for files that are hashed.
inline void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class LensDirs : public ::testing::Test {
  protected:
    // The process id and the test name keep tests that run at the same time apart. The order of
    // these members matters: data and extra are built from base, and the two environment settings
    // read the finished paths.
    fs::path base = fs::temp_directory_path() /
                    ("tovik-lens-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path data = base / "data";
    fs::path extra = base / "extra";
    ScopedEnv data_env{"TOVIK_MARKETS_DATA", data.c_str()};
    ScopedEnv lens_env{"TOVIK_LENS_DIR", extra.c_str()};

    void SetUp() override {
        ASSERT_TRUE(fs::exists(generated("echo/model.onnx")))
            << "the generated models are missing; ctest runs lens_models_generate first";
        fs::create_directories(data);
        fs::create_directories(extra);
    }
    void TearDown() override { fs::remove_all(base); }

    // Copies a generated version folder to root/model/tier/version.
    fs::path install(const fs::path& root, const std::string& from, const std::string& model,
                     const std::string& tier, const std::string& version = "1") {
        const fs::path to = root / model / tier / version;
        fs::create_directories(to);
        // Files already in the target are overwritten but extra ones stay, so installing twice
        // merges. The returned folder lets a test spoil the copy afterwards.
        fs::copy(generated(from), to,
                 fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        return to;
    }
};

}  // namespace lens_test
