#include "host/router.hpp"

namespace tovik::host {

app::Reply host_blocking_call(app::App&, const std::string& method, const std::string& path,
                              const nlohmann::json&) {
    return app::Reply::reject("unknown call " + method + " " + std::string(app::exact_path(path)));
}

}  // namespace tovik::host
