/*
 * Asks the Python it finds, through a short script, for its version, its width and the packages it
 * can see, and has pip install the missing ones. The package table drives the probe's arguments,
 * the list in the answer and, through missing_of, what pip is asked for. An install is a check,
 * one pip run and a second check. Failures come back as JSON values with a note or an error text.
 */
#include "system/python_check.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "workspace/workspace.hpp"

namespace tovik::system {

namespace {

using nlohmann::json;

// The name is both the module the probe looks for and the package pip installs, so an entry needs
// the two to be the same.
struct Package {
    const char* name;
    const char* used_for;
};
constexpr Package kPackages[] = {
    {"MetaTrader5", "MT5 accounts"},
    {"numpy", "Python strategies and scripts"},
    {"pandas", "scripts that read CSV files"},
};

// find_spec looks a top-level module up without importing it, so none of the packages' own code
// runs. An exception for one name counts as not found and leaves the others unaffected.
constexpr const char* kProbe =
    "import sys, json, importlib.util\n"
    "found = {}\n"
    "for n in sys.argv[1:]:\n"
    "    try:\n"
    "        found[n] = importlib.util.find_spec(n) is not None\n"
    "    except Exception:\n"
    "        found[n] = False\n"
    "print(json.dumps({'version': '%d.%d.%d' % sys.version_info[:3],\n"
    "                  'bits': 64 if sys.maxsize > 2 ** 32 else 32, 'found': found}))\n";

constexpr const char* kNoPython =
    "No Python 3 on this PC. Install it from https://www.python.org/downloads/ (or the system's "
    "python3 package), then come back here.";

// Enough for the probe's one line and for the tail of pip's talk.
constexpr std::size_t kOutputCap = 1 << 20;

// Lists the same packages as a full answer, all marked absent. The null "python" is what
// install_python_packages tests.
json no_python() {
    json packages = json::array();
    for (const auto& p : kPackages)
        packages.push_back({{"name", p.name}, {"for", p.used_for}, {"ok", false}});
    return {{"ok", true},
            {"python", nullptr},
            {"packages", packages},
            {"ready_for_mt5", false},
            {"note", kNoPython}};
}

SpawnOptions python_command(const std::string& python, std::vector<std::string> args) {
    SpawnOptions opts;
    // Each argument stays an argv item of its own, so nothing needs quoting.
    opts.argv = {python};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    return opts;
}

std::vector<std::string> missing_of(const json& check) {
    std::vector<std::string> out;
    for (const auto& p : check["packages"])
        if (p.value("ok", false) != true) out.push_back(p.value("name", ""));
    return out;
}

std::string last_lines(const std::string& text, std::size_t n) {
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    // A newline at the very end leaves nothing over and adds no blank line: "a\nb\n" gives two
    // lines.
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string out;
    // Ten lines with n = 6 start at index 4. The comparison keeps the unsigned subtraction from
    // wrapping when there are fewer lines than n.
    for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += (out.empty() ? "" : "\n") + std::string(lines[i]);
    return out;
}

}  // namespace

json python_check(std::chrono::milliseconds limit) {
    // Under -c Python sets sys.argv[0] to "-c", so the package names start at index 1, where the
    // script reads them.
    std::vector<std::string> args = {"-c", kProbe};
    for (const auto& p : kPackages)
        args.push_back(p.name);
    const std::string python = workspace::find_python();
    const auto run = workspace::run_bounded(python_command(python, args), limit, kOutputCap);
    // A Python that does not start, hangs or exits with an error is answered like no Python at
    // all.
    if (!run.started || run.timed_out || run.exit_code != 0) return no_python();
    // With exceptions off, malformed output gives a discarded value, which the object test below
    // turns away.
    const json answer = json::parse(run.out, nullptr, false);
    if (!answer.is_object()) return no_python();
    const json version = answer.contains("version") ? answer["version"] : json(nullptr);
    const json b = answer.value("bits", json(nullptr));
    // A missing or odd width counts as 64, so the 32-bit note needs a number from the probe.
    const int bits = b.is_number_unsigned() ? b.get<int>() : 64;
    const json found = answer.value("found", json::object());
    json packages = json::array();
    bool mt5 = false;
    for (const auto& p : kPackages) {
        // The comparison with true makes a missing name or a value of another type count as not
        // installed.
        const bool ok = found.is_object() && found.value(p.name, json(nullptr)) == true;
        if (std::string_view(p.name) == "MetaTrader5") mt5 = ok;
        packages.push_back({{"name", p.name}, {"for", p.used_for}, {"ok", ok}});
    }
    std::string note;
    // The width is judged first, since installing packages would not make a 32-bit Python fit for
    // MT5.
    if (bits != 64) {
        note = "This Python is 32-bit: the MT5 package needs 64-bit Python 3.";
    } else if (!mt5) {
        note = "Install the missing packages with one click below.";
    }
    return {{"ok", true},   {"python", python},     {"version", version},
            {"bits", bits}, {"packages", packages}, {"ready_for_mt5", bits == 64 && mt5},
            {"note", note}};
}

json install_python_packages(std::chrono::milliseconds limit, std::chrono::milliseconds probe) {
    const json first = python_check(probe);
    if (first["python"].is_null()) return {{"ok", false}, {"error", first["note"]}};
    const auto missing = missing_of(first);
    if (missing.empty()) return {{"ok", true}, {"installed", json::array()}, {"check", first}};
    // --user installs into the user's own site folder, which needs no administrator rights.
    // --no-input keeps pip from waiting for an answer nobody can give.
    std::vector<std::string> args = {
        "-m", "pip", "install", "--user", "--disable-pip-version-check", "--no-input"};
    args.insert(args.end(), missing.begin(), missing.end());
    // Both streams are drained while pip runs, so a chatty pip never stalls on a full pipe.
    const auto run = workspace::run_bounded(python_command(workspace::find_python(), args), limit,
                                            kOutputCap, std::chrono::milliseconds(250), true);
    if (!run.started) {
        // Keeps what follows the last ": ", so "a: b: no such file" is shown as "no such file".
        const auto colon = run.error.rfind(": ");
        return {
            {"ok", false},
            {"error", "could not start pip: " +
                          (colon == std::string::npos ? run.error : run.error.substr(colon + 2))}};
    }
    if (!run.error.empty()) return {{"ok", false}, {"error", run.error}};
    if (run.timed_out) {
        return {{"ok", false},
                {"error",
                 "pip took longer than 5 minutes; check your internet connection and try "
                 "again."}};
    }
    // Pip's exit code is not consulted; success means that a new probe finds the packages.
    const json check = python_check(probe);
    const auto still = missing_of(check);
    json error = nullptr;
    if (!still.empty()) {
        std::string names;
        for (const auto& n : still)
            names += (names.empty() ? "" : ", ") + n;
        error = "still missing: " + names + ". pip said: " + last_lines(valid_utf8(run.err), 6);
    }
    // "installed" names what pip was asked for, so after a failure it can overlap with the names
    // in "error", which is null on success.
    return {{"ok", still.empty()}, {"installed", missing}, {"error", error}, {"check", check}};
}

}  // namespace tovik::system
