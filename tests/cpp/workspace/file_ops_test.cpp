/*
 * Builds small file trees and checks what the list, read, search and write calls answer about
 * them. Each test starts from a fresh workspace folder `w`, fills it with `put`, sends one
 * operation at a time through `call` and compares the JSON reply, or the bytes on disk after a
 * write. Many inputs sit exactly at or just past a limit, so the expected numbers follow from the
 * sizes built here and have to change together with them.
 */
#include "fixture.hpp"

using namespace wstest;

namespace {

// Folders get a trailing slash, so a single vector comparison checks order, path and kind at once.
std::vector<std::string> listed(const json& reply) {
    std::vector<std::string> out;
    for (const auto& e : reply["entries"])
        out.push_back(e["path"].get<std::string>() + (e["dir"].get<bool>() ? "/" : ""));
    return out;
}

// Mirrors the text of a read: the number right-aligned in five columns, two spaces, the line, and
// a bare newline.
std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%5d  line %d\n", i, i);
        out += buf;
    }
    return out;
}

}  // namespace

TEST_F(Scratch, ListingOrderDepthSkipsAndLinks) {
    put(w / "b.txt", "12345");
    put(w / "B.txt", "1");
    put(w / "Target" / "t.txt", "");
    put(w / "target" / "hidden.txt", "");
    put(w / ".git" / "config", "");
    put(w / "node_modules" / "m.js", "");
    put(w / "__pycache__" / "c.pyc", "");
    put(w / "d1" / "d2" / "d3" / "d4" / "d5" / "deep.txt", "");
    fs::create_symlink(outside, w / "out");
    const json one = call("list", json::object());
    // Folders come before files, each group in byte order, so capitals go first. `target`, `.git`,
    // `node_modules` and `__pycache__` are left out, while `Target` stays because the skip is
    // case-sensitive. The link counts as a non-folder without a size and is not entered.
    EXPECT_EQ(listed(one), (std::vector<std::string>{"Target/", "d1/", "B.txt", "b.txt", "out"}));
    EXPECT_EQ(one["entries"][3]["size"], 5);
    EXPECT_EQ(one["entries"][4], (json{{"path", "out"}, {"dir", false}, {"size", nullptr}}));
    EXPECT_EQ(one["capped"], false);
    // A depth of 9 still ends at the fourth level: `d4/` is listed, `d5` inside it is not.
    const json nine = call("list", {{"depth", 9}});
    EXPECT_EQ(listed(nine),
              (std::vector<std::string>{"Target/", "Target/t.txt", "d1/", "d1/d2/", "d1/d2/d3/",
                                        "d1/d2/d3/d4/", "B.txt", "b.txt", "out"}));
}

TEST_F(Scratch, ListingStopsAt600Entries) {
    // Exactly 600 files already report `capped`, so the flag means the limit was reached, not that
    // something was left out.
    for (int files : {600, 700}) {
        fs::remove_all(w);
        for (int i = 0; i < files; ++i)
            put(w / ("f" + std::to_string(i)), "");
        const json r = call("list", json::object());
        EXPECT_EQ(r["entries"].size(), 600u) << files;
        EXPECT_EQ(r["capped"], true) << files;
    }
}

TEST_F(Scratch, ReadingByLines) {
    std::string ten;
    // Odd lines end in CRLF and even ones in LF; the expected text has neither kind of `\r`.
    for (int i = 1; i <= 10; ++i)
        ten += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    put(w / "ten.txt", ten);
    struct Case {
        json body;
        int from, to;
        std::string text;
    } cases[] = {
        {{{"path", "ten.txt"}, {"offset", 8}, {"limit", 5}}, 9, 10, numbered(9, 10)},
        {{{"path", "ten.txt"}, {"offset", 20}}, 21, 10, ""},
        {{{"path", "ten.txt"}, {"limit", 0}}, 1, 1, numbered(1, 1)},
        {{{"path", "ten.txt"}, {"offset", -3}, {"limit", 2.5}}, 1, 10, numbered(1, 10)},
    };
    for (const auto& c : cases) {
        const json r = call("read", c.body);
        EXPECT_EQ(r["lines"], 10) << c.body;
        EXPECT_EQ(r["from"], c.from) << c.body;
        EXPECT_EQ(r["to"], c.to) << c.body;
        EXPECT_EQ(r["text"], c.text) << c.body;
    }
    EXPECT_EQ(call("read", {{"path", "."}})["error"], w.string() + " is a folder: list it instead");
}

TEST_F(Scratch, ReadingIsBoundedAndRefusesBinary) {
    // 3 MiB of lines: only the first MiB is read.
    std::string big;
    while (big.size() < 3 * 1048576)
        big += std::string(99, 'x') + "\n";
    put(w / "big.txt", big);
    // 1048576 bytes hold 10485 whole lines of 100 bytes; the 76 bytes left over count as one more,
    // cut line.
    EXPECT_EQ(call("read", {{"path", "big.txt"}})["lines"], 1048576 / 100 + 1);

    // Long lines stop the text once it passes 256 KiB; `to` names the last line taken.
    std::string wide;
    for (int i = 0; i < 20; ++i)
        wide += std::string(50000, 'y') + "\n";
    put(w / "wide.txt", wide);
    // Five lines of 50000 characters stay below 262144 and the sixth passes it, so `to` is 6. The
    // whole file is under 1 MiB, which keeps the read limit out of this case.
    const json r = call("read", {{"path", "wide.txt"}, {"limit", 20}});
    EXPECT_EQ(r["to"], 6);
    EXPECT_GT(r["text"].get<std::string>().size(), 262144u);

    std::string zero_at_5000(6000, 'a');
    // A zero as the 5000th byte does not make a file binary, but one as the third does. Search
    // follows the same rule, so only the first file gives a hit.
    zero_at_5000[4999] = '\0';
    put(w / "late_zero.txt", zero_at_5000 + "\nneedle\n");
    std::string zero_early = "ab";
    // Appended as a character, because a string literal would end at the zero.
    zero_early += '\0';
    put(w / "early_zero.txt", zero_early + "needle\n");
    EXPECT_EQ(call("read", {{"path", "late_zero.txt"}})["ok"], true);
    EXPECT_EQ(call("read", {{"path", "early_zero.txt"}})["error"],
              "that file is binary; read text files only");
    const json found = call("search", {{"text", "needle"}});
    ASSERT_EQ(found["hits"].size(), 1u);
    EXPECT_EQ(found["hits"][0], (json{{"file", "late_zero.txt"}, {"line", 2}, {"text", "needle"}}));
}

TEST_F(Scratch, SearchMatchesCaseFiltersAndCaps) {
    put(w / "a.py", "Price = 1\n  PRICE up  \n");
    put(w / "b.Py", " price\n");
    put(w / "c.pyw", "price\n");
    put(w / "Makefile", "price\n");
    put(w / "sub" / "d.txt", std::string(300, 'p') + "price\n");
    put(w / ".hidden" / "e.py", "price\n");
    // One byte over 4 MiB.
    put(w / "huge.py", std::string(4194305, 'a'));
    fs::create_symlink(outside / "secret.txt", w / "link.py");
    const json all = call("search", {{"text", "price"}});
    EXPECT_EQ(all["hits"].size(), 6u) << all.dump();
    // The hidden folder, the oversized file and the link are not in this count.
    EXPECT_EQ(all["files"], 5);
    // Leading dots and letter case of `ext` are ignored, but the whole extension must match:
    // `.pyw` is no hit for `py`.
    const json py = call("search", {{"text", "price"}, {"ext", "..PY"}});
    std::set<std::string> files;
    for (const auto& h : py["hits"])
        files.insert(h["file"]);
    EXPECT_EQ(files, (std::set<std::string>{"a.py", "b.Py"}));
    EXPECT_EQ(py["hits"][0]["text"].is_string(), true);
    const json spaced = call("search", {{"text", " price"}});
    EXPECT_EQ(spaced["hits"].size(), 2u) << "the leading space is kept";
    // The matching line has 305 characters and is cut to 200. `file` is relative to the searched
    // folder, hence no `sub/`.
    const json d = call("search", {{"text", "PRICE"}, {"path", "sub"}});
    EXPECT_EQ(d["hits"][0]["text"].get<std::string>().size(), 200u);
    EXPECT_EQ(d["hits"][0]["file"], "d.txt");
    EXPECT_EQ(call("search", {{"text", "  "}})["error"], "say what to look for");

    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "hit\n";
    put(w / "many.txt", many);
    // As with listing, reaching the limit exactly, here 300 hits, already sets `capped`.
    const json capped = call("search", {{"text", "hit"}});
    EXPECT_EQ(capped["hits"].size(), 300u);
    EXPECT_EQ(capped["capped"], true);
    EXPECT_FALSE(capped.contains("files"));
}

TEST_F(Scratch, SearchStopsAfterAFolderPast5000Files) {
    for (int i = 0; i < 5001; ++i)
        put(w / "many" / ("f" + std::to_string(i)), "x\n");
    put(w / "later.txt", "x\n");
    const json r = call("search", {{"text", "x"}, {"path", "many"}});
    EXPECT_EQ(r["capped"], true);
    EXPECT_EQ(r["hits"].size(), 300u);
    // Nothing matches, so the hit limit plays no part and only the number of files can set
    // `capped`.
    const json all = call("search", {{"text", "nothing like this"}});
    EXPECT_EQ(all["capped"], true);
}

TEST_F(Scratch, WritingBytesAppendAndNewFolders) {
    // One character, two bytes in UTF-8: `bytes` counts bytes.
    const json made = call("write", {{"path", "new/sub/a.txt"}, {"content", "\xc3\xa9"}});
    EXPECT_EQ(made, (json{{"ok", true},
                          {"path", (w / "new/sub/a.txt").string()},
                          {"bytes", 2},
                          {"created", true}}));
    const json again =
        call("write", {{"path", "new/sub/a.txt"}, {"content", "!"}, {"append", true}});
    EXPECT_EQ(again["created"], false);
    EXPECT_EQ(slurp(w / "new/sub/a.txt"), "\xc3\xa9!");
    // Appending to a missing file creates it, and `content` may be absent.
    EXPECT_EQ(call("write", {{"path", "b.txt"}, {"append", true}})["created"], true);
    EXPECT_EQ(call("write", {{"path", "new"}, {"content", "x"}})["error"],
              (w / "new").string() + " is a folder");
    // Outside the folders nothing is created, not even the parents.
    EXPECT_EQ(call("write", {{"path", (outside / "x" / "y.txt").string()}})["ok"], false);
    EXPECT_FALSE(fs::exists(outside / "x"));
    EXPECT_EQ(call("bogus", json::object())["error"], "unknown workspace call /api/ws/bogus");
}
