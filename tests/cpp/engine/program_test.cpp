// The tovik program itself, run as the host runs it: command lines, exit codes, standard streams.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "../app/test_env.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "memory_readers.hpp"
#include "transcript.hpp"

namespace {

using nlohmann::json;

// `desk_key` is handed over on descriptor 3, as the host does.
tovik::RunOutput run(std::vector<std::string> args, const std::string& input = "",
                     std::optional<std::string> desk_key = std::nullopt) {
    // The program is started by its path in the build directory and its output is collected until
    // it ends, for at most 20 seconds.
    tovik::SpawnOptions opts;
    opts.argv = {std::string(TOVIK_BUILD_DIR) + "/tovik"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    if (desk_key) {
        // The flag is added only when a key is passed. Cases that write their own --key-fd
        // therefore pass none, or the option would appear twice.
        opts.argv.insert(opts.argv.end(), {"--key-fd", "3"});
        opts.hand_over = {{3, *desk_key}};
    }
    opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = true;
    return run_child(opts, input, std::chrono::milliseconds(20000));
}

TEST(Program, SampleBarsPrintsOneArrayTheSameEveryTime) {
    // The arguments are seed, count, seconds per bar and start time, as in sample_bars.
    auto a = run({"sample-bars", "51", "300", "60", "1767225600"});
    ASSERT_TRUE(a.started) << a.start_error;
    EXPECT_EQ(a.exit_code, 0) << a.err;
    json bars = json::parse(a.out);
    ASSERT_TRUE(bars.is_array());
    ASSERT_EQ(bars.size(), 300u);
    for (const auto& b : bars) {
        ASSERT_EQ(b.size(), 7u);
        for (const auto& n : b)
            ASSERT_TRUE(n.is_number());
    }
    EXPECT_EQ(bars[0][0], 1767225600);
    // The last of 300 bars starts 299 steps after the first, not 300.
    EXPECT_EQ(bars[299][0], 1767225600 + 299 * 60);
    // A second process has to print the same bytes, so the output may not depend on the clock or
    // on anything else that differs between runs.
    EXPECT_EQ(run({"sample-bars", "51", "300", "60", "1767225600"}).out, a.out);
}

TEST(Program, RefusesBadArgumentsWithExitCodeTwoAndASentence) {
    // The numeric rows each spoil one argument: text, a negative count, a step of 0, an exponent
    // where whole digits are needed, and a count that is too large. The others have too few or too
    // many arguments, or an unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"what"},
        {"sample-bars"},
        {"sample-bars", "1", "2", "3"},
        {"sample-bars", "x", "10", "60", "0"},
        {"sample-bars", "1", "-5", "60", "0"},
        {"sample-bars", "1", "10", "0", "0"},
        {"sample-bars", "1", "10", "60", "1e9"},
        {"sample-bars", "1", "99999999999", "60", "0"},
        {"sample-bars", "1", "10", "60", "0", "extra"},
        {"desk", "--balance"},
        {"desk", "--balance", "-1"},
        {"desk", "--balance", "lots"},
        {"desk", "--colour"},
    };
    for (const auto& args : bad) {
        auto r = run(args);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.exit_code, 2) << shown;
        // Nothing may reach standard output, because the host reads that stream as JSON; the
        // sentence goes to standard error.
        EXPECT_TRUE(r.out.empty()) << shown;
        EXPECT_EQ(r.err.rfind("tovik: ", 0), 0u) << shown << r.err;
        EXPECT_NE(r.err.find(".\n"), std::string::npos) << shown << r.err;
    }
}

TEST(Program, AccountDeskNeedsItsKeyAndLoginAndNeverPrintsTheKey) {
    // The key is well formed, so the rows that pass it unchanged are refused for their other
    // arguments and not for the key.
    const std::string key(64, 'a');
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> key;
    };
    // The malformed keys are one character short, 64 long with a letter that is not a hex digit,
    // and complete but followed by a line feed. The last shows that the key is not trimmed before
    // it is checked.
    const std::vector<Case> refused = {
        {{"desk", "--broker", "--login", "5550101"}, std::nullopt},
        {{"desk", "--broker", "--login", "5550101"}, std::string(63, 'a')},
        {{"desk", "--broker", "--login", "5550101"}, std::string(63, 'a') + "g"},
        {{"desk", "--broker"}, key},
        {{"desk", "--login", "5550101"}, key},
        {{"desk", "--broker", "--login", "55x"}, key},
        {{"desk", "--broker", "--login", "5550101", "--balance", "5"}, key},
        {{"desk", "--broker", "--login", "5550101"}, key + "\n"},
        // Only a descriptor above the standard streams that is open counts.
        {{"desk", "--broker", "--login", "5550101", "--key-fd", "0"}, std::nullopt},
        {{"desk", "--broker", "--login", "5550101", "--key-fd", "9"}, std::nullopt},
        {{"desk", "--broker", "--login", "5550101", "--key-fd", "x"}, std::nullopt},
        {{"desk", "--balance", "5", "--key-fd", "9"}, std::nullopt},
    };
    // A key in the environment is not taken.
    const ScopedEnv in_env("TOVIK_DESK_KEY", key.c_str());
    for (const auto& c : refused) {
        auto r = run(c.args, "", c.key);
        EXPECT_EQ(r.exit_code, 2) << c.args.size();
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(r.err.rfind("tovik: ", 0), 0u) << r.err;
        if (c.key) {
            // A refusal may explain what is wrong but must not quote the key, so its first 16
            // characters are searched for in the message.
            EXPECT_EQ(r.err.find(c.key->substr(0, 16)), std::string::npos) << r.err;
        }
    }
    // Capital hex digits are accepted as well. The desk ends with code 0 once its input is used
    // up.
    auto ok = run({"desk", "--broker", "--login", "5550101"}, "{\"cmd\":\"state\",\"id\":1}\n",
                  std::string(64, 'F'));
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    // Parsing the whole output as one document also shows that the single reply is all that was
    // printed; further text after it would throw.
    json state = json::parse(ok.out);
    EXPECT_EQ(state["re"], 1);
    EXPECT_EQ(state["paper"], false);
    EXPECT_EQ(state["broker"]["login"], 5550101);
    EXPECT_EQ(ok.out.find("FFFFFFFF"), std::string::npos);
}

TEST(Program, DesksTakeTheKeyOffItsDescriptorAndAreNonDumpable) {
    const std::string key(64, 'c');
    // Both kinds of desk are tested, since a paper desk given a key descriptor must treat it the
    // same way.
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"desk", "--balance", "500"},
          std::vector<std::string>{"desk", "--broker", "--login", "77"}}) {
        tovik::SpawnOptions opts;
        // The launcher's words come first and the program and its own arguments follow, so the
        // desk is started through the launcher.
        opts.argv = other_group_launcher();
        opts.argv.push_back(std::string(TOVIK_BUILD_DIR) + "/tovik");
        opts.argv.insert(opts.argv.end(), mode.begin(), mode.end());
        opts.argv.insert(opts.argv.end(), {"--key-fd", "3"});
        opts.hand_over = {{3, key}};
        opts.pipe_stdin = opts.pipe_stdout = true;
        std::string error;
        auto desk = tovik::spawn_child(opts, &error);
        ASSERT_TRUE(desk) << error;
        // Once it answers, it has read and closed the descriptor.
        const std::string ask = "{\"cmd\":\"state\",\"id\":1}\n";
        ASSERT_TRUE(tovik::write_all(desk->in, ask.data(), ask.size()));
        char c = 0;
        // Reading byte by byte stops right at the end of the first line. End of file or an error
        // also ends the loop, and the check below then finds no line feed.
        while (::read(desk->out, &c, 1) == 1 && c != '\n') {
        }
        EXPECT_EQ(c, '\n') << mode[1];
        const std::string dir = "/proc/" + std::to_string(desk->pid);
        EXPECT_FALSE(std::filesystem::exists(dir + "/fd/3")) << mode[1];
        // The comparison is with a filled optional, so a state that could not be determined fails
        // the test as much as a wrong one.
        EXPECT_EQ(shown_non_dumpable(desk->pid), std::optional<bool>(true)) << mode[1];
        EXPECT_EQ(tovik::stop_child(*desk, std::chrono::seconds(10)), 0) << mode[1];
    }
}

TEST(Program, DeskAnswersEveryIdOnceNeverWritesBadUtf8AndEndsWithItsInput) {
    std::string input;
    input +=
        json{{"cmd", "symbols"}, {"id", 1}, {"symbols", tovik::test::sample_symbols()}}.dump() +
        "\n";
    input +=
        "{\"cmd\":\"quote\",\"symbol\":\"EURUSD\",\"bid\":1.1,\"ask\":1.10012,\"time_ms\":"
        "1767261600000}\n";
    input += "\xff\xfe not text\n";
    input +=
        "{\"cmd\":\"order\",\"id\":2,\"symbol\":\"EURUSD\",\"side\":\"buy\",\"volume\":0.1,"
        "\"comment\":\"ok\"}\n";
    // The byte C3 opens a two-byte character, but 28 cannot continue it, so the line is not valid
    // UTF-8. It is refused before its id is read, which is why 3 is missing from the answers
    // below.
    input +=
        "{\"cmd\":\"order\",\"id\":3,\"symbol\":\"EUR\xc3\x28\",\"side\":\"buy\",\"volume\":0.1}\n";
    input += "{\"cmd\":\"nothing\",\"id\":4}\n";
    input += "[\"not an object\"]\n";
    input += "{\"cmd\":\"state\",\"id\":5}";  // the last line has no ending
    auto r = run({"desk", "--balance", "10000"}, input);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    // The text equals its own cleaned form only if there was nothing to replace.
    EXPECT_EQ(tovik::valid_utf8(r.out), r.out);
    std::map<long long, int> answers;
    std::size_t start = 0;
    while (start < r.out.size()) {
        std::size_t end = r.out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every output line ends with a line feed";
        json line = json::parse(r.out.substr(start, end - start));
        ASSERT_TRUE(line.is_object());
        // Comparing the two booleans for inequality demands exactly one: a line is either a reply
        // with "re" or an event with "ev".
        EXPECT_NE(line.contains("re"), line.contains("ev"));
        if (line.contains("re")) answers[line["re"].get<long long>()]++;
        start = end + 1;
    }
    // The unknown command with id 4 is still answered, and so is id 5, whose line has no line
    // feed. The map holds counts, so a second reply to the same id would fail as well.
    EXPECT_EQ(answers, (std::map<long long, int>{{1, 1}, {2, 1}, {4, 1}, {5, 1}}));
    // The lines that are not JSON objects are told on standard error, by number.
    EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 5"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 7"), std::string::npos) << r.err;
}

// An order nested to the host's own bound, or of 6 MB, is refused at once with a sentence, and
// the desk's state after it is as small as before.
TEST(Program, AnArmTooDeepOrTooLargeIsRefusedAndTheStateStaysSmall) {
    // Together with the command object and the order object around them, the 254 arrays make 256
    // levels. The line is thus still readable, and it is the command's own limit that refuses it,
    // in a reply that carries the id.
    std::string deep = "{\"side\":\"buy\",\"volume\":0.1,\"comment\":";
    const int levels = 254;  // the line nests 256 levels, as deep as the desk reads
    for (int i = 0; i < levels; ++i)
        deep += "[";
    for (int i = 0; i < levels; ++i)
        deep += "]";
    deep += "}";
    // The shift gives 6 x 1048576 = 6291456 characters, far over the limit of 4096 bytes for a
    // comment.
    const std::string large =
        json{{"side", "buy"}, {"volume", 0.1}, {"comment", std::string(6 << 20, 'x')}}.dump();
    std::string input =
        json{{"cmd", "symbols"}, {"id", 1}, {"symbols", tovik::test::sample_symbols()}}.dump() +
        "\n";
    // Both orders are already JSON text and are joined in as they stand, which gives control over
    // the exact nesting and size of the line.
    for (const auto& [id, order] : {std::pair{2, deep}, std::pair{3, large}})
        input += "{\"cmd\":\"arm\",\"id\":" + std::to_string(id) +
                 ",\"symbol\":\"EURUSD\",\"when\":\"above\",\"level\":1.2,\"order\":" + order +
                 "}\n";
    input += "{\"cmd\":\"state\",\"id\":4}\n";
    auto r = run({"desk", "--balance", "10000"}, input);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    std::map<int, json> replies;
    std::size_t start = 0;
    std::size_t state_bytes = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
        json line = json::parse(r.out.substr(start, end - start));
        // Events are passed over, because only replies carry the id they are filed under.
        if (!line.contains("re")) continue;
        replies[line["re"].get<int>()] = line;
        // The raw line is measured, not the parsed value, since the size the host would receive is
        // what counts.
        if (line["re"] == 4) state_bytes = end - start;
    }
    ASSERT_EQ(replies.size(), 4u) << r.err;
    EXPECT_EQ(replies[2]["error"], "The command nests deeper than 32 levels.");
    EXPECT_EQ(replies[3]["error"], "The text of comment is longer than 4096 bytes.");
    EXPECT_EQ(replies[4]["ok"], true);
    EXPECT_TRUE(replies[4]["triggers"].empty());
    // Had the desk kept even one of the two orders, the triggers would not be empty, and the large
    // comment alone would take the line far past this bound.
    EXPECT_LT(state_bytes, 4096u);
}

}  // namespace
