/*
 * Turns a handler's reply into the text sent back to the page, and cuts the query off a call's
 * path.
 */
#include "state/call.hpp"

namespace tovik::app {

bool reply_text(const Reply& reply, std::string& text) {
    if (!reply.resolved) {
        text = reply.error;
        return false;
    }
    // dump() throws on invalid UTF-8; the exception's text then becomes the rejection.
    try {
        text = reply.value.dump();
        return true;
    } catch (const nlohmann::json::exception& e) {
        text = e.what();
        return false;
    }
}

std::string_view exact_path(std::string_view path) {
    const auto q = path.find('?');
    return q == std::string_view::npos ? path : path.substr(0, q);
}

}  // namespace tovik::app
