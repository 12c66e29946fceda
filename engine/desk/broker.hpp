// The account desk of a live account: the paper desk's account, gate and line loop, with the
// terminal as the truth. Every approved trading action leaves as one signed "send" event; the
// host's "sync" replaces the account's numbers and lists; "sent" brings the terminal's result.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desk/desk_commands.hpp"

namespace tovik::desk {

// An order handed to the terminal and not yet settled, by its nonce.
struct SentOrder {
    std::string requester;
    std::string comment;
    std::optional<double> sl;  // the stop it went with, for risk0 once it fills
    std::string action;        // in words, for a refusal the gate log has no entry for
    bool opens = false;        // a new position or pending order, not a change of one
    std::string symbol;
    Side side = Side::buy;
    std::string state = "sent";  // "sent", then "unknown" while no answer came
    std::int64_t unknown_since_ms = 0;
};

// What the desk keeps of a position that the terminal cannot know.
struct PositionNotes {
    std::string requester;
    std::optional<double> risk0;
    double vol0 = 0;
    double mae = 0;
    double mfe = 0;
    std::optional<ManagePlan> manage;
};

struct BrokerLink {
    std::uint64_t login = 0;
    std::string key;                 // the gate key's 32 bytes
    json label;                      // the broker's label, or null
    json status = json::object();    // the terminal's last status
    json terminal = json::object();  // the terminal's last account numbers
    bool synced = false;
    std::int64_t next_nonce = 1;
    std::map<std::int64_t, SentOrder> sent;
    std::map<std::int64_t, PositionNotes> notes;   // by position ticket, also of closed ones
    std::map<std::int64_t, std::int64_t> closing;  // position ticket -> when its close left
    std::set<std::string> untradable;              // markets whose spec has no volume limits
    std::set<std::int64_t> deals_seen;
    std::string last_state;  // the state last sent, so an unchanged sync sends none
};

// The key must be 64 hex characters; its 32 bytes, or none.
std::optional<std::string> desk_key_bytes(const std::string& hex);

Desk new_broker_desk(std::uint64_t login, std::string key);

// Lower-case hex HMAC-SHA256 of `payload` keyed by `key`.
std::string sign_payload(const std::string& key, const std::string& payload);

// Hands `order` (without its nonce) to the terminal: a "send" event with the signed payload. The
// nonce; the reply of the command carries it as `sent`.
std::int64_t send_order(Desk& d, json order, const std::string& requester,
                        const std::string& comment, std::optional<double> sl, Effects& fx);
// The other three forms of "send".
void send_line(Effects& fx, json members);

// The commands an account desk answers its own way, or nullptr.
Handler find_broker_handler(const std::string& cmd);

// The account desk's members of DeskState on top of the paper desk's.
void broker_state(const Desk& d, json& state);

}  // namespace tovik::desk
