/*
 * Turns an attached file, sent as base64 in a JSON body, into plain text by way of a separate
 * helper process. The host side decodes the data, checks size and kind, then passes the bytes to
 * the helper and reads back one JSON object. Failures at each of these stages become a reply with
 * a readable message. The text clean-up is called from the helper, so the text arriving here is
 * already tidied.
 */
#include "extract/extract.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "core/json_member.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace tovik::extract {

namespace {

using nlohmann::json;

// 20 * 1024 * 1024 bytes, the "20 MB" of the messages below.
constexpr std::size_t kMaxBytes = 20971520;

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// TOVIK_EXTRACT, else tovik-extract beside the running program.
std::string helper_path() {
    if (const char* p = std::getenv("TOVIK_EXTRACT"); p && *p) return p;
    std::error_code ec;
    // The error_code overload keeps an unreadable link from throwing.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "tovik-extract").string();
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    // Empty text passes this test and decodes to an empty string, not to nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            // Padding only at the very end, and only in the last two places.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once a '=' was seen, another character in the group is refused; a '=' anywhere else
            // fails because base64_value gives -1.
            if (pad > 0 || (v[k] = base64_value(c)) < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4, 0, so n is 0x4D6100; with one
        // pad, the two bytes 4D 61 ("Ma") are written.
        const std::uint32_t n =
            (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string clean_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool last_empty = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        // This also takes the '\r' of Windows line ends. "a  \n\n\n b" comes out as "a\n\n b\n":
        // the last line gains a line break if it had none.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.remove_suffix(1);
        if (line.empty()) {
            if (!last_empty) out += '\n';
            last_empty = true;
        } else {
            out.append(line);
            out += '\n';
            last_empty = false;
        }
    }
    return out;
}

json extract_document(const json& body) {
    const json name_v = member_or_null(body, "name"), b64 = member_or_null(body, "b64");
    const std::string name = name_v.is_string() ? name_v.get<std::string>() : "file";
    const auto dot = name.rfind('.');
    // Without a dot the whole name counts as the extension, so a file called "pdf" is read as a
    // PDF.
    std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!b64.is_string()) return fail_reply("the file could not be read");
    std::string_view data = b64.get_ref<const std::string&>();
    // Cuts off a data URL's head, such as "data:application/pdf;base64,"; base64 itself has no
    // comma.
    if (const auto comma = data.rfind(','); comma != std::string_view::npos)
        data.remove_prefix(comma + 1);
    // A cheap check before decoding. It counts padding as bytes, hence the margin: a file of
    // exactly 20971520 bytes has 27962028 characters, which gives 20971521 here and must pass. The
    // exact check follows the decoding.
    if (data.size() / 4 * 3 > kMaxBytes + 3) return fail_reply(name + " is larger than 20 MB");
    const auto bytes = decode_base64(data);
    if (!bytes) return fail_reply("the file could not be read");
    if (bytes->size() > kMaxBytes) return fail_reply(name + " is larger than 20 MB");

    const bool pdf = ext == "pdf";
    if (!pdf && ext != "xlsx" && ext != "xlsm" && ext != "xlsb" && ext != "xls" && ext != "ods") {
        return fail_reply(name + ": this kind of file is read in the window, not here");
    }
    const std::string kind = pdf ? "pdf" : "sheet";
    const std::string crashed =
        pdf ? "this PDF could not be read (damaged or encrypted)"
            : "this spreadsheet could not be read: the reader stopped on it (damaged, or too large "
              "once unpacked)";
    SpawnOptions opts;
    opts.argv = {helper_path(), pdf ? "pdf" : ext};
    const RunOutput run = run_child(opts, *bytes, std::chrono::seconds(120));
    // The helper exits with 0 even when it reports an error, so any other code means it was
    // stopped or died.
    if (!run.started || run.timed_out || run.exit_code != 0) return fail_reply(crashed);
    // With exceptions off, broken output gives a discarded value, which is_object then refuses.
    const json out = json::parse(run.out, nullptr, false);
    if (!out.is_object() || !out.contains("ok")) return fail_reply(crashed);
    if (out["ok"] != true) {
        return fail_reply(
            (pdf ? "this PDF could not be read: " : "this spreadsheet could not be read: ") +
            out.value("error", std::string("unknown error")));
    }
    const std::string text = out.value("text", "");
    // A readable sheet puts at least its header line in the text, so a workbook gets here only
    // when no sheet could be read.
    if (trim(text).empty()) {
        return fail_reply(name + " has no text Tovik can read (a scanned PDF needs OCR first)");
    }
    // "chars" counts the whole cleaned text, while the helper cuts "text" to 40000 characters, so
    // the two differ when "truncated" is true.
    json reply = {{"ok", true},
                  {"kind", kind},
                  {"name", name},
                  {"text", text},
                  {"chars", out.value("chars", 0)},
                  {"truncated", out.value("truncated", false)}};
    if (!pdf) reply["sheets"] = out.value("sheets", 0);
    return reply;
}

}  // namespace tovik::extract
