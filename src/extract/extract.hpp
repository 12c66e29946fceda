// Attached PDFs and spreadsheets as plain text for the chat (POST /api/extract). The readers run in
// the helper program `tovik-extract` under limits, so a crash or a bomb in a file ends the helper,
// never the host.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::extract {

// The host's side: decode, check, run the helper, answer {ok, kind, name, text, chars, truncated}.
nlohmann::json extract_document(const nlohmann::json& body);

// Standard base64 with padding; nothing when the text is not that.
std::optional<std::string> decode_base64(std::string_view text);

// Lines with trailing white space removed, runs of empty lines as one.
std::string clean_text(std::string_view text);

// ---- the helper's side

// One sheet as read: its name, whether it could be read, its used range, and the cell texts of
// the first 400 rows of that range (the rest only widens the range).
struct SheetGrid {
    std::string name;
    bool readable = true;
    bool any = false;
    std::uint32_t min_row = 0, max_row = 0, min_col = 0, max_col = 0;
    std::map<std::uint32_t, std::map<std::uint32_t, std::string>> rows;
    void put(std::uint32_t row, std::uint32_t col, std::string text);
    // Whether a cell of this row would be written out; others need only widen the range.
    bool keeps(std::uint32_t row) const {
        return rows.size() < 400 || row <= std::prev(rows.end())->first;
    }
    void widen(std::uint32_t row, std::uint32_t col);
};

struct Workbook {
    std::string error;  // set when it could not be opened
    std::vector<SheetGrid> sheets;
    std::size_t sheet_count = 0;  // every sheet of the workbook, read or not
};

// Inflation bounds of zipped workbooks.
constexpr std::uint64_t kPartInflateMax = 256ull << 20;
constexpr std::uint64_t kFileInflateMax = 512ull << 20;

Workbook read_workbook(std::string_view bytes, const std::string& ext);
// The sheets' text: a header per sheet and up to 400 rows of cells joined by ",".
std::string sheets_text(const Workbook& book);
// A PDF's text, or the reader's error in `error`.
std::string pdf_text(std::string_view bytes, std::string& error);

// [MS-XLSB] record streams, exposed for the fuzzer: the sheet names and relation ids of
// workbook.bin, the strings of sharedStrings.bin, and the cells of one sheet's records.
struct XlsbSheetRef {
    std::string name, rel_id;
};
std::vector<XlsbSheetRef> xlsb_workbook_sheets(std::string_view records);
std::vector<std::string> xlsb_shared_strings(std::string_view records);
void xlsb_sheet_cells(std::string_view records, const std::vector<std::string>& strings,
                      SheetGrid& grid);

// Plain forms of cell values.
std::string number_text(double v);
std::string xl_error_text(std::uint8_t code);

}  // namespace tovik::extract
