// The child-process layer: spawn with pipes, drain both output streams at once, kill and reap.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik {

struct SpawnOptions {
    std::vector<std::string>
        argv;  // argv[0] is the program; a name without "/" is looked up on PATH
    std::vector<std::pair<std::string, std::string>>
        env_set;  // added to or replacing the inherited env
    std::vector<std::string> env_unset;
    // Inherited names that look like a secret (…TOKEN…, …SECRET…, …PASSWORD…, …CREDENTIAL…,
    // …_KEY) and the session bus (the keyring's door) stay behind; a child gets such a value
    // only through `env_set`.
    bool drop_secrets = false;
    std::string cwd;          // empty: inherit
    bool pipe_stdin = false;  // otherwise /dev/null
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool new_group = false;  // the child leads a process group of its own
    int stderr_fd = -1;  // when set (and no pipe): the child's standard error, e.g. a log file
};

// A running child. The parent's ends of the pipes are close-on-exec, so no other child inherits
// them.
struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of the child's standard input
    int out = -1;  // read end of its standard output
    int err = -1;  // read end of its standard error
};

// Starts the child; on failure returns nothing and sets `error` to a sentence.
std::optional<Child> spawn_child(const SpawnOptions& opts, std::string* error);

// Closes every pipe end of the child still open.
void close_child_pipes(Child& child);

// Closes the child's input, gives it `grace` to end, then kills it; always reaps it. Returns the
// exit code (128 + signal when killed by a signal), or -1 when there was no child.
int stop_child(Child& child, std::chrono::milliseconds grace);

struct RunOutput {
    bool started = false;
    std::string start_error;  // when not started
    std::string out;          // raw bytes
    std::string err;
    int exit_code = -1;  // 128 + signal when killed by a signal
    bool timed_out = false;
};

// Runs the child to its end, feeding `input` (then closing its standard input) while reading both
// output streams at once, so no pipe fills up. After `timeout` the child is killed.
RunOutput run_child(const SpawnOptions& opts, const std::string& input,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Starts a program with all three standard streams on /dev/null and does not wait for it; a
// background thread reaps it. Returns whether it started.
bool spawn_detached(const std::vector<std::string>& argv);

// Writes the whole buffer to a file descriptor, retrying on EINTR; false on any error (EPIPE too).
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace tovik
