/*
 * Answers the window's requests that reach the desktop: opening a link, saving a file, showing a
 * window, quitting. A body field of the wrong type is treated as absent, and a refusal comes back
 * as a reply with ok false. Input is narrowed before it leaves the program: a link passes
 * link_allowed before the opener starts, and a file name passes sanitize_file_name before the save
 * dialog gets it. Two environment variables stand in for the browser and the dialog in tests.
 */
#include "desktop/shell_handlers.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <openssl/evp.h>

#include "core/process.hpp"
#include "core/sandbox.hpp"
#include "core/text.hpp"
#include "gateway/addresses.hpp"
#include "host/host.hpp"
#include "platform/os_info.hpp"
#include "updates/updater.hpp"

namespace tovik::app {

namespace {

// Decodes one UTF-8 code point at s[i] (the text is valid UTF-8 or the byte stands for itself).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. For the bytes E2 80 A8, n is 3 and the loop builds 0x2 << 12
    // | 0x00 << 6 | 0x28 = 0x2028, which refused_in_link rejects.
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence that would run past the end is read as one byte, so s[i + k] stays inside the
    // text.
    if (i + static_cast<std::size_t>(n) > s.size()) n = 1;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    return cp;
}

bool refused_in_link(char32_t c) {
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"') return true;  // controls, blank
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
    }
    return c >= 0x2000 && c <= 0x200A;
}

// 50 * 1024 * 1024 bytes, applied to decoded base64 and to plain text alike.
constexpr std::size_t kMaxSaveBytes = 52428800;

// Strict standard base64 (padding required, no blanks); nullopt when the text is not that.
std::optional<std::size_t> base64_size(std::string_view s) {
    // The size comes from the length alone, so a limit can be checked before any buffer is taken.
    // "TWE=" gives 4 / 4 * 3 - 1 = 2. Empty text gives 0, not nullopt.
    if (s.size() % 4) return std::nullopt;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '=') {
            // Padding may stand only in the last two places. Once pad is counted, the other branch
            // refuses whatever follows, so "TW=E" fails.
            if (i + 2 < s.size()) return std::nullopt;
            ++pad;
        } else if (pad || !(std::isalnum(c) || c == '+' || c == '/')) {
            return std::nullopt;
        }
    }
    return s.size() / 4 * 3 - pad;
}

std::string test_switch(const char* name) {
    // An unset variable and an empty one both come back as "", so callers need only test for
    // empty.
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// Does nothing when the hook is unset; handle_show_main answers ok even then.
void show_main_window(App& app) {
    if (app.shell.show_main) app.shell.show_main();
}

void quit_app(App& app) {
    // The flag goes up before the engine stops, so code that reads it during the shutdown already
    // sees it set.
    quitting().exchange(true);
    shutdown_engine(app);
    install_pending_at_quit();
    exit_app(app, 0);
}

bool link_allowed(std::string_view url) {
    if (url.size() > 2047) return false;
    if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
    // next_code_point moves i past the whole character, so the loop has no step of its own.
    for (std::size_t i = 0; i < url.size();) {
        if (refused_in_link(next_code_point(url, i))) return false;
    }
    return true;
}

std::string sanitize_file_name(std::string_view name) {
    std::string kept;
    // Going byte by byte cannot split a character: the dropped ones are ASCII, which never occurs
    // inside a longer UTF-8 sequence. "a/b:c.txt" becomes "abc.txt".
    for (const char c : name) {
        if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) kept += c;
    }
    return std::string(utf8_prefix(kept, 120));
}

Reply handle_about(App&, const std::string&, const nlohmann::json&) {
    // "sandbox" is null when the sandbox is available, otherwise the text for its absence.
    return Reply::of({{"version", kVersion},
                      {"os", platform::os_name()},
                      {"arch", "x86_64"},
                      {"companion", gateway::companion_base()},
                      {"sandbox", sandbox_available() ? nlohmann::json()
                                                      : nlohmann::json(sandbox_missing_text())}});
}

Reply handle_open_link(App&, const std::string&, const nlohmann::json& body) {
    std::string url;
    if (body.is_object() && body.contains("url") && body["url"].is_string()) {
        url = body["url"].get<std::string>();
    }
    // A body without a text "url" leaves the string empty, and that fails here too.
    if (!link_allowed(url)) return Reply::of({{"ok", false}, {"error", "only http(s) links open"}});
    // Tests capture the address instead of starting a browser.
    if (const auto log = test_switch("TOVIK_TEST_OPEN_LOG"); !log.empty()) {
        std::ofstream(log, std::ios::app) << url << "\n";
        return Reply::of({{"ok", true}, {"error", nullptr}});
    }
    // The address is one argument of the desktop's opener; no shell ever sees it.
    const bool started = spawn_detached(
        {"xdg-open", url}, {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                            "XDG_*", "BROWSER", "DESKTOP_SESSION"});
    return Reply::of({{"ok", started}, {"error", nullptr}});
}

Reply handle_save_file(App& app, const std::string&, const nlohmann::json& body) {
    auto text_field = [&](const char* key) -> const std::string* {
        if (!body.is_object()) return nullptr;
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* name_in = text_field("name");
    const std::string name = sanitize_file_name(name_in ? *name_in : "tovik-export.txt");
    std::string decoded;
    const std::string* text_in = text_field("text");
    // When both fields are present, "b64" wins over "text".
    if (const std::string* b64 = text_field("b64")) {
        const auto size = base64_size(*b64);
        if (!size) {
            return Reply::of({{"ok", false}, {"error", "The file's bytes are not valid base64."}});
        }
        // Refusing here comes before the buffer is allocated, and it keeps the length within the
        // int that EVP_DecodeBlock takes.
        if (*size > kMaxSaveBytes)
            return Reply::of({{"ok", false}, {"error", "too large to save"}});
        // The decoder writes three bytes for every four characters, padding included, so the
        // buffer needs the full size: 3 bytes for "TWE=", cut to 2 afterwards.
        decoded.resize(b64->size() / 4 * 3);
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                      reinterpret_cast<const unsigned char*>(b64->data()),
                                      static_cast<int>(b64->size()));
        if (n < 0) {
            return Reply::of({{"ok", false}, {"error", "The file's bytes are not valid base64."}});
        }
        decoded.resize(*size);  // the block decoder counts the padding as bytes
        text_in = &decoded;
    }
    static const std::string empty;
    // With neither field given, an empty file is saved.
    const std::string& text = text_in ? *text_in : empty;
    if (text.size() > kMaxSaveBytes)
        return Reply::of({{"ok", false}, {"error", "too large to save"}});
    // "report.csv" gives ext "csv", upper "CSV" and the pattern "*.csv"; a name without a dot is
    // offered as "txt".
    const auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "txt" : name.substr(dot + 1);
    std::string upper = ext;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::optional<std::string> chosen;
    if (const auto answer = test_switch("TOVIK_TEST_SAVE_DIALOG"); !answer.empty()) {
        if (answer != "cancel") chosen = answer;
    } else if (app.shell.save_dialog) {
        chosen = app.shell.save_dialog({"Save", name, upper, "*." + ext});
    } else {
        return Reply::of({{"ok", false}, {"error", "Saving a file needs the desktop window."}});
    }
    if (!chosen) return Reply::of({{"ok", false}, {"cancelled", true}});
    std::ofstream out(*chosen, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a full disk shows in the test below; left to the destructor,
    // the failure would go unnoticed.
    if (out) out.close();
    if (!out) {
        return Reply::of({{"ok", false}, {"error", std::string(std::strerror(errno))}});
    }
    return Reply::of({{"ok", true}, {"path", *chosen}});
}

Reply handle_show_main(App& app, const std::string&, const nlohmann::json&) {
    show_main_window(app);
    return Reply::of({{"ok", true}});
}

Reply handle_open_editor(App& app, const std::string&, const nlohmann::json& body) {
    if (!app.shell.open_editor) {
        return Reply::of({{"ok", false}, {"error", "The Tovik Editor needs the desktop window."}});
    }
    std::optional<std::string> strategy;
    if (body.is_object()) {
        const auto it = body.find("strategy");
        if (it != body.end() && it->is_string()) strategy = it->get<std::string>();
    }
    return Reply::of(app.shell.open_editor(strategy));
}

Reply handle_quit(App& app, const std::string&, const nlohmann::json&) {
    // The reply is built only after quit_app has returned.
    quit_app(app);
    return Reply::of({{"ok", true}});
}

}  // namespace tovik::app
