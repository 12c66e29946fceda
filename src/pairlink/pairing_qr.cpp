/*
 * Turns a link into a QR code drawn as SVG text. pairing_qr_svg checks the link's prefix and
 * length, encode_qr has libqrencode build the symbol and copies its modules, and qr_svg_document
 * draws them. A refused link or a failed encoding comes back as an error reply.
 */
#include "pairlink/pairing_qr.hpp"

#include <qrencode.h>

#include <memory>
#include "core/json_member.hpp"

namespace tovik::pairlink {

using nlohmann::json;

namespace {

constexpr int kQuiet = 4;
constexpr int kMinSide = 240;
constexpr std::size_t kMaxLink = 200;

}  // namespace

std::optional<QrModules> encode_qr(std::string_view text, int min_version) {
    // The encoder reads a C string; a NUL inside would silently cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string owned(text);
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(owned.c_str(), min_version, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) return std::nullopt;
    QrModules m;
    m.width = code->width;
    m.dark.resize(static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.width));
    // Only the lowest bit of a libqrencode data byte is the colour; the higher bits describe the
    // module's role and must be masked off.
    for (std::size_t i = 0; i < m.dark.size(); ++i)
        m.dark[i] = (code->data[i] & 1) != 0;
    return m;
}

std::string qr_svg_document(const QrModules& code) {
    const int n = code.width + 2 * kQuiet;
    // Rounds up to whole pixels per module so that edges stay sharp. A 21-module symbol gives n =
    // 29 and m = 268 / 29 = 9, so the side is 261 pixels; m = 8 would give only 232.
    const int m = std::max(1, (kMinSide + n - 1) / n);
    const std::string s = std::to_string(n * m);
    const std::string ms = std::to_string(m);
    std::string path;
    path.reserve(code.dark.size() * 8);
    for (int row = 0; row < code.width; ++row) {
        for (int col = 0; col < code.width; ++col) {
            if (!code.dark[static_cast<std::size_t>(row) * code.width + col]) continue;
            const std::string x = std::to_string((col + kQuiet) * m);
            const std::string y = std::to_string((row + kQuiet) * m);
            // One closed square per dark module: with m = 9 the top left one is "M36
            // 36h9v9H36V36".
            path += "M" + x + " " + y + "h" + ms + "v" + ms + "H" + x + "V" + y;
        }
    }
    return "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
           "version=\"1.1\" width=\"" +
           s + "\" height=\"" + s + "\" viewBox=\"0 0 " + s + " " + s +
           "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" +
           s + "\" fill=\"#ffffff\"/><path fill=\"#0b0d17\" d=\"" + path + "\"/></svg>";
}

json pairing_qr_svg(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size() || text.size() > kMaxLink || !text.starts_with(prefix)) {
        return fail_reply("not a pairing link");
    }
    const auto code = encode_qr(text);
    if (!code) return fail_reply("could not draw the code");
    return {{"ok", true}, {"svg", qr_svg_document(*code)}};
}

}  // namespace tovik::pairlink
