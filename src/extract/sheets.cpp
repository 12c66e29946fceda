// Workbooks as cell grids: xls through freexl, xlsx, xlsm and ods through libzip and pugixml, and
// xlsb through our own reader of its record streams.
#include <fcntl.h>
#include <freexl.h>
#include <unistd.h>
#include <zip.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "core/text.hpp"
#include "extract/extract.hpp"

namespace tovik::extract {

namespace {

// Sheets beyond this are not read, but sheet_count still includes them.
constexpr std::size_t kMaxSheets = 10;
// The same 400 stands as a literal in SheetGrid::keeps and in the fuzz target; the three must
// change together.
constexpr std::size_t kKeptRows = 400;

// ---- zipped workbooks

struct Zip {
    // Null when opening failed. has() copes with that, but part() hands it straight to libzip, so
    // read_workbook checks it first.
    zip_t* archive = nullptr;
    std::uint64_t inflated = 0;  // over the whole file
    // Set when the archive could not be opened or a part went over the bounds. It stays empty for
    // a missing part, which is how the readers tell one absent sheet from a workbook to give up
    // on.
    std::string error;

    explicit Zip(std::string_view bytes) {
        zip_error_t err;
        zip_error_init(&err);
        // The 0 leaves ownership with the caller: libzip reads from `bytes` in place, so they must
        // outlive this object.
        zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
        if (src) archive = zip_open_from_source(src, ZIP_RDONLY, &err);
        if (!archive) {
            error = zip_error_strerror(&err);
            // Only a successful open hands the source to the archive; after a failure it has to be
            // freed here.
            if (src) zip_source_free(src);
        }
        zip_error_fini(&err);
    }
    ~Zip() {
        // Discarding closes the archive without trying to write anything back.
        if (archive) zip_discard(archive);
    }
    bool has(const std::string& name) const {
        return archive && zip_name_locate(archive, name.c_str(), 0) >= 0;
    }
    // The part's bytes, inflated no further than the bounds; nothing when missing or over them.
    std::optional<std::string> part(const std::string& name) {
        zip_file_t* f = zip_fopen(archive, name.c_str(), 0);
        if (!f) return std::nullopt;
        std::string out;
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
            // Counts the bytes that really come out, not the size the archive declares. The test
            // runs before the append, so `out` never grows beyond kPartInflateMax.
            inflated += static_cast<std::uint64_t>(n);
            if (out.size() + static_cast<std::size_t>(n) > kPartInflateMax ||
                inflated > kFileInflateMax) {
                zip_fclose(f);
                error = "it unpacks to more than the reader allows";
                return std::nullopt;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        zip_fclose(f);
        // A read error looks like a missing part to the caller, since `error` is left alone.
        if (n < 0) return std::nullopt;
        return out;
    }
};

std::string_view local_name(const char* name) {
    std::string_view n(name);
    // "x:row" becomes "row", so a file may bind its namespaces to any prefix. The result points
    // into `name`.
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Finds "r:id" when asked for "id". The pointer belongs to the document and is null when no
// attribute matches.
const char* attr_local(const pugi::xml_node& node, std::string_view name) {
    for (const auto& a : node.attributes())
        if (local_name(a.name()) == name) return a.value();
    return nullptr;
}

template <class F>
void each_child(const pugi::xml_node& node, std::string_view name, F&& f) {
    // Looks at direct children only, in document order; a null node has none, so chained lookups
    // need no checks between them.
    for (auto c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) f(c);
}

pugi::xml_node child_local(const pugi::xml_node& node, std::string_view name) {
    for (auto c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    return {};
}

// Every text of <t> elements beneath, phonetic runs left out.
void collect_t(const pugi::xml_node& node, std::string& out) {
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        const auto n = local_name(c.name());
        // Phonetic runs hold the reading of text already present, which would otherwise appear
        // twice.
        if (n == "rPh") continue;
        if (n == "t")
            out += c.text().get();
        else
            collect_t(c, out);
    }
}

std::optional<pugi::xml_document> parse_xml(const std::string& text) {
    pugi::xml_document doc;
    // load_buffer works on its own copy, so `text` may go away before the document does.
    if (!doc.load_buffer(text.data(), text.size())) return std::nullopt;
    return doc;
}

// "BC12" as a zero-based row and column.
bool cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    std::uint64_t c = 0, r = 0;
    std::size_t i = 0;
    // Letters are digits in base 26 without a zero: "BC" is 2 * 26 + 3 = 55, so "BC12" gives
    // column 54 and row 11.
    for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i)
        c = c * 26 + static_cast<std::uint64_t>(std::toupper(ref[i]) - 'A' + 1);
    if (i == 0 || i == ref.size() || c > 16384) return false;
    for (; i < ref.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
        r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        // Tested after every digit, so a long run of digits cannot overflow r.
        if (r > 1048576) return false;
    }
    if (r == 0) return false;
    // The outputs are written only on success. read_xlsx ignores the result and relies on a bad
    // reference leaving its running position untouched.
    row = static_cast<std::uint32_t>(r - 1);
    col = static_cast<std::uint32_t>(c - 1);
    return true;
}

std::string number_from_text(const char* v) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    // The whole text must be a number, otherwise it is returned as it stands; an empty text stays
    // empty. "1.50" comes out as "1.5".
    if (end == v || *end) return v;
    return number_text(d);
}

std::string rel_target(const std::string& base, const std::string& target) {
    // Names in the archive have no leading slash: "/xl/worksheets/sheet1.xml" loses it, while
    // "worksheets/sheet1.xml" gets the base "xl/" in front.
    if (target.starts_with('/')) return target.substr(1);
    return base + target;
}

// The workbook's relation ids and the parts they name.
std::map<std::string, std::string> relations(Zip& zip, const std::string& part) {
    std::map<std::string, std::string> rels;
    auto text = zip.part(part);
    auto doc = text ? parse_xml(*text) : std::nullopt;
    // Without a readable relations part the map is empty, and the sheets that depend on it end up
    // unreadable.
    if (!doc) return rels;
    each_child(doc->document_element(), "Relationship", [&](const pugi::xml_node& r) {
        rels[r.attribute("Id").value()] = rel_target("xl/", r.attribute("Target").value());
    });
    return rels;
}

// Resolves in three steps: the relations map ids to parts, the shared strings are loaded as a
// list, and then each sheet's part is walked cell by cell into a grid.
Workbook read_xlsx(Zip& zip) {
    Workbook book;
    auto wb_text = zip.part("xl/workbook.xml");
    auto wb = wb_text ? parse_xml(*wb_text) : std::nullopt;
    if (!wb) {
        book.error = zip.error.empty() ? "no workbook part" : zip.error;
        return book;
    }
    auto rels = relations(zip, "xl/_rels/workbook.xml.rels");
    std::vector<std::string> strings;
    if (auto t = zip.part("xl/sharedStrings.xml"); t) {
        if (auto doc = parse_xml(*t)) {
            each_child(doc->document_element(), "si", [&](const pugi::xml_node& si) {
                std::string s;
                collect_t(si, s);
                // An item without text still takes a place, because cells refer to these strings
                // by position.
                strings.push_back(std::move(s));
            });
        }
    }
    std::vector<std::pair<std::string, std::string>> refs;
    each_child(
        child_local(wb->document_element(), "sheets"), "sheet", [&](const pugi::xml_node& s) {
            const char* id = attr_local(s, "id");
            // An unknown id leaves the part name empty, and the loop below marks that sheet
            // unreadable. Testing count first keeps rels[id] from adding an entry.
            refs.emplace_back(s.attribute("name").value(), id && rels.count(id) ? rels[id] : "");
        });
    book.sheet_count = refs.size();
    for (std::size_t i = 0; i < refs.size() && i < kMaxSheets; ++i) {
        SheetGrid grid;
        grid.name = refs[i].first;
        auto text = refs[i].second.empty() ? std::nullopt : zip.part(refs[i].second);
        // Going over the inflation bounds ends the whole workbook; a part that is merely missing
        // costs only its own sheet.
        if (!text && !zip.error.empty()) {
            book.error = zip.error;
            return book;
        }
        auto doc = text ? parse_xml(*text) : std::nullopt;
        if (!doc) {
            grid.readable = false;
            book.sheets.push_back(std::move(grid));
            continue;
        }
        std::uint32_t next_row = 0;
        each_child(child_local(doc->document_element(), "sheetData"), "row",
                   [&](const pugi::xml_node& row) {
                       // The row number is optional in the file. After a row with r="5" (index 4),
                       // a row without one gets index 5.
                       std::uint32_t r = next_row;
                       if (const auto n = row.attribute("r").as_uint(0); n > 0) r = n - 1;
                       next_row = r + 1;
                       std::uint32_t next_col = 0;
                       each_child(row, "c", [&](const pugi::xml_node& c) {
                           // A cell's own reference overrides the running position, row included;
                           // without one the cell follows its left neighbour.
                           std::uint32_t rr = r, cc = next_col;
                           if (const char* ref = c.attribute("r").value(); *ref)
                               cell_ref(ref, rr, cc);
                           next_col = cc + 1;
                           const std::string t = c.attribute("t").value();
                           const char* v = child_local(c, "v").text().get();
                           // Past the rows written out, a cell with a value only widens the range.
                           if (!grid.keeps(rr) && t != "s" && t != "inlineStr") {
                               if (*v) grid.widen(rr, cc);
                               return;
                           }
                           std::string text;
                           if (t == "s") {
                               const auto idx = std::strtoul(v, nullptr, 10);
                               // strtoul gives 0 for an empty text, so without the *v test a cell
                               // with no value would take the first shared string.
                               if (*v && idx < strings.size()) text = strings[idx];
                           } else if (t == "inlineStr") {
                               collect_t(child_local(c, "is"), text);
                           } else if (t == "b") {
                               text = *v ? (std::strcmp(v, "0") == 0 ? "false" : "true") : "";
                           } else if (t == "str" || t == "e") {
                               // A formula's text result or an error such as "#N/A" is already in
                               // its final form.
                               text = v;
                           } else if (*v) {
                               text = number_from_text(v);
                           }
                           grid.put(rr, cc, std::move(text));
                       });
                   });
        book.sheets.push_back(std::move(grid));
    }
    return book;
}

// Rows and cells of an ods table, with their repeat counts, through row groups.
void ods_rows(const pugi::xml_node& node, SheetGrid& grid, std::uint32_t& row) {
    // `row` is shared with the recursive calls, so numbering runs on through nested groups.
    for (auto c = node.first_child(); c && row < 1048576; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        const auto n = local_name(c.name());
        if (n == "table-row-group" || n == "table-header-rows" || n == "table-rows") {
            ods_rows(c, grid, row);
            continue;
        }
        if (n != "table-row") continue;
        // The count is held between 1 and the sheet's maximum, so `row` always moves on and the
        // addition below cannot overflow.
        const std::uint32_t repeat =
            std::max(1u, std::min(c.attribute("table:number-rows-repeated").as_uint(1), 1048576u));
        std::vector<std::pair<std::uint32_t, std::string>> cells;
        std::uint32_t col = 0;
        for (auto cell = c.first_child(); cell && col < 16384; cell = cell.next_sibling()) {
            const auto cn = local_name(cell.name());
            // Cells covered by a merged one still take up columns and must be counted, or
            // everything to their right would shift left.
            if (cn != "table-cell" && cn != "covered-table-cell") continue;
            const std::uint32_t span = std::max(
                1u, std::min(cell.attribute("table:number-columns-repeated").as_uint(1), 16384u));
            const std::string type = cell.attribute("office:value-type").value();
            std::string text;
            if (type == "float" || type == "percentage" || type == "currency") {
                text = number_from_text(cell.attribute("office:value").value());
            } else if (type == "boolean") {
                text = cell.attribute("office:boolean-value").value();
            } else {
                each_child(cell, "p", [&](const pugi::xml_node& p) {
                    // Paragraphs of one cell are joined by a blank, which keeps the cell on one
                    // line.
                    if (!text.empty()) text += ' ';
                    for (auto t = p.first_child(); t; t = t.next_sibling())
                        text += t.type() == pugi::node_pcdata ? t.value() : t.text().get();
                });
            }
            if (!text.empty()) {
                // A filled cell repeated 3 times from column 2 is stored in columns 2, 3 and 4.
                // Empty cells only move `col`, so a long blank tail costs nothing.
                for (std::uint32_t k = 0; k < span && col + k < 16384; ++k)
                    cells.emplace_back(col + k, text);
            }
            col += span;
        }
        if (cells.empty()) {
            // A blank row with a large repeat count is passed in one step instead of a loop.
            row += repeat;
            continue;
        }
        for (std::uint32_t k = 0; k < repeat && row < 1048576; ++k, ++row)
            for (const auto& [cc, t] : cells)
                grid.put(row, cc, t);
    }
}

Workbook read_ods(Zip& zip) {
    Workbook book;
    auto text = zip.part("content.xml");
    auto doc = text ? parse_xml(*text) : std::nullopt;
    if (!doc) {
        book.error = zip.error.empty() ? "no content part" : zip.error;
        return book;
    }
    const auto sheet = child_local(child_local(doc->document_element(), "body"), "spreadsheet");
    each_child(sheet, "table", [&](const pugi::xml_node& t) {
        // Counted before the limit is tested, so the total covers the sheets that are left out.
        ++book.sheet_count;
        if (book.sheets.size() >= kMaxSheets) return;
        SheetGrid grid;
        grid.name = t.attribute("table:name").value();
        std::uint32_t row = 0;
        ods_rows(t, grid, row);
        book.sheets.push_back(std::move(grid));
    });
    return book;
}

// Follows the same path as read_xlsx, with binary record streams for the workbook, strings and
// sheets; the relations part is still XML.
Workbook read_xlsb(Zip& zip) {
    Workbook book;
    auto wb = zip.part("xl/workbook.bin");
    if (!wb) {
        book.error = zip.error.empty() ? "no workbook part" : zip.error;
        return book;
    }
    auto rels = relations(zip, "xl/_rels/workbook.bin.rels");
    std::vector<std::string> strings;
    if (auto t = zip.part("xl/sharedStrings.bin"); t) strings = xlsb_shared_strings(*t);
    const auto refs = xlsb_workbook_sheets(*wb);
    book.sheet_count = refs.size();
    for (std::size_t i = 0; i < refs.size() && i < kMaxSheets; ++i) {
        SheetGrid grid;
        grid.name = refs[i].name;
        const auto target = rels.find(refs[i].rel_id);
        auto part = target == rels.end() ? std::nullopt : zip.part(target->second);
        if (!part && !zip.error.empty()) {
            book.error = zip.error;
            return book;
        }
        if (part)
            xlsb_sheet_cells(*part, strings, grid);
        else
            grid.readable = false;
        book.sheets.push_back(std::move(grid));
    }
    return book;
}

// freexl reads files only: a private temporary file, removed once it is open.
Workbook read_xls(std::string_view bytes) {
    Workbook book;
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovik-xls-XXXXXX";
    // mkstemp replaces the X's in `path` in place, so the calls below use the real file name, and
    // it creates the file readable by its owner only.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        book.error = std::strerror(errno);
        return book;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the data, hence the loop. After a failure `done` stays
        // short, and the error message is chosen by it.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const void* handle = nullptr;
    // The name is removed before the result is looked at, so neither a failed open nor a later
    // crash leaves the file behind.
    const int rc = freexl_open(path.c_str(), &handle);
    ::unlink(path.c_str());
    if (rc != FREEXL_OK) {
        book.error = done < bytes.size()
                         ? "could not stage the file"
                         : "not a readable xls workbook (code " + std::to_string(rc) + ")";
        // A failed open may still have set up a handle that needs releasing.
        if (handle) freexl_close(handle);
        return book;
    }
    // Stays 0 if the query fails, and then the workbook simply has no sheets.
    unsigned int count = 0;
    freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
    book.sheet_count = count;
    for (unsigned short i = 0; i < count && i < kMaxSheets; ++i) {
        SheetGrid grid;
        const char* name = nullptr;
        if (freexl_get_worksheet_name(handle, i, &name) == FREEXL_OK && name) grid.name = name;
        unsigned int rows = 0;
        unsigned short cols = 0;
        // A sheet that cannot be selected or measured is kept as unreadable, and the loop goes on
        // to the next.
        if (freexl_select_active_worksheet(handle, i) != FREEXL_OK ||
            freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK) {
            grid.readable = false;
            book.sheets.push_back(std::move(grid));
            continue;
        }
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue v;
                // One unreadable cell is passed over without giving up the sheet.
                if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) continue;
                std::string text;
                switch (v.type) {
                    case FREEXL_CELL_INT:
                        text = std::to_string(v.value.int_value);
                        break;
                    case FREEXL_CELL_DOUBLE:
                        text = number_text(v.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        // The text belongs to freexl's handle; copying it into the string lets the
                        // grid outlive freexl_close.
                        text = v.value.text_value ? v.value.text_value : "";
                        break;
                    // Other types, empty cells among them, leave `text` empty, and put() ignores
                    // that.
                    default:
                        break;
                }
                grid.put(r, c, std::move(text));
            }
        }
        book.sheets.push_back(std::move(grid));
    }
    freexl_close(handle);
    return book;
}

// ---- xlsb records

struct Records {
    std::string_view data;
    std::size_t pos = 0;
    // The next record's type and body; false at the end or on a record cut short.
    bool next(std::uint32_t& type, std::string_view& body) {
        if (pos >= data.size()) return false;
        auto byte = [&]() -> int {
            // -1 marks the end of the data and cannot be confused with a byte of 0xFF, which comes
            // back as 255.
            return pos < data.size() ? static_cast<unsigned char>(data[pos++]) : -1;
        };
        int b = byte();
        type = static_cast<std::uint32_t>(b & 0x7F);
        // A set high bit means a second byte follows with 7 more bits. 9C 01 gives 0x1C + (1 << 7)
        // = 28 + 128 = 156, the value of kBrtBundleSh.
        if (b & 0x80) {
            if ((b = byte()) < 0) return false;
            type |= static_cast<std::uint32_t>(b & 0x7F) << 7;
        }
        std::uint32_t size = 0;
        // The size uses the same 7-bit scheme, low bits first, in at most four bytes: 80 02 is 2
        // << 7 = 256.
        for (int i = 0; i < 4; ++i) {
            if ((b = byte()) < 0) return false;
            size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) break;
        }
        // pos never passes the end, so the subtraction cannot wrap; adding size to pos is avoided
        // on purpose of the same check.
        if (size > data.size() - pos) return false;
        body = data.substr(pos, size);
        pos += size;
        return true;
    }
};

// Reads fields in order from one record body. A read past the end returns zero and clears `ok`,
// which is never set again, so a caller may read several fields and test `ok` once before using
// them.
struct Reader {
    std::string_view body;
    std::size_t pos = 0;
    bool ok = true;
    std::uint32_t u32() {
        if (body.size() - pos < 4 || pos > body.size()) return ok = false, 0;
        std::uint32_t v;
        std::memcpy(&v, body.data() + pos, 4);
        // memcpy works at any alignment. It takes the host's byte order, which on x86 matches the
        // file's little-endian numbers.
        pos += 4;
        return v;
    }
    std::uint8_t u8() {
        if (pos >= body.size()) return ok = false, 0;
        return static_cast<std::uint8_t>(body[pos++]);
    }
    double f64() {
        if (pos > body.size() || body.size() - pos < 8) return ok = false, 0.0;
        double v;
        std::memcpy(&v, body.data() + pos, 8);
        pos += 8;
        return v;
    }
    // An XLWideString: a count of UTF-16 units, then the units; 0xFFFFFFFF is a null string.
    std::string wide() {
        const std::uint32_t n = u32();
        // A null string is not an error: it reads as empty and leaves `ok` as it was.
        if (!ok || n == 0xFFFFFFFFu) return {};
        // Dividing what is left avoids multiplying a huge n. With 9 bytes left, 9 / 2 = 4, so a
        // count of 5 is refused.
        if (n > (body.size() - pos) / 2) return ok = false, std::string();
        std::string out = utf16le_to_utf8(body.substr(pos, std::size_t{n} * 2));
        pos += std::size_t{n} * 2;
        return out;
    }
};

constexpr std::uint32_t kBrtRowHdr = 0, kBrtSstItem = 19, kBrtBundleSh = 156;

// Unpacks a number stored in 32 bits: bit 1 marks an integer in the upper 30 bits, bit 0 a
// division by 100. 0xC0E7 is 49383; shifted by 2 it is 12345, and bit 0 makes it 123.45.
double rk_value(std::uint32_t rk) {
    double v;
    if (rk & 2) {
        // The cast to a signed type comes before the shift so that negative numbers keep their
        // sign: 0xFFFFFFFE gives -1.
        v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        // The other 30 bits are the top of a double whose lower bits are zero: 0x3FF00000 becomes
        // 1.0.
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, 8);
    }
    return (rk & 1) ? v / 100 : v;
}

}  // namespace

void SheetGrid::widen(std::uint32_t row, std::uint32_t col) {
    // The first cell sets all four bounds; otherwise the minimums would stay at their initial 0.
    if (!any) {
        min_row = max_row = row;
        min_col = max_col = col;
        any = true;
    }
    min_row = std::min(min_row, row);
    max_row = std::max(max_row, row);
    min_col = std::min(min_col, col);
    max_col = std::max(max_col, col);
}

// Stores a cell and keeps at most 400 rows by dropping the one with the highest number, not the
// latest added. So the lowest filled rows survive even when rows come out of order. With rows 0 to
// 399 held, a cell in row 400 raises max_row and is dropped again at once. A second text for the
// same cell replaces the first.
void SheetGrid::put(std::uint32_t row, std::uint32_t col, std::string text) {
    // Empty cells must not stretch the range, or formatted but blank areas would be written out.
    if (text.empty()) return;
    widen(row, col);
    rows[row][col] = std::move(text);
    // Only the first rows of the range are written out; the rest need only widen it.
    if (rows.size() > kKeptRows) rows.erase(std::prev(rows.end()));
}

std::string number_text(double v) {
    if (!std::isfinite(v)) return "#NUM!";
    char buf[64];
    // Gives the shortest text that reads back as the same number, whatever the locale: 0.1 stays
    // "0.1". No terminator is written, so the length comes from r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string xl_error_text(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        case 0x2B:
            return "#GETTING_DATA";
    }
    // An unknown code still gives a visible mark; an empty text would make the cell vanish in
    // put().
    return "#ERROR";
}

std::vector<XlsbSheetRef> xlsb_workbook_sheets(std::string_view data) {
    std::vector<XlsbSheetRef> out;
    Records recs{data};
    std::uint32_t type;
    std::string_view body;
    while (recs.next(type, body)) {
        if (type != kBrtBundleSh) continue;
        Reader r{body};
        r.u32();  // visibility
        r.u32();  // tab id
        XlsbSheetRef ref;
        // The relation id comes before the name in the record, so these two reads must keep their
        // order.
        ref.rel_id = r.wide();
        ref.name = r.wide();
        // A record cut short is left out, and then it is missing from read_xlsb's sheet_count too.
        if (r.ok) out.push_back(std::move(ref));
    }
    return out;
}

std::vector<std::string> xlsb_shared_strings(std::string_view data) {
    std::vector<std::string> out;
    Records recs{data};
    std::uint32_t type;
    std::string_view body;
    while (recs.next(type, body)) {
        if (type != kBrtSstItem) continue;
        Reader r{body};
        r.u8();  // rich text and phonetic flags
        // Pushed even when the string could not be read, because cells of type 7 find their text
        // by position.
        out.push_back(r.wide());
    }
    return out;
}

void xlsb_sheet_cells(std::string_view data, const std::vector<std::string>& strings,
                      SheetGrid& grid) {
    Records recs{data};
    std::uint32_t type;
    std::string_view body;
    // Cell records carry only a column; their row is that of the last valid row header.
    std::uint32_t row = 0;
    while (recs.next(type, body)) {
        Reader r{body};
        if (type == kBrtRowHdr) {
            const std::uint32_t rw = r.u32();
            if (r.ok && rw < 1048576) row = rw;
            continue;
        }
        // Types 1 to 11 are the cell records. Type 1 is a blank cell: it matches no case below,
        // and put() drops its empty text.
        if (type < 1 || type > 11) continue;
        const std::uint32_t col = r.u32();
        r.u32();  // style and flags
        if (!r.ok || col >= 16384) continue;
        std::string text;
        switch (type) {
            case 2:
                text = number_text(rk_value(r.u32()));
                break;
            // The paired types share a layout: 8 to 11 are formula cells whose stored result comes
            // first, so the formula behind it is never read.
            case 3:
            case 11:
                text = xl_error_text(r.u8());
                break;
            case 4:
            case 10:
                text = r.u8() ? "true" : "false";
                break;
            case 5:
            case 9:
                text = number_text(r.f64());
                break;
            case 6:
            case 8:
                text = r.wide();
                break;
            case 7: {
                const std::uint32_t idx = r.u32();
                if (idx < strings.size()) text = strings[idx];
                break;
            }
            default:
                break;
        }
        // A value cut short reads as zero and would show up as "0" or "false"; testing `ok` drops
        // the cell instead.
        if (r.ok) grid.put(row, col, std::move(text));
    }
}

Workbook read_workbook(std::string_view bytes, const std::string& ext) {
    // The format is told by the content: a zip holds one of the three zipped kinds.
    if (bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
        Zip zip(bytes);
        if (!zip.archive) {
            Workbook b;
            b.error = zip.error;
            return b;
        }
        // Each zipped kind is recognised by its main part, so a wrong file extension does not
        // matter.
        if (zip.has("xl/workbook.bin")) return read_xlsb(zip);
        if (zip.has("xl/workbook.xml")) return read_xlsx(zip);
        if (zip.has("content.xml")) return read_ods(zip);
        Workbook b;
        b.error = "the archive holds no workbook";
        return b;
    }
    (void)ext;
    // Anything that is not a zip goes to freexl, and its refusal becomes the error for files of
    // some other kind.
    return read_xls(bytes);
}

std::string sheets_text(const Workbook& book) {
    std::string out;
    for (const auto& s : book.sheets) {
        if (!s.readable) continue;
        // Counts the whole used range, blank rows in between included; a sheet without any text
        // has 0 rows and gets only its header.
        const std::uint64_t rows = s.any ? s.max_row - s.min_row + 1 : 0;
        out += "\n## Sheet: " + s.name + " (" + std::to_string(rows) + " rows)\n";
        // Covers the first 400 row numbers of the range. put() holds the 400 lowest filled rows,
        // so no filled row in this window can be missing from the map.
        for (std::uint64_t i = 0; i < rows && i < kKeptRows; ++i) {
            const auto r = s.rows.find(static_cast<std::uint32_t>(s.min_row + i));
            for (std::uint32_t c = s.min_col; c <= s.max_col; ++c) {
                // Commas are written for absent cells and rows as well, which keeps columns
                // aligned: cells in the first and third of three columns give "a,,b".
                if (c > s.min_col) out += ',';
                if (r == s.rows.end()) continue;
                const auto cell = r->second.find(c);
                if (cell == r->second.end()) continue;
                const std::string& t = cell->second;
                if (t.find_first_of(",\"") == std::string::npos) {
                    out += t;
                    continue;
                }
                // The cell is wrapped in quotes and inner quotes are doubled: 5" pipe, new becomes
                // "5"" pipe, new".
                out += '"';
                for (const char ch : t) {
                    if (ch == '"') out += '"';
                    out += ch;
                }
                out += '"';
            }
            out += '\n';
        }
        // With 450 rows in the range this reports 50 more.
        if (rows > kKeptRows)
            out += "\u2026 " + std::to_string(rows - kKeptRows) + " more rows not shown\n";
        out += '\n';
    }
    return out;
}

}  // namespace tovik::extract
