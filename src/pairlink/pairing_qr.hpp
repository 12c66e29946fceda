// The pairing code: a companion link drawn as a QR code in a self-contained SVG document.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::pairlink {

// A QR symbol's modules, row by row, true for dark.
struct QrModules {
    int width = 0;
    std::vector<bool> dark;
};

// The text at level M, case kept, with mixed segments, at version `min_version` or the smallest
// that holds it (0); nothing when the encoder fails.
std::optional<QrModules> encode_qr(std::string_view text, int min_version = 0);

// The SVG document of a symbol with a 4-module quiet zone, at least 240 pixels a side.
std::string qr_svg_document(const QrModules& code);

// {ok, svg} for a link that starts with `prefix` (the companion address and "#") and is at most
// 200 bytes long, else {ok: false, error}.
nlohmann::json pairing_qr_svg(std::string_view text, std::string_view prefix);

}  // namespace tovik::pairlink
