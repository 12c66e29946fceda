// An Engine record with the four sample symbols and one-minute bars of our choosing, its engine
// an executable the test picks, and the log of what the engine was run with.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../app/test_env.hpp"
#include "host/host.hpp"
#include "host/strategy_jobs.hpp"

// The test engine beside the test programs.
#define FAKE_STRATEGY_ENGINE (std::string(TOVIK_BUILD_DIR) + "/fake-strategy-engine")

namespace jobstest {

namespace fs = std::filesystem;
using nlohmann::json;
using tovik::host::Bar;
using tovik::host::BarList;

// Minutes from `start`, prices near `level`, every one complete.
inline BarList minutes(double start, std::size_t count, double level = 1.1) {
    BarList out;
    for (std::size_t i = 0; i < count; ++i) {
        double c = level + 0.0001 * static_cast<double>(i % 37) - 0.0018;
        out.push_back({start + 60.0 * static_cast<double>(i), c, c + 0.0003, c - 0.0003, c,
                       static_cast<double>(10 + i % 5), 12});
    }
    return out;
}

// 1.7e9 rounded down to a whole day: far in the past, on every timeframe's boundary.
inline constexpr double kStart = 1699920000;

struct JobsTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("host-jobs-" + std::to_string(::getpid()));
    std::string log = (dir / "jobs.log").string();
    // The stand-in engine appends to the log through a descriptor it inherits: a path of this
    // test's folder is not in the sandbox a job runs in.
    int log_fd = [this] {
        fs::create_directories(dir);
        return ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    }();
    std::string log_ref = "/proc/self/fd/" + std::to_string(log_fd);
    ScopedEnv log_env{"TOVIK_TEST_FAKE_JOB_LOG", log_ref.c_str()};
    tovik::host::Engine engine;

    explicit JobsTest(std::string exe) {
        engine.engine_exe = std::move(exe);
        engine.symbol_specs = json::array();
        for (const auto& s : tovik::host::sample_symbols())
            engine.symbol_specs.push_back(tovik::host::symbol_spec(s));
        set_minutes("EURUSD", minutes(kStart, 3000));
    }
    ~JobsTest() override {
        ::close(log_fd);
        fs::remove_all(dir);
    }

    void set_minutes(const std::string& symbol, BarList bars) {
        engine.m1_bars.with(
            [&](std::map<std::string, BarList>& all) { all[symbol] = std::move(bars); });
    }
    void clear_log() const { (void)::ftruncate(log_fd, 0); }
    std::vector<json> runs() const {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
    // The job folder holds nothing of this process once a job has returned.
    std::size_t leftover_job_files() const {
        auto folder = tovik::host::job_folder();
        if (!folder) return 0;
        std::size_t n = 0;
        const std::string mine = std::to_string(::getpid()) + "-";
        for (const auto& e : fs::directory_iterator(*folder.value))
            if (e.path().filename().string().starts_with(mine)) ++n;
        return n;
    }
};

}  // namespace jobstest
