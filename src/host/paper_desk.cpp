// The paper desk: its process, its one writer, the request that waits for a reply, the reader of
// its output and the watch that replaces a desk that died or stopped answering. The desk keeps the
// paper account's file itself and answers a change once it is on disk.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "accounts/link.hpp"
#include "core/json_bounded.hpp"
#include "core/json_member.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "host/host.hpp"

namespace tovik::host {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Time the desk gets to end on its own once its input is closed.
constexpr std::chrono::milliseconds kDeskGrace{500};
// How often the watch looks at the desk when nothing woke it.
constexpr std::chrono::milliseconds kWatchPoll{250};
// The longest the watch waits between tries to start a desk that keeps failing to start.
constexpr std::chrono::seconds kRetryMax{30};
// Quotes beyond this many waiting for a desk that is behind are left out; commands never are.
constexpr std::size_t kQuoteBacklog = 4096;
// A desk silent this long is asked whether it still answers.
constexpr double kQuietSeconds = 5;
// Times a command that never reached a dying desk is sent on to the next one.
constexpr int kSendTries = 3;

constexpr const char* kUnknownSentence =
    "The desk did not answer in time: the outcome is unknown. Check your positions before you "
    "send it again.";

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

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

// Writes the whole line; its state says whether any of it went out.
bool write_desk_line(int fd, DeskLine& line) {
    const char* p = line.text.data();
    std::size_t left = line.text.size();
    bool any = false;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!any) line.state = DeskLine::unsent;
            return false;
        }
        any = true;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    line.written_ns = steady_ns();
    line.state = DeskLine::sent;
    return true;
}

}  // namespace

struct DeskWriter::Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<DeskLine>> queue;
    std::size_t quotes = 0;             // droppable lines in `queue`
    const DeskLine* writing = nullptr;  // the line being written
    bool closing = false;
    bool stopped = false;  // a write failed or the input is closed: nothing more goes out
    bool fd_closed = false;
    int fd = -1;
    std::function<void()> on_fail;
};

DeskWriter::DeskWriter(int fd, std::function<void()> on_fail) : s_(std::make_shared<Shared>()) {
    s_->fd = fd;
    s_->on_fail = std::move(on_fail);
    std::thread([s = s_] {
        // A desk that is gone fails the write with EPIPE here instead of signalling the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (;;) {
            std::shared_ptr<DeskLine> line;
            {
                std::unique_lock lk(s->m);
                s->cv.wait(lk, [&] { return !s->queue.empty() || s->closing; });
                if (s->queue.empty()) break;
                line = std::move(s->queue.front());
                s->queue.pop_front();
                if (line->droppable) --s->quotes;
                int expected = DeskLine::queued;
                if (!line->state.compare_exchange_strong(expected, DeskLine::writing)) continue;
                s->writing = line.get();
            }
            const bool ok = s->fd >= 0 && write_desk_line(s->fd, *line);
            {
                std::lock_guard g(s->m);
                s->writing = nullptr;
                // What is still queued stays unwritten: its callers take it back.
                if (!ok) s->stopped = true;
            }
            if (!ok) {
                if (s->on_fail) s->on_fail();
                break;
            }
        }
        if (s->fd >= 0) ::close(s->fd);
        {
            std::lock_guard g(s->m);
            s->stopped = true;
            s->fd_closed = true;
        }
        s->cv.notify_all();
    }).detach();
}

DeskWriter::~DeskWriter() {
    std::unique_lock lk(s_->m);
    s_->closing = true;
    s_->cv.notify_all();
    s_->cv.wait_for(lk, kCloseWait, [&] { return s_->fd_closed; });
}

bool DeskWriter::post(std::shared_ptr<DeskLine> line) {
    {
        std::lock_guard g(s_->m);
        if (s_->stopped || s_->closing) return false;
        if (line->droppable) {
            if (s_->quotes >= kQuoteBacklog) return true;
            ++s_->quotes;
        }
        s_->queue.push_back(std::move(line));
    }
    s_->cv.notify_all();
    return true;
}

std::size_t DeskWriter::backlog() const {
    std::lock_guard g(s_->m);
    return s_->queue.size() - s_->quotes + (s_->writing && !s_->writing->droppable ? 1 : 0);
}

void PaperDesk::start_writer(std::function<void()> on_fail) {
    writer = std::make_unique<DeskWriter>(std::exchange(child.in, -1),
                                          [ended = ended, on_fail = std::move(on_fail)] {
                                              *ended = true;
                                              if (on_fail) on_fail();
                                          });
}

bool PaperDesk::post(std::shared_ptr<DeskLine> line) {
    return writer && writer->post(std::move(line));
}

PaperDesk::~PaperDesk() {
    writer.reset();  // the desk's input closes once what was queued is out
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

json desk_unknown_reply() {
    return {{"ok", false}, {"unknown", true}, {"error", kUnknownSentence}};
}

namespace {

app::Reply request(Engine& engine, json command, std::chrono::milliseconds wait, bool replaced);

// Commands whose replies change what a new desk is armed with.
bool tracked_command(const std::string& name) {
    for (const char* n : {"arm", "disarm", "bot_start", "bot_restart", "bot_stop", "bot_pause",
                          "bot_level", "stop_all", "reset"})
        if (name == n) return true;
    return false;
}

// Keeps `desk_arms` as the desk's reply to a tracked command leaves it.
void keep_arms(Engine& engine, const json& command, const json& reply) {
    if (!reply.is_object() || reply.value("ok", json()) != json(true)) return;
    const std::string name = text_of(command, "cmd");
    engine.desk_arms.with([&](DeskArms& arms) {
        if (name == "arm" || name == "disarm") {
            const json n = reply.value("trigger", json());
            if (!is_reply_id(n)) return;
            if (name == "disarm") {
                arms.triggers.erase(n.get<std::uint64_t>());
                return;
            }
            json kept = command;
            kept.erase("id");
            kept["expires_ms"] = reply.value("expires_ms", json());
            arms.triggers[n.get<std::uint64_t>()] = std::move(kept);
            return;
        }
        if (name == "reset") {
            arms = {};
            return;
        }
        if (name == "stop_all") {
            for (const auto& [bot, start] : arms.rigs)
                arms.paused.insert(bot);
            return;
        }
        std::string bot = text_of(reply, "bot");
        if (bot.empty()) bot = text_of(command, "bot");
        if (name == "bot_start") {
            json kept = command;
            kept.erase("id");
            kept.erase("bars");  // fresh bars are taken when it starts again
            arms.rigs[bot] = std::move(kept);
            arms.paused.erase(bot);
            return;
        }
        const auto rig = arms.rigs.find(bot);
        if (rig == arms.rigs.end()) return;
        if (name == "bot_stop") {
            arms.rigs.erase(rig);
            arms.paused.erase(bot);
        } else if (name == "bot_pause") {
            if (reply.value("running", json()) == json(false)) {
                arms.paused.insert(bot);
            } else {
                arms.paused.erase(bot);
            }
        } else if (name == "bot_restart") {
            for (const char* key : {"name", "script", "inputs"})
                if (command.contains(key)) rig->second[key] = command[key];
        } else if (name == "bot_level") {
            for (const char* key : {"level", "mandate"})
                if (command.contains(key)) rig->second[key] = command[key];
        }
    });
}

// A line on its way to one desk and the reply it waits for.
// It holds what it needs of the desk, which the watch may swap out while the call waits.
struct Sent {
    std::shared_ptr<DeskLine> line;
    std::future<json> reply;
    std::uint64_t id = 0;
    std::shared_ptr<PendingReplies> pending;
    std::shared_ptr<std::atomic<std::uint64_t>> last_re;
    std::shared_ptr<std::atomic<std::int64_t>> last_re_ns;
    std::shared_ptr<std::atomic<bool>> ended;
};

// Queues the command on this desk with the desk's next id (under the desk lock once the desk is
// in its slot). Nothing when it is too large (`refused` says why) or the desk takes no more lines.
std::optional<Sent> send_on(PaperDesk& desk, json& command, std::string& refused,
                            const json* tracked) {
    Sent sent;
    sent.pending = desk.pending;
    sent.last_re = desk.last_re;
    sent.last_re_ns = desk.last_re_ns;
    sent.ended = desk.ended;
    auto slot = std::make_shared<std::promise<json>>();
    sent.reply = slot->get_future();
    sent.id = desk.next_id++;
    if (!command.is_object()) command = json::object();
    command["id"] = sent.id;
    sent.line = std::make_shared<DeskLine>();
    sent.line->text = command.dump(-1, ' ', false, json::error_handler_t::replace);
    if (sent.line->text.size() > kJsonLineLimit) {
        // The desk would skip it and the call would wait out its time for nothing.
        refused = "the desk command is larger than " + std::to_string(kJsonLineLimit >> 20) +
                  " MiB, the most the desk reads";
        return std::nullopt;
    }
    sent.line->text += '\n';
    desk.pending->with([&](auto& map) { map[sent.id] = slot; });
    if (tracked) desk.tracked->with([&](auto& map) { map[sent.id] = *tracked; });
    if (!desk.post(sent.line)) {
        desk.pending->with([&](auto& map) { map.erase(sent.id); });
        desk.tracked->with([&](auto& map) { map.erase(sent.id); });
        return std::nullopt;
    }
    return sent;
}

enum class Outcome { replied, not_sent, unknown };

// Waits for the reply while the desk works its way to it: the wait runs from the later of the
// line's posting, its write and the desk's last reply to a command before it, so a call queued
// behind slow commands that the desk answers is not given up. No reply for the whole wait: the
// desk has stopped answering.
Outcome wait_reply(Sent& sent, std::chrono::milliseconds wait, json& out, DeskWatch& watch) {
    const std::int64_t posted = steady_ns();
    const auto taken = [&] {
        try {
            out = sent.reply.get();
            return Outcome::replied;
        } catch (const std::future_error&) {
            // The reader ended: no reply will come.
            return sent.line->withdraw() ? Outcome::not_sent : Outcome::unknown;
        }
    };
    for (;;) {
        const std::int64_t before = sent.last_re->load() < sent.id ? sent.last_re_ns->load() : 0;
        const std::int64_t base = std::max({posted, before, sent.line->written_ns.load()});
        const auto until = Clock::time_point(std::chrono::nanoseconds(base)) + wait;
        const auto now = Clock::now();
        if (now >= until) break;
        if (sent.reply.wait_until(std::min(until, now + std::chrono::milliseconds(100))) ==
            std::future_status::ready)
            return taken();
    }
    // Still in the map: no reply came. Gone: the reader took it, with a reply or at its end.
    const bool waiting =
        sent.pending->with([&](auto& map) { return !map.extract(sent.id).empty(); });
    if (!waiting) return taken();
    *sent.ended = true;  // a desk that does not answer is replaced
    watch.wake();
    return sent.line->withdraw() ? Outcome::not_sent : Outcome::unknown;
}

std::string why_not(const app::Reply& r) {
    if (!r.resolved) return r.error;
    std::string why = text_of(r.value, "error");
    if (why.empty() && r.value.is_object() && r.value.contains("reasons") &&
        r.value["reasons"].is_array()) {
        for (const auto& reason : r.value["reasons"]) {
            const std::string t =
                reason.is_string() ? reason.get<std::string>() : text_of(reason, "text");
            if (t.empty()) continue;
            if (!why.empty()) why += "; ";
            why += t;
        }
    }
    if (why.empty()) why = "the desk refused it";
    while (!why.empty() && why.back() == '.')
        why.pop_back();
    return why;
}

std::string plain_level(const json& v) {
    return v.is_number() ? plain_decimal(v.get<double>()) : v.dump();
}

void desk_note(Engine& engine, const std::string& text) {
    emit_markets_event(engine, "desk", {{"ev", "note"}, {"text", text}});
}

bool desk_ended(Engine& engine) {
    std::lock_guard g(engine.desk_lock);
    return !engine.paper_desk || *engine.paper_desk->ended;
}

// Arms the new desk with what the page had armed on the one it replaces; says which could not be.
// Should this desk end too, what is left waits for the next one.
void rearm(Engine& engine) {
    DeskArms arms = engine.desk_arms.exchange({});
    const auto put_back = [&](auto trigger, auto rig) {
        engine.desk_arms.with([&](DeskArms& now) {
            // Beyond any number a desk gives, so no trigger of the new desk is taken for these.
            for (auto t = trigger; t != arms.triggers.end(); ++t)
                now.triggers[t->first | (std::uint64_t{1} << 63)] = t->second;
            for (auto r = rig; r != arms.rigs.end(); ++r) {
                now.rigs[r->first] = r->second;
                if (arms.paused.contains(r->first)) now.paused.insert(r->first);
            }
        });
    };
    const auto wait = accounts::link_wait(15);
    const std::int64_t now = now_ms();
    for (auto t = arms.triggers.begin(); t != arms.triggers.end(); ++t) {
        if (desk_ended(engine)) return put_back(t, arms.rigs.begin());
        const json& arm = t->second;
        json command = arm;
        const json expires = command.value("expires_ms", json());
        command.erase("expires_ms");
        if (expires.is_number()) {
            const double left = expires.get<double>() - static_cast<double>(now);
            if (left <= 0) continue;  // it would have expired on the old desk too
            command["minutes"] = std::clamp(std::ceil(left / 60000.0), 1.0, 1440.0);
        }
        const app::Reply r = request(engine, command, wait, false);
        if (r.resolved && r.value.value("ok", json()) == json(true)) continue;
        desk_note(engine, "The paper desk was restarted. Its trigger on " + text_of(arm, "symbol") +
                              " (" + text_of(arm, "when") + " " +
                              plain_level(arm.value("level", json())) +
                              ") could not be armed again: " + why_not(r) + ".");
    }
    for (auto rig = arms.rigs.begin(); rig != arms.rigs.end(); ++rig) {
        if (desk_ended(engine)) return put_back(arms.triggers.end(), rig);
        const auto& [bot, start] = *rig;
        json command = start;
        const std::string name = text_of(start, "name").empty() ? bot : text_of(start, "name");
        auto bars = sample_rig_bars(engine, command);
        app::Reply r = app::Reply::reject(bars.error);
        if (bars) {
            command["bars"] = std::move(*bars.value);
            r = request(engine, std::move(command), wait, false);
        }
        if (r.resolved && r.value.value("ok", json()) == json(true)) {
            if (arms.paused.contains(bot))
                request(engine, {{"cmd", "bot_pause"}, {"bot", bot}, {"running", false}}, wait,
                        false);
            continue;
        }
        desk_note(engine, "The paper desk was restarted. The rig " + name +
                              " could not start again: " + why_not(r) + ".");
    }
}

// A request to a desk that is not in its slot yet (the watch's own, before the swap).
app::Reply call_new_desk(PaperDesk& desk, json command, DeskWatch& watch) {
    std::string refused;
    auto sent = send_on(desk, command, refused, nullptr);
    if (!sent) return app::Reply::reject(refused.empty() ? "desk: the desk ended" : refused);
    json out;
    if (wait_reply(*sent, accounts::link_wait(15), out, watch) == Outcome::replied)
        return app::Reply::of(std::move(out));
    return app::Reply::reject(kDeskNoAnswer);
}

// A new desk in place of one that ended, restored from the saved account, given the last quotes,
// then armed again; the reason when it could not start.
std::optional<std::string> replace_desk(Engine& engine) {
    int out_fd = -1;
    auto started = start_paper_desk(engine.engine_exe, make_desk_key(), engine.paper_file, &out_fd);
    if (!started) return started.error;
    std::unique_ptr<PaperDesk> desk = std::move(*started.value);
    start_paper_desk_reader(out_fd, *desk, engine.weak_from_this());
    for (json command : {json{{"cmd", "symbols"}, {"symbols", engine.symbol_specs}},
                         json{{"cmd", "restore"}, {"state", nullptr}}}) {
        const bool restore = command["cmd"] == "restore";
        const app::Reply r = call_new_desk(*desk, std::move(command), *engine.desk_watch);
        if (!r.resolved) return r.error;
        if (restore && r.value.contains("note") && r.value["note"].is_string())
            desk_note(engine, r.value["note"]);
    }
    // The prices it missed while no desk ran: stops and pending orders meet them at once.
    post_last_quotes(engine, *desk);
    std::unique_ptr<PaperDesk> old;
    {
        std::lock_guard g(engine.desk_lock);
        // Taken out meanwhile (the engine stops): the new desk goes too.
        if (!engine.paper_desk) return std::nullopt;
        old = std::exchange(engine.paper_desk, std::move(desk));
        engine.desk_error.clear();
    }
    engine.desk_changed.notify_all();
    old.reset();  // reaps the old one
    if (sample_mode(engine))
        emit_markets_event(engine, "desk", {{"ev", "status"}, {"running", true}});
    rearm(engine);
    return std::nullopt;
}

// True once the process has ended; it is left for `stop_child` to reap.
bool process_ended(pid_t pid) {
    if (pid <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace

namespace {

// `replaced`: a call that finds the desk ended waits for the watch to replace it. The watch's own
// calls do not: they would wait for themselves.
app::Reply request(Engine& engine, json command, std::chrono::milliseconds wait, bool replaced) {
    if (!command.is_object()) command = json::object();
    std::optional<json> tracked;
    if (tracked_command(text_of(command, "cmd"))) {
        tracked = command;
        tracked->erase("bars");
    }
    const auto give_up = Clock::now() + wait;
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        std::optional<Sent> sent;
        {
            std::unique_lock lk(engine.desk_lock);
            // A desk that ended is being replaced by the watch: the call waits for the new one.
            while (replaced && engine.paper_desk && *engine.paper_desk->ended &&
                   !engine.engine_exe.empty()) {
                if (!engine.desk_error.empty())
                    return app::Reply::reject("the paper desk could not start again: " +
                                              engine.desk_error);
                engine.desk_watch->wake();
                if (engine.desk_changed.wait_until(lk, give_up) == std::cv_status::timeout) break;
            }
            if (!engine.paper_desk) return app::Reply::reject("the paper desk is not running");
            if (*engine.paper_desk->ended && !engine.engine_exe.empty())
                return app::Reply::reject("the paper desk could not start again");
            PaperDesk& desk = *engine.paper_desk;
            std::string refused;
            sent = send_on(desk, command, refused, tracked ? &*tracked : nullptr);
            if (!sent && !refused.empty()) return app::Reply::reject(refused);
            if (!sent) {
                *desk.ended = true;
                engine.desk_watch->wake();
                if (engine.engine_exe.empty())
                    return app::Reply::reject("desk: the desk's input is closed");
                continue;
            }
        }
        json out;
        switch (wait_reply(*sent, wait, out, *engine.desk_watch)) {
            case Outcome::replied:
                return app::Reply::of(std::move(out));
            case Outcome::unknown:
                return app::Reply::reject(kDeskNoAnswer);
            case Outcome::not_sent:
                if (engine.engine_exe.empty()) return app::Reply::reject(kDeskNoAnswer);
                break;
        }
    }
    return app::Reply::reject("the paper desk did not take the command: nothing was sent");
}

}  // namespace

app::Reply paper_desk_request(Engine& engine, json command,
                              std::optional<std::chrono::milliseconds> wait) {
    return request(engine, std::move(command), wait.value_or(accounts::link_wait(15)), true);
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
    desk->start_writer();
    return R::ok(std::move(desk));
}

bool handle_desk_line(const json& line, PendingReplies& pending, const std::weak_ptr<Engine>& weak,
                      Locked<std::map<std::uint64_t, json>>* tracked) {
    if (!line.is_object()) return true;
    if (const auto re = line.find("re"); re != line.end() && is_reply_id(*re)) {
        const std::uint64_t id = re->get<std::uint64_t>();
        // What the desk did counts even when its caller stopped waiting.
        if (tracked) {
            auto command = tracked->with([&](auto& map) -> std::optional<json> {
                auto node = map.extract(id);
                return node ? std::optional<json>(std::move(node.mapped())) : std::nullopt;
            });
            if (command) {
                if (auto engine = weak.lock()) keep_arms(*engine, *command, line);
            }
        }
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
        return true;
    }
    if (*ev == "trigger") {
        // A trigger fires once: it is not armed again on a new desk.
        const json n = line.value("trigger", json());
        if (is_reply_id(n))
            engine->desk_arms.with([&](DeskArms& a) { a.triggers.erase(n.get<std::uint64_t>()); });
    }
    if (sample_mode(*engine)) emit_markets_event(*engine, "desk", line);
    return true;
}

bool handle_desk_state_text(std::string_view state, const std::weak_ptr<Engine>& weak) {
    auto engine = weak.lock();
    if (!engine) return false;
    engine->desk_state.set_text(std::string(state));
    if (sample_mode(*engine)) emit_markets_text(*engine, "account", std::string(state));
    return true;
}

void start_paper_desk_reader(int out_fd, const PaperDesk& desk, std::weak_ptr<Engine> engine) {
    *desk.heard_ns = steady_ns();  // its quiet counts from its start
    std::optional<ThreadHold> hold;
    if (const auto e = engine.lock()) hold.emplace(e->threads);
    std::thread([out_fd, pending = desk.pending, ended = desk.ended, heard = desk.heard_ns,
                 last_re = desk.last_re, last_re_ns = desk.last_re_ns, tracked = desk.tracked,
                 engine = std::move(engine), hold = std::move(hold)] {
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
            if (line.is_object())
                if (const auto re = line.find("re"); re != line.end() && is_reply_id(*re)) {
                    *last_re = re->get<std::uint64_t>();
                    *last_re_ns = steady_ns();
                }
            return handle_desk_line(line, *pending, engine, tracked.get());
        };
        while (go_on) {
            const ssize_t n = ::read(out_fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0 && !buffered.empty()) take_line(buffered);
                break;
            }
            *heard = steady_ns();
            buffered.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; go_on && (nl = buffered.find('\n', start)) != std::string::npos;
                 start = nl + 1) {
                go_on = take_line(std::string_view(buffered).substr(start, nl - start));
            }
            buffered.erase(0, start);
        }
        ::close(out_fd);
        *ended = true;
        // Waiting requests learn at once that no reply will come.
        pending->set({});
        // A desk that ended by itself: its account is no longer live until a new desk has it.
        if (auto e = engine.lock()) {
            bool current = false;
            {
                std::lock_guard g(e->desk_lock);
                current = e->paper_desk && e->paper_desk->pending == pending;
            }
            if (current) {
                e->desk_watch->wake();
                e->desk_state.set(nullptr);
                if (sample_mode(*e))
                    emit_markets_event(*e, "desk", {{"ev", "status"}, {"running", false}});
            }
        }
    }).detach();
}

void start_desk_watch(std::shared_ptr<Engine> engine) {
    std::weak_ptr<Engine> weak = engine;
    std::shared_ptr<DeskWatch> watch = engine->desk_watch;
    ThreadHold hold(engine->threads);
    engine.reset();
    std::thread([weak = std::move(weak), watch = std::move(watch), hold = std::move(hold)] {
        int failures = 0;
        auto next_try = Clock::now();
        auto probing = std::make_shared<std::atomic<bool>>(false);
        for (;;) {
            {
                std::unique_lock lk(watch->m);
                watch->cv.wait_for(lk, kWatchPoll, [&] { return watch->wanted; });
                watch->wanted = false;
            }
            auto engine = weak.lock();
            if (!engine || engine->engine_exe.empty()) return;
            bool ended = false;
            {
                std::lock_guard g(engine->desk_lock);
                if (!engine->paper_desk) return;  // taken out: the engine stops
                PaperDesk& desk = *engine->paper_desk;
                ended = *desk.ended || process_ended(desk.child.pid);
                // A desk quiet for a while is asked for its state: a desk that hangs with no call
                // waiting misses that reply and is replaced like any other.
                const auto quiet = std::chrono::nanoseconds(steady_ns() - desk.heard_ns->load());
                if (!ended && quiet >= accounts::link_wait(kQuietSeconds) &&
                    !probing->exchange(true)) {
                    std::thread([weak, probing, hold = ThreadHold(engine->threads)] {
                        if (const auto e = weak.lock())
                            request(*e, {{"cmd", "state"}}, accounts::link_wait(15), false);
                        *probing = false;
                    }).detach();
                }
                // One that stopped answering may still run: it must not touch the saved account
                // while its replacement restores it. Not reaped yet, so the pid is still its own.
                if (ended && desk.child.pid > 0) ::kill(desk.child.pid, SIGKILL);
                if (ended) *desk.ended = true;
            }
            if (!ended || Clock::now() < next_try) continue;
            auto why = replace_desk(*engine);
            // The new desk's key came from this thread's random generator: its state goes now,
            // not whenever this detached thread ends, which may be after the program's exit.
            OPENSSL_thread_stop();
            if (why) {
                {
                    std::lock_guard g(engine->desk_lock);
                    engine->desk_error = *why;
                }
                engine->desk_changed.notify_all();
                failures = std::min(failures + 1, 5);
                next_try = Clock::now() + std::min<std::chrono::seconds>(
                                              kRetryMax, std::chrono::seconds(1 << failures));
            } else {
                failures = 0;
            }
        }
    }).detach();
}

void post_last_quotes(Engine& engine, PaperDesk& desk) {
    for (const auto& [symbol, q] : engine.quotes.get()) {
        auto line = std::make_shared<DeskLine>();
        line->text = json{{"cmd", "quote"},
                          {"symbol", symbol},
                          {"bid", q.value("bid", json())},
                          {"ask", q.value("ask", json())},
                          {"time_ms", now_ms()}}
                         .dump(-1, ' ', false, json::error_handler_t::replace) +
                     "\n";
        line->droppable = true;
        desk.post(std::move(line));
    }
}

}  // namespace tovik::host
