// The host's trading core against the fake engine, in process, with the events it sends.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../app/test_env.hpp"
#include "host/host.hpp"
#include "within.hpp"

namespace hosttest {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string fake_engine() {
    return std::string(TOVIK_BUILD_DIR) + "/fake-engine";
}

inline fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The feed may still be mid-cycle when a test ends, so the sink outlives the test.
struct Events {
    struct Sink {
        std::mutex m;
        std::vector<json> seen;  // {type, data}
    };
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    tovik::host::EventEmitter emitter() {
        return [sink = sink](const std::string& type, const json& data) {
            std::lock_guard g(sink->m);
            sink->seen.push_back({{"type", type}, {"data", data}});
        };
    }
    // Events whose data comes as JSON text, kept as {type, data} with the text as data.
    tovik::host::TextEmitter text_emitter() {
        return [sink = sink](const std::string& type, const std::string& text) {
            std::lock_guard g(sink->m);
            sink->seen.push_back({{"type", type}, {"data", text}});
        };
    }
    std::vector<json> of(const std::string& type) {
        std::lock_guard g(sink->m);
        std::vector<json> out;
        for (const auto& e : sink->seen)
            if (e["type"] == type) out.push_back(e["data"]);
        return out;
    }
    bool empty() {
        std::lock_guard g(sink->m);
        return sink->seen.empty();
    }
};

// Waits up to two seconds for the condition.
template <class F>
bool eventually(F&& f) {
    for (int i = 0; i < 200; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// A data folder and the fake engine as TOVIK_CLI; every line the desk receives is logged.
struct FakeEngineTest : ::testing::Test {
    fs::path data = fresh_dir("host-data");
    ScopedEnv cli{"TOVIK_CLI", fake_engine().c_str()};
    ScopedEnv dir{"TOVIK_MARKETS_DATA", data.c_str()};
    ScopedEnv log{"TOVIK_TEST_FAKE_DESK_LOG", (data / "desk.log").c_str()};
    ScopedEnv keys{"TOVIK_TEST_FAKE_DESK_KEY_FILE", (data / "keys.log").c_str()};
    Events events;

    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    ~FakeEngineTest() override { fs::remove_all(data); }

    std::shared_ptr<tovik::host::Engine> start(tovik::host::TextEmitter text = nullptr) {
        auto started = tovik::host::start_engine(events.emitter(), std::move(text));
        EXPECT_TRUE(started) << started.error;
        return started ? *started.value : nullptr;
    }
    // The commands the desk has received, in order; a line it is still writing is not one yet.
    std::vector<json> desk_lines() {
        std::vector<json> out;
        std::string text = read_text(data / "desk.log");
        text.erase(text.find_last_of('\n') + 1);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> desk_commands(const std::string& cmd) {
        std::vector<json> out;
        for (auto& l : desk_lines())
            if (l.value("cmd", "") == cmd) out.push_back(l);
        return out;
    }
};

}  // namespace hosttest
