// The paper desk: its process, the request that waits for a reply and the reader of its output.
// The desk keeps the paper account's file itself and answers a change once it is on disk.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "core/json_bounded.hpp"
#include "core/text.hpp"
#include "host/host.hpp"

namespace tovik::host {

using nlohmann::json;

namespace {

// Time the desk gets to end on its own once its input is closed.
constexpr std::chrono::milliseconds kDeskGrace{500};

bool is_reply_id(const json& re) {
    return re.is_number_unsigned() || (re.is_number_integer() && re.get<std::int64_t>() >= 0);
}

// The desk's "state" event as it writes it: the state is the text between these two ends.
constexpr std::string_view kStateHead = R"({"ev":"state","state":)";

// The state's own text from a "state" event line in the desk's form, else nothing.
std::optional<std::string_view> state_text_of(std::string_view line) {
    if (line.size() <= kStateHead.size() + 1 || line.substr(0, kStateHead.size()) != kStateHead ||
        line.back() != '}' || line.find('\r') != std::string_view::npos)
        return std::nullopt;
    return line.substr(kStateHead.size(), line.size() - kStateHead.size() - 1);
}

}  // namespace

PaperDesk::~PaperDesk() {
    stop_child(child, kDeskGrace);
}

bool write_json_line(int fd, const json& value, std::string* error) {
    return write_line(fd, value.dump(-1, ' ', false, json::error_handler_t::replace), error);
}

bool write_line(int fd, std::string line, std::string* error) {
    line += '\n';
    if (write_all(fd, line.data(), line.size())) return true;
    if (error) *error = std::strerror(errno);
    return false;
}

namespace {

// Sends the command to this desk (under the desk lock) and hands back the future of its reply.
std::optional<std::future<json>> send_to_desk(PaperDesk& desk, json& command, std::uint64_t& id,
                                              std::string& error, std::string& refused) {
    auto slot = std::make_shared<std::promise<json>>();
    std::future<json> reply = slot->get_future();
    id = desk.next_id++;
    desk.pending->with([&](auto& map) { map[id] = slot; });
    if (!command.is_object()) command = json::object();
    command["id"] = id;
    std::string line = command.dump(-1, ' ', false, json::error_handler_t::replace);
    if (line.size() > kJsonLineLimit) {
        // The desk would skip it and the call would wait out its time for nothing.
        desk.pending->with([&](auto& map) { map.erase(id); });
        refused = "the desk command is larger than " + std::to_string(kJsonLineLimit >> 20) +
                  " MiB, the most the desk reads";
        return std::nullopt;
    }
    if (!write_line(desk.child.in, std::move(line), &error)) {
        desk.pending->with([&](auto& map) { map.erase(id); });
        return std::nullopt;
    }
    return reply;
}

app::Reply await_reply(std::future<json>& reply, PendingReplies& pending, std::uint64_t id,
                       std::chrono::milliseconds wait, std::atomic<bool>& ended) {
    if (reply.wait_for(wait) != std::future_status::ready) {
        pending.with([&](auto& map) { map.erase(id); });
    }
    // The reader may have handed the reply over between the time-out and the removal.
    if (reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
            return app::Reply::of(reply.get());
        } catch (const std::future_error&) {
            // The reader ended: no reply will come.
        }
    }
    ended = true;  // a desk that does not answer is replaced at the next call
    return app::Reply::reject("the paper desk did not answer");
}

// A new desk in place of one that ended, restored from the saved account (under the desk lock).
std::optional<std::string> replace_desk(Engine& engine) {
    engine.paper_desk.reset();  // kills what is left of the old one and reaps it
    int out_fd = -1;
    auto started = start_paper_desk(engine.engine_exe, make_desk_key(), engine.paper_file, &out_fd);
    if (!started) return started.error;
    PaperDesk& desk = **started.value;
    auto pending = desk.pending;
    auto ended = desk.ended;
    start_paper_desk_reader(out_fd, pending, engine.weak_from_this(), ended);
    for (json command : {json{{"cmd", "symbols"}, {"symbols", engine.symbol_specs}},
                         json{{"cmd", "restore"}, {"state", nullptr}}}) {
        std::string error, refused;
        std::uint64_t id = 0;
        auto reply = send_to_desk(desk, command, id, error, refused);
        if (!reply) return refused.empty() ? "desk: " + error : refused;
        const app::Reply r = await_reply(*reply, *pending, id, std::chrono::seconds(15), *ended);
        if (!r.resolved) return r.error;
    }
    engine.paper_desk = std::move(*started.value);
    if (sample_mode(engine))
        emit_markets_event(engine, "desk", {{"ev", "status"}, {"running", true}});
    return std::nullopt;
}

}  // namespace

app::Reply paper_desk_request(Engine& engine, json command, std::chrono::milliseconds wait) {
    std::optional<std::future<json>> reply;
    std::shared_ptr<PendingReplies> pending;
    std::shared_ptr<std::atomic<bool>> ended;
    std::uint64_t id = 0;
    // A desk that died before its reader saw the end fails the write: the command never reached
    // it, so it goes once more to the desk that replaces it.
    for (int attempt = 0;; ++attempt) {
        std::lock_guard desk_guard(engine.desk_lock);
        if (!engine.paper_desk) return app::Reply::reject("the paper desk is not running");
        if (*engine.paper_desk->ended && !engine.engine_exe.empty()) {
            if (auto why = replace_desk(engine)) {
                engine.paper_desk.reset();
                return app::Reply::reject("the paper desk could not start again: " + *why);
            }
        }
        PaperDesk& desk = *engine.paper_desk;
        pending = desk.pending;
        ended = desk.ended;
        std::string error, refused;
        reply = send_to_desk(desk, command, id, error, refused);
        if (!reply && !refused.empty()) return app::Reply::reject(refused);
        if (reply) break;
        *ended = true;
        if (attempt > 0 || engine.engine_exe.empty()) return app::Reply::reject("desk: " + error);
    }
    return await_reply(*reply, *pending, id, wait, *ended);
}

Result<std::unique_ptr<PaperDesk>> start_paper_desk(const std::string& engine_exe,
                                                    const std::string& desk_key,
                                                    const std::filesystem::path& paper_file,
                                                    int* out_fd) {
    using R = Result<std::unique_ptr<PaperDesk>>;
    SpawnOptions opts = engine_command(engine_exe);
    opts.argv.insert(opts.argv.end(), {"desk", "--balance", "10000"});
    if (!paper_file.empty()) opts.argv.insert(opts.argv.end(), {"--saved", paper_file.string()});
    opts.argv.insert(opts.argv.end(), {"--key-fd", "3"});
    opts.hand_over = {{3, desk_key}};
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    std::string error;
    auto child = spawn_child(opts, &error);
    if (!child) {
        const auto colon = error.rfind(": ");
        return R::fail("tovik desk: " +
                       (colon == std::string::npos ? error : error.substr(colon + 2)));
    }
    auto desk = std::make_unique<PaperDesk>();
    desk->child = *child;
    *out_fd = std::exchange(desk->child.out, -1);
    return R::ok(std::move(desk));
}

bool handle_desk_line(const json& line, PendingReplies& pending,
                      const std::weak_ptr<Engine>& weak) {
    if (!line.is_object()) return true;
    if (const auto re = line.find("re"); re != line.end() && is_reply_id(*re)) {
        const std::uint64_t id = re->get<std::uint64_t>();
        auto slot = pending.with([&](auto& map) -> std::shared_ptr<std::promise<json>> {
            auto node = map.extract(id);
            return node ? node.mapped() : nullptr;
        });
        if (slot) {
            slot->set_value(line);
            return true;
        }
    }
    auto engine = weak.lock();
    if (!engine) return false;
    const auto ev = line.find("ev");
    if (ev == line.end() || !ev->is_string()) return true;
    if (*ev == "state") {
        const auto st = line.find("state");
        const json state = st == line.end() ? json(nullptr) : *st;
        engine->desk_state.set(state);
        if (sample_mode(*engine)) emit_markets_event(*engine, "account", state);
    } else if (sample_mode(*engine)) {
        emit_markets_event(*engine, "desk", line);
    }
    return true;
}

bool handle_desk_state_text(std::string_view state, const std::weak_ptr<Engine>& weak) {
    auto engine = weak.lock();
    if (!engine) return false;
    engine->desk_state.set_text(std::string(state));
    if (sample_mode(*engine)) emit_markets_text(*engine, "account", std::string(state));
    return true;
}

void start_paper_desk_reader(int out_fd, std::shared_ptr<PendingReplies> pending,
                             std::weak_ptr<Engine> engine,
                             std::shared_ptr<std::atomic<bool>> ended) {
    std::thread([out_fd, pending = std::move(pending), engine = std::move(engine),
                 ended = std::move(ended)] {
        std::string buffered;
        char buf[8192];
        bool go_on = true;
        auto take_line = [&](std::string_view raw) {
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            if (!is_utf8(raw)) return false;
            // The state after every change is large and only passed on: it is not parsed here.
            if (const auto state = state_text_of(raw))
                return handle_desk_state_text(*state, engine);
            const json line = parse_bounded(raw);
            if (line.is_discarded()) return true;
            return handle_desk_line(line, *pending, engine);
        };
        while (go_on) {
            const ssize_t n = ::read(out_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0 && !buffered.empty()) take_line(buffered);
                break;
            }
            buffered.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; go_on && (nl = buffered.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                go_on = take_line(std::string_view(buffered).substr(start, nl - start));
            }
            buffered.erase(0, start);
        }
        ::close(out_fd);
        // Waiting requests learn at once that no reply will come.
        pending->set({});
        if (ended) *ended = true;
        // A desk that ended by itself: its account is no longer live until a new desk has it.
        if (auto e = engine.lock()) {
            bool current = false;
            {
                std::lock_guard g(e->desk_lock);
                current = e->paper_desk && e->paper_desk->pending == pending;
            }
            if (current) {
                e->desk_state.set(nullptr);
                if (sample_mode(*e))
                    emit_markets_event(*e, "desk", {{"ev", "status"}, {"running", false}});
            }
        }
    }).detach();
}

}  // namespace tovik::host
