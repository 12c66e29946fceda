// libFuzzer target: any bytes as the record streams of a binary workbook; the reader must neither
// crash nor read out of bounds, and keeps at most its rows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extract/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto sheets = tovik::extract::xlsb_workbook_sheets(bytes);
    const auto strings = tovik::extract::xlsb_shared_strings(bytes);
    tovik::extract::SheetGrid grid;
    tovik::extract::xlsb_sheet_cells(bytes, strings, grid);
    if (grid.rows.size() > 400 || (grid.any && grid.max_row < grid.min_row)) __builtin_trap();
    (void)sheets;
    return 0;
}
