// A desk's Python rig runs sealed: it sees neither the desk's process nor this PC's files.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/sandbox.hpp"
#include "desk_harness.hpp"
#include "py/py_runtime.hpp"

namespace {

using nlohmann::json;
using tovik::test::kTen;
namespace fs = std::filesystem;

TEST(SealedRigs, APythonRigSeesNothingOfTheDeskOrThisPC) {
    if (!tovik::sandbox_available()) GTEST_SKIP() << tovik::sandbox_missing_text();
    const fs::path dir = fs::temp_directory_path() / ("sealed-rig-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "secret.txt") << "rig-secret-5d2a";
    tovik::py::seal_children(true);
    // The desk is this process: its environment and a file beside it are what the rig tries.
    const std::string script =
        "def on_bar(ctx):\n    if ctx.index == 5:\n        seen = []\n"
        "        for p in ['/proc/" +
        std::to_string(::getpid()) + "/environ', '" + (dir / "secret.txt").string() +
        "']:\n"
        "            try:\n"
        "                if open(p, 'rb').read(): seen.append(p)\n"
        "            except Exception:\n                pass\n"
        "        ctx.explain('seen: ' + ' '.join(seen))\n";
    tovik::test::DeskHarness h;
    h.desk.rig_time.bar_s = 30;
    h.desk.rig_time.start_s = 30;  // the user's Python may take seconds to start on a loaded PC
    json bars = json::array();
    for (int i = 5; i > 0; --i)
        bars.push_back({kTen / 1000 - 60 * i, 1.1, 1.1002, 1.0998, 1.1001, 50, 12});
    const json started = h.send({{"cmd", "bot_start"},
                                 {"bot", "probe.ab12cd34"},
                                 {"name", "Probe"},
                                 {"script", script},
                                 {"symbol", "EURUSD"},
                                 {"tf", 60},
                                 {"bars", bars}});
    ASSERT_EQ(started["ok"], true) << started;
    std::vector<std::string> said;
    for (int minute : {0, 1})
        for (const auto& e : h.quote("EURUSD", 1.1, 1.10012, kTen + minute * 60000))
            if (e.value("ev", "") == "explain") said.push_back(e["text"]);
    tovik::py::seal_children(false);
    fs::remove_all(dir);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "seen: ");
}

}  // namespace
