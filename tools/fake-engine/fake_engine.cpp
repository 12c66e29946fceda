// A stand-in for the engine program in the host's tests: the same command lines, with behaviour
// the tests choose.
//   sample-bars SEED COUNT SECONDS START   rows near 1.1 (TOVIK_TEST_FAKE_SAMPLE_OUTPUT replaces
//   the output,
//                                          TOVIK_TEST_FAKE_SAMPLE_FAIL makes it fail with that
//                                          text)
//   desk ...                               one JSON object a line; every input line is appended to
//                                          TOVIK_TEST_FAKE_DESK_LOG; cmd "silent" gets no reply, a
//                                          `line` is written before the reply, "later" is answered
//                                          after the next command's reply; "state" answers
//                                          balance/equity; the key handed over on `--key-fd N`
//                                          is appended to TOVIK_TEST_FAKE_DESK_KEY_FILE, and its
//                                          SHA-256 (never the key) to
//                                          TOVIK_TEST_FAKE_DESK_KEY_SHA_FILE; "arm"
//                                          answers a trigger number and `expires_ms`, rig commands
//                                          their `bot`; a command with `sleep_ms` is answered that
//                                          late, one with `hold_until` once that file exists
//                                          (at most 120 s; "{}" each second till then), one with
//                                          `silent` true never, and a line holding
//                                          TOVIK_TEST_FAKE_DESK_REFUSE is refused
//   env                                    prints TOVIK_PYTHON, or "(unset)"
//   flood N                                N bytes on each output stream, interleaved
//   badutf8                                invalid UTF-8 on both streams
//   cat SLEEP_MS PATH...                   waits, then prints each file's path and bytes; exits
//                                          with TOVIK_TEST_FAKE_EXIT (default 0)
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

void say(const json& j) {
    std::cout << j.dump() << "\n" << std::flush;
}

// The key on the descriptor that follows "--key-fd", read to its end; empty without one.
std::string handed_key(int argc, char** argv) {
    std::string key;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--key-fd") continue;
        const int fd = std::atoi(argv[i + 1]);
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            key.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    }
    return key;
}

int desk(int argc, char** argv) {
    const std::string k = handed_key(argc, argv);
    if (const char* f = std::getenv("TOVIK_TEST_FAKE_DESK_KEY_FILE"))
        std::ofstream(f, std::ios::app) << k << "\n";
    if (const char* f = std::getenv("TOVIK_TEST_FAKE_DESK_KEY_SHA_FILE")) {
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(k.data()), k.size(), d);
        std::ofstream out(f, std::ios::app);
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned char b : d)
            out << kHex[b >> 4] << kHex[b & 15];
        out << "\n";
    }
    const char* log = std::getenv("TOVIK_TEST_FAKE_DESK_LOG");
    const char* refuse = std::getenv("TOVIK_TEST_FAKE_DESK_REFUSE");
    std::optional<json> held;
    long next_trigger = 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (log) std::ofstream(log, std::ios::app) << line << "\n";
        const json cmd = json::parse(line, nullptr, false);
        if (!cmd.is_object() || !cmd.contains("id")) continue;
        const json id = cmd["id"];
        const std::string name = cmd.value("cmd", "");
        if (name == "silent") continue;
        if (name == "later") {
            held = json{{"re", id}, {"ok", true}, {"later", true}};
            continue;
        }
        if (cmd.value("silent", false)) continue;
        if (cmd.contains("hold_until")) {
            // Held until the test makes the file, so a slow machine cannot outrun the hold; an
            // empty line each second keeps the host's watch from taking the desk for hung.
            const std::string gate = cmd.value("hold_until", "");
            for (int i = 0; i < 12000 && access(gate.c_str(), F_OK) != 0; ++i) {
                if (i % 100 == 0) std::cout << "{}\n" << std::flush;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (cmd.contains("sleep_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(cmd.value("sleep_ms", 0)));
        if (cmd.contains("line")) std::cout << cmd.value("line", "") << "\n" << std::flush;
        if (refuse && *refuse && line.find(refuse) != std::string::npos) {
            say({{"re", id}, {"ok", false}, {"error", "refused by the test"}});
        } else if (name == "arm") {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            say({{"re", id},
                 {"ok", true},
                 {"trigger", next_trigger++},
                 {"expires_ms", now + cmd.value("minutes", 60) * 60000},
                 {"echo", cmd}});
        } else if (name == "disarm") {
            say({{"re", id},
                 {"ok", true},
                 {"trigger", cmd.value("trigger", json())},
                 {"echo", cmd}});
        } else if (name.rfind("bot_", 0) == 0) {
            say({{"re", id},
                 {"ok", true},
                 {"bot", cmd.value("bot", json())},
                 {"running", cmd.value("running", true)},
                 {"echo", cmd}});
        } else if (name == "state") {
            say({{"re", id},
                 {"balance", 10000},
                 {"equity", 10000},
                 {"positions", json::array({json::object()})}});
        } else {
            say({{"re", id}, {"ok", true}, {"echo", cmd}});
        }
        if (held && name != "later") {
            say(*held);
            held.reset();
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sample-bars" && argc == 6) {
        if (const char* fail = std::getenv("TOVIK_TEST_FAKE_SAMPLE_FAIL")) {
            std::cerr << fail;
            return 3;
        }
        if (const char* out = std::getenv("TOVIK_TEST_FAKE_SAMPLE_OUTPUT")) {
            std::cout << out;
            return 0;
        }
        const long count = std::atol(argv[3]), seconds = std::atol(argv[4]);
        const long long start = std::atoll(argv[5]);
        json rows = json::array();
        for (long i = 0; i < count; ++i) {
            const double c = 1.1 + 0.0001 * static_cast<double>(i % 50);
            rows.push_back({start + i * seconds, c, c + 0.0002, c - 0.0002, c, 10 + i % 7, 12});
        }
        std::cout << rows.dump() << "\n";
        return 0;
    }
    if (mode == "desk") return desk(argc, argv);
    if (mode == "env") {
        const char* p = std::getenv("TOVIK_PYTHON");
        std::cout << (p ? p : "(unset)");
        return 0;
    }
    if (mode == "flood" && argc == 3) {
        const long n = std::atol(argv[2]);
        const std::string chunk(4096, 'x');
        for (long done = 0; done < n; done += 4096) {
            const std::size_t k = static_cast<std::size_t>(std::min<long>(4096, n - done));
            std::fwrite(chunk.data(), 1, k, stdout);
            std::fwrite(chunk.data(), 1, k, stderr);
        }
        return 0;
    }
    if (mode == "badutf8") {
        std::cout << "a\xff\xfe"
                  << "b";
        std::cerr << "\xc3(";
        return 0;
    }
    if (mode == "cat" && argc >= 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
        for (int i = 3; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            std::cout << argv[i] << "=" << ss.str() << "\n";
        }
        const char* code = std::getenv("TOVIK_TEST_FAKE_EXIT");
        return code ? std::atoi(code) : 0;
    }
    std::cerr << "fake engine: unknown command line\n";
    return 2;
}
