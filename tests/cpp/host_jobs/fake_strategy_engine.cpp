// The engine's stand-in for the host's strategy-job tests. It appends one JSON line per run to
// TOVIK_TEST_FAKE_JOB_LOG: its arguments and the bytes of every job file they name (so tests see
// what the host wrote before it removed the files). It answers with:
//   check     TOVIK_TEST_FAKE_CHECK_CODE (default 0), TOVIK_TEST_FAKE_CHECK_OUT,
//   TOVIK_TEST_FAKE_CHECK_ERR backtest  TOVIK_TEST_FAKE_BT_CODE (default 0), TOVIK_TEST_FAKE_BT_OUT
//   (default a small report), TOVIK_TEST_FAKE_BT_ERR;
//             TOVIK_TEST_FAKE_BT_FAIL_AT=N fails the N-th backtest of the log with
//             TOVIK_TEST_FAKE_BT_ERR
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

std::size_t logged_runs(const std::string& log, const std::string& mode) {
    std::ifstream in(log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (nlohmann::json::parse(line)["args"][0] == mode) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    nlohmann::json entry = {{"args", nlohmann::json::array()}, {"files", nlohmann::json::object()}};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        entry["args"].push_back(a);
        std::ifstream f(a, std::ios::binary);
        if (a.find("tovik-markets") != std::string::npos && f) {
            std::ostringstream ss;
            ss << f.rdbuf();
            entry["files"][a] = ss.str();
        }
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::string log = env("TOVIK_TEST_FAKE_JOB_LOG", "");
    std::size_t before = 0;
    if (!log.empty()) {
        // Runs of one test can overlap; the count and the append happen under one lock so a
        // long line is never interleaved with another's.
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 3;
        before = logged_runs(log, mode);
        const std::string line = entry.dump() + "\n";
        for (std::size_t off = 0; off < line.size();) {
            ssize_t n = ::write(fd, line.data() + off, line.size() - off);
            if (n <= 0) return 3;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    if (mode == "check") {
        std::cout << env("TOVIK_TEST_FAKE_CHECK_OUT", "\n ok: \"Fake\", risk 0.5% · no inputs \n");
        std::cerr << env("TOVIK_TEST_FAKE_CHECK_ERR", "");
        return std::atoi(env("TOVIK_TEST_FAKE_CHECK_CODE", "0").c_str());
    }
    if (mode == "backtest") {
        std::string fail_at = env("TOVIK_TEST_FAKE_BT_FAIL_AT", "");
        if (!fail_at.empty() && before + 1 == std::stoul(fail_at)) {
            std::cerr << env("TOVIK_TEST_FAKE_BT_ERR", "");
            return 1;
        }
        std::cout << env("TOVIK_TEST_FAKE_BT_OUT",
                         R"({"name":"Fake","bars":1,"stats":{"net":1.5,"trades":2},)"
                         R"("notes":["Fills: ohlc model."]})");
        std::cerr << env("TOVIK_TEST_FAKE_BT_ERR", "");
        return std::atoi(env("TOVIK_TEST_FAKE_BT_CODE", "0").c_str());
    }
    std::cerr << "fake: no mode " << mode << "\n";
    return 2;
}
