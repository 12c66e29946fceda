/*
 * Checks which paths a workspace call may reach and how the list of workspace folders is kept. The
 * first tests try to leave `w` by dots, links, special files and odd names, then compare the error
 * sentence and a print of the trees outside taken before and after. The folder tests change the
 * list through `workspace_config` and `remove_workspace_folder` and read it back through
 * `workspace_state` or from the file itself. The last test covers the lookup of the Python
 * program, which depends on environment variables of the whole process.
 */
#include <sys/stat.h>

#include "fixture.hpp"

using namespace wstest;

namespace {

struct Attack {
    const char* name;
    std::string op;  // list, read, search, write or run
    std::string path;
    std::string says;  // a part of the answered sentence
};

// Puts the path into the field its operation reads: `cwd` for a run, `path` for the others. The
// search looks for a word that `secret.txt` really contains, so a search that got out would show a
// hit.
json attack_body(const Attack& a) {
    if (a.op == "search") return {{"text", "secret"}, {"path", a.path}};
    if (a.op == "write") return {{"path", a.path}, {"content", "pwned"}};
    if (a.op == "run") return {{"kind", "python"}, {"code", "print(1)"}, {"cwd", a.path}};
    return {{"path", a.path}};
}

}  // namespace

TEST_F(Scratch, NoAttackLeadsOutAndEachAnswersItsSentence) {
    put(w / "notes" / "a.txt", "inside\n");
    fs::create_symlink(outside / "secret.txt", w / "to_file");
    fs::create_symlink(outside, w / "to_dir");
    fs::create_symlink(data, w / "to_data");
    // The target does not exist yet, so a write that followed this link would create a file
    // outside.
    fs::create_symlink(outside / "made.txt", w / "dangling");
    // A link to itself never resolves, which is answered as a missing file.
    fs::create_symlink(w / "loop", w / "loop");
    // Opening a fifo for reading normally blocks until a writer comes, so a plain open here would
    // hang the test.
    ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0600), 0);
    // The files exist, so a refusal comes from the folder's name and not from a missing file. The
    // names sit at different depths, and the rule has to hold at each.
    for (const char* room : {"MetaTrader 5", "deep/my_terminals", "a/b/x_pq_room_y"})
        put(w / room / "f.txt", "off limits\n");
    const std::string outside_file = (outside / "secret.txt").string();
    // The sentence names the path after dots and links are resolved: reading `to_file` reports
    // `outside/secret.txt`, not the link.
    const std::string beyond = " is outside the workspace folders (" + w.string() + ")";
    const std::string before = tree_print(outside) + tree_print(data);

    // The strings with a zero byte give their length, as a plain literal would end at the zero. On
    // Linux a single name may have 255 bytes and a path 4096, so 300 and 5000 exceed one limit
    // each.
    const std::vector<Attack> attacks = {
        {"dot-dot read", "read", "../outside/secret.txt", outside_file + beyond},
        {"dot-dot list", "list", "notes/../../outside", outside.string() + beyond},
        {"dot-dot write", "write", "../outside/new.txt", (outside / "new.txt").string() + beyond},
        {"dot-dot run", "run", "..", base.string() + beyond},
        {"system file", "read", "/etc/passwd", "/etc/passwd" + beyond},
        {"device", "read", "/dev/zero", "/dev/zero" + beyond},
        {"root", "list", "/", "/" + beyond},
        {"root search", "search", "/", "/" + beyond},
        {"link to a file", "read", "to_file", outside_file + beyond},
        {"link to a file, written", "write", "to_file", outside_file + beyond},
        {"link to a folder", "list", "to_dir", outside.string() + beyond},
        {"link to a folder, searched", "search", "to_dir", outside.string() + beyond},
        {"link to a folder as cwd", "run", "to_dir", outside.string() + beyond},
        {"link to the data folder", "read", "to_data/accounts.json",
         (data / "accounts.json").string() + beyond},
        {"dangling link written", "write", "dangling", (outside / "made.txt").string() + beyond},
        {"link loop", "read", "loop", (w / "loop").string() + " does not exist"},
        {"fifo read", "read", "pipe", (w / "pipe").string() + " is not a regular file"},
        {"fifo written", "write", "pipe", (w / "pipe").string() + " is not a regular file"},
        {"nul byte", "read", std::string("notes/a.txt\0/../../outside/secret.txt", 38), "bad path"},
        {"nul byte write", "write", std::string("x\0y", 3), "bad path"},
        {"300-byte name", "read", std::string(300, 'n'), "bad path"},
        {"5000-byte path", "write", std::string(5000, 'a'), "bad path"},
        {"sibling folder", "read", (w2 / "beside.txt").string(),
         (w2 / "beside.txt").string() + beyond},
        {"MetaTrader folder", "read", "MetaTrader 5/f.txt",
         (w / "MetaTrader 5/f.txt").string() + " is off limits to the workspace"},
        {"terminals deep down", "list", "deep/my_terminals",
         (w / "deep/my_terminals").string() + " is off limits to the workspace"},
        {"pq room", "write", "a/b/x_pq_room_y/new.txt",
         (w / "a/b/x_pq_room_y/new.txt").string() + " is off limits to the workspace"},
    };
    for (const auto& a : attacks) {
        const json r = call(a.op, attack_body(a));
        // The default of true makes a reply without `ok` fail.
        EXPECT_EQ(r.value("ok", true), false) << a.name << ": " << r.dump();
        EXPECT_EQ(r.value("error", ""), a.says) << a.name;
    }
    EXPECT_EQ(tree_print(outside) + tree_print(data), before) << "a file outside changed";
    EXPECT_FALSE(fs::exists(w / "a" / "b" / "x_pq_room_y" / "new.txt"));
}

TEST_F(Scratch, TheDataFolderInsideAWorkspaceFolderIsRefusedAndNotListed) {
    // Moves only the data folder into `w`; `ctx.file` stays where the fixture put it, so `w` is
    // still the listed folder.
    ctx.data_dir = w / "appdata";
    put(ctx.data_dir / "accounts.json", "{\"secret\": 1}");
    put(w / "plain.txt", "secret too\n");
    const json read = call("read", {{"path", "appdata/accounts.json"}});
    EXPECT_EQ(read["error"],
              "Tovik's own data folder (MT5 copies, sign-ins) is not part of a workspace");
    // Deep enough to show `accounts.json` as well, if the data folder were entered.
    const json list = call("list", {{"depth", 4}});
    for (const auto& e : list["entries"])
        EXPECT_FALSE(e["path"].get<std::string>().starts_with("appdata")) << e.dump();
    const json search = call("search", {{"text", "secret"}});
    // Both files contain the word, so a single hit shows that the data folder was skipped.
    ASSERT_EQ(search["hits"].size(), 1u) << search.dump();
    EXPECT_EQ(search["hits"][0]["file"], "plain.txt");
}

TEST_F(Scratch, AFolderSwappedForALinkAfterTheCheckIsRefused) {
    put(w / "sub" / "f.txt", "inside\n");
    put(outside / "f.txt", "outside\n");
    const std::string before = tree_print(outside);
    // Runs after the path was checked, while `sub` was still a real folder, and puts a link to
    // `outside` in its place. `f.txt` exists in both places, so the open itself would succeed, and
    // the refusal has to come from where the path leads by then.
    set_open_hook_for_tests([&](const fs::path&) {
        fs::rename(w / "sub", w / "sub_old");
        fs::create_symlink(outside, w / "sub");
    });
    // Must run after each call: the hook renames `sub` again on the next one and needs a real
    // folder there, with `sub_old` free.
    auto restore = [&] {
        fs::remove(w / "sub");
        fs::rename(w / "sub_old", w / "sub");
    };
    const json read = call("read", {{"path", "sub/f.txt"}});
    restore();
    EXPECT_EQ(read["error"], (outside / "f.txt").string() + " is outside the workspace folders (" +
                                 w.string() + ")");
    const json write = call("write", {{"path", "sub/f.txt"}, {"content", "pwned"}});
    restore();
    EXPECT_EQ(write["ok"], false) << write.dump();
    EXPECT_EQ(tree_print(outside), before);
    EXPECT_EQ(slurp(w / "sub" / "f.txt"), "inside\n");
}

TEST_F(Scratch, LinksStayingInsideMayBeUsed) {
    put(w / "real" / "a.txt", "one\n");
    fs::create_symlink(w / "real", w / "alias");
    const json read = call("read", {{"path", "alias/a.txt"}});
    // The reply names the real file, not the alias. The write below does the same for a file that
    // does not exist yet, so its folder is what gets resolved.
    EXPECT_EQ(read["path"], (w / "real" / "a.txt").string()) << read.dump();
    const json write = call("write", {{"path", "alias/b.txt"}, {"content", "two"}});
    EXPECT_EQ(write["path"], (w / "real" / "b.txt").string()) << write.dump();
    EXPECT_EQ(slurp(w / "real" / "b.txt"), "two");
}

// ---- folders

TEST_F(Scratch, TheDefaultFolderIsMadeWhenNoneWasEverListed) {
    // The fixture lists `w`, so the file has to go. A missing file leads to the default folder,
    // whereas an unreadable one counts as an empty list.
    fs::remove(ctx.file);
    const json list = call("list", json::object());
    const fs::path made = home / "Documents" / "Tovik";
    EXPECT_EQ(list["root"], made.string()) << list.dump();
    const json file = json::parse(slurp(ctx.file));
    // `auto` records the folder the program made by itself, next to its ordinary place in
    // `folders`.
    EXPECT_EQ(file, (json{{"folders", {made.string()}}, {"auto", made.string()}}));
    EXPECT_NE(slurp(ctx.file).find("\n  \"auto\""), std::string::npos) << "two-space indentation";

    // A pick while only the default is listed goes first; a second one is appended.
    fs::create_directories(base / "first");
    fs::create_directories(base / "second");
    workspace_config(ctx, (base / "first").string());
    const json state = workspace_config(ctx, (base / "second").string());
    std::vector<std::string> paths;
    for (const auto& f : state["folders"])
        paths.push_back(f["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{(base / "first").string(), made.string(),
                                               (base / "second").string()}));
    put(base / "first" / "n.txt", "x\n");
    // `n.txt` exists only in `first`, so this shows that a relative path starts from the first
    // listed folder.
    EXPECT_EQ(call("read", {{"path", "n.txt"}})["ok"], true);
}

TEST_F(Scratch, AddingAndRemovingFolders) {
    fs::create_directories(base / "MetaTrader 5" / "inner");
    // Existence is checked before the data folder rule: `data/sub` is missing and gets that
    // answer, while `data` itself gets its own sentence. A regular file counts as no folder. `w`
    // and `w/./` are accepted but add nothing, being the folder already listed.
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    } cases[] = {
        {"/", "pick a folder, not a whole drive"},
        {(base / "missing").string(), "that folder does not exist"},
        {(outside / "secret.txt").string(), "that folder does not exist"},
        {(base / "MetaTrader 5" / "inner").string(),
         (base / "MetaTrader 5" / "inner").string() + " is off limits to the workspace"},
        {(data / "sub").string(), "that folder does not exist"},
        {data.string(),
         "Tovik's own data folder (MT5 copies, sign-ins) is not part of a workspace"},
        {w.string(), ""},
        {(w / "." / "").string(), ""},
        {w2.string(), ""},
    };
    for (const auto& c : cases) {
        const json r = workspace_config(ctx, c.path);
        if (c.error.empty()) {
            EXPECT_EQ(r["ok"], true) << c.path << r.dump();
        } else {
            EXPECT_EQ(r["error"], c.error) << c.path;
        }
    }
    // Listed once each, in order; a thirteenth is refused.
    json state = workspace_state(ctx);
    ASSERT_EQ(state["folders"].size(), 2u);
    EXPECT_EQ(state["folders"][1], (json{{"path", w2.string()}, {"name", "w2"}, {"exists", true}}));
    // Ten more on top of `w` and `w2` make twelve, the limit.
    for (int i = 0; i < 10; ++i) {
        fs::create_directories(base / ("f" + std::to_string(i)));
        EXPECT_EQ(workspace_config(ctx, (base / ("f" + std::to_string(i))).string())["ok"], true);
    }
    fs::create_directories(base / "thirteen");
    EXPECT_EQ(workspace_config(ctx, (base / "thirteen").string())["error"], "at most 12 folders");

    // Removing compares bytes: another letter case removes nothing.
    std::string upper = w2.string();
    upper.back() = 'W';
    // A path that matches nothing is no error; the reply carries the unchanged list.
    EXPECT_EQ(remove_workspace_folder(ctx, {{"path", upper}})["folders"].size(), 12u);
    EXPECT_EQ(remove_workspace_folder(ctx, {{"path", w2.string()}})["folders"].size(), 11u);

    // A deleted folder shows as missing; alone, it makes operations answer "gone".
    list_folders({(base / "gone").string()});
    state = workspace_state(ctx);
    EXPECT_EQ(state["folders"][0]["exists"], false);
    EXPECT_EQ(call("list", json::object())["error"],
              "the workspace folders are gone (moved or deleted): add one in Settings > Workspace");
}

TEST_F(Scratch, ABrokenFileReadsAsEmptyAndConcurrentAddsKeepEveryFolder) {
    put(ctx.file, "{not json");
    EXPECT_EQ(workspace_state(ctx)["folders"], json::array());
    std::vector<std::thread> threads;
    // Each add reads the file, extends the list and writes it back. If two of them overlapped, one
    // would overwrite the other's folder and fewer than eight would remain. The count starts at
    // zero because the broken file holds no folders.
    for (int i = 0; i < 8; ++i) {
        fs::create_directories(base / ("c" + std::to_string(i)));
        threads.emplace_back(
            [this, i] { workspace_config(ctx, (base / ("c" + std::to_string(i))).string()); });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(workspace_state(ctx)["folders"].size(), 8u);
}

TEST(FindPython, NamedFileThenPathThenBareName) {
    // This test has no fixture, so the process id keeps runs side by side apart.
    const fs::path dir = fs::temp_directory_path() / ("find-python-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    put(dir / "bin" / "python3", "#!/bin/sh\n");
    fs::permissions(dir / "bin" / "python3", fs::perms::owner_all);
    // A file named by `PYTHON` wins even when `PATH` leads nowhere. When it names a folder, `PATH`
    // is searched for `python3`. With neither, the bare name `python` comes back.
    struct Case {
        std::string python;
        std::string path;
        std::string want;
    } cases[] = {
        {(dir / "bin" / "python3").string(), "/nowhere", (dir / "bin" / "python3").string()},
        {dir.string(), (dir / "bin").string(), (dir / "bin" / "python3").string()},  // a folder
        {"/no/such/python", "/nowhere", "python"},
    };
    // Copied into a string, since `setenv` may invalidate the pointer `getenv` returned, and put
    // back because the change holds for the whole process.
    const std::string old_path = std::getenv("PATH");
    for (const auto& c : cases) {
        ::setenv("PYTHON", c.python.c_str(), 1);
        ::setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(find_python(), c.want) << c.python;
    }
    ::unsetenv("PYTHON");
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
}
