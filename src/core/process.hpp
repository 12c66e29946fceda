// The child-process layer: spawn with pipes, drain both output streams at once, kill and reap.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik {

// The host's own variables every child may inherit: the search path, home and user, locale, time
// zone, temp folder, the sanitizers' options and the test switches ("TOVIK_TEST_…"). A name ending
// in "*" stands for every name it begins.
const std::vector<std::string>& base_child_env();

struct SpawnOptions {
    std::vector<std::string>
        argv;  // argv[0] is the program; a name without "/" is looked up on PATH
    // Only these of the host's variables reach the child (by name, "*" as above), so no token,
    // key or password the host holds is handed down; a child gets such a value only through
    // `env_set`.
    std::vector<std::string> env_keep = base_child_env();
    std::vector<std::pair<std::string, std::string>>
        env_set;  // added to or replacing the kept variables
    std::vector<std::string> env_unset;
    std::string cwd;          // empty: inherit
    bool pipe_stdin = false;  // otherwise /dev/null
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool new_group = false;  // the child leads a process group of its own
    int stderr_fd = -1;      // when set (and no pipe): the child's standard error, e.g. a log file
    // The signal the child gets when the thread that started it ends (the host's death included);
    // 0: none. The starting thread must outlive the child, as a run's own thread does.
    int parent_death_signal = 0;
    // Bytes the child reads on an inherited descriptor of this number (3 or above), so a key or
    // token never sits in its environment or command line: a pipe filled and closed before the
    // start. The pipe's other copies are close-on-exec: only the chosen number reaches it.
    std::vector<std::pair<int, std::string>> hand_over;
    // When set: a cgroup's "cgroup.procs" open for writing; the child moves itself into that
    // cgroup before it starts the program.
    int cgroup_fd = -1;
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
// output streams at once, so no pipe fills up. After `timeout` the child (its whole group with
// `new_group`) is killed. Once the child has ended, the rest of its group is killed, and pipes that
// descendants outside it still hold are read for `drain` at most: the run never waits on them.
RunOutput run_child(const SpawnOptions& opts, const std::string& input,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                    std::chrono::milliseconds drain = std::chrono::milliseconds(500));

// Kills the whole group of every `run_child` run with `new_group` still in progress (at quit).
void end_running_groups();

// Starts a program with all three standard streams on /dev/null and does not wait for it; a
// background thread reaps it. It inherits `keep` beside the base variables. Returns whether it
// started.
bool spawn_detached(const std::vector<std::string>& argv,
                    const std::vector<std::string>& keep = {});

// The read end of a pipe that holds `bytes` and whose write end is already closed (close-on-exec
// unless `inherit`); -1 with `error` set when the bytes do not fit in a pipe or it cannot be made.
int pipe_holding(std::string_view bytes, bool inherit, std::string* error);

// Reads what a parent handed over on descriptor `fd` (to its end, at most `limit` bytes) and
// closes it; nothing when `fd` is not an open descriptor above 2 or holds more than `limit`.
std::optional<std::string> take_handed_over(int fd, std::size_t limit);

// Marks the process non-dumpable: no core file, and no other process of the user can read its
// memory, environment or descriptors through /proc or attach to it.
void refuse_memory_readers();

// Writes the whole buffer to a file descriptor, retrying on EINTR; false on any error (EPIPE too).
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace tovik
