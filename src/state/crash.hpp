// The crash hook: every fatal error of any host thread leaves a small JSON report in the data
// folder.
#pragma once
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace tovik::app {

// A failure that carries where it happened (the host's panic).
class Panic : public std::runtime_error {
  public:
    explicit Panic(const std::string& msg,
                   std::source_location where = std::source_location::current())
        : std::runtime_error(msg), where_(where) {}
    const std::source_location& where() const { return where_; }

  private:
    std::source_location where_;
};

// Installs the process-wide hook (uncaught exceptions and fatal signals) with the data folder;
// once.
void install_crash_hook(const std::filesystem::path& data_dir);

// The folder captured by install_crash_hook, if it ran.
std::optional<std::filesystem::path> crash_hook_dir();

// Writes one report: {"kind":"panic","msg":...,"stack":"file:line","version":"0.3.0","at":secs}.
// Creates the folder when missing and never replaces an earlier report: when "crash-<secs>.txt" is
// taken it uses the next free number. Returns the file written, or nothing; never throws.
std::optional<std::filesystem::path> write_crash_report(const std::filesystem::path& dir,
                                                        const std::string& msg,
                                                        const std::string& location);

// Reports a caught exception of a handler (the program goes on running).
void report_handler_failure(const std::exception_ptr& failure);

// The message and location of an exception, as a report takes them.
void describe_failure(const std::exception_ptr& failure, std::string& msg, std::string& location);

}  // namespace tovik::app
