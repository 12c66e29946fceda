// tovik-markets: the host's start-up. The window by default; `--serve` for the loopback transport.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "core/process.hpp"
#include "desktop/shell_handlers.hpp"
#include "host/host.hpp"
#include "shell/loopback/loopback_server.hpp"
#include "state/app.hpp"
#include "state/crash.hpp"
#include "state/data_dir.hpp"
#include "updates/updater.hpp"
#ifdef TOVIK_HAVE_WINDOW
#include <dlfcn.h>

#include <filesystem>

#include "shell/gtk/window_shell.hpp"
#endif

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::cerr << message << "\n";
    std::fflush(nullptr);
    std::_Exit(1);
}

#ifdef TOVIK_HAVE_WINDOW
// The window front end lives in a module beside the program, loaded only here: a start with
// `--serve` never loads GTK and WebKitGTK.
int open_window(tovik::app::App& app, const tovik::shell::gtk::WindowOptions& opts) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string module =
        (ec ? std::filesystem::path(".") : self.parent_path()) / "libtovik-window.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        fatal("error while opening the Tovik Markets window: " + std::string(why ? why : module) +
              " (use --serve to run without a window)");
    }
    const auto run = reinterpret_cast<TovikRunWindow>(::dlsym(handle, "tovik_run_window"));
    if (run == nullptr)
        fatal("error while opening the Tovik Markets window: " + module +
              " is not this program's window module");
    return run(app, opts);
}
#endif

struct Args {
    bool serve = false;
    long port = 0;
    int token_fd = -1;  // a restart hands the serve token over on this descriptor
};

Args parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (arg == "--serve") {
            a.serve = true;
            continue;
        }
        if (arg.rfind("--serve-token-fd=", 0) == 0) {
            const std::string fd = arg.substr(17);
            a.token_fd = fd.size() >= 1 && fd.size() <= 4 &&
                                 fd.find_first_not_of("0123456789") == std::string::npos
                             ? std::stoi(fd)
                             : 0;
            continue;
        }
        if (arg == "--port" && i + 1 < argc) {
            value = argv[++i];
        } else if (arg.rfind("--port=", 0) == 0) {
            value = arg.substr(7);
        } else {
            continue;  // a second start's command line is handed over, never acted on
        }
        char* end = nullptr;
        errno = 0;
        a.port = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end || errno || a.port < 1 || a.port > 65535) {
            std::cerr << "--port takes a number from 1 to 65535, not \"" << value << "\".\n";
            std::exit(2);
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    // The serve token, the desk and bridge keys and the sign-in pass through this process.
    tovik::refuse_memory_readers();
    // A write to a dead child or socket is an error to handle, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    const Args args = parse_args(argc, argv);
    // The token is a setting of the user's start; it is handed to no child and no restart by
    // environment.
    std::string start_token;
    if (const char* t = std::getenv("TOVIK_SERVE_TOKEN"); t && *t) start_token = t;
    ::unsetenv("TOVIK_SERVE_TOKEN");
    if (args.token_fd >= 0) {
        auto handed = tovik::take_handed_over(args.token_fd, 65536);
        if (!handed || handed->empty())
            fatal("--serve-token-fd must name a descriptor that holds the serve token.");
        start_token = std::move(*handed);
    }
    // Before anything can swap the folder under the running program.
    tovik::app::program_folder();

    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        fatal(std::string("http client: ") + curl_easy_strerror(rc));
    }
    // The App lives as long as the process; threads may still hold it while it exits.
    auto* app = new tovik::app::App();
    app->state.client = std::make_shared<tovik::app::HttpClient>();

    // A missing store or entry starts the program signed out, silently.
    app->state.gateway_key.set(tovik::app::load_gateway_key());

    const auto dir = tovik::app::data_dir();
    if (dir.path) tovik::app::install_crash_hook(*dir.path);
    // Job files that an earlier run, killed before it could remove them, left behind.
    tovik::host::remove_stale_job_files(false);

    int code = 0;
    std::vector<std::string> restart_args(argv, argv + argc);
    std::string serve_token;
    if (args.serve) {
        tovik::shell::ServeOptions opts;
        opts.port = static_cast<std::uint16_t>(args.port);
        opts.token = std::move(start_token);
        if (const char* s = std::getenv("TOVIK_SERVE_SHELL"); s && std::strcmp(s, "1") == 0) {
            opts.page_shell = true;
        }
        // A restart serves on the same port with the same token.
        opts.on_serving = [&](std::uint16_t port, const std::string& token) {
            std::vector<std::string> kept;
            for (std::size_t i = 0; i < restart_args.size(); ++i) {
                if (restart_args[i] == "--port" && i > 0) {
                    ++i;
                    continue;
                }
                if (i == 0 || restart_args[i].rfind("--port=", 0) != 0)
                    kept.push_back(restart_args[i]);
            }
            kept.push_back("--port=" + std::to_string(port));
            restart_args = std::move(kept);
            serve_token = token;
        };
        opts.call = tovik::app::markets_call;
        opts.body_limit = tovik::app::body_limit;
        opts.largest_body_limit = tovik::app::largest_body_limit;
        opts.quit = tovik::app::quit_app;
        code = tovik::shell::run_loopback_server(*app, opts);
    } else {
#ifdef TOVIK_HAVE_WINDOW
        tovik::shell::gtk::WindowOptions opts;
        opts.data_dir_override = tovik::app::data_dir_override();
        opts.quit = tovik::app::quit_app;
        opts.call = tovik::app::markets_call;
        code = open_window(*app, opts);
#else
        fatal("error while running Tovik Markets: this build has no window; use --serve");
#endif
    }
    if (tovik::app::restart_requested()) {
        tovik::app::restart_program(restart_args, serve_token);
        code = 1;
    }
    std::fflush(nullptr);
    std::_Exit(code);
}
