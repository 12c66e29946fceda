// Connecting a live account: the own copy of the terminal, the bridge child and its socket, the
// symbols, the account desk, and the status the page sees at each step.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "accounts/registry.hpp"

namespace tovik::accounts {

// Sets the running flag and starts the connect thread when it was clear.
bool start_connect(AccountRuntime& account);

// The connect thread's body: a failure of its own generation stops the account and becomes its
// status; a stopped connect only takes down what it started.
void connect_account_thread(std::shared_ptr<AccountRuntime> account, std::uint64_t generation);

// Copies the install, leaving out "history", "ticks", "logs" and "tester" folders at any depth;
// the first error met.
std::optional<std::string> copy_mt5_install(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// 2n lower-case hex characters from n cryptographically random bytes.
std::string random_hex(std::size_t n);

// TOVIK_MT5D_DIR when it holds mt5d/__main__.py, else the "mt5d" folder beside the program when
// it does; no other place.
std::optional<std::filesystem::path> find_bridge_folder();

// logs/mt5d-LOGIN.log in the data folder.
std::filesystem::path bridge_log_path(const AccountRuntime& account);

// The last line of the file that is not blank, trimmed and cut to 240 characters.
std::optional<std::string> last_log_line(const std::filesystem::path& path);

}  // namespace tovik::accounts
