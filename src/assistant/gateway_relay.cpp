/*
 * Translates a page request, named by its "what" member, into one gateway call or an immediate
 * answer. gateway_relay first takes out the live link kinds, then has relay_request check the body
 * and build method, path and JSON. Only a request that passes gets the sign-in key and goes out.
 * Identifiers are checked before they become part of a path, while most other fields pass through
 * as they came, null when absent.
 */
#include "assistant/gateway_relay.hpp"

#include "auth/gateway_key.hpp"
#include "core/json_member.hpp"
#include "core/text.hpp"
#include "gateway/gateway_client.hpp"
#include "pairlink/live_link.hpp"

namespace tovik::assistant {

using nlohmann::json;

namespace {

// A value that is not a string becomes "", so the gateway gets a string in this field whatever the
// page sent.
std::string text_cut(const json& v, std::size_t chars) {
    return v.is_string() ? std::string(utf8_prefix(v.get_ref<const std::string&>(), chars)) : "";
}

// Only a JSON boolean counts; 1 or "true" gives the default.
bool flag_or(const json& v, bool otherwise) {
    return v.is_boolean() ? v.get<bool>() : otherwise;
}

// Reads the position to continue from. Parsed non-negative numbers are stored as unsigned, so that
// type is tested first; -3, 2.5 and "7" all give 0.
long long after_of(const json& body) {
    const json a = member_or_null(body, "after");
    if (a.is_number_unsigned()) return static_cast<long long>(a.get<unsigned long long>());
    if (a.is_number_integer() && a.get<long long>() >= 0) return a.get<long long>();
    return 0;
}

// The empty method goes with a filled `answer`, which is what gateway_relay tests to skip the
// gateway.
RelayRequest answer(json a) {
    return {{}, {}, std::nullopt, std::move(a)};
}
RelayRequest get(std::string path) {
    return {"GET", std::move(path), std::nullopt, std::nullopt};
}
RelayRequest post(std::string path, json body) {
    return {"POST", std::move(path), std::move(body), std::nullopt};
}

}  // namespace

// Explicit ranges keep the test independent of the locale. An accepted token holds no slash,
// question mark or percent sign, so it stays one segment when joined to a path.
bool url_safe_token(std::string_view text, std::size_t size) {
    if (text.size() != size) return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

bool check_room_id(std::string_view room) {
    return url_safe_token(room, 22);
}

bool valid_feed_id(std::string_view feed) {
    // The size test comes first, so feed[0] exists. "dev-a" passes; "ab", "-ab" and "Dev" do not.
    if (feed.size() < 3 || feed.size() > 32 || feed[0] == '-') return false;
    for (const char c : feed) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// Works on the body alone, without network or key. Each kind returns from its own branch, and
// whatever matches none falls through to the refusal at the end.
RelayRequest relay_request(const json& body) {
    const json what_v = member_or_null(body, "what");
    const std::string what = what_v.is_string() ? what_v.get<std::string>() : "";
    const json feed_v = member_or_null(body, "feed");
    // A malformed feed id is treated like a missing one. Kinds that need it refuse when this is
    // empty; some follow kinds send null instead.
    const std::optional<std::string> feed =
        feed_v.is_string() && valid_feed_id(feed_v.get_ref<const std::string&>())
            ? std::optional<std::string>(feed_v.get<std::string>())
            : std::nullopt;
    const json feed_or_null = feed ? json(*feed) : json(nullptr);
    const json room_v = member_or_null(body, "room");
    const std::string room = room_v.is_string() ? room_v.get<std::string>() : "";
    // Text form for the query strings; pair_sync sends the same value as a number in its body.
    const std::string after = std::to_string(after_of(body));

    if (what == "pair_open" || what == "pair_state" || what == "pair_cmds" || what == "pair_sync" ||
        what == "pair_close") {
        // One check for all five pair kinds, made before the room becomes part of `base`.
        if (!check_room_id(room)) return answer(fail_reply("unknown pairing"));
        const std::string base = "/api/markets/pair/" + room;
        if (what == "pair_open") return post(base + "/open", json::object());
        // `iv` and `c` are forwarded untouched, whatever their type.
        if (what == "pair_state") {
            return post(base + "/state",
                        {{"iv", member_or_null(body, "iv")}, {"c", member_or_null(body, "c")}});
        }
        if (what == "pair_cmds") return get(base + "/cmds?after=" + after);
        if (what == "pair_sync") {
            // `beat` counts as false unless the page sends true.
            return post(base + "/sync", {{"state", member_or_null(body, "state")},
                                         {"beat", flag_or(member_or_null(body, "beat"), false)},
                                         {"out", member_or_null(body, "out")},
                                         {"after", after_of(body)}});
        }
        return post(base + "/close", json::object());
    }
    if (what == "news") return get("/api/markets/news");
    if (what == "calendar") return get("/api/markets/calendar");
    if (what == "changelog") return get("/api/markets/changelog");
    // The query is cut at 160, and the address for "fetch" below at 2000, so an overlong value is
    // shortened instead of refused.
    if (what == "search")
        return post("/api/tools/search", {{"q", text_cut(member_or_null(body, "q"), 160)}});
    if (what == "fetch") {
        return post("/api/tools/fetch", {{"url", text_cut(member_or_null(body, "url"), 2000)}});
    }
    if (what == "feeds") return get("/api/markets/feeds");
    if (what == "feed_events") {
        if (!feed) return answer(fail_reply("unknown feed"));
        // `feed` may go into the path unescaped because its characters were limited above.
        return get("/api/markets/feeds/" + *feed + "/events?after=" + after);
    }
    if (what == "feed_publish") {
        if (!feed) return answer(fail_reply("unknown feed"));
        return post("/api/markets/feeds/publish", {{"feed", *feed},
                                                   {"name", member_or_null(body, "name")},
                                                   {"desc", member_or_null(body, "desc")},
                                                   {"ev", member_or_null(body, "ev")}});
    }
    if (what == "feed_reset") {
        // A missing or malformed id gets the same refusal as a feed without the "dev-" prefix. The
        // test for an empty `feed` must come first, since the prefix is read through it.
        if (!feed || !feed->starts_with("dev-"))
            return answer(fail_reply("only dev- feeds can be reset"));
        return post("/api/markets/feeds/reset", {{"feed", *feed}});
    }
    if (what == "feed_pause") {
        // Without a boolean `paused` the request pauses the feed; resuming needs an explicit
        // false.
        if (!feed) return answer(fail_reply("unknown feed"));
        return post("/api/markets/feeds/pause",
                    {{"feed", *feed}, {"paused", flag_or(member_or_null(body, "paused"), true)}});
    }
    if (what == "follow_me") return get("/api/markets/follow/me");
    if (what == "follow_reviews") {
        // The same feed check as above, but the refusal speaks of an account.
        if (!feed) return answer(fail_reply("unknown account"));
        return get("/api/markets/follow/reviews?feed=" + *feed);
    }
    const std::string follow = "/api/markets/follow/";
    if (what == "follow_apply") {
        return post(follow + "apply", {{"name", member_or_null(body, "name")},
                                       {"about", member_or_null(body, "about")},
                                       {"markets", member_or_null(body, "markets")},
                                       {"kind", member_or_null(body, "kind")},
                                       {"broker", member_or_null(body, "broker")}});
    }
    // An invalid feed is not refused here: null goes to the gateway, which has to answer for it.
    if (what == "follow_request") {
        return post(follow + "request", {{"feed", feed_or_null},
                                         {"nick", member_or_null(body, "nick")},
                                         {"note", member_or_null(body, "note")}});
    }
    if (what == "follow_decide") {
        // Approval needs an explicit true; a missing or mistyped flag is sent as false.
        return post(follow + "decide",
                    {{"id", member_or_null(body, "id")},
                     {"approve", flag_or(member_or_null(body, "approve"), false)},
                     {"message", member_or_null(body, "message")}});
    }
    if (what == "follow_remove") {
        return post(follow + "remove", {{"id", member_or_null(body, "id")},
                                        {"message", member_or_null(body, "message")}});
    }
    if (what == "follow_leave") return post(follow + "leave", {{"feed", feed_or_null}});
    // The default is the reverse of the one for approval: without a boolean `on` the like is set,
    // and taking it back needs false.
    if (what == "follow_like") {
        return post(follow + "like",
                    {{"feed", feed_or_null}, {"on", flag_or(member_or_null(body, "on"), true)}});
    }
    if (what == "follow_review") {
        return post(follow + "review", {{"feed", feed_or_null},
                                        {"stars", member_or_null(body, "stars")},
                                        {"text", member_or_null(body, "text")}});
    }
    // Reached for an absent or non-string "what" too, since that was read as "".
    return answer(fail_reply("unknown gateway request"));
}

// Order matters here: live link kinds first, because relay_request would refuse them as unknown,
// then local answers, then the key.
json gateway_relay(app::App& app, const json& body) {
    // The live link kinds never reach the gateway; no sign-in is checked for them.
    const json what = member_or_null(body, "what");
    const json room_v = member_or_null(body, "room");
    const std::string room = room_v.is_string() ? room_v.get<std::string>() : "";
    if (what == "pair_link") return pairlink::start_live_link(app, room);
    if (what == "pair_send") return pairlink::send_to_live_link(room, member_or_null(body, "msg"));
    if (what == "pair_unlink") return pairlink::unlink_live_link();
    RelayRequest r = relay_request(body);
    // Returned before the key is looked up, so a bad room or feed gets its own message even when
    // nobody is signed in.
    if (r.answer) return std::move(*r.answer);
    const auto key = auth::copy_gateway_key(app);
    if (!key) return fail_reply("Sign in with Tovik to read news and search the web.");
    // The body is passed as a pointer into `r`, which lives until the call returns; a GET passes
    // null.
    auto res = gateway::gateway_request(*app.state.client, r.method, r.path, *key,
                                        r.body ? &*r.body : nullptr);
    // A failed call becomes an ordinary reply with `ok` false; on success the gateway's JSON goes
    // to the page as it is.
    if (!res.ok()) return {{"ok", false}, {"error", res.error}};
    return std::move(*res.value);
}

app::Reply handle_gateway_relay(app::App& app, const std::string&, const json& body) {
    return app::Reply::of(gateway_relay(app, body));
}

}  // namespace tovik::assistant
