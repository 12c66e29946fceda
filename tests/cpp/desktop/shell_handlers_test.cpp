/*
 * Calls the desktop shell's handlers directly with JSON bodies and checks their replies, covering
 * links, file saving, system details and the editor window. Dialogs and windows are replaced in
 * two ways: by functions set on `app.shell`, which record what they were asked, or by environment
 * variables that name a log or a target file. Bad input is expected back as an `ok: false` reply,
 * and the save tests also check that it is refused before a dialog appears.
 */
#include "desktop/shell_handlers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "../app/test_env.hpp"
#include "platform/os_info.hpp"

using namespace tovik::app;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(OpenLink, AddressCheck) {
    // The base is 20 characters long, so padding it with 2027 gives 2047, the longest address
    // allowed; one more makes 2048, which is refused.
    const std::string base = "https://example.com/";
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://example.com/a?b=c", true},
        {"http://example.com", true},
        {base + std::string(2047 - base.size(), 'a'), true},
        {base + std::string(2048 - base.size(), 'a'), false},
        {"HTTPS://example.com", false},
        {"javascript:alert(1)", false},
        {"mailto:a@b.c", false},
        {"", false},
        {"https://a b", false},
        {"https://a\tb", false},
        {"https://a\nb", false},
        {"https://a\"b", false},
        {"https://a\x7f"
         "b",
         false},
        {"https://a\xC2\xA0"
         "b",
         false},  // no-break space
        {"https://a\xE2\x80\xA8"
         "b",
         false},  // line separator
        {"https://a\xE3\x80\x80"
         "b",
         false},  // ideographic space
        {"https://\xC3\xA9t\xC3\xA9.fr", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_allowed(c.url), c.allowed) << c.url;
}

TEST(OpenLink, RefusesWithTheSentenceAndOpensThroughTheTestSwitch) {
    App app;
    const auto log = fs::temp_directory_path() / ("open-" + std::to_string(getpid()) + ".log");
    fs::remove(log);
    ScopedEnv e("TOVIK_TEST_OPEN_LOG", log.c_str());
    // A wrong scheme, a number, a missing key and a null body get the same refusal, so a caller
    // cannot tell them apart.
    for (const json& body :
         {json{{"url", "javascript:x"}}, json{{"url", 5}}, json::object(), json()}) {
        EXPECT_EQ(handle_open_link(app, "/api/open", body).value,
                  json({{"ok", false}, {"error", "only http(s) links open"}}));
    }
    EXPECT_FALSE(fs::exists(log));
    // Success still carries an `error` key, set to null, and the comparison covers the whole
    // object.
    EXPECT_EQ(handle_open_link(app, "/api/open", {{"url", "https://example.com/x"}}).value,
              json({{"ok", true}, {"error", nullptr}}));
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "https://example.com/x");
    fs::remove(log);
}

TEST(SaveFile, NamesFiltersAndOutcomes) {
    struct Case {
        std::string in, out;
    } names[] = {
        {"a/b:c.csv", "abc.csv"},
        {"\\/:*?\"<>|", ""},
        {std::string(200, 'x'), std::string(120, 'x')},
        {"\xC3\xA9" + std::string(150, 'y'), "\xC3\xA9" + std::string(119, 'y')},  // characters
    };
    // The limit is 120 characters, not bytes: "é" followed by 150 letters keeps 119 of them, which
    // makes 121 bytes. A name made up of nothing but forbidden characters becomes empty.
    for (const auto& c : names)
        EXPECT_EQ(sanitize_file_name(c.in), c.out);

    App app;
    tovik::shell::SaveDialog seen;
    // Stands in for the dialog: it keeps the request for the checks below and returns nothing,
    // which the handler reports as cancelled and not as an error.
    app.shell.save_dialog = [&](const tovik::shell::SaveDialog& d) -> std::optional<std::string> {
        seen = d;
        return std::nullopt;
    };
    EXPECT_EQ(handle_save_file(app, "", {{"name", "a/b:c.csv"}, {"text", "x"}}).value,
              json({{"ok", false}, {"cancelled", true}}));
    EXPECT_EQ(seen.title, "Save");
    EXPECT_EQ(seen.proposed_name, "abc.csv");
    // The filter follows the proposed name's extension; a name without one, such as "notes" below,
    // falls back to TXT.
    EXPECT_EQ(seen.filter_name, "CSV");
    EXPECT_EQ(seen.filter_pattern, "*.csv");
    handle_save_file(app, "", {{"name", "notes"}});
    EXPECT_EQ(seen.filter_name, "TXT");
    EXPECT_EQ(seen.filter_pattern, "*.txt");
    // A null body is accepted and gets the default name.
    handle_save_file(app, "", json());
    EXPECT_EQ(seen.proposed_name, "tovik-export.txt");

    // Cleared so that the title "Save" from an earlier call cannot hide whether a dialog was asked
    // for here.
    seen = {};
    // The limit is 50 MiB, 50 * 1024 * 1024 = 52428800 bytes; this text is one byte over, and the
    // one saved below meets it exactly.
    EXPECT_EQ(handle_save_file(app, "", {{"text", std::string(52428801, 'a')}}).value,
              json({{"ok", false}, {"error", "too large to save"}}));
    EXPECT_EQ(seen.title, "");  // refused before any dialog

    const auto target = fs::temp_directory_path() / ("save-" + std::to_string(getpid()) + ".txt");
    {
        // While this variable is set it takes precedence over the dialog function above, which
        // would have cancelled the save.
        ScopedEnv e("TOVIK_TEST_SAVE_DIALOG", target.c_str());
        EXPECT_EQ(handle_save_file(app, "", {{"text", std::string(52428800, 'a')}}).value["ok"],
                  true);
        EXPECT_EQ(fs::file_size(target), 52428800u);
        EXPECT_EQ(handle_save_file(app, "", {{"name", "x"}}).value,
                  json({{"ok", true}, {"path", target.string()}}));
        EXPECT_EQ(fs::file_size(target), 0u);  // no text writes an empty file
    }
    {
        // The folder does not exist, so the write fails; the handler must return the reason as
        // text and not throw.
        ScopedEnv e("TOVIK_TEST_SAVE_DIALOG", "/nonexistent-dir/x.txt");
        const json r = handle_save_file(app, "", {{"text", "x"}}).value;
        EXPECT_EQ(r["ok"], false);
        EXPECT_TRUE(r["error"].is_string() && !r["error"].get<std::string>().empty());
    }
    fs::remove(target);
}

TEST(SaveFile, Base64BytesAreDecodedOrRefused) {
    App app;
    bool asked = false;
    app.shell.save_dialog = [&](const tovik::shell::SaveDialog&) -> std::optional<std::string> {
        asked = true;
        return std::nullopt;
    };
    const std::string bad = "The file's bytes are not valid base64.";
    // In turn: a length that is no multiple of four, data after padding, too much padding, a
    // space, a line break, a character outside the alphabet, and padding at the start. Decoding is
    // strict, so even a trailing line break is refused.
    for (const char* in : {"abc", "ab=c", "a===", "ab c", "YWJj\n", "YW*j", "=AAA"}) {
        asked = false;
        EXPECT_EQ(handle_save_file(app, "", {{"name", "x.png"}, {"b64", in}}).value,
                  json({{"ok", false}, {"error", bad}}))
            << in;
        EXPECT_FALSE(asked) << in;  // refused before any dialog
    }
    // 50 MiB and one byte, decoded
    EXPECT_EQ(handle_save_file(app, "", {{"b64", std::string(69905068, 'A')}}).value,
              json({{"ok", false}, {"error", "too large to save"}}));

    const auto target = fs::temp_directory_path() / ("save-" + std::to_string(getpid()) + ".png");
    ScopedEnv e("TOVIK_TEST_SAVE_DIALOG", target.c_str());
    struct Case {
        const char* b64;
        // Strings holding zero bytes are built with an explicit length, since a plain literal
        // would end at the first zero. "/+8A" carries the sextets 63, 62, 60 and 0, which join to
        // the bytes ff ef 00.
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"AA==", std::string(1, '\0')},
        {"AAE=", std::string("\0\1", 2)},
        {"/+8A", std::string("\xff\xef\0", 3)},
    };
    for (const auto& c : cases) {
        // `b64` wins over `text`
        const json body = {{"name", "x.png"}, {"b64", c.b64}, {"text", "ignored"}};
        EXPECT_EQ(handle_save_file(app, "", body).value["ok"], true) << c.b64;
        // Each save replaces the same target, so the bytes read must be this case's alone, with
        // nothing left from a longer one before it.
        std::ifstream in(target, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(got, c.bytes) << c.b64;
    }
    // Four characters decode to three bytes: 69905064 / 4 * 3 = 52428798, the largest unpadded
    // size within the limit. The next group of four gives 52428801, the size refused above.
    EXPECT_EQ(handle_save_file(app, "", {{"b64", std::string(69905064, 'A')}}).value["ok"], true);
    EXPECT_EQ(fs::file_size(target), 52428798u);
    fs::remove(target);
}

TEST(About, NamesTheSystemAndKernel) {
    using tovik::platform::os_name_from;
    // `PRETTY_NAME` wins over `NAME`, which serves as the fallback and may be unquoted. With both
    // texts empty the answer is "Linux", without an empty kernel part.
    EXPECT_EQ(
        os_name_from("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                     "6.1.0-18-amd64"),
        "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)");
    EXPECT_EQ(os_name_from("NAME=Arch\n", "6.9"), "Arch (kernel 6.9)");
    EXPECT_EQ(os_name_from("", ""), "Linux");
    App app;
    const json a = handle_about(app, "/api/about", nullptr).value;
    EXPECT_EQ(a["version"], "0.3.0");
    EXPECT_EQ(a["arch"], "x86_64");
    EXPECT_NE(a["os"].get<std::string>().find("(kernel "), std::string::npos);
}

TEST(OpenEditor, PassesOnlyATextStrategyAndSaysWhenThereIsNoWindow) {
    App app;
    // No `open_editor` function has been set yet, and the handler answers with an error in that
    // state.
    EXPECT_EQ(handle_open_editor(app, "", {{"strategy", "s1"}}).value,
              json({{"ok", false}, {"error", "The Tovik Editor needs the desktop window."}}));
    std::vector<std::optional<std::string>> seen;
    // Answers "new" on the first call and "existing" afterwards, so the replies also show that the
    // handler passes the function's result through.
    app.shell.open_editor = [&](const std::optional<std::string>& s) {
        seen.push_back(s);
        return json({{"ok", true}, {"opened", seen.size() == 1 ? "new" : "existing"}});
    };
    EXPECT_EQ(handle_open_editor(app, "", {{"strategy", "s1"}}).value,
              json({{"ok", true}, {"opened", "new"}}));
    // None of these bodies holds a text under `strategy`; the bare string "s2" must not be taken
    // for one. The editor opens each time, only without a strategy.
    for (const json& body : {json{{"strategy", 7}}, json{{"strategy", nullptr}}, json::object(),
                             json(nullptr), json("s2")})
        EXPECT_EQ(handle_open_editor(app, "", body).value["opened"], "existing") << body;
    // One call with a strategy plus the five bodies above; the call made before the function was
    // set is not recorded.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "s1");
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_FALSE(seen[i].has_value()) << i;
}
