/*
 * Finds MetaTrader 5 terminals in two ways: by listing the program folders for terminal64.exe, and
 * by walking /proc for processes that run it. Windows paths from the environment, a command line
 * or origin.txt pass through linux_path_of, so that comparisons use Linux paths. For a running
 * terminal the scan goes from the executable to its install folder, from there to the data folder,
 * and takes the account from its common.ini. Nothing is cached: a call reads the environment, the
 * disk and /proc again. Folders that cannot be opened count as empty.
 */
#include "mt5link/installs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "state/data_dir.hpp"

namespace tovik::mt5link {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFakeName = "Fake Broker MT5";

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Changes only A to Z, whatever the locale, so UTF-8 bytes stay intact and a lowered text keeps
// its length; broker_from_install_name relies on equal offsets.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lower(c);
    return out;
}

fs::path wine_prefix() {
    if (const std::string p = env_text("WINEPREFIX"); !p.empty()) return p;
    return fs::path(env_text("HOME")) / ".wine";
}

bool fake_mode() {
    return env_text("MT5D_FAKE") == "1";
}

// The simulated terminal of test mode: an install folder with an empty terminal64.exe.
std::optional<fs::path> fake_install() {
    const app::DataDir dir = app::data_dir();
    if (!dir.path) return std::nullopt;
    const fs::path folder = *dir.path / "test-terminal" / kFakeName;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!is_file(folder / "terminal64.exe")) std::ofstream(folder / "terminal64.exe");
    if (!is_file(folder / "terminal64.exe")) return std::nullopt;
    return folder;
}

// The variables can name one folder twice, for instance ProgramFiles and ProgramW6432 in a 64-bit
// process; without the duplicate test its installs would be listed twice. The Wine folders are
// used only when none of the three is set.
std::vector<fs::path> program_roots() {
    std::vector<std::string> roots;
    for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
        if (const char* v = std::getenv(name)) {
            const std::string root = linux_path_of(v);
            if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
        }
    }
    if (roots.empty()) {
        const fs::path c = wine_prefix() / "drive_c";
        roots = {(c / "Program Files").string(), (c / "Program Files (x86)").string()};
    }
    return {roots.begin(), roots.end()};
}

fs::path appdata() {
    if (const char* v = std::getenv("APPDATA")) return linux_path_of(v);
    return wine_prefix() / "drive_c" / "users" / env_text("USER") / "AppData" / "Roaming";
}

std::string trim_text(std::string_view s) {
    return std::string(trim(s));
}

std::string trim_backslashes(std::string s) {
    while (!s.empty() && s.back() == '\\')
        s.pop_back();
    return s;
}

// A path inside a folder, compared component by component.
bool inside(const fs::path& path, const fs::path& folder) {
    // weakly_canonical resolves links in the part that exists, so a linked path compares by its
    // real place. Whole components must match: /data/terminals2 is not inside /data/terminals,
    // though a text prefix test would say so. A folder counts as inside itself.
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec).lexically_normal();
    const fs::path f = fs::weakly_canonical(folder, ec).lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    return true;
}

// The data folder of a terminal running from `folder`: the folder itself when portable, else the
// one under %APPDATA%\MetaQuotes\Terminal whose origin.txt names it.
std::optional<fs::path> data_folder_of(const fs::path& folder) {
    if (is_file(folder / "config" / "common.ini")) return folder;
    // Windows file names ignore case, so both sides are lowered. The trailing backslashes of the
    // origin go before the mapping, which would turn them into slashes.
    const std::string want = lowered(trim_backslashes(folder.string()));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(appdata() / "MetaQuotes" / "Terminal", ec)) {
        const auto bytes = read_file(e.path() / "origin.txt");
        if (!bytes) continue;
        std::string origin = trim_backslashes(trim_text(decode_terminal_text(*bytes)));
        origin = trim_backslashes(linux_path_of(origin));
        if (lowered(origin) == want) return e.path();
    }
    return std::nullopt;
}

// The user's processes whose program or first argument is terminal64.exe, as Linux paths.
std::vector<std::string> running_terminal_paths() {
    std::vector<std::string> out;
    for (const auto& t : running_terminals())
        out.push_back(t.path);
    return out;
}

}  // namespace

std::string decode_terminal_text(std::string_view bytes) {
    // The casts matter where char is signed: 0xFF would read as -1 and never match. A text shorter
    // than the mark takes the UTF-8 path.
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xFE) {
        return valid_utf8(bytes);
    }
    return utf16le_to_utf8(bytes.substr(2));
}

std::string linux_path_of(std::string_view text) {
    if (text.size() < 2 || text[1] != ':' || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::string(text);
    std::string rest(text.substr(2));
    for (char& c : rest)
        if (c == '\\') c = '/';
    // A rest that starts with a slash would be an absolute path, and the / operator would then
    // drop the drive's folder.
    while (!rest.empty() && rest.front() == '/')
        rest.erase(rest.begin());
    // With the prefix /w, C:\Apps\X looks up /w/dosdevices/c:, which Wine keeps as a link to the
    // drive's folder, usually /w/drive_c, and gives /w/drive_c/Apps/X. If the link cannot be
    // resolved, the dosdevices path itself is used.
    const fs::path drive = wine_prefix() / "dosdevices" / std::string{lower(text[0]), ':'};
    std::error_code ec;
    const fs::path root = fs::canonical(drive, ec);
    return ((ec ? drive : root) / rest).string();
}

CommonIni read_common_ini(std::string_view bytes) {
    CommonIni ini;
    std::istringstream in(decode_terminal_text(bytes));
    bool common = false;
    for (std::string raw; std::getline(in, raw);) {
        const std::string line = trim_text(raw);
        if (line.starts_with("[")) {
            // Each header line switches the state, so keys of other sections are skipped. The
            // section name matches in any case, the keys only as written; when a key repeats, the
            // last one counts.
            common = line.size() == 8 && lowered(line) == "[common]";
            continue;
        }
        if (!common) continue;
        if (line.starts_with("Login=")) ini.login = trim_text(line.substr(6));
        if (line.starts_with("Server=")) ini.server = trim_text(line.substr(7));
    }
    if (ini.login.empty() || ini.login.find_first_not_of("0123456789") != std::string::npos ||
        ini.login == "0") {
        ini.login.clear();
    }
    return ini;
}

// Each pattern is blanked with as many spaces as it has characters, so offsets found in the
// lowered copy stay right for the original. Only the first match of each goes, and the word loop
// then joins what is left with single spaces: "Fake Broker MT5" gives "Fake Broker".
std::string broker_from_install_name(std::string_view name) {
    std::string copy(name);
    const std::string low = lowered(name);
    for (const std::string_view pattern : {"metatrader 5", "metatrader5", "mt5", "terminal"}) {
        if (const auto at = low.find(pattern); at != std::string::npos)
            copy.replace(at, pattern.size(), std::string(pattern.size(), ' '));
    }
    for (char& c : copy)
        if (c == '-' || c == '_' || c == '(' || c == ')') c = ' ';
    std::istringstream words(copy);
    std::string out;
    for (std::string w; words >> w;)
        out += (out.empty() ? "" : " ") + w;
    return out.empty() ? "MetaTrader 5" : out;
}

std::vector<RunningTerminal> running_terminals() {
    std::vector<RunningTerminal> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        // A process that ended since the listing fails stat and is skipped.
        if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        const int id = std::atoi(pid.c_str());
        std::error_code lec;
        const fs::path exe = fs::read_symlink(e.path() / "exe", lec);
        if (!lec && lowered(exe.filename().string()) == "terminal64.exe") {
            out.push_back({id, exe.string()});
            continue;
        }
        // cmdline separates arguments with NUL, so this reads the first one whole, spaces
        // included. It is needed under Wine, where exe links to the loader rather than to the
        // Windows program.
        std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
        std::string argv0;
        std::getline(cmd, argv0, '\0');
        const auto cut = argv0.find_last_of("/\\");
        const std::string base = cut == std::string::npos ? argv0 : argv0.substr(cut + 1);
        if (lowered(base) != "terminal64.exe" || cut == std::string::npos) continue;
        // A Wine path maps through our prefix; a terminal of another prefix maps to nothing here.
        const std::string mapped = linux_path_of(argv0);
        if (fs::is_directory(fs::path(mapped).parent_path(), lec)) out.push_back({id, mapped});
    }
    return out;
}

// The thread is detached and outlives the call, so it holds its own copy of the path. The
// processes are looked up again before SIGKILL, because a pid that ended during the 4 s may belong
// to another program by then. Both paths are made canonical, so that links to the same file match.
void close_own_terminal(const fs::path& exe) {
    auto ours = [exe] {
        std::vector<int> pids;
        std::error_code ec;
        const fs::path want = fs::weakly_canonical(exe, ec);
        for (const auto& t : running_terminals()) {
            std::error_code tec;
            if (fs::weakly_canonical(t.path, tec) == want) pids.push_back(t.pid);
        }
        return pids;
    };
    std::thread([ours] {
        for (const int pid : ours())
            ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        for (const int pid : ours())
            ::kill(pid, SIGKILL);
    }).detach();
}

json find_mt5_installs() {
    json terminals = json::array();
    for (const fs::path& root : program_roots()) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root, ec)) {
            if (!is_file(e.path() / "terminal64.exe")) continue;
            terminals.push_back(
                {{"name", e.path().filename().string()}, {"path", e.path().string()}});
        }
    }
    if (fake_mode()) {
        if (const auto folder = fake_install())
            terminals.push_back({{"name", kFakeName}, {"path", folder->string()}});
    }
    return {{"supported", true}, {"terminals", std::move(terminals)}};
}

json list_mt5_installs() {
    json list = find_mt5_installs()["terminals"];
    for (auto& t : list)
        t["broker"] = broker_from_install_name(t["name"].get<std::string>());
    return list;
}

json mt5_terminals() {
    json found = find_mt5_installs();
    for (auto& t : found["terminals"])
        t["broker"] = broker_from_install_name(t["name"].get<std::string>());
    return found;
}

json scan_mt5_terminals(const fs::path& accounts_file) {
    std::optional<fs::path> own;
    // An accounts path without a folder part leaves `own` unset, and then no folder is left out as
    // our own copy.
    if (accounts_file.has_parent_path()) own = accounts_file.parent_path() / "terminals";
    json out = json::array();
    for (const std::string& line : running_terminal_paths()) {
        const fs::path exe = trim_text(line);
        if (!exe.has_parent_path()) continue;
        const fs::path folder = exe.parent_path();
        if (own && inside(folder, *own)) continue;
        if (lowered(folder.string()).find("pq_room") != std::string::npos) continue;
        bool seen = false;
        for (const auto& e : out)
            seen = seen || e["path"] == folder.string();
        if (seen) continue;
        // Without a data folder or a readable common.ini the entry stays, with empty login and
        // server.
        CommonIni ini;
        if (const auto data = data_folder_of(folder)) {
            if (const auto bytes = read_file(*data / "config" / "common.ini"))
                ini = read_common_ini(*bytes);
        }
        const std::string name = folder.filename().string();
        out.push_back({{"name", name},
                       {"path", folder.string()},
                       {"login", ini.login},
                       {"server", ini.server},
                       {"broker", broker_from_install_name(name)}});
    }
    return out;
}

}  // namespace tovik::mt5link
