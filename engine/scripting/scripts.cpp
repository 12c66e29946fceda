/*
 * Checks a JavaScript or Python strategy, reads its meta and gives the backtester a runtime for
 * it. load_script keeps the checked Meta in a map of the process; make_runtime then starts a
 * Python file from it, while a JavaScript file is read and checked again. Blocks holds the bars a
 * script ran ahead of the backtest: foresee collects them, ran records how far the script got, and
 * replay answers the later bars for which ran_already holds. Faults travel as sentences, to a
 * stream or to the runtime's first bar.
 */
#include "scripting/scripts.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/files.hpp"
#include "js/js_runtime.hpp"
#include "py/py_runtime.hpp"

namespace tovik::scripting {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A missing or null distance is not given at all, but one of another type becomes 0, which the
// backtester refuses. So a stop written as a text skips the order instead of opening a trade
// without a stop.
std::optional<double> distance_of(const json& a, const char* key) {
    auto it = a.find(key);
    if (it == a.end() || it->is_null()) return std::nullopt;
    return it->is_number() ? it->get<double>() : 0.0;
}

// Checks the file in its language; `text` is read for JavaScript only (Python reads it itself).
bool check_file(const std::string& path, Language lang, Meta* meta, Fault* fault,
                std::string* source, bool* unreadable) {
    *unreadable = false;
    if (lang == Language::py) return py::check(path, meta, fault);
    std::string why;
    auto text = read_file(path, &why);
    if (!text) {
        *unreadable = true;
        *fault = {0, "cannot read " + path + ": " + why + "."};
        return false;
    }
    *source = std::move(*text);
    return js::check(path, *source, meta, fault);
}

// `meta` of the files this process has checked: a backtest checks first, and a Python check is
// a start of Python of its own, so the run does not repeat it.
std::map<std::string, Meta>& checked() {
    // Keyed by the path exactly as passed, so load_script and make_runtime need the same spelling
    // to meet at one entry.
    static std::map<std::string, Meta> files;
    return files;
}

// The runtime that reports `message` on its first bar.
struct Broken {
    std::string message;
};
bool broken_bar(void* self, const strategy::BarStep&, strategy::BarOutcome*, std::string* error) {
    *error = static_cast<Broken*>(self)->message;
    // False ends the test, so the message is asked for once.
    return false;
}
void broken_destroy(void* self) {
    delete static_cast<Broken*>(self);
}

}  // namespace

std::optional<Language> language_of(const std::string& path) {
    // The size test comes first because path.size() - n would wrap around for a path shorter than
    // the suffix. The match is case-sensitive: "a.JS" has no language.
    auto ends = [&](const char* s) {
        std::size_t n = std::strlen(s);
        return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
    };
    if (ends(".js")) return Language::js;
    if (ends(".py")) return Language::py;
    return std::nullopt;
}

// `out` is reset first, so nothing of an earlier read remains; after a failure it holds the parts
// read before the fault. A null meta is accepted and leaves the name "Untitled", no risk and no
// inputs.
bool read_meta(const json& meta, Meta* out, std::string* error) {
    *out = Meta{};
    out->name = "Untitled";
    if (meta.is_null()) return true;
    if (!meta.is_object()) {
        *error = "meta must be an object with name, risk and inputs.";
        return false;
    }
    if (auto it = meta.find("name"); it != meta.end() && !it->is_null()) {
        if (!it->is_string()) {
            *error = "meta.name must be a text.";
            return false;
        }
        out->name = it->get<std::string>();
    }
    // `risk` keeps the value as written for the check summary, while `risk_pct` gets the number.
    // Both 0.5 and "0.5%" give 0.5.
    if (auto it = meta.find("risk"); it != meta.end() && !it->is_null()) {
        out->risk = *it;
        double pct = NAN;
        if (it->is_number()) {
            pct = it->get<double>();
        } else if (it->is_string()) {
            std::string t = it->get<std::string>();
            char* end = nullptr;
            pct = std::strtod(t.c_str(), &end);
            // strtod stops behind the number; spaces are skipped and then only the end or a single
            // "%" may follow. "0.5 %" gives 0.5, while "0.5 % x" and "abc" become NaN and fail the
            // range test below.
            while (*end == ' ')
                ++end;
            if (end == t.c_str() || (*end != '\0' && std::strcmp(end, "%") != 0)) pct = NAN;
        }
        if (!std::isfinite(pct) || pct < 0 || pct > 100) {
            *error = "meta.risk must be a per cent of equity such as \"0.5%\".";
            return false;
        }
        out->risk_pct = pct;
    }
    if (auto it = meta.find("inputs"); it != meta.end() && !it->is_null()) {
        if (!it->is_object()) {
            *error = "meta.inputs must be an object of names and numbers, like { len: 20 }.";
            return false;
        }
        // A plain json object keeps its keys sorted, so the inputs are listed by name here and not
        // in the order the script wrote them.
        for (const auto& [name, value] : it->items()) {
            if (!value.is_number()) {
                *error = "meta.inputs." + name + " must be a number.";
                return false;
            }
            out->inputs[name] = value;
        }
    }
    return true;
}

std::string fault_text(const std::string& path, const Fault& f) {
    return f.line > 0 ? path + ": line " + std::to_string(f.line) + ": " + f.message
                      : path + ": " + f.message;
}

// The file checked in its language; a fault is printed the way the host reads it, with `code` 1
// (2 when the file cannot be read).
std::optional<Meta> checked_meta(const std::string& path, std::ostream& err, int* code) {
    auto lang = language_of(path);
    Meta meta;
    // This message stands when the path has no known language, since no check then runs to replace
    // it.
    Fault fault{0, "is not a JavaScript or Python file."};
    std::string source;
    bool unreadable = false;
    if (lang && check_file(path, *lang, &meta, &fault, &source, &unreadable)) return meta;
    if (unreadable) {
        err << "tovik: " << fault.message << "\n";
        *code = 2;
    } else {
        err << fault_text(path, fault) << "\n";
        *code = 1;
    }
    return std::nullopt;
}

int check_command(const std::string& path, std::ostream& out, std::ostream& err) {
    int code = 0;
    const auto meta = checked_meta(path, err, &code);
    if (!meta) return code;
    ordered_json summary = {{"name", meta->name}, {"inputs", meta->inputs}, {"risk", meta->risk}};
    // With the replace handler, invalid UTF-8 in a name is written as a replacement character; the
    // default handler would throw.
    out << "ok: " << summary.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    // Flushed before the stream is tested, so that a failed write shows in the exit code.
    out.flush();
    return out ? 0 : 2;
}

std::optional<tvk::Program> load_script(const std::string& path, std::ostream& err, int* code) {
    const auto checked_ok = checked_meta(path, err, code);
    if (!checked_ok) return std::nullopt;
    const Meta& meta = *checked_ok;
    // Kept only after a check that passed; make_runtime relies on that when it skips the check.
    checked()[path] = meta;
    tvk::Program p;
    p.name = meta.name;
    p.risk_pct = meta.risk_pct;
    for (const auto& [name, value] : meta.inputs.items()) {
        tvk::Input in;
        in.name = name;
        in.value = value.get<double>();
        p.inputs.push_back(in);
    }
    return p;
}

ordered_json run_inputs(const Meta& meta, const std::map<std::string, double>& set) {
    ordered_json in = meta.inputs;
    for (const auto& [name, value] : set)
        if (in.contains(name)) in[name] = value;
    return in;
}

strategy::Runtime make_runtime(const std::string& path, const std::map<std::string, double>& set,
                               bool ui) {
    auto lang = language_of(path);
    Meta meta;
    Fault fault;
    std::string source;
    bool unreadable = false;
    std::optional<strategy::Runtime> r;
    // Only Python can skip the check: a JavaScript runtime needs `source`, which check_file fills.
    // `known` also implies that `lang` holds a value, so reading *lang below is valid.
    bool known = lang == Language::py && checked().count(path);
    if (known) meta = checked()[path];
    if (known || (lang && check_file(path, *lang, &meta, &fault, &source, &unreadable))) {
        ordered_json inputs = run_inputs(meta, set);
        r = *lang == Language::js
                ? js::make_backtest_runtime(path, source, inputs, ui, meta, &fault)
                : py::make_runtime(path, inputs, ui, meta, &fault);
    }
    if (r) return *r;
    strategy::Runtime b;
    // The Broken object belongs to the runtime from here on and is freed by broken_destroy when
    // the runtime is released.
    b.self = new Broken{fault.line > 0 ? "line " + std::to_string(fault.line) + ": " + fault.message
                                       : fault.message};
    b.on_bar = broken_bar;
    b.destroy = broken_destroy;
    return b;
}

// Appends to `out` without clearing it. Parsing runs with exceptions off, so a broken text gives a
// discarded value, which is not an object and ends in the error below. Actions of an unknown kind
// are ignored.
bool decode_outcome(const std::string& text, strategy::BarOutcome* out, std::string* error) {
    json v = json::parse(text, nullptr, false);
    if (!v.is_object()) {
        *error = "the strategy's answer for this bar did not read.";
        return false;
    }
    for (const auto& a : v.value("a", json::array())) {
        std::string k = a.value("k", "");
        if (k == "buy" || k == "sell" || k == "exit") {
            strategy::Action act;
            act.kind = k == "buy"    ? strategy::ActionKind::buy
                       : k == "sell" ? strategy::ActionKind::sell
                                     : strategy::ActionKind::exit;
            act.stop = distance_of(a, "stop");
            act.target = distance_of(a, "target");
            out->actions.push_back(act);
        } else if (k == "order") {
            strategy::OrderRequest o;
            o.sell = a.value("side", "") == "sell";
            o.limit = a.value("type", "") == "limit";
            o.price = a.value("price", 0.0);
            o.stop = distance_of(a, "stop");
            o.target = distance_of(a, "target");
            o.expiry_bars = a.value("expiry", 0);
            if (auto t = a.find("tag"); t != a.end() && t->is_string())
                o.tag = t->get<std::string>();
            out->orders.push_back(std::move(o));
        } else if (k == "cancel") {
            auto t = a.find("tag");
            // A cancel without a text tag becomes an empty optional, which cancels all resting
            // orders; with the tag "a" it cancels just the orders tagged "a".
            out->cancels.push_back(t != a.end() && t->is_string()
                                       ? std::optional<std::string>(t->get<std::string>())
                                       : std::nullopt);
        }
    }
    for (const auto& x : v.value("x", json::array()))
        if (x.is_string()) out->explains.push_back(x.get<std::string>());
    return true;
}

std::string orders_json(const std::vector<strategy::OrderView>* orders) {
    if (!orders || orders->empty()) return {};
    json list = json::array();
    for (const auto& o : *orders)
        list.push_back({{"side", o.sell ? "sell" : "buy"},
                        {"type", o.limit ? "limit" : "stop"},
                        {"price", o.price},
                        {"tag", o.tag.empty() ? json(nullptr) : json(o.tag)},
                        {"bars_left", o.bars_left}});
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

constexpr std::size_t kFirstBlock = 32;
constexpr std::size_t kMostBlock = 2048;

// A bar's outcome added to `out`.
void give(strategy::BarOutcome&& a, strategy::BarOutcome* out) {
    auto add = [](auto& to, auto& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
    };
    add(out->actions, a.actions);
    add(out->explains, a.explains);
    add(out->orders, a.orders);
    add(out->cancels, a.cancels);
}

// NaN is unequal to itself, so a figure that is NaN both times would otherwise count as a
// difference. Other values must match exactly, without a tolerance.
bool same_value(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool same_orders(const std::vector<strategy::OrderView>* a,
                 const std::vector<strategy::OrderView>* b) {
    // A null list and an empty one both mean no resting orders. Otherwise the lists must agree in
    // sequence too.
    std::size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
    if (na != nb) return false;
    for (std::size_t k = 0; k < na; ++k) {
        const auto &x = (*a)[k], &y = (*b)[k];
        if (x.sell != y.sell || x.limit != y.limit || !same_value(x.price, y.price) ||
            x.tag != y.tag || x.bars_left != y.bars_left)
            return false;
    }
    return true;
}

// Whether the backtester shows the bar as it was foreseen when the script ran it.
bool as_foreseen(const strategy::BarStep& a, const strategy::BarStep& b) {
    return a.index == b.index && a.position == b.position && a.open_trades == b.open_trades &&
           same_value(a.equity, b.equity) && same_value(a.balance, b.balance) &&
           same_value(a.entry, b.entry) && same_value(a.lots, b.lots) &&
           same_value(a.entry_time, b.entry_time) && a.sl == b.sl && a.tp == b.tp &&
           same_orders(a.orders, b.orders);
}

}  // namespace

bool Blocks::replay(const strategy::BarStep& step, strategy::BarOutcome* out, std::string* error) {
    // The index is not checked here, so the caller must have seen ran_already return true for this
    // step. A mismatch means the script already ran on figures that did not come about, and its
    // answer cannot be used.
    if (!as_foreseen(step, expected_[step.index - from_])) {
        *error = "the " + language_ + " strategy and the backtest went out of step at bar " +
                 std::to_string(step.index) + ".";
        return false;
    }
    // The script went past these bars without giving anything, so `out` stays as it is.
    if (step.index < answered_) return true;
    // Emptying the list makes ran_already false from now on, so the stored answer is given once.
    expected_.clear();
    if (has_read_) {
        has_read_ = false;
        give(std::move(read_), out);
        return true;
    }
    return !has_answer_ || decode_outcome(answer_, out, error);
}

std::size_t Blocks::foresee(const strategy::BarStep& step) {
    // block_ counts the current bar as well: a block of 32 asks for 31 foreseen bars.
    return foresee(step, block_ - 1);
}

std::size_t Blocks::foresee(const strategy::BarStep& step, std::size_t most) {
    if (!step.ahead) {
        // Without this, foreseen() would still show the steps of an earlier call.
        foreseen_.clear();
        return 0;
    }
    return step.ahead->steps(most, &foreseen_, &views_);
}

std::size_t Blocks::foresee_more(const strategy::BarStep& step, std::size_t most) {
    return step.ahead ? step.ahead->more(most, &foreseen_, &views_) : 0;
}

bool Blocks::ran(const strategy::BarStep& step, std::size_t given, const std::string* answer,
                 strategy::BarOutcome* out, std::string* error) {
    // When only the current bar ran, its answer belongs to this step and is given at once.
    // Otherwise this step gave nothing, and the answer waits for replay to reach its bar.
    if (!keep(step, given, answer != nullptr))
        return !answer || decode_outcome(*answer, out, error);
    has_answer_ = answer != nullptr;
    answer_ = answer ? *answer : std::string();
    has_read_ = false;
    return true;
}

bool Blocks::ran(const strategy::BarStep& step, std::size_t given, strategy::BarOutcome&& answer,
                 strategy::BarOutcome* out, std::string*) {
    if (!keep(step, given, true)) {
        give(std::move(answer), out);
        return true;
    }
    has_answer_ = false;
    // Makes replay take `read_` and leave any older text in `answer_` alone.
    has_read_ = true;
    read_ = std::move(answer);
    return true;
}

// Whether the block ran past `step`, whose later bars are then answered as the backtester
// reaches them.
bool Blocks::keep(const strategy::BarStep& step, std::size_t given, bool answered) {
    // The next block reaches about twice as far as this answer came, so a strategy that gives
    // something every n bars pays about one call per n bars.
    block_ = answered ? std::clamp(given * 2, kFirstBlock, kMostBlock)
                      : std::min(kMostBlock, block_ * 2);
    // The block size is already updated by now, even for a single bar: an answer at given = 1 sets
    // it to 32, and one at given = 100 sets it to 200.
    if (given <= 1) return false;
    from_ = step.index + 1;
    // With step.index 100 and given 5, bars 101 to 104 ran ahead: 101 to 103 gave nothing and 104
    // holds the answer, if there is one.
    answered_ = step.index + given - 1;
    // The foreseen steps become the expected ones by a swap rather than a copy; a swap keeps
    // every list where it is, so their `orders` still point at their own views. The next
    // foresee refills the other buffers.
    expected_.swap(foreseen_);
    // Steps beyond the last bar run are dropped, since they were foreseen on the premise that it
    // gives nothing. `given` - 1 must not exceed the number foreseen, or blank steps would be
    // added.
    expected_.resize(given - 1);
    expected_views_.swap(views_);
    return true;
}

void add_ui(ordered_json& report, const std::string& ui_text) {
    // An empty or unreadable record leaves the report untouched.
    if (ui_text.empty()) return;
    ordered_json v = ordered_json::parse(ui_text, nullptr, false);
    if (!v.is_object()) return;
    report["ui"] = v.value("ui", ordered_json::array());
    report["ui_last"] = v.value("ui_last", ordered_json::object());
    int dropped = v.value("dropped", 0);
    if (dropped > 0 && report.contains("notes") && report["notes"].is_array())
        report["notes"].push_back("Visual test: the first 5000 chart frames are kept; " +
                                  std::to_string(dropped) + " later ones were left out.");
}

}  // namespace tovik::scripting
