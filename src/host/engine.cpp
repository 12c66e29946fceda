// Engine start: the engine program, the sample market, the registry, the paper desk and the feed;
// and the end of the running engine at quit.
#include "host/engine.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.hpp"
#include "core/json_bounded.hpp"
#include "core/time.hpp"
#include "host/host.hpp"
#include "state/data_dir.hpp"

namespace tovik::host {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNoEngine =
    "The Tovik Markets engine (tovik) is missing next to the app. Reinstall Tovik Markets or set "
    "TOVIK_CLI to its path.";

// The sample market ends at the current minute; TOVIK_TEST_SAMPLE_END (Unix seconds) pins it, so
// tests that need a given stretch of the calendar in the sample get the same bars every day.
std::int64_t sample_end_ms() {
    if (const char* v = std::getenv("TOVIK_TEST_SAMPLE_END")) {
        char* end = nullptr;
        const long long s = std::strtoll(v, &end, 10);
        if (end != v && *end == '\0' && s > 0) return s * 1000;
    }
    return now_ms();
}

}  // namespace

std::optional<std::string> find_engine_exe() {
    if (const char* cli = std::getenv("TOVIK_CLI"); cli && is_file(cli)) return std::string(cli);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) {
        const fs::path beside = self.parent_path() / "tovik";
        if (is_file(beside)) return beside.string();
    }
    return std::nullopt;
}

std::string make_desk_key() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no key is safer than a weak one
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

json DeskState::get() const {
    std::lock_guard g(m_);
    if (!text_.empty()) {
        value_ = parse_bounded(text_);
        // Text that does not parse counts as no state: the next reader asks the desk again.
        if (value_.is_discarded()) value_ = nullptr;
        text_.clear();
    }
    return value_;
}

void DeskState::set(json value) {
    std::lock_guard g(m_);
    value_ = std::move(value);
    text_.clear();
}

void DeskState::set_text(std::string text) {
    std::lock_guard g(m_);
    text_ = std::move(text);
    if (text_.empty()) value_ = nullptr;
}

bool EngineThreads::sleep(std::chrono::milliseconds d) {
    std::unique_lock lk(m);
    return !cv.wait_for(lk, d, [&] { return stopping; });
}

void EngineThreads::stop(std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    stopping = true;
    cv.notify_all();
    cv.wait_for(lk, limit, [&] { return running == 0; });
}

ThreadHold::ThreadHold(std::shared_ptr<EngineThreads> threads) : threads_(std::move(threads)) {
    std::lock_guard g(threads_->m);
    ++threads_->running;
}

ThreadHold::~ThreadHold() {
    if (!threads_) return;
    {
        std::lock_guard g(threads_->m);
        --threads_->running;
    }
    threads_->cv.notify_all();
}

Result<std::shared_ptr<Engine>> start_engine(EventEmitter emit, TextEmitter emit_text) {
    using R = Result<std::shared_ptr<Engine>>;
    auto exe = find_engine_exe();
    if (!exe) return R::fail(kNoEngine);

    auto engine = std::make_shared<Engine>();
    engine->engine_exe = *exe;
    if (auto built = build_sample_market(*engine, sample_end_ms()); !built)
        return R::fail(built.error);

    const app::DataDir dir = app::data_dir();
    if (!dir.path) return R::fail(dir.error);
    engine->paper_file = *dir.path / "markets-paper.json";
    engine->emit = emit;
    engine->emit_text = std::move(emit_text);
    engine->registry = accounts::load_registry(*dir.path / "accounts.json", *exe, emit);

    int out_fd = -1;
    auto desk = start_paper_desk(*exe, make_desk_key(), engine->paper_file, &out_fd);
    if (!desk) return R::fail(desk.error);
    start_paper_desk_reader(out_fd, **desk.value, engine);
    {
        std::lock_guard g(engine->desk_lock);
        engine->paper_desk = std::move(*desk.value);
    }
    // From here a desk that ends or stops answering is replaced at once.
    start_desk_watch(engine);

    // A failure below drops the Engine, and with it the desk.
    auto symbols =
        paper_desk_request(*engine, {{"cmd", "symbols"}, {"symbols", engine->symbol_specs}});
    if (!symbols.resolved) return R::fail(symbols.error);

    // The desk reads its saved file itself; a damaged one it keeps aside, and the page hears why.
    auto restored = paper_desk_request(*engine, {{"cmd", "restore"}, {"state", nullptr}});
    if (restored.resolved && restored.value.contains("note") && restored.value["note"].is_string())
        emit_markets_event(*engine, "desk", {{"ev", "note"}, {"text", restored.value["note"]}});

    {
        std::lock_guard g(engine->desk_lock);
        if (engine->paper_desk) post_last_quotes(*engine, *engine->paper_desk);
    }

    auto state = paper_desk_request(*engine, {{"cmd", "state"}});
    if (!state.resolved) return R::fail(state.error);
    engine->desk_state.set(std::move(state.value));

    const auto autostart = engine->registry->autostart.get();
    engine->registry->accounts.with([&](accounts::RuntimeList& list) {
        for (const auto& rt : list) {
            if (std::find(autostart.begin(), autostart.end(), accounts::account_id(*rt)) !=
                autostart.end()) {
                accounts::start_account(*rt);
            }
        }
    });

    start_quote_feed(engine);
    return R::ok(std::move(engine));
}

void stop_engine_children(Engine& engine) {
    end_running_groups();  // the jobs, each with its Python child and helpers
    std::unique_ptr<PaperDesk> desk;
    {
        std::lock_guard g(engine.desk_lock);
        desk = std::move(engine.paper_desk);
    }
    engine.desk_watch->wake();  // it ends once it finds no desk
    desk.reset();               // closes its input, waits a moment, kills and reaps
    if (engine.registry) {
        engine.registry->accounts.with([](accounts::RuntimeList& list) {
            for (const auto& rt : list)
                accounts::stop_account(*rt);
        });
        accounts::wait_for_connects(std::chrono::seconds(5));
    }
    // A thread still in a feed cycle or a desk's replacement when the program ends would touch
    // what the exit is tearing down.
    engine.threads->stop(std::chrono::seconds(5));
}

}  // namespace tovik::host

namespace tovik::app {

void shutdown_engine(App& app) {
    std::lock_guard lk(
        app.markets.lock);  // held throughout: no call can start a new engine meanwhile
    std::shared_ptr<host::Engine> engine = std::move(app.markets.engine);
    app.markets.engine.reset();
    if (engine) host::stop_engine_children(*engine);
    // What the jobs of this run and of earlier, dead runs left in the job folder.
    if (quitting()) host::remove_stale_job_files(true);
}

}  // namespace tovik::app
