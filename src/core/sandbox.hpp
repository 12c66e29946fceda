// The sandbox untrusted code runs in: bubblewrap with its own PID, network, IPC, UTS and user
// namespaces, a fresh /proc and /tmp, the system read-only and only the folders a job names
// visible. Where bubblewrap is missing or the kernel refuses it, programs run as they are.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace tovik {

struct SandboxSpec {
    std::vector<std::string> writable;  // folders bound read-write (the job's own folder, ...)
    // Extra paths bound read-only at the same place (the Python prefix, site-packages, a program).
    std::vector<std::string> readable;
    std::string cwd;  // inside the sandbox; empty: "/"
    // Files bound read-only at another place: (outside, inside).
    std::vector<std::pair<std::string, std::string>> readable_at;
    // Paths inside a bound folder covered by an empty one, so they stay out of sight.
    std::vector<std::string> hidden;
};

// Whether bubblewrap is there and the kernel lets it make its namespaces: probed once by running
// it, then cached. "TOVIK_TEST_NO_SANDBOX=1" makes it false.
bool sandbox_available();

// The sentence said where there is no sandbox.
const std::string& sandbox_missing_text();

// `argv` behind the bubblewrap prefix when the sandbox is available, else `argv` unchanged. The
// sandbox ends, with everything started in it, when its first program ends or when the caller
// (the thread that started bubblewrap, with a parent-death signal) goes.
std::vector<std::string> sandboxed_argv(const SandboxSpec& spec, std::vector<std::string> argv);

// What a Python interpreter needs readable: the interpreter itself, its prefixes and the entries
// of its sys.path that exist outside the system folders. Probed once per interpreter.
std::vector<std::string> python_readable_paths(const std::string& python);

// The interpreter's real program (sys.executable), so a launcher script outside the sandbox's
// view is not needed in it; `python` itself when the probe fails.
std::string python_real_executable(const std::string& python);

// A program file and the shared libraries it loads from outside the system folders.
std::vector<std::string> program_readable_paths(const std::string& program);

}  // namespace tovik
