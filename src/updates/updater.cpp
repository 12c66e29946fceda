/*
 * Carries an update from the manifest to the restarted program. check_release finds an offer and
 * fetch_verified downloads and checks its package, for the download and install handlers alike. A
 * downloaded package waits in one process-wide slot until the install handler or the quit takes it
 * out, so it is used once. Installing stages the package while the program still runs, then tears
 * the engine down, swaps the folders and asks for a restart. Failures travel as sentences, with an
 * empty string meaning success.
 */
#include "updates/updater.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "core/locked.hpp"
#include "core/process.hpp"
#include "gateway/addresses.hpp"
#include "gateway/http_client.hpp"
#include "host/host.hpp"
#include "updates/update_package.hpp"
#include "updates/update_release.hpp"
#include "updates/update_signature.hpp"

namespace tovik::app {

namespace fs = std::filesystem;
using nlohmann::json;
using update::Release;

namespace {

constexpr const char* kBuiltFromSource =
    "This copy of Tovik Markets was built from source, so it does not update itself.";
constexpr const char* kUpToDate = "Tovik Markets is up to date.";
constexpr const char* kBadSignature =
    "The update's signature does not match the Tovik Markets key, so it was not installed.";
// Chunks of up to this much from the package download: fewer callbacks and progress events.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr const char* kDamaged =
    "The update download is damaged: its SHA-256 does not match the release.";

struct Pending {
    std::string version;
    std::shared_ptr<const update::ArrivingBytes> bytes;
};

// Made on first use and left undestroyed on purpose of lifetime: no static destructor can take the
// slot away from code that runs late in the exit.
Locked<std::optional<Pending>>& pending_update() {
    static auto* slot = new Locked<std::optional<Pending>>();
    return *slot;
}

// An error, a release, or neither, which means up to date. Whenever `release` is set `key` is too,
// since check_release stops early without one; the handlers dereference it on that ground.
struct Check {
    std::optional<Release> release;
    std::optional<update::PublicKey> key;
    std::string error;
};

std::string unreachable(const std::string& why) {
    return "The update server could not be reached: " + why + ".";
}

std::string answered(long status) {
    return "The update server answered HTTP " + std::to_string(status) + ".";
}

std::string refused_address(const std::string& url) {
    return "Updates come only from an https:// address or this machine: " + url + " is neither.";
}

// The updater from its settings, then the manifest against the running version.
Check check_release(App& app) {
    Check c;
    // The key is read before anything is requested, so a bad setting is reported without network
    // traffic.
    c.key = update::parse_public_key(update::update_key_setting());
    if (!c.key) {
        c.error = "The update key (TOVIK_UPDATE_KEY) does not read as a public key.";
        return c;
    }
    const std::string url = gateway::update_base() + "/markets/latest.json";
    if (!gateway::secret_allowed(url)) {
        c.error = refused_address(url);
        return c;
    }
    gateway::HttpRequest req;
    req.url = url;
    req.timeout_ms = 20000;
    // Stays 0 until headers arrive, which tells "no answer" from an HTTP error further down.
    long status = 0;
    bool too_large = false;
    std::string body;
    gateway::TransferHooks hooks;
    hooks.on_headers = [&](long s, const std::string&) { status = s; };
    hooks.on_body = [&](std::string_view chunk) {
        if (status != 200) return false;
        // Tested before the append, so the body does not grow past the limit; exactly 1 MiB still
        // fits.
        if (body.size() + chunk.size() > update::kMaxManifestBytes) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    const auto t = gateway::http_transfer(*app.state.client, req, hooks, nullptr);
    // What the callbacks noted is tested before how the transfer ended, so a 404 or an oversized
    // manifest is named as such and not as one that did not arrive whole.
    if (status != 0 && status != 200) {
        c.error = answered(status);
    } else if (too_large) {
        c.error = "The update manifest is larger than 1 MiB.";
    } else if (t.end == gateway::TransferEnd::timed_out ||
               (t.end == gateway::TransferEnd::failed && !t.headers)) {
        c.error = unreachable(t.error.empty() ? "no answer within 20 seconds" : t.error);
    } else if (t.end != gateway::TransferEnd::complete) {
        c.error = "The update manifest did not arrive whole: " + t.error + ".";
    } else {
        auto read = update::read_manifest(body, kVersion);
        c.release = std::move(read.release);
        c.error = std::move(read.error);
    }
    return c;
}

// A digest taken as the chunks arrive, so the checks after the last one do not read it all again.
class RunningDigest {
  public:
    // Without a context, add does nothing and bytes() is empty. An empty digest cannot equal the
    // release's 64 hex digits, so a failed allocation ends in a refusal.
    explicit RunningDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (ctx_) EVP_DigestInit_ex(ctx_.get(), md, nullptr);
    }
    void add(std::string_view chunk) {
        if (ctx_) EVP_DigestUpdate(ctx_.get(), chunk.data(), chunk.size());
    }
    // Finishes the digest, so it is called once, after the last add. The result is raw bytes, not
    // hex.
    std::string bytes() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return {};
        return std::string(reinterpret_cast<const char*>(digest), len);
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string hex(std::string_view digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : digest) {
        // Where char is signed, a byte such as 0xF0 would be negative and index before the table.
        // Unsigned, 0xA7 gives 10 and 7, hence "a7".
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

struct Fetched {
    std::shared_ptr<const update::ArrivingBytes> bytes;
    std::string error;
};

// Threads that follow the package as it arrives; on the way out the bytes are closed (abandoned
// unless the download finished) so each ends, and all are joined.
class Followers {
  public:
    explicit Followers(update::ArrivingBytes& bytes) : bytes_(bytes) {}
    Followers(const Followers&) = delete;
    Followers& operator=(const Followers&) = delete;
    // Covers a way out that skipped finish, such as an exception: destroying a thread that is
    // still joinable would end the process.
    ~Followers() { finish(false); }

    void add(std::function<void()> work) { threads_.emplace_back(std::move(work)); }
    // Closes the bytes and waits for every follower.
    void finish(bool whole) {
        // Closing has to come before joining, because a follower that waits for more bytes wakes
        // for good only once they are closed.
        bytes_.close(!whole);
        // The destructor comes through here again after an explicit finish; joinable() then skips
        // the threads already joined.
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    update::ArrivingBytes& bytes_;
    std::vector<std::thread> threads_;
};

// A digest of the bytes as they arrive, taken on its own thread.
void follow_digest(const update::ArrivingBytes& bytes, RunningDigest& digest) {
    // `at` counts the bytes already digested. An empty piece means the end or an abandoned
    // download, and in the second case the digest covers only a part, so the caller must know the
    // download was whole before using it.
    for (std::size_t at = 0;;) {
        const std::string_view piece = bytes.wait_past(at);
        if (piece.empty()) return;
        digest.add(piece);
        at += piece.size();
    }
}

// Downloads the package with a progress event per chunk, then checks its length, hash, signature
// and contents, in that order. Both digests and the archive's walk follow the download on their
// own threads, so the checks are done when the last byte is in; a result counts only once the
// checks before it hold.
Fetched fetch_verified(App& app, const Release& r, const update::PublicKey& key) {
    Fetched f;
    if (!gateway::secret_allowed(r.url)) {
        f.error = refused_address(r.url);
        return f;
    }
    // The size is the manifest's claim and the room for it is mapped up front, so the limit has to
    // be applied before the buffer is made.
    if (r.size > update::kMaxPackageBytes) {
        f.error = "The update package is larger than 512 MiB, so it was not downloaded.";
        return f;
    }
    // The capacity is exactly the announced size, so a single byte beyond it makes append fail and
    // ends the download as damaged.
    auto arriving = std::make_shared<update::ArrivingBytes>(r.size);
    update::ArrivingBytes& bytes = *arriving;
    const auto emit = host::markets_event_emitter(app.shell.emit, app.shell.emit_market_text);
    gateway::HttpRequest req;
    req.url = r.url;
    req.low_speed_bytes = 1024;
    req.low_speed_seconds = 60;
    req.receive_buffer = kReceiveBuffer;
    long status = 0;
    bool too_long = false;
    json total = nullptr;
    // The digests and `contents` are declared before `followers` and so destroyed after it: its
    // destructor joins the threads that write to them.
    RunningDigest sha256(EVP_sha256());
    // Goes raw to signature_holds, which spares a second pass over the package when the signature
    // is over the hash.
    RunningDigest blake2b(EVP_blake2b512());
    std::string contents;
    Followers followers(bytes);
    followers.add([&] { follow_digest(bytes, sha256); });
    followers.add([&] { follow_digest(bytes, blake2b); });
    followers.add([&] { contents = update::check_package(bytes, r.version); });
    gateway::TransferHooks hooks;
    hooks.on_headers = [&](long s, const std::string&) { status = s; };
    // Without an announced length, `total` stays null in the progress events.
    hooks.on_length = [&](std::optional<std::uint64_t> length) {
        if (length) total = *length;
    };
    hooks.on_body = [&](std::string_view chunk) {
        if (status != 200) return false;
        if (!bytes.append(chunk)) {
            too_long = true;
            return false;
        }
        emit("update", {{"got", bytes.size()}, {"total", total}});
        return true;
    };
    const auto t = gateway::http_transfer(*app.state.client, req, hooks, nullptr);
    // A transfer may end normally and still be short of the manifest's size; that counts as cut
    // off too.
    const bool whole =
        !too_long && t.end == gateway::TransferEnd::complete && bytes.size() == r.size;
    // Joins the followers, so from here this thread may read both digests and `contents`. Reading
    // them earlier would race with their writers.
    followers.finish(whole);
    const std::string cut = "The update download was cut off after " +
                            std::to_string(bytes.size()) + " of " + std::to_string(r.size) +
                            " bytes.";
    // The first test that fails names the error: status, excess length, missing headers, short
    // length, SHA-256, signature, contents. What the archive's walk said about bytes that failed
    // an earlier check is thus not reported.
    if (status != 0 && status != 200) {
        f.error = answered(status);
    } else if (too_long) {
        f.error = kDamaged;
    } else if (!t.headers) {
        f.error = unreachable(t.error.empty() ? "no answer" : t.error);
    } else if (!whole) {
        f.error = cut;
    } else if (hex(sha256.bytes()) != r.sha256) {
        f.error = kDamaged;
    } else if (const std::string digest = blake2b.bytes();
               !update::signature_holds(key, r.signature, bytes.view(), &digest)) {
        f.error = kBadSignature;
    } else {
        // Empty when the package holds, so this one assignment covers both success and refusal.
        f.error = contents;
    }
    // Only the pointer moves: the buffer stays where it is, which `followers` needs because its
    // destructor closes the bytes once more on return.
    if (f.error.empty()) f.bytes = std::move(arriving);
    return f;
}

json failed(const std::string& error) {
    return {{"ok", false}, {"error", error}};
}

fs::path find_program_folder() {
    std::error_code ec;
    // Links are resolved, so a start through a symbolic link elsewhere still finds the real
    // folder.
    const fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path folder = exe.parent_path();
    // A release.json beside the executable is the mark of an unpacked package; without it the
    // program counts as built from source.
    if (!fs::is_regular_file(folder / "release.json", ec)) return {};
    return folder;
}

}  // namespace

const std::optional<fs::path>& program_folder() {
    // Worked out once and kept. After a swap /proc/self/exe follows the old executable, not the
    // path, while a restart needs the path where the new tree now stands; the install handler
    // looks this up before it swaps.
    static const std::optional<fs::path> folder = []() -> std::optional<fs::path> {
        fs::path f = find_program_folder();
        if (f.empty()) return std::nullopt;
        return f;
    }();
    return folder;
}

std::atomic<bool>& restart_requested() {
    static std::atomic<bool> flag{false};
    return flag;
}

Reply handle_check_update(App& app, const std::string&, const json&) {
    const Check c = check_release(app);
    if (!c.error.empty())
        return Reply::of({{"ok", false}, {"current", kVersion}, {"error", c.error}});
    if (!c.release) return Reply::of({{"ok", true}, {"current", kVersion}, {"available", false}});
    const Release& r = *c.release;
    // Absent notes or date are sent as JSON null, so both keys are present in this reply.
    return Reply::of({{"ok", true},
                      {"current", kVersion},
                      {"available", true},
                      {"version", r.version},
                      {"notes", r.notes ? json(*r.notes) : json()},
                      {"date", r.date ? json(*r.date) : json()}});
}

Reply handle_download_update(App& app, const std::string&, const json&) {
    if (!program_folder()) return Reply::of(failed(kBuiltFromSource));
    const Check c = check_release(app);
    if (!c.error.empty()) return Reply::of(failed(c.error));
    if (!c.release) return Reply::of({{"ok", true}, {"ready", false}});
    const std::string version = c.release->version;
    // A package of this same version is already verified and waiting, so it is not downloaded
    // again. A waiting package of another version is replaced once the new one has passed its
    // checks.
    const bool waiting = pending_update().with(
        [&](const std::optional<Pending>& p) { return p && p->version == version; });
    if (waiting) return Reply::of({{"ok", true}, {"ready", true}, {"version", version}});
    Fetched f = fetch_verified(app, *c.release, *c.key);
    if (!f.error.empty()) return Reply::of(failed(f.error));
    pending_update().set(Pending{version, std::move(f.bytes)});
    return Reply::of({{"ok", true}, {"ready", true}, {"version", version}});
}

Reply handle_install_update(App& app, const std::string&, const json&) {
    const auto& folder = program_folder();
    if (!folder) return Reply::of(failed(kBuiltFromSource));
    // Taking the package out keeps the quit from installing it a second time. It is not put back
    // if staging fails, so the next attempt downloads afresh.
    std::optional<Pending> taken = pending_update().exchange(std::nullopt);
    if (!taken) {
        const Check c = check_release(app);
        if (!c.error.empty()) return Reply::of(failed(c.error));
        if (!c.release) return Reply::of(failed(kUpToDate));
        Fetched f = fetch_verified(app, *c.release, *c.key);
        if (!f.error.empty()) return Reply::of(failed(f.error));
        taken = Pending{c.release->version, std::move(f.bytes)};
    }
    // Staging comes before the teardown because a refusal here can still be answered, with the
    // program running on as before.
    const std::string staged = update::stage_package(taken->bytes->view(), taken->version, *folder);
    if (!staged.empty()) return Reply::of(failed(staged));
    // The files are unpacked by now, so this handler lets go of a buffer that may be as large as
    // 512 MiB before the teardown.
    taken.reset();
    // The quit's teardown before the swap, so no desk or bridge outlives the old program.
    quitting().exchange(true);
    shutdown_engine(app);
    const std::string swapped = update::swap_in_staged(*folder);
    if (!swapped.empty()) std::cerr << swapped << "\n";  // the version in place starts again
    // Set before exit_app, so the flag is already up when the event loop ends. It is set after a
    // failed swap as well.
    restart_requested().store(true);
    exit_app(app, 0);
    // The call is never answered: the process is replaced where the event loop ends.
    while (true)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void install_pending_at_quit() {
    // Finds nothing after an install through the handler, which emptied the slot.
    std::optional<Pending> taken = pending_update().exchange(std::nullopt);
    if (!taken) return;
    const auto& folder = program_folder();
    if (!folder) {
        std::cerr << kBuiltFromSource << "\n";
        return;
    }
    const std::string error =
        update::install_package(taken->bytes->view(), taken->version, *folder);
    // No request is open to answer at this point, so the failure goes to standard error.
    if (!error.empty()) std::cerr << error << "\n";
}

// Comes back only on failure; when execv succeeds the process is already running the new program.
void restart_program(const std::vector<std::string>& args, const std::string& serve_token) {
    const auto& folder = program_folder();
    if (!folder) {
        std::cerr << "Tovik Markets could not restart: " << kBuiltFromSource << "\n";
        return;
    }
    const std::string program = (*folder / "tovik-markets").string();
    // An old token argument is dropped because the descriptor it names is closed below; a fresh
    // one is added if there is a token.
    std::vector<std::string> kept;
    for (const auto& a : args)
        if (!a.starts_with("--serve-token-fd=")) kept.push_back(a);
    // An empty argument list still gets one entry, so that kept[0] exists for the program's path.
    if (kept.empty()) kept.emplace_back();
    kept[0] = program;
    // exec throws away unwritten stdio buffers, so they are flushed first. The descriptors from 3
    // up are closed before the token's pipe is made; the other way round the pipe would be closed
    // with them.
    std::fflush(nullptr);
    ::close_range(3, ~0U, 0);
    // The token crosses the exec on a pipe, never in the environment.
    if (!serve_token.empty()) {
        std::string error;
        const int fd = pipe_holding(serve_token, true, &error);
        if (fd < 0) {
            std::cerr << "Tovik Markets could not restart: " << error << "\n";
            return;
        }
        kept.push_back("--serve-token-fd=" + std::to_string(fd));
    }
    // The pointers lead into the strings of `kept`, so they are gathered after its last push_back:
    // growth could move the strings and leave them dangling.
    std::vector<char*> argv;
    for (auto& a : kept)
        argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    std::cerr << "Tovik Markets could not restart " << program << ": " << std::strerror(errno)
              << "\n";
}

}  // namespace tovik::app
