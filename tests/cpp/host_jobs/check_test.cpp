// Check jobs: the engine's standard error read in its four forms, and the job file's life.
#include "jobs_fixture.hpp"

namespace {

using namespace jobstest;
using tovik::host::check_reply;
using tovik::host::EngineOutput;

TEST(CheckReply, StandardErrorForms) {
    struct Case {
        std::string err;
        json line;
        std::string error;
    };
    const Case cases[] = {
        // line form, with a drive letter before it and later lines kept
        {"C:\\Temp\\tovik-markets\\1-2-s.tvk: line 7: unknown name\nmore\n", 7,
         "unknown name\nmore"},
        {"/tmp/x-1-s.tvk: line 3: expected a value.\n", 3, "expected a value."},
        // only the first ": line " is tried; then the file form
        {"a.js: line x: no\n", nullptr, "line x: no"},
        // more than 64 bits: not taken, the position form finds nothing either
        {"f: line 123456789012345678901: too long", nullptr,
         "f: line 123456789012345678901: too long"},
        // digits not followed by ": ": the position form takes a later line
        {"f: line 12 oops\nmain.c:40: bad thing \n", 40, "bad thing"},
        // file form: the first ".js: ", without the earlier lines
        {"Traceback\n  at x\n/tmp/1-2-s.js: ReferenceError: ctx is not defined\n", nullptr,
         "ReferenceError: ctx is not defined"},
        {"/tmp/1-2-s.py: NameError: foo\n", nullptr, "NameError: foo"},
        // position form: a name, colon, digits, colon, blank; a drive letter is passed over
        {"strategy:12: bad indent", 12, "bad indent"},
        {"C:\\x\\s.tvk:5: x", 5, "x"},
        {"name:99999999999999999999999: big\n", nullptr, "big"},
        {"name:3: \r\n", 3, ""},
        // nothing fits
        {"  something broke  \n", nullptr, "something broke"},
        {"", nullptr, ""},
    };
    for (const auto& c : cases) {
        json r = check_reply(EngineOutput{"ignored", c.err, 1});
        EXPECT_EQ(r["ok"], false) << c.err;
        EXPECT_EQ(r["line"], c.line) << c.err;
        EXPECT_EQ(r["error"], c.error) << c.err;
    }
    json ok = check_reply(
        EngineOutput{"\n\n ok: \"A\", risk 0.5% · no inputs\u00a0\u3000\n", "ignored", 0});
    EXPECT_EQ(ok, (json{{"ok", true}, {"summary", "ok: \"A\", risk 0.5% · no inputs"}}));
}

struct CheckJobs : JobsTest {
    CheckJobs() : JobsTest(FAKE_STRATEGY_ENGINE) {}
};

TEST_F(CheckJobs, TheScriptGoesInAJobFileOfItsLanguageThatIsRemoved) {
    const std::pair<std::string, std::string> cases[] = {
        {"strategy \"A\"\non bar:\n  exit\n", "s.tvk"},
        {"", "s.tvk"},
        {"// onBar\n", "s.js"},
        {"def on_bar(ctx):\n    pass  # onBar\n", "s.py"},
    };
    for (const auto& [script, suffix] : cases) {
        auto r = tovik::host::check_script(engine, script);
        ASSERT_TRUE(r) << r.error;
        EXPECT_EQ((*r.value)["summary"], "ok: \"Fake\", risk 0.5% · no inputs");
        const json run = runs().back();
        ASSERT_EQ(run["args"].size(), 2u);
        EXPECT_EQ(run["args"][0], "check");
        const std::string path = run["args"][1];
        EXPECT_TRUE(path.ends_with("-" + suffix)) << path;
        EXPECT_EQ(run["files"][path], script);
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(leftover_job_files(), 0u);
}

TEST_F(CheckJobs, AFailedCheckKeepsItsLine) {
    ScopedEnv code("TOVIK_TEST_FAKE_CHECK_CODE", "1");
    ScopedEnv err("TOVIK_TEST_FAKE_CHECK_ERR", "/tmp/1-1-s.tvk: line 4: \"y\" is not an input.\n");
    auto r = tovik::host::check_script(engine, "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r.value, (json{{"ok", false}, {"line", 4}, {"error", "\"y\" is not an input."}}));
}

TEST_F(CheckJobs, AnEngineThatCannotStartIsAnErrorText) {
    engine.engine_exe = (dir / "no-such-engine").string();
    auto r = tovik::host::check_script(engine, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error.starts_with("tovik: ")) << r.error;
    EXPECT_EQ(leftover_job_files(), 0u);
}

}  // namespace
