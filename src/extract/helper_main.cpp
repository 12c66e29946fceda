// tovik-extract KIND: the document's bytes on standard input, one JSON line on standard output
// ({ok, text, chars, truncated, sheets} or {ok: false, error}). It limits itself first, so a
// damaged or hostile file ends this process, never the host.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/text.hpp"
#include "extract/extract.hpp"

namespace {

void limit(int resource, rlim_t value) {
    const rlimit r{value, value};
    ::setrlimit(resource, &r);
}

}  // namespace

int main(int argc, char** argv) {
    using nlohmann::json;
    // The sanitizers reserve far more address space than any limit here allows.
#if !defined(__SANITIZE_ADDRESS__)
    limit(RLIMIT_AS, rlim_t{3} << 30);
#endif
    limit(RLIMIT_CPU, 60);
    limit(RLIMIT_CORE, 0);
    const std::string kind = argc > 1 ? argv[1] : "";
    std::string bytes;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
        if (n > 0)
            bytes.append(buf, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    json out;
    std::string text;
    if (kind == "pdf") {
        std::string error;
        text = tovik::extract::pdf_text(bytes, error);
        if (!error.empty()) out = {{"ok", false}, {"error", error}};
    } else {
        const auto book = tovik::extract::read_workbook(bytes, kind);
        if (!book.error.empty()) {
            out = {{"ok", false}, {"error", book.error}};
        } else {
            text = tovik::extract::sheets_text(book);
            out["sheets"] = std::min<std::size_t>(book.sheet_count, 10);
        }
    }
    if (!out.contains("error")) {
        const std::string clean = tovik::extract::clean_text(tovik::valid_utf8(text));
        const std::size_t chars = tovik::utf8_length(clean);
        out["ok"] = true;
        out["chars"] = chars;
        out["truncated"] = chars > 40000;
        out["text"] = std::string(tovik::utf8_prefix(clean, 40000));
    }
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
}
