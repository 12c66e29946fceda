/*
 * Checks that documents sent as a name and base64 bytes come back as plain text, or as an error
 * the user can read. A Python script writes the sample files once per process; the helpers load
 * one, encode it and pass it to extract_document, and the tests compare the JSON answer. They
 * cover spreadsheets, PDFs, the caps on sheets, rows, text and size, damaged input and a helper
 * process that crashes. Expected texts are matched exactly, so a change in wording or in the
 * sample files must be made here as well.
 */
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "extract/extract.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tovik::extract::clean_text;
using tovik::extract::extract_document;

namespace {

// The static local runs the generator on first use and keeps the folder for later calls. EXPECT
// does not stop the run: if the generator fails, its command is reported here and the tests that
// need the files fail after it.
fs::path docs() {
    static const fs::path dir = [] {
        const fs::path d = scratch::dir("docs");
        const std::string cmd = "/usr/bin/python3 " + std::string(TOVIK_SOURCE_DIR) +
                                "/tools/fixtures/make_documents.py " + d.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return d;
    }();
    return dir;
}

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a closing
// NUL, hence the + 1. It returns the length without the NUL: 4 bytes need a buffer of 9 and give
// 8, and the resize cuts the rest.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A file that cannot be opened gives an empty string, so a missing sample shows up as a failed
// extraction.
std::string file_bytes(const std::string& name) {
    std::ifstream in(docs() / name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// `as` changes only the name sent, while the bytes still come from `file`; this lets a test show
// what the name alone decides.
json extract(const std::string& file, const std::string& as = "") {
    return extract_document({{"name", as.empty() ? file : as}, {"b64", base64(file_bytes(file))}});
}

// Each sheet is a heading and CSV lines. A cell with a comma or a quote is wrapped in quotes and
// its inner quotes doubled; the row count includes the header line.
const std::string kTable =
    "\n## Sheet: Prices (3 rows)\nsymbol,note,price,lots\nEURUSD,\"a, \"\"quoted\"\" note\",1.0842,"
    "2\nXAUUSD,plain,2315.5,1\n\n";

}  // namespace

// Short rows are filled with empty cells up to the widest row, which is why the xlsx header ends
// in three commas. An empty sheet still gets its heading and counts in `sheets`.
TEST(Extract, EveryWorkbookFormatGivesTheSameTable) {
    const struct {
        std::string file, text;
        int sheets;
    } cases[] = {
        {"table.xls", kTable, 1},
        {"table.ods", kTable, 1},
        // Dates stay the serial numbers they store; the error cells keep their codes.
        {"table.xlsx",
         "\n## Sheet: Prices (3 rows)\nsymbol,note,price,lots,,,\nEURUSD,\"a, \"\"quoted\"\" "
         "note\","
         "1.0842,2,true,45352,#N/A\nXAUUSD,plain,2315.5,1,,,\n\n## Sheet: Empty (0 rows)\n\n",
         2},
        {"table.xlsb",
         "\n## Sheet: Prices (3 rows)\nsymbol,note,price,lots,,,\nEURUSD,\"a, \"\"quoted\"\" "
         "note\","
         "1.0842,2,true,45352,#DIV/0!\nXAUUSD,plain,2315.5,1,-7,,\n\n## Sheet: Empty (0 rows)\n\n",
         2},
    };
    for (const auto& c : cases) {
        const json r = extract(c.file);
        EXPECT_EQ(r["ok"], true) << c.file << r;
        EXPECT_EQ(r["kind"], "sheet");
        EXPECT_EQ(r["text"], c.text) << c.file;
        EXPECT_EQ(r["sheets"], c.sheets) << c.file;
        EXPECT_EQ(r["chars"], tovik::utf8_length(c.text));
    }
}

// Sheets stop at ten and rows at the one numbered 399, followed by a note of how many were left
// out.
TEST(Extract, SheetAndRowCapsAndTheTextCut) {
    const json twelve = extract("twelve.xlsx");
    EXPECT_EQ(twelve["sheets"], 10);
    const std::string t = twelve["text"];
    EXPECT_NE(t.find("## Sheet: S10 (1 rows)\n10\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("S11"), std::string::npos);

    const std::string long_text = extract("long.xlsx")["text"];
    EXPECT_NE(long_text.find("399,row 399\n\u2026 600 more rows not shown\n"), std::string::npos);
    EXPECT_EQ(long_text.find("400,row 400"), std::string::npos);

    const json wide = extract("wide.xlsx");
    EXPECT_EQ(wide["truncated"], true);
    // `chars` tells the length before the cut and `text` holds exactly 40000 characters. They are
    // counted as characters, not bytes: the ellipsis is one character but three bytes.
    EXPECT_GT(wide["chars"].get<int>(), 40000);
    EXPECT_EQ(tovik::utf8_length(wide["text"].get<std::string>()), 40000u);
}

// The kind follows the name in either case, and a bare "pdf" without a dot counts too. The 61
// characters compared are two lines of 30 and 28, their newlines and one empty line.
TEST(Extract, PdfsByNameInAnyCase) {
    for (const std::string as : {"report.pdf", "REPORT.PDF", "pdf"}) {
        const json r = extract("text.pdf", as);
        EXPECT_EQ(r["kind"], "pdf") << as << r;
        EXPECT_EQ(r["name"], as);
        EXPECT_EQ(r["text"].get<std::string>().substr(0, 61),
                  "Page 1 of the quarterly report\nGold closed the week higher.\n\n");
        EXPECT_FALSE(r.contains("sheets"));
    }
    // A data URL decodes like bare base64.
    const json url = extract_document(
        {{"name", "a.pdf"},
         {"b64", "data:application/pdf;base64," + base64(file_bytes("text.pdf"))}});
    EXPECT_EQ(url["ok"], true);
}

// "QUJD=A==" has padding in the middle and is refused whole, not read up to the first sign. A PDF
// named prices.csv is turned away by its name, and "file" stands in where no name was sent.
TEST(Extract, Failures) {
    const std::string pdf = base64(file_bytes("text.pdf"));
    const struct {
        json body;
        std::string error;
    } cases[] = {
        {{{"name", "a.pdf"}}, "the file could not be read"},
        {{{"name", "a.pdf"}, {"b64", "not base64!"}}, "the file could not be read"},
        {{{"name", "a.pdf"}, {"b64", "QUJD=A=="}}, "the file could not be read"},
        {{{"name", "prices.csv"}, {"b64", pdf}},
         "prices.csv: this kind of file is read in the window, not here"},
        {{{"b64", pdf}}, "file: this kind of file is read in the window, not here"},
        {{{"name", "d.pdf"}, {"b64", base64(file_bytes("damaged.pdf"))}},
         "this PDF could not be read: the file is damaged or is not a PDF"},
        {{{"name", "l.pdf"}, {"b64", base64(file_bytes("locked.pdf"))}},
         "this PDF could not be read: it is protected by a password"},
        {{{"name", "scan.pdf"}, {"b64", base64(file_bytes("image.pdf"))}},
         "scan.pdf has no text Tovik can read (a scanned PDF needs OCR first)"},
        {{{"name", "bomb.xlsx"}, {"b64", base64(file_bytes("bomb.xlsx"))}},
         "this spreadsheet could not be read: it unpacks to more than the reader allows"},
        {{{"name", "x.xlsx"}, {"b64", base64("PK\x03\x04 not really a zip")}},
         "this spreadsheet could not be read: Not a zip archive"},
    };
    // The body is cut to 200 characters in the message because it may hold a whole encoded file.
    for (const auto& c : cases)
        EXPECT_EQ(extract_document(c.body)["error"], c.error) << c.body.dump().substr(0, 200);
}

// 20 * 1024 * 1024 is 20971520. At that size the spaces pass the bound and fail later as a PDF;
// one byte more is refused for its size. The bound applies to the decoded bytes, as the base64
// text of the first case is already 27962028 long.
TEST(Extract, TheSizeBoundIsTwentyMebibytes) {
    const std::string exact(20971520, ' ');
    EXPECT_EQ(extract_document({{"name", "big.pdf"}, {"b64", base64(exact)}})["error"],
              "this PDF could not be read: the file is damaged or is not a PDF");
    EXPECT_EQ(extract_document({{"name", "big.pdf"}, {"b64", base64(exact + " ")}})["error"],
              "big.pdf is larger than 20 MB");
}

TEST(Extract, AHelperThatCrashesIsAnAnswerNotACrash) {
    // docs() runs here, before the variable is set, so the samples exist by then. The script reads
    // all its input before it kills itself, so the crash comes after the document was sent.
    const fs::path helper = docs() / "crashing-helper";
    // The unnamed stream closes at the end of this statement. A script still open for writing may
    // not be started.
    std::ofstream(helper) << "#!/bin/sh\ncat > /dev/null\nkill -SEGV $$\n";
    fs::permissions(helper, fs::perms::owner_all);
    ::setenv("TOVIK_EXTRACT", helper.c_str(), 1);
    EXPECT_EQ(extract("text.pdf")["error"], "this PDF could not be read (damaged or encrypted)");
    EXPECT_TRUE(extract("table.xlsx")["error"].get<std::string>().starts_with(
        "this spreadsheet could not be read: "));
    ::unsetenv("TOVIK_EXTRACT");
}

// In the first case the spaces, tab and carriage return at line ends go, and three empty lines
// become one. Leading spaces stay, and the text ends in a single newline, added if it was missing.
TEST(CleanText, TrailingSpaceAndRunsOfEmptyLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"a  \r\n\n\n\nb\t\n", "a\n\nb\n"},
        {"  indented\n", "  indented\n"},
        {"x", "x\n"},
        {"\n\n", "\n"},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(clean_text(in), want) << in;
}
