// MetaTrader 5 installs under the program-files folders (a Wine prefix on Linux), their broker
// labels, and the terminals that are running with the account their data folder names.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::mt5link {

// {"supported": true, "terminals": [{name, path}]}; under MT5D_FAKE=1 the list ends with the
// simulated terminal in the data folder.
nlohmann::json find_mt5_installs();

// The folder name without "MetaTrader 5", "MT5", "terminal" and punctuation; "MetaTrader 5" when
// nothing is left.
std::string broker_from_install_name(std::string_view name);

// The installs, each with its `broker`.
nlohmann::json list_mt5_installs();

// GET /api/mt5/terminals: the whole find result, each install with its `broker`.
nlohmann::json mt5_terminals();

// The running terminal64.exe processes of this user, one entry per folder, outside the program's
// own copies (beside the accounts file) and its "pq_room" folders: {name, path, login, server,
// broker}.
nlohmann::json scan_mt5_terminals(const std::filesystem::path& accounts_file);

// A running terminal64.exe of this user: its process and its executable's path here.
struct RunningTerminal {
    int pid = 0;
    std::string path;
};
std::vector<RunningTerminal> running_terminals();
// Asks every running terminal started from exactly this file to end (SIGTERM), and kills those
// still running 4 s later; returns at once.
void close_own_terminal(const std::filesystem::path& exe);
// The [common] section's Login= and Server= of a common.ini text (UTF-16 LE with its mark, or
// UTF-8); a login that is not digits, or "0", is empty.
struct CommonIni {
    std::string login;
    std::string server;
};
CommonIni read_common_ini(std::string_view bytes);

// A text file of the terminal: UTF-16 LE after the bytes FF FE, else UTF-8; bad bytes become
// U+FFFD.
std::string decode_terminal_text(std::string_view bytes);

// A Windows path ("C:\...") as the Linux path of the Wine prefix's drive; other text unchanged.
std::string linux_path_of(std::string_view text);

}  // namespace tovik::mt5link
