// An account's two conversations: the bridge over its socket (numeric ids) and the account desk
// over its pipes ("d" ids), sharing one id counter and one map of waiting replies.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/registry.hpp"

namespace tovik::accounts {

inline constexpr const char* kNoAnswer = "no answer from the terminal";

// A wait of the link or the connect; TOVIK_TEST_WAIT_MS_PER_S shortens every one in tests.
std::chrono::milliseconds link_wait(double seconds);

// Reads `fd` through an 8 KiB buffer and calls `line` for each line ("\r\n" or "\n" ending, no
// length limit) until it returns false, the stream ends, a read fails or a line is not UTF-8.
void read_lines(int fd, const std::function<bool(std::string_view)>& line);

// Sends one request with the next numeric id and waits for its reply; a host-made
// {"type":"error"} when there is no socket, the write fails or the wait runs out.
nlohmann::json bridge_request(AccountRuntime& account, nlohmann::json request, double seconds);

// The socket's reader: replies to their waiters, ticks to the quote table, the desk and the page,
// bars to the page. When the link ends without a stop of this generation, the account stops.
void bridge_reader(int fd, std::weak_ptr<AccountRuntime> account,
                   std::shared_ptr<ReplySlots> pending, std::uint64_t generation);

// The desk's "quote" command for a "tick" push.
nlohmann::json desk_quote_command(const nlohmann::json& tick);

// Sends one command with the next "d" id and waits 15 s for the desk's reply;
// {"ok": false, "error"} when the desk is not running or does not answer.
nlohmann::json account_desk_request(AccountRuntime& account, nlohmann::json command);

// The desk's reader: replies to their waiters, "state" to the snapshot and the page, other
// events to the page.
void account_desk_reader(std::weak_ptr<AccountRuntime> account, int fd,
                         std::shared_ptr<ReplySlots> pending);

}  // namespace tovik::accounts
