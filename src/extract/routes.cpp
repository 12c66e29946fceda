/*
 * Wraps the extraction result, success or failure alike, in the dispatcher's reply type.
 */
#include "extract/routes.hpp"

#include "extract/extract.hpp"

namespace tovik::extract {

app::Reply handle_extract(app::App&, const std::string&, const nlohmann::json& body) {
    return app::Reply::of(extract_document(body));
}

}  // namespace tovik::extract
