// A PDF's text through poppler-cpp, from the bytes in memory.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <memory>

#include "extract/extract.hpp"

namespace tovik::extract {

namespace {
// Swallows poppler's messages, which would otherwise go to standard error.
void quiet(const std::string&, void*) {}
}  // namespace

std::string pdf_text(std::string_view bytes, std::string& error) {
    poppler::set_debug_error_function(quiet, nullptr);
    // poppler does not copy raw data, so `bytes` must outlive `doc`.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) {
        error = "the file is damaged or is not a PDF";
        return {};
    }
    if (doc->is_locked()) {
        error = "it is protected by a password";
        return {};
    }
    std::string out;
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page that cannot be built is skipped, and the others are still read.
        if (!page) continue;
        const auto utf8 = page->text().to_utf8();
        out.append(utf8.begin(), utf8.end());
        // Keeps one page's last line from running into the next page's first.
        out += '\n';
    }
    return out;
}

}  // namespace tovik::extract
