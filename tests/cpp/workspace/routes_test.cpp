/*
 * Takes the folder picker's handler through its sources of an answer in turn: an error with
 * neither window nor test switch, then the switch, then the window's chooser. The app is pointed
 * at the fixture's data folder, so the list starts with `w` alone.
 */
#include "workspace/routes.hpp"
#include "fixture.hpp"
#include "state/app.hpp"

using namespace wstest;

namespace {

void set(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

}  // namespace

TEST_F(Scratch, ThePickerAnswersWithoutAWindowThroughItsTestSwitchOrNotAtAll) {
    set("TOVIK_MARKETS_DATA", data.string());
    tovik::app::App app;
    ::unsetenv("TOVIK_TEST_PICK_FOLDER");
    auto pick = [&] { return handle_pick_folder(app, "/api/ws/pick", json::object()).value; };
    EXPECT_EQ(pick(),
              (json{{"ok", false}, {"error", "Picking a folder needs the desktop window."}}));

    set("TOVIK_TEST_PICK_FOLDER", "cancel");
    // A cancelled pick is no error; it answers with the unchanged list.
    EXPECT_EQ(pick()["folders"].size(), 1u);
    set("TOVIK_TEST_PICK_FOLDER", w2.string());
    EXPECT_EQ(pick()["folders"][1]["path"], w2.string());

    // With a window, its chooser is asked with the title.
    ::unsetenv("TOVIK_TEST_PICK_FOLDER");
    std::string asked;
    app.shell.pick_folder = [&](const std::string& title) -> std::optional<std::string> {
        asked = title;
        return std::nullopt;
    };
    EXPECT_EQ(pick()["ok"], true);
    EXPECT_EQ(asked, "Add a folder to Tovik's workspace");
    ::unsetenv("TOVIK_MARKETS_DATA");
}
