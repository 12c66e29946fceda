/*
 * Two thin adapters put the results of the install finder and of the sign-in store into replies
 * for the dispatcher.
 */
#include "mt5link/handlers.hpp"

#include "mt5link/installs.hpp"
#include "mt5link/signin.hpp"

namespace tovik::mt5link {

app::Reply handle_mt5_terminals(app::App&, const std::string&, const nlohmann::json&) {
    return app::Reply::of(mt5_terminals());
}

app::Reply handle_save_mt5_signin(app::App&, const std::string&, const nlohmann::json& body) {
    auto saved = save_mt5_signin(body);
    // bad_input separates a body the user can correct from a store that refused.
    if (!saved.reply)
        return saved.bad_input ? app::Reply::bad_body(saved.error)
                               : app::Reply::reject(saved.error);
    return app::Reply::of(std::move(*saved.reply));
}

}  // namespace tovik::mt5link
