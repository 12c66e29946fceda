/*
 * Answers the host's requests to draw a pairing link and to save, forget or read the key of a
 * room. The key handlers check the room id first, then use the credential store under one service
 * name and a user name built from the room. Failures are returned as replies with an error or a
 * null key.
 */
#include "pairlink/routes.hpp"

#include "accounts/bars.hpp"
#include "assistant/gateway_relay.hpp"
#include "core/json_member.hpp"
#include "gateway/addresses.hpp"
#include "pairlink/pairing_qr.hpp"
#include "platform/credentials.hpp"

namespace tovik::pairlink {

using nlohmann::json;

namespace {

// Half of the store's lookup key, with "phone:" and the room as the other half; changing either
// makes keys already stored impossible to find.
constexpr const char* kService = "tovik-markets";
constexpr const char* kNoKeyring =
    "Pairing a phone needs the desktop's keyring (the Secret Service) to keep its key.";

}  // namespace

app::Reply handle_pairing_qr(app::App&, const std::string&, const json& body) {
    // A text that is not a string becomes an empty one, which is refused because the prefix holds
    // at least "#".
    const json text = member_or_null(body, "text");
    // The link carries the pairing key: it is drawn and never logged.
    return app::Reply::of(pairing_qr_svg(text.is_string() ? text.get_ref<const std::string&>() : "",
                                         gateway::companion_base() + "#"));
}

app::Reply handle_save_pair_key(app::App&, const std::string&, const json& body) {
    const json room = member_or_null(body, "room");
    // The type test must come first, since get_ref throws on a value that is not a string.
    if (!room.is_string() || !assistant::check_room_id(room.get_ref<const std::string&>())) {
        return app::Reply::of(fail_reply("unknown pairing"));
    }
    const std::string user = "phone:" + room.get<std::string>();
    const json key = member_or_null(body, "key");
    if (key.is_null()) {
        if (!platform::delete_secret(kService, user)) return app::Reply::of(fail_reply(kNoKeyring));
        return app::Reply::of({{"ok", true}});
    }
    if (!key.is_string() || !assistant::url_safe_token(key.get_ref<const std::string&>(), 43)) {
        return app::Reply::of(fail_reply("not a pairing key"));
    }
    // A returned value means failure here; an empty optional is success.
    if (const auto failure =
            platform::store_secret_reporting(kService, user, key.get<std::string>())) {
        return app::Reply::of(fail_reply(failure->unavailable ? kNoKeyring : failure->text));
    }
    return app::Reply::of({{"ok", true}});
}

app::Reply handle_read_pair_key(app::App&, const std::string& path, const json&) {
    const std::string room = accounts::query_param(path, "room").value_or("");
    if (!assistant::check_room_id(room)) return app::Reply::of(fail_reply("unknown pairing"));
    const auto key = platform::read_secret(kService, "phone:" + room);
    // A missing entry and an unreachable store give this same reply.
    if (!key) return app::Reply::of({{"ok", false}, {"key", nullptr}});
    return app::Reply::of({{"ok", true}, {"key", *key}});
}

}  // namespace tovik::pairlink
