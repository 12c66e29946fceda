// A scratch tree per test: a home, the program's data folder, one workspace folder `w`, a sibling
// `w2` that is not listed, and an `outside` folder whose checksum proves nothing leaked out.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workspace/workspace.hpp"

namespace wstest {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovik::workspace;

// Replaces an existing file. Binary mode keeps the bytes exactly as given, which the size and
// line-ending checks rely on.
inline void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Names, kinds, link targets and contents of a tree, without following links.
inline std::string tree_print(const fs::path& root) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it);
         it.increment(ec)) {
        const auto& e = *it;
        out += e.path().lexically_relative(root).string();
        // Asked first, because `is_regular_file` follows links and would print the target's
        // contents.
        if (e.is_symlink()) {
            out += " -> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
            out += " = " + slurp(e.path());
        }
        out += "\n";
    }
    return out;
}

struct Scratch : ::testing::Test {
    fs::path base;
    fs::path home, data, w, w2, outside;
    WorkspaceContext ctx;

    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "wsroom-XXXXXX").string();
        // `mkdtemp` fills in the X's in place, so it needs a writable string. `canonical` resolves
        // links in the temp path itself; replies name resolved paths and would otherwise differ
        // from the expected ones.
        base = fs::canonical(::mkdtemp(tmpl.data()));
        home = base / "home";
        data = base / "data";
        w = base / "w";
        w2 = base / "w2";
        outside = base / "outside";
        for (const auto& d : {home, data, w, w2, outside})
            fs::create_directories(d);
        put(outside / "secret.txt", "the secret\n");
        put(data / "accounts.json", "{}");
        put(w2 / "beside.txt", "beside\n");
        ctx.file = data / "workspace.json";
        ctx.data_dir = data;
        ctx.home = home;
        list_folders({w.string()});
    }
    ~Scratch() override {
        // The hook is set outside this object and may hold references to a test's locals, so it
        // must not outlive the test.
        set_open_hook_for_tests(nullptr);
        fs::remove_all(base);
    }

    // Writes the file directly, without the checks of `workspace_config`, so a test can list a
    // folder that does not exist.
    void list_folders(const std::vector<std::string>& folders) {
        put(ctx.file, json{{"folders", folders}}.dump());
    }

    // Goes straight to the handler, with no server between.
    json call(const std::string& op, json body) {
        return handle_workspace_call(ctx, "/api/ws/" + op, body);
    }
};

}  // namespace wstest
