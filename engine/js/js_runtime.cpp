#include "js/js_runtime.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "js/jsc_library.hpp"

extern "C" {
extern const char tovik_js_prelude[];
extern const char tovik_js_prelude_end[];
}

namespace tovik::js {

namespace {

using scripting::Fault;
constexpr const char* kPreludeUrl = "tovik:ctx";

std::string to_utf8(JSStringRef s) {
    std::size_t cap = jsc().JSStringGetMaximumUTF8CStringSize(s);
    std::string out(cap, '\0');
    std::size_t n = jsc().JSStringGetUTF8CString(s, out.data(), cap);
    out.resize(n ? n - 1 : 0);
    return out;
}

struct JsString {
    JSStringRef s;
    explicit JsString(const std::string& text)
        : s(jsc().JSStringCreateWithUTF8CString(text.c_str())) {}
    ~JsString() { jsc().JSStringRelease(s); }
    JsString(const JsString&) = delete;
    JsString& operator=(const JsString&) = delete;
};

std::string value_text(JSContextRef ctx, JSValueRef v) {
    JSStringRef s = jsc().JSValueToStringCopy(ctx, v, nullptr);
    if (!s) return {};
    std::string out = to_utf8(s);
    jsc().JSStringRelease(s);
    return out;
}

JSValueRef property(JSContextRef ctx, JSValueRef object, const char* name) {
    JSObjectRef o = jsc().JSValueToObject(ctx, object, nullptr);
    if (!o) return jsc().JSValueMakeUndefined(ctx);
    JsString key(name);
    return jsc().JSObjectGetProperty(ctx, o, key.s, nullptr);
}

// The line of the strategy's own code where an exception arose: the first frame of its stack in
// the strategy's file (a fault raised by ctx itself belongs to the line that called it), else the
// exception's line.
Fault fault_of(JSContextRef ctx, JSValueRef exception, const std::string& url) {
    Fault f;
    f.message = value_text(ctx, exception);
    std::string stack = value_text(ctx, property(ctx, exception, "stack"));
    std::size_t at = 0;
    while ((at = stack.find(url + ":", at)) != std::string::npos) {
        at += url.size() + 1;
        if (at < stack.size() && std::isdigit(static_cast<unsigned char>(stack[at]))) {
            f.line = std::atoi(stack.c_str() + at);
            return f;
        }
    }
    std::string source = value_text(ctx, property(ctx, exception, "sourceURL"));
    JSValueRef line = property(ctx, exception, "line");
    if (source != kPreludeUrl && jsc().JSValueIsNumber(ctx, line))
        f.line = static_cast<int>(jsc().JSValueToNumber(ctx, line, nullptr));
    return f;
}

// The numbers of a bar, in the order the prelude's `bar` reads them from its Float64Array.
enum Slot {
    kTime,
    kOpen,
    kHigh,
    kLow,
    kClose,
    kVolume,
    kSpread,
    kEquity,
    kBalance,
    kPip,
    kPoint,
    kSide,
    kEntry,
    kLots,
    kSl,
    kTp,
    kSince,
    kSlots
};

// The most bars one call runs.
constexpr std::size_t kMostBlock = 2048;
// The most market orders and exits, and explanations, an answer in numbers holds (MOST_SAID),
// and the most UTF-16 units its explanations hold together.
constexpr std::size_t kMostSaid = 16;
constexpr std::size_t kMostSaidChars = 4096;

// The numbers of every bar the strategy ran (time, open, high, low, close, volume, spread, as in
// strategy::Bar), which the context asks for to fill a series the first time it is read or to
// catch an ATR up, when the engine may move its own bars between calls. Its own mapping, grown by
// remapping so no number is copied and no page is touched twice, and on huge pages where the
// system gives them: a fresh 4 KiB page costs more than the bar whose numbers fill it.
class History {
  public:
    static constexpr std::size_t kColumns = 7;
    History() = default;
    History(const History&) = delete;
    History& operator=(const History&) = delete;
    ~History() {
        if (data_) munmap(data_, bytes_);
    }
    double* data() const { return data_; }
    // Room for `bars` bars; false when the system has no more memory.
    bool reserve(std::size_t bars) {
        std::size_t want = bars * kColumns * sizeof(double);
        if (want <= bytes_) return true;
        std::size_t bytes = std::max<std::size_t>(bytes_ ? bytes_ * 2 : kFirstBytes, want);
        void* p = data_ ? mremap(data_, bytes_, bytes, MREMAP_MAYMOVE)
                        : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
        if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
        madvise(p, bytes, MADV_HUGEPAGE);
#endif
        data_ = static_cast<double*>(p);
        bytes_ = bytes;
        return true;
    }

  private:
    static constexpr std::size_t kFirstBytes = 1 << 18;
    double* data_ = nullptr;
    std::size_t bytes_ = 0;
};

struct Machine {
    JSContextGroupRef group = nullptr;
    JSGlobalContextRef ctx = nullptr;
    JSObjectRef block = nullptr;  // __tovik.block
    JSObjectRef tovik = nullptr;  // __tovik
    bool told_bars = false;       // whether the context learned how many bars the test has
    std::string url;
    // Shared with the context as a Float64Array, kSlots per bar of a block, so a block of bars
    // costs one call into it rather than one per bar or number (every entry into the engine
    // takes its lock and is dear beside a bar's own work).
    std::vector<double> slots = std::vector<double>(kSlots * kMostBlock);
    // Shared the same way: a bar's market orders, exits and the lengths of its explanations
    // (the prelude's `said`), so the usual answer needs no JSON text.
    std::vector<double> said = std::vector<double>(2 + 4 * kMostSaid);
    // And the texts of its explanations one after the other (`saidChars`), as UTF-16 units.
    std::vector<std::uint16_t> said_chars = std::vector<std::uint16_t>(kMostSaidChars);
    // The call's numbers both ways (`call`): [0] the block's bars, set before the call and by
    // more(); [1] what the call gave (0: the whole block ran, k + 1: bar k gave what `said`
    // holds, -1: the call returned "k json"). Numbers read or made through the engine's API
    // take its lock each, which costs more than a bar.
    std::vector<double> call = std::vector<double>(2);
    scripting::Blocks blocks{"JavaScript"};
    std::string orders;
    // The bars the strategy ran are the engine's own bars[0 .. ran - 1] (`steady`: a backtest,
    // whose bars stay where they are while it runs), else copied into `history`.
    bool steady = false;
    const strategy::Bar* bars = nullptr;
    History history;
    std::size_t ran = 0;    // bars the strategy ran
    std::size_t ready = 0;  // bars whose numbers the context may ask for: the block's too
    // The bar of the call running now (none between calls), and how many bars its block holds;
    // whether the block may grow while the strategy runs through it (not with resting orders,
    // whose lists go with the block's first bars), and why it went out of step when it grew.
    const strategy::BarStep* step = nullptr;
    std::size_t count = 0;
    bool can_grow = false;
    std::string grow_error;
    ~Machine() {
        if (ctx) {
            if (block) jsc().JSValueUnprotect(ctx, block);
            if (tovik) jsc().JSValueUnprotect(ctx, tovik);
            jsc().JSGlobalContextRelease(ctx);
        }
        if (group) jsc().JSContextGroupRelease(group);
    }
};

bool evaluate(Machine& m, const std::string& code, const std::string& url, JSValueRef* result,
              Fault* fault) {
    JsString script(code), source(url);
    JSValueRef exception = nullptr;
    JSValueRef v = jsc().JSEvaluateScript(m.ctx, script.s, nullptr, source.s, 1, &exception);
    if (exception) {
        *fault = fault_of(m.ctx, exception, m.url);
        return false;
    }
    if (result) *result = v;
    return true;
}

// A fresh context with ctx's prelude and the module evaluated in it; `meta` read.
bool terminate(JSContextRef, void*) {
    return true;
}

void set_limit(JSContextGroupRef group, double seconds) {
    if (seconds > 0)
        jsc().JSContextGroupSetExecutionTimeLimit(group, seconds, terminate, nullptr);
    else
        jsc().JSContextGroupClearExecutionTimeLimit(group);
}

// The machine's options, fixed before its first context: no WebAssembly (its modules bring
// shared memories and waits of their own, which the prelude cannot take out of the language) and
// no shared buffers or extra realms. A strategy blocked in a wait is out of reach of the time
// limit, which only stops running code.
void seal_machine_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const char* option : {"useWasm", "useSharedArrayBuffer", "useShadowRealm"})
            jsc().jsc_options_set_boolean(option, FALSE);
    });
}

std::unique_ptr<Machine> load(const std::string& path, const std::string& source,
                              scripting::Meta* meta, Fault* fault, double limit = 0) {
    if (std::string why; !open_jsc(&why)) {
        *fault = {0, why};
        return nullptr;
    }
    seal_machine_once();
    auto m = std::make_unique<Machine>();
    m->url = path;
    m->group = jsc().JSContextGroupCreate();
    if (limit > 0) set_limit(m->group, limit);
    m->ctx = jsc().JSGlobalContextCreateInGroup(m->group, nullptr);
    std::string prelude(tovik_js_prelude, tovik_js_prelude_end);
    if (!evaluate(*m, prelude, kPreludeUrl, nullptr, fault)) {
        fault->message = "the strategy context did not start: " + fault->message;
        return nullptr;
    }
    if (!evaluate(*m, strip_exports(source), path, nullptr, fault)) return nullptr;
    JSValueRef found = nullptr;
    if (!evaluate(*m,
                  "JSON.stringify({meta: typeof meta === 'undefined' ? null : meta, "
                  "onBar: typeof onBar === 'function'})",
                  kPreludeUrl, &found, fault))
        return nullptr;
    auto seen = nlohmann::json::parse(value_text(m->ctx, found), nullptr, false);
    if (!seen.is_object() || !seen.value("onBar", false)) {
        *fault = {0,
                  "the strategy needs a function onBar(ctx) (export function onBar(ctx) { ... })."};
        return nullptr;
    }
    std::string error;
    if (!scripting::read_meta(seen["meta"], meta, &error)) {
        *fault = {0, error};
        return nullptr;
    }
    return m;
}

void put_step(double* v, const strategy::BarStep& step) {
    const strategy::Bar& b = step.bars[step.index];
    const double nan = std::nan("");
    v[kTime] = b.time;
    v[kOpen] = b.open;
    v[kHigh] = b.high;
    v[kLow] = b.low;
    v[kClose] = b.close;
    v[kVolume] = b.tick_volume;
    v[kSpread] = b.spread;
    v[kEquity] = step.equity;
    v[kBalance] = step.balance;
    v[kPip] = step.pip;
    v[kPoint] = step.point;
    v[kSide] = step.position;
    v[kEntry] = step.entry;
    v[kLots] = step.lots;
    v[kSl] = step.sl.value_or(nan);
    v[kTp] = step.tp.value_or(nan);
    v[kSince] = step.entry_time;
}

// rows(from, to): the numbers of bars [from, to) as a Float64Array over them, to read before the
// call returns.
JSValueRef rows_of(JSContextRef ctx, JSObjectRef function, JSObjectRef, std::size_t argc,
                   const JSValueRef argv[], JSValueRef* exception) {
    auto& m = *static_cast<Machine*>(jsc().JSObjectGetPrivate(function));
    const double from = argc > 0 ? jsc().JSValueToNumber(ctx, argv[0], nullptr) : 0;
    const double to = argc > 1 ? jsc().JSValueToNumber(ctx, argv[1], nullptr) : 0;
    if (!(from >= 0 && from < to && to <= static_cast<double>(m.ready))) {
        JsString text("the strategy context asked for bars it does not have.");
        JSValueRef message = jsc().JSValueMakeString(ctx, text.s);
        *exception = jsc().JSObjectMakeError(ctx, 1, &message, nullptr);
        return jsc().JSValueMakeUndefined(ctx);
    }
    static_assert(sizeof(strategy::Bar) == History::kColumns * sizeof(double));
    const double* base = m.steady ? &m.bars[0].time : m.history.data();
    auto* first = const_cast<double*>(base) + static_cast<std::size_t>(from) * History::kColumns;
    const std::size_t count = static_cast<std::size_t>(to) - static_cast<std::size_t>(from);
    JSObjectRef view = jsc().JSObjectMakeTypedArrayWithBytesNoCopy(
        ctx, kJSTypedArrayTypeFloat64Array, first, count * History::kColumns * sizeof(double),
        [](void*, void*) {}, nullptr, exception);
    return view ? view : jsc().JSValueMakeUndefined(ctx);
}

// Steps [from, to) of the block (0 is `step`, k > 0 the k-th foreseen one) into the slots, with
// their bars where the context asks for them; false when they are not the engine's bars right
// after the ones the strategy ran.
bool load_steps(Machine& m, const strategy::BarStep& step, std::size_t from, std::size_t to,
                std::string* error) {
    const std::vector<strategy::BarStep>& ahead = m.blocks.foreseen();
    if (m.steady) {
        for (std::size_t k = from; k < to; ++k) {
            const strategy::BarStep& s = k ? ahead[k - 1] : step;
            if (s.bars != step.bars || s.index != step.index + k) {
                *error = "the JavaScript strategy and the backtest went out of step at bar " +
                         std::to_string(step.index) + ".";
                return false;
            }
        }
    } else {
        if (!m.history.reserve(m.ran + to)) {
            *error = "the strategy's bars do not fit in memory.";
            return false;
        }
        double* row = m.history.data() + (m.ran + from) * History::kColumns;
        for (std::size_t k = from; k < to; ++k, row += History::kColumns) {
            const strategy::BarStep& s = k ? ahead[k - 1] : step;
            std::memcpy(row, &s.bars[s.index], sizeof(strategy::Bar));
        }
    }
    for (std::size_t k = from; k < to; ++k)
        put_step(m.slots.data() + k * kSlots, k ? ahead[k - 1] : step);
    m.ready = m.ran + to;
    return true;
}

// The bars a block starts with, and the most each growth adds: a strategy gives something every
// few dozen bars, and a foreseen bar after the one that gives is work thrown away, while each
// growth costs about as much as a dozen foreseen bars.
constexpr std::size_t kFirstSteps = 24;

// more(): the block grown by the bars foreseen after it, for a strategy that ran through all of
// it without giving anything; the block's bars now in call[0] (as before when it cannot grow).
JSValueRef more_of(JSContextRef, JSObjectRef function, JSObjectRef, std::size_t, const JSValueRef[],
                   JSValueRef*) {
    auto& m = *static_cast<Machine*>(jsc().JSObjectGetPrivate(function));
    const std::size_t have = m.count;
    if (m.step && m.can_grow && have < kMostBlock) {
        const std::size_t most = std::min(kMostBlock - have, std::max(kFirstSteps, have / 2));
        const std::size_t got = m.blocks.foresee_more(*m.step, most);
        if (got && load_steps(m, *m.step, have, have + got, &m.grow_error))
            m.count = have + got;
        else
            m.can_grow = false;
    }
    m.call[0] = static_cast<double>(m.count);
    return nullptr;  // undefined, without taking the engine's lock
}

// Reads the context's answer ({"a": [actions], "x": [texts]} as JSON.stringify writes it) into
// `out` without building a JSON tree, the way scripting::decode_outcome reads it; false when it
// is not of that plain form (an escape beyond the short ones, an unknown member), which the general
// reader then reads.
class AnswerReader {
  public:
    explicit AnswerReader(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(strategy::BarOutcome* out) {
        if (!eat('{')) return false;
        if (eat('}')) return done();
        do {
            std::string key;
            if (!string(&key) || !eat(':')) return false;
            if (key == "a") {
                if (!list([&] { return action(out); })) return false;
            } else if (key == "x") {
                if (!list([&] {
                        std::string text;
                        if (!string(&text)) return false;
                        out->explains.push_back(std::move(text));
                        return true;
                    }))
                    return false;
            } else {
                return false;
            }
        } while (eat(','));
        return eat('}') && done();
    }

  private:
    const char* p_;
    const char* end_;

    bool eat(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool done() const { return p_ == end_; }

    template <class Item>
    bool list(Item item) {
        if (!eat('[')) return false;
        if (eat(']')) return true;
        do {
            if (!item()) return false;
        } while (eat(','));
        return eat(']');
    }

    bool string(std::string* s) {
        if (!eat('"')) return false;
        while (p_ < end_ && *p_ != '"') {
            char c = *p_++;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (p_ == end_) return false;
                switch (*p_++) {
                    case '"':
                        c = '"';
                        break;
                    case '\\':
                        c = '\\';
                        break;
                    case '/':
                        c = '/';
                        break;
                    case 'b':
                        c = '\b';
                        break;
                    case 'f':
                        c = '\f';
                        break;
                    case 'n':
                        c = '\n';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    default:
                        return false;
                }
            }
            s->push_back(c);
        }
        return eat('"');
    }

    bool null() {
        if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
        p_ += 4;
        return true;
    }
    bool text_or_null(std::string* s, bool* given) {
        *given = !null();
        return !*given || string(s);
    }

    // A number, or nothing for null.
    bool number(std::optional<double>* v) {
        if (null()) {
            v->reset();
            return true;
        }
        double x = 0;
        auto [next, ec] = std::from_chars(p_, end_, x);
        if (ec != std::errc() || next == p_) return false;
        p_ = next;
        *v = x;
        return true;
    }

    bool action(strategy::BarOutcome* out) {
        if (!eat('{')) return false;
        std::string k, side, type, tag;
        bool has_tag = false;
        std::optional<double> stop, target, price, expiry;
        if (!eat('}')) {
            do {
                std::string key;
                if (!string(&key) || !eat(':')) return false;
                bool ok = key == "k"        ? string(&k)
                          : key == "side"   ? string(&side)
                          : key == "type"   ? string(&type)
                          : key == "tag"    ? text_or_null(&tag, &has_tag)
                          : key == "stop"   ? number(&stop)
                          : key == "target" ? number(&target)
                          : key == "price"  ? number(&price) && price
                          : key == "expiry" ? number(&expiry) && expiry
                                            : false;
                if (!ok) return false;
            } while (eat(','));
            if (!eat('}')) return false;
        }
        if (k == "buy" || k == "sell" || k == "exit") {
            strategy::Action a;
            a.kind = k == "buy"    ? strategy::ActionKind::buy
                     : k == "sell" ? strategy::ActionKind::sell
                                   : strategy::ActionKind::exit;
            a.stop = stop;
            a.target = target;
            out->actions.push_back(a);
        } else if (k == "order") {
            if (expiry && !(*expiry >= 0 && *expiry <= 1e9 && *expiry == std::floor(*expiry)))
                return false;
            strategy::OrderRequest o;
            o.sell = side == "sell";
            o.limit = type == "limit";
            o.price = price.value_or(0.0);
            o.stop = stop;
            o.target = target;
            o.expiry_bars = expiry ? static_cast<int>(*expiry) : 0;
            if (has_tag) o.tag = std::move(tag);
            out->orders.push_back(std::move(o));
        } else if (k == "cancel") {
            out->cancels.push_back(has_tag ? std::optional<std::string>(std::move(tag))
                                           : std::nullopt);
        }
        return true;
    }
};

// The answer in `said` and `saidChars` (see the prelude's answer()); false when it does not hold
// together.
bool read_said(Machine& m, strategy::BarOutcome* out) {
    const double* v = m.said.data();
    const double actions = v[0];
    if (!(actions >= 0 && actions <= kMostSaid)) return false;
    const std::size_t n = static_cast<std::size_t>(actions);
    for (std::size_t i = 0; i < n; ++i, v += 3) {
        strategy::Action a;
        a.kind = v[1] == 0   ? strategy::ActionKind::buy
                 : v[1] == 1 ? strategy::ActionKind::sell
                             : strategy::ActionKind::exit;
        if (!std::isnan(v[2])) a.stop = v[2];
        if (!std::isnan(v[3])) a.target = v[3];
        out->actions.push_back(a);
    }
    const double texts = v[1];
    if (!(texts >= 0 && texts <= kMostSaid)) return false;
    const std::size_t count = static_cast<std::size_t>(texts);
    if (count == 0) return true;
    const std::uint16_t* chars = m.said_chars.data();
    const std::size_t length = m.said_chars.size();
    std::size_t at = 0;
    // A Uint16Array holds its units in the machine's order.
    static_assert(std::endian::native == std::endian::little);
    for (std::size_t j = 0; j < count; ++j) {
        const double size = v[2 + j];
        if (!(size >= 0 && size <= static_cast<double>(length - at))) return false;
        const std::size_t k = static_cast<std::size_t>(size);
        out->explains.push_back(
            utf16le_to_utf8({reinterpret_cast<const char*>(chars + at), k * sizeof(*chars)}));
        at += k;
    }
    return true;
}

// How many bars the backtest will run, so a series the strategy reads gets its room at once.
void tell_bars(Machine& m, std::size_t bars) {
    JSObjectRef f = jsc().JSValueToObject(m.ctx, property(m.ctx, m.tovik, "bars"), nullptr);
    if (!f) return;
    JSValueRef arg = jsc().JSValueMakeNumber(m.ctx, static_cast<double>(bars));
    jsc().JSObjectCallAsFunction(m.ctx, f, m.tovik, 1, &arg, nullptr);
}

bool on_bar(void* self, const strategy::BarStep& step, strategy::BarOutcome* out,
            std::string* error) {
    auto& m = *static_cast<Machine*>(self);
    if (m.blocks.ran_already(step)) return m.blocks.replay(step, out, error);
    std::size_t count = 1 + std::min(m.blocks.foresee(step, kFirstSteps), kMostBlock - 1);
    // The resting orders go as JSON, one list per bar (null for none), only when any bar has some.
    bool any_orders = step.orders && !step.orders->empty();
    if (m.steady && (step.index != m.ran || (m.bars && step.bars != m.bars))) {
        *error = "the JavaScript strategy and the backtest went out of step at bar " +
                 std::to_string(step.index) + ".";
        return false;
    }
    if (!load_steps(m, step, 0, count, error)) return false;
    if (m.steady) m.bars = step.bars;
    if (!m.told_bars && m.steady && step.ahead) {
        m.told_bars = true;
        tell_bars(m, step.index + 1 + step.ahead->after());
    }
    for (std::size_t k = 1; k < count; ++k) {
        const strategy::BarStep& s = m.blocks.foreseen()[k - 1];
        any_orders = any_orders || (s.orders && !s.orders->empty());
    }
    m.orders.clear();
    if (any_orders) {
        m.orders = "[";
        for (std::size_t k = 0; k < count; ++k) {
            const strategy::BarStep& s = k ? m.blocks.foreseen()[k - 1] : step;
            std::string list = scripting::orders_json(s.orders);
            if (k) m.orders += ",";
            m.orders += list.empty() ? "null" : list;
        }
        m.orders += "]";
    }
    JSValueRef args[1] = {nullptr};
    std::unique_ptr<JsString> orders_text;
    if (any_orders) {
        orders_text = std::make_unique<JsString>(m.orders);
        args[0] = jsc().JSValueMakeString(m.ctx, orders_text->s);
    }
    JSValueRef exception = nullptr;
    m.step = &step;
    m.count = count;
    m.can_grow = !any_orders;
    m.call[0] = static_cast<double>(count);
    m.call[1] = std::nan("");
    JSValueRef r =
        jsc().JSObjectCallAsFunction(m.ctx, m.block, m.tovik, any_orders ? 1 : 0, args, &exception);
    m.step = nullptr;
    count = m.count;
    if (!m.grow_error.empty()) {
        *error = std::move(m.grow_error);
        m.grow_error.clear();
        return false;
    }
    if (exception) {
        Fault f = fault_of(m.ctx, exception, m.url);
        *error = f.line > 0 ? "line " + std::to_string(f.line) + ": " + f.message : f.message;
        // The bars before the fault ran: the next block's rows follow them.
        JSValueRef ran = property(m.ctx, m.tovik, "ran");
        if (jsc().JSValueIsNumber(m.ctx, ran))
            m.ran = m.ready = static_cast<std::size_t>(jsc().JSValueToNumber(m.ctx, ran, nullptr));
        return false;
    }
    const double given = m.call[1];
    if (given != -1) {
        if (given == 0) {
            m.ran = m.ready;
            return m.blocks.ran(step, count, nullptr, out, error);
        }
        strategy::BarOutcome read;
        if (!(given >= 1 && given <= static_cast<double>(count)) || !read_said(m, &read)) {
            *error = "the strategy context answered out of turn.";
            return false;
        }
        const std::size_t k = static_cast<std::size_t>(given) - 1;
        m.ran += k + 1;
        m.ready = m.ran;
        return m.blocks.ran(step, k + 1, std::move(read), out, error);
    }
    // "k json": bar k of the block gave json; the bars after it did not run.
    const std::string text = value_text(m.ctx, r);
    char* end = nullptr;
    unsigned long k = std::strtoul(text.c_str(), &end, 10);
    if (!end || *end != ' ' || k >= count) {
        *error = "the strategy context answered out of turn.";
        return false;
    }
    m.ran += k + 1;
    m.ready = m.ran;
    strategy::BarOutcome read;
    if (AnswerReader(std::string_view(end + 1)).read(&read))
        return m.blocks.ran(step, k + 1, std::move(read), out, error);
    std::string answer(end + 1);
    return m.blocks.ran(step, k + 1, &answer, out, error);
}

std::string ui(void* self) {
    auto& m = *static_cast<Machine*>(self);
    JSValueRef fn = property(m.ctx, m.tovik, "ui");
    JSObjectRef f = jsc().JSValueToObject(m.ctx, fn, nullptr);
    JSValueRef r =
        f ? jsc().JSObjectCallAsFunction(m.ctx, f, m.tovik, 0, nullptr, nullptr) : nullptr;
    if (!r) return {};
    auto v = nlohmann::json::parse(value_text(m.ctx, r), nullptr, false);
    if (!v.is_object()) return {};
    return nlohmann::json{{"ui", v["frames"]}, {"ui_last", v["last"]}, {"dropped", v["dropped"]}}
        .dump();
}

void destroy(void* self) {
    delete static_cast<Machine*>(self);
}

void time_limit(void* self, double seconds) {
    set_limit(static_cast<Machine*>(self)->group, seconds);
}

std::string live_ui(void* self) {
    auto& m = *static_cast<Machine*>(self);
    JSObjectRef f = jsc().JSValueToObject(m.ctx, property(m.ctx, m.tovik, "live"), nullptr);
    JSValueRef r =
        f ? jsc().JSObjectCallAsFunction(m.ctx, f, m.tovik, 0, nullptr, nullptr) : nullptr;
    return r ? value_text(m.ctx, r) : std::string();
}

int on_event(void* self, const std::string& event_json, strategy::BarOutcome* out,
             std::string* error) {
    auto& m = *static_cast<Machine*>(self);
    JSObjectRef f = jsc().JSValueToObject(m.ctx, property(m.ctx, m.tovik, "event"), nullptr);
    if (!f) return 0;
    JsString text(event_json);
    JSValueRef arg = jsc().JSValueMakeString(m.ctx, text.s);
    JSValueRef exception = nullptr;
    JSValueRef r = jsc().JSObjectCallAsFunction(m.ctx, f, m.tovik, 1, &arg, &exception);
    if (exception) {
        Fault fault = fault_of(m.ctx, exception, m.url);
        *error = fault.line > 0 ? "line " + std::to_string(fault.line) + ": " + fault.message
                                : fault.message;
        return -1;
    }
    std::string given = value_text(m.ctx, r);
    if (given == "none") return 0;
    return scripting::decode_outcome(given, out, error) ? 1 : -1;
}

void calendar(void* self, const std::string& events_json) {
    auto& m = *static_cast<Machine*>(self);
    JSObjectRef f = jsc().JSValueToObject(m.ctx, property(m.ctx, m.tovik, "calendar"), nullptr);
    if (!f) return;
    JsString text(events_json);
    JSValueRef arg = jsc().JSValueMakeString(m.ctx, text.s);
    jsc().JSObjectCallAsFunction(m.ctx, f, m.tovik, 1, &arg, nullptr);
}

bool is_ident(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string strip_exports(const std::string& src) {
    std::string out = src;
    const std::size_t n = src.size();
    int depth = 0;
    char last =
        0;  // the last significant character, for telling a regular expression from a division
    auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < n; ++k)
            if (out[k] != '\n' && out[k] != '\r') out[k] = ' ';
    };
    std::vector<int> template_depth;  // brace depth of each open `${` of a template literal
    for (std::size_t i = 0; i < n;) {
        char c = src[i];
        if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            while (i < n && src[i] != '\n')
                ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            std::size_t end = src.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
            continue;
        }
        if (c == '"' || c == '\'' || c == '`' ||
            (c == '}' && !template_depth.empty() && template_depth.back() == depth)) {
            char q = c;
            if (c == '}') {
                template_depth.pop_back();
                q = '`';
            }
            ++i;
            while (i < n && src[i] != q) {
                if (src[i] == '\\')
                    ++i;
                else if (q == '`' && src[i] == '$' && i + 1 < n && src[i + 1] == '{') {
                    template_depth.push_back(depth);
                    i += 2;
                    goto next;
                } else if (q != '`' && src[i] == '\n')
                    break;
                ++i;
            }
            ++i;
            last = 'a';
            continue;
        }
        if (c == '/' && (last == 0 || std::strchr("(,=:[!&|?{};+-*%<>~^", last))) {
            ++i;
            bool in_class = false;
            while (i < n && src[i] != '\n' && (in_class || src[i] != '/')) {
                if (src[i] == '\\')
                    ++i;
                else if (src[i] == '[')
                    in_class = true;
                else if (src[i] == ']')
                    in_class = false;
                ++i;
            }
            ++i;
            while (i < n && is_ident(src[i]))
                ++i;
            last = 'a';
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '{' || c == '(' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ')' || c == ']') {
            --depth;
        } else if (is_ident(c)) {
            std::size_t j = i;
            while (j < n && is_ident(src[j]))
                ++j;
            bool word_start = i == 0 || !is_ident(src[i - 1]);
            if (depth == 0 && word_start && src.compare(i, j - i, "export") == 0 && last != '.') {
                std::size_t k = j;
                while (k < n && std::isspace(static_cast<unsigned char>(src[k])))
                    ++k;
                if (k < n && src[k] == '{') {
                    // `export { a, b };` names what is declared already: the whole list goes.
                    std::size_t end = src.find('}', k);
                    end = end == std::string::npos ? n : end + 1;
                    while (end < n && (src[end] == ' ' || src[end] == '\t'))
                        ++end;
                    if (end < n && src[end] == ';') ++end;
                    blank(i, end);
                    i = end;
                    last = ';';
                    continue;
                }
                blank(i, j);
                if (src.compare(k, 7, "default") == 0 && (k + 7 >= n || !is_ident(src[k + 7])))
                    blank(k, k + 7);
                i = j;
                continue;
            }
            i = j;
            last = 'a';
            continue;
        }
        last = c;
        ++i;
        continue;
    next:;
    }
    return out;
}

bool check(const std::string& path, const std::string& source, scripting::Meta* meta,
           Fault* fault) {
    return load(path, source, meta, fault) != nullptr;
}

namespace {

std::optional<strategy::Runtime> start_runtime(const std::string& path, const std::string& source,
                                               const nlohmann::ordered_json& inputs, bool ui_on,
                                               const scripting::Meta& declared, Fault* fault,
                                               double start_limit, bool steady_bars) {
    scripting::Meta meta;
    auto m = load(path, source, &meta, fault, start_limit);
    if (!m) return std::nullopt;
    JSValueRef t = nullptr;
    if (!evaluate(*m, "__tovik", kPreludeUrl, &t, fault)) return std::nullopt;
    m->tovik = jsc().JSValueToObject(m->ctx, t, nullptr);
    jsc().JSValueProtect(m->ctx, m->tovik);
    m->block = jsc().JSValueToObject(m->ctx, property(m->ctx, m->tovik, "block"), nullptr);
    jsc().JSValueProtect(m->ctx, m->block);
    m->steady = steady_bars;
    JSValueRef fn = nullptr;
    if (!evaluate(*m, "onBar", kPreludeUrl, &fn, fault)) return std::nullopt;
    JSValueRef exception = nullptr;
    JSObjectRef slots = jsc().JSObjectMakeTypedArrayWithBytesNoCopy(
        m->ctx, kJSTypedArrayTypeFloat64Array, m->slots.data(), m->slots.size() * sizeof(double),
        [](void*, void*) {}, nullptr, &exception);
    if (!slots || exception) {
        *fault = {0, "the strategy context did not start."};
        return std::nullopt;
    }
    JsString inputs_text(inputs.dump());
    JSClassDefinition rows_class{};  // kJSClassDefinitionEmpty: version 0, nothing set
    rows_class.callAsFunction = rows_of;
    JSClassRef rows_type = jsc().JSClassCreate(&rows_class);
    JSObjectRef rows = jsc().JSObjectMake(m->ctx, rows_type, m.get());
    jsc().JSClassRelease(rows_type);
    JSClassDefinition more_class{};
    more_class.callAsFunction = more_of;
    JSClassRef more_type = jsc().JSClassCreate(&more_class);
    JSObjectRef more = jsc().JSObjectMake(m->ctx, more_type, m.get());
    jsc().JSClassRelease(more_type);
    JSObjectRef said = jsc().JSObjectMakeTypedArrayWithBytesNoCopy(
        m->ctx, kJSTypedArrayTypeFloat64Array, m->said.data(), m->said.size() * sizeof(double),
        [](void*, void*) {}, nullptr, &exception);
    if (!said || exception) {
        *fault = {0, "the strategy context did not start."};
        return std::nullopt;
    }
    JSObjectRef said_chars = jsc().JSObjectMakeTypedArrayWithBytesNoCopy(
        m->ctx, kJSTypedArrayTypeUint16Array, m->said_chars.data(),
        m->said_chars.size() * sizeof(std::uint16_t), [](void*, void*) {}, nullptr, &exception);
    JSObjectRef call =
        said_chars && !exception
            ? jsc().JSObjectMakeTypedArrayWithBytesNoCopy(
                  m->ctx, kJSTypedArrayTypeFloat64Array, m->call.data(),
                  m->call.size() * sizeof(double), [](void*, void*) {}, nullptr, &exception)
            : nullptr;
    if (!call || exception) {
        *fault = {0, "the strategy context did not start."};
        return std::nullopt;
    }
    JSValueRef start_args[9] = {jsc().JSValueMakeString(m->ctx, inputs_text.s),
                                jsc().JSValueMakeBoolean(m->ctx, ui_on),
                                fn,
                                slots,
                                rows,
                                more,
                                said,
                                said_chars,
                                call};
    JSObjectRef start = jsc().JSValueToObject(m->ctx, property(m->ctx, m->tovik, "start"), nullptr);
    jsc().JSObjectCallAsFunction(m->ctx, start, m->tovik, 9, start_args, &exception);
    if (exception) {
        *fault = fault_of(m->ctx, exception, path);
        return std::nullopt;
    }
    strategy::Runtime r;
    r.info = {declared.name, declared.risk_pct};
    r.self = m.release();
    r.on_bar = on_bar;
    r.destroy = destroy;
    r.ui = ui;
    r.time_limit = time_limit;
    r.calendar = calendar;
    r.live_ui = live_ui;
    r.on_event = on_event;
    return r;
}

}  // namespace

std::optional<strategy::Runtime> make_runtime(const std::string& path, const std::string& source,
                                              const nlohmann::ordered_json& inputs, bool ui,
                                              const scripting::Meta& meta, Fault* fault,
                                              double start_limit) {
    return start_runtime(path, source, inputs, ui, meta, fault, start_limit, false);
}

std::optional<strategy::Runtime> make_backtest_runtime(const std::string& path,
                                                       const std::string& source,
                                                       const nlohmann::ordered_json& inputs,
                                                       bool ui, const scripting::Meta& meta,
                                                       Fault* fault) {
    return start_runtime(path, source, inputs, ui, meta, fault, 0, true);
}

}  // namespace tovik::js
