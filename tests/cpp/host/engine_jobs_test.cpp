/*
 * Runs the engine executable as a child process and checks what the host gets back: its output,
 * its exit code, or the reason it could not start. A job first writes its inputs as private files
 * in a per-user folder, passes their paths to the engine as arguments, and deletes them when the
 * run is over. File names begin with the host's process id and a counter held in the Engine, which
 * is what keeps jobs apart and lets a later cleanup tell whose files are stale. The last tests
 * cover the folder's own checks and the text put into those files.
 */
#include <sys/stat.h>

#include <future>

#include "fixture.hpp"

using namespace tovik::host;
using namespace hosttest;

namespace {

// Finds job files by the process id and dash they start with. The iterator throws if the folder
// does not exist, so call this only after a job has created it.
std::vector<std::string> files_of_this_process(const fs::path& dir) {
    std::vector<std::string> out;
    const std::string prefix = std::to_string(::getpid()) + "-";
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
    return out;
}

// The runtime folder is declared before the variable that points to it, because members are
// initialised in that order. The Engine is never started here: a job needs only the executable's
// path and the counter.
struct JobTest : ::testing::Test {
    fs::path runtime = fresh_dir("host-runtime");
    ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.c_str()};
    Engine engine;
    JobTest() { engine.engine_exe = fake_engine(); }
    ~JobTest() override { fs::remove_all(runtime); }
};

}  // namespace

TEST(EngineRun, DrainsBothLargeStreamsAtOnce) {
    // Far beyond a pipe's buffer on both streams: a sequential reader would block forever.
    auto run = run_engine_cli(fake_engine(), {"flood", "3000000"});
    ASSERT_TRUE(run) << run.error;
    EXPECT_EQ(run.value->stdout_text.size(), 3000000u);
    EXPECT_EQ(run.value->stderr_text.size(), 3000000u);
    EXPECT_EQ(run.value->code, 0);
}

TEST(EngineRun, InvalidUtf8BecomesReplacementCharacters) {
    auto run = run_engine_cli(fake_engine(), {"badutf8"});
    ASSERT_TRUE(run);
    // Two bad bytes become two separate U+FFFD characters, three bytes each. The literal is split
    // before the b because a hex escape would otherwise take it in as another digit.
    EXPECT_EQ(run.value->stdout_text,
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(run.value->stderr_text, "\xEF\xBF\xBD(");
    // The JSON library throws when it dumps a string that is not valid UTF-8, so output that was
    // not repaired would fail here.
    EXPECT_NO_THROW(nlohmann::json(run.value->stdout_text).dump());
}

TEST(EngineRun, AnEngineThatCannotStartGivesTheSystemText) {
    auto run = run_engine_cli("/nonexistent/tovik", {"check"});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error, "tovik: No such file or directory");
}

TEST(EngineRun, PythonIsPassedOnlyWhenItIsAnExistingFile) {
    const fs::path dir = fresh_dir("host-python");
    const fs::path python = dir / "python3";
    std::ofstream(python) << "#!/bin/sh\n";
    fs::permissions(python, fs::perms::owner_all);
    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    struct Case {
        const char* what;
        std::string python_env, path_env;
        std::string expect;
    } cases[] = {
        {"PYTHON names a file", python.string(), empty.string(), python.string()},
        {"python3 on PATH", "", dir.string(), python.string()},
        {"PYTHON names a folder, none on PATH", empty.string(), empty.string(), "(unset)"},
        {"PYTHON names nothing, none on PATH", (dir / "nope").string(), empty.string(), "(unset)"},
    };
    // A stale value in the host's own environment never reaches the engine.
    ScopedEnv stale("TOVIK_PYTHON", "/stale/python");
    for (const auto& c : cases) {
        // An empty entry is passed as a null pointer, not as an empty string. PATH is narrowed to
        // one test folder as well, so a Python installed on the machine cannot change the outcome.
        ScopedEnv p("PYTHON", c.python_env.empty() ? nullptr : c.python_env.c_str());
        ScopedEnv path("PATH", c.path_env.c_str());
        auto run = run_engine_cli(fake_engine(), {"env"});
        ASSERT_TRUE(run) << c.what;
        EXPECT_EQ(run.value->stdout_text, c.expect) << c.what;
    }
    fs::remove_all(dir);
}

TEST_F(JobTest, JobFilesArePrivateAndRemovedWhateverTheOutcome) {
    // The job hands over the paths it has written, in the order of its files, and this turns them
    // into the engine's argument list.
    const auto args = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> a = {"cat", "0"};
        for (const auto& p : paths)
            a.push_back(p.string());
        return a;
    };
    const std::vector<JobFile> files = {{"s.js", "onBar(){}"}, {"b.csv", bars_csv_header()}};
    const fs::path folder = runtime / "tovik-markets";

    auto ok = run_engine_job(engine, files, args);
    ASSERT_TRUE(ok) << ok.error;
    const std::string pid = std::to_string(::getpid());
    // The fresh Engine numbers its first file 1 and the second 2, so the names end in -1-s.js and
    // -2-b.csv.
    EXPECT_NE(ok.value->stdout_text.find(pid + "-1-s.js=onBar(){}"), std::string::npos)
        << ok.value->stdout_text;
    EXPECT_NE(ok.value->stdout_text.find(pid + "-2-b.csv=time,open"), std::string::npos);
    EXPECT_TRUE(files_of_this_process(folder).empty());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    {
        ScopedEnv fail("TOVIK_TEST_FAKE_EXIT", "4");
        auto failed = run_engine_job(engine, files, args);
        // A non-zero exit still counts as a completed run: the result holds a value and the code
        // is in it.
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed.value->code, 4);
        EXPECT_TRUE(files_of_this_process(folder).empty());
    }
    engine.engine_exe = "/nonexistent/tovik";
    auto not_started = run_engine_job(engine, files, args);
    EXPECT_FALSE(not_started);
    EXPECT_TRUE(files_of_this_process(folder).empty());
    // Three runs of two files give 6, so even the run whose engine could not start had taken its
    // numbers.
    EXPECT_EQ(engine.job_counter.get(), 6u);  // every file took its own number
}

TEST_F(JobTest, AJobFileIsCreatedWithMode0600) {
    auto path = write_job_file(engine, "s.tvk", "x");
    ASSERT_TRUE(path) << path.error;
    struct stat st {};
    ASSERT_EQ(::lstat(path.value->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(path.value->filename(), std::to_string(::getpid()) + "-1-s.tvk");
    remove_file_quietly(*path.value);
    remove_file_quietly(*path.value);  // a second removal is quiet
}

TEST_F(JobTest, StaleJobFilesAreThoseOfEndedHostsAndAtQuitThisHostsToo) {
    // A process id that has just ended, one of a running process, and this host's own.
    tovik::SpawnOptions o;
    o.argv = {"true"};
    const pid_t dead = [&] {
        std::string err;
        auto c = tovik::spawn_child(o, &err);
        const pid_t pid = c->pid;
        // An ended child keeps its process id until it is waited for, so it is stopped here before
        // the id can stand for a host that is gone.
        tovik::stop_child(*c, std::chrono::milliseconds(1000));
        return pid;
    }();
    auto folder = job_folder();
    ASSERT_TRUE(folder) << folder.error;
    const std::string names[] = {std::to_string(dead) + "-3-s.py",
                                 std::to_string(::getppid()) + "-1-b.csv",
                                 std::to_string(::getpid()) + "-7-s.js", "notes.txt"};
    for (const auto& n : names)
        std::ofstream(*folder.value / n) << "x";
    auto left = [&] {
        std::vector<std::string> out;
        for (const auto& n : names)
            if (fs::exists(*folder.value / n)) out.push_back(n);
        return out;
    };
    remove_stale_job_files(false);
    // Only the ended process's file goes. The parent's id is still running, and notes.txt has no
    // process id in front.
    EXPECT_EQ(left(), (std::vector<std::string>{names[1], names[2], names[3]}));
    remove_stale_job_files(true);
    // With true, this host's own file goes too, while the running parent's file stays.
    EXPECT_EQ(left(), (std::vector<std::string>{names[1], names[3]}));
}

TEST_F(JobTest, TwoJobsAtOnceUseDistinctFiles) {
    auto job = [&](const std::string& script) {
        // The script is captured by value because the parameter is gone once job returns, while
        // the task may still be running.
        return std::async(std::launch::async, [&, script] {
            return run_engine_job(engine, {{detect_script_language(script), script}},
                                  [](const std::vector<fs::path>& p) {
                                      return std::vector<std::string>{"cat", "300", p[0].string()};
                                  });
        });
    };
    auto a = job("def on_bar(ctx): pass");
    auto b = job("function onBar(ctx) {}");
    const auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    const std::string& oa = ra.value->stdout_text;
    const std::string& ob = rb.value->stdout_text;
    EXPECT_NE(oa.find("-s.py=def on_bar(ctx): pass"), std::string::npos) << oa;
    EXPECT_NE(ob.find("-s.js=function onBar(ctx) {}"), std::string::npos) << ob;
    EXPECT_NE(oa.substr(0, oa.find('=')), ob.substr(0, ob.find('=')));
    EXPECT_TRUE(files_of_this_process(runtime / "tovik-markets").empty());
}

TEST(JobFolder, RefusesAFolderOthersCanEnterOrALink) {
    const fs::path base = fresh_dir("host-runtime-bad");
    ScopedEnv xdg("XDG_RUNTIME_DIR", base.c_str());
    fs::create_directories(base / "tovik-markets");
    // This gives mode 0755, whatever the umask: others can list and enter the folder, which is
    // enough for a refusal.
    fs::permissions(base / "tovik-markets", fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
    EXPECT_FALSE(job_folder());
    fs::remove_all(base / "tovik-markets");
    fs::create_directories(base / "elsewhere");
    // The link's target is itself private, so the refusal that follows can only come from the
    // link.
    fs::permissions(base / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(base / "elsewhere", base / "tovik-markets");
    EXPECT_FALSE(job_folder());
    fs::remove_all(base);

    // Without a runtime folder: a folder of ours in the temp folder.
    ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
    auto dir = job_folder();
    ASSERT_TRUE(dir) << dir.error;
    EXPECT_EQ(dir.value->filename(), "tovik-markets-" + std::to_string(::getuid()));
}

TEST(JobText, ScriptLanguageAndBarsCsv) {
    // The Python marker wins even though onBar also appears. The next lines show that a mention
    // inside a comment is enough, and that case matters.
    EXPECT_EQ(detect_script_language("def on_bar(ctx):\n// onBar"), "s.py");
    EXPECT_EQ(detect_script_language("/* onBar */"), "s.js");
    EXPECT_EQ(detect_script_language(""), "s.tvk");
    EXPECT_EQ(detect_script_language("DEF ON_BAR onbar"), "s.tvk");

    EXPECT_EQ(bars_csv({}), "time,open,high,low,close,tick_volume,spread\n");
    // Prices keep the digits needed to read back the same double, so 0.1 + 0.2 shows all 17, and
    // very small or large values are written out without an exponent.
    EXPECT_EQ(bars_csv({{1700000000, 1.1, 0.1 + 0.2, 1e-7, 1e21, 12, 0}}),
              "time,open,high,low,close,tick_volume,spread\n"
              "1700000000,1.1,0.30000000000000004,0.0000001,1000000000000000000000,12,0\n");
    EXPECT_EQ(plain_decimal(-2.5), "-2.5");
}
