// JavaScript and Python strategies behind the strategy runtime interface: what `tovik check` and
// `tovik backtest` call for ".js" and ".py" files, and what both languages share (`meta`, the
// actions a bar gives, the chart record of a visual test).
#pragma once
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "strategy/runtime.hpp"
#include "tvk/program.hpp"

namespace tovik::scripting {

enum class Language { js, py };

std::optional<Language> language_of(const std::string& path);

// What a strategy declares in `meta`: `name`, `risk` ("0.5%" or a number, per cent) and
// `inputs` (name to number).
struct Meta {
    std::string name;
    nlohmann::json risk;  // as written; null when absent
    std::optional<double> risk_pct;
    nlohmann::ordered_json inputs = nlohmann::ordered_json::object();
};

// Reads a `meta` value; false and a sentence when it is not an object or its parts do not read.
bool read_meta(const nlohmann::json& meta, Meta* out, std::string* error);

// A fault of a script: its line (0 when none is known) and a sentence.
struct Fault {
    int line = 0;
    std::string message;
};
// "FILE: line N: message", or "FILE: message" without a line.
std::string fault_text(const std::string& path, const Fault& f);

// `tovik check FILE` for ".js" and ".py": "ok: " and `{"name", "inputs", "risk"}`.
int check_command(const std::string& path, std::ostream& out, std::ostream& err);

// The backtest's view of a checked script: its name, risk and inputs as a program without
// statements. A fault is printed to `err` the way the host reads it, with `code` 1 (2 when the
// file cannot be read).
std::optional<tvk::Program> load_script(const std::string& path, std::ostream& err, int* code);

// The script's runtime for a backtest (whose bars stay where they are while it runs), with inputs
// replaced by `set`; `ui` records the chart frames. A runtime that cannot start fails on its
// first bar with the reason.
strategy::Runtime make_runtime(const std::string& path, const std::map<std::string, double>& set,
                               bool ui);

// The inputs a run sees: `meta.inputs` with `set` applied.
nlohmann::ordered_json run_inputs(const Meta& meta, const std::map<std::string, double>& set);

// One bar's answer of a script, `{"a": [actions], "x": [texts]}`, into the outcome.
bool decode_outcome(const std::string& text, strategy::BarOutcome* out, std::string* error);

// The resting orders as the scripts read them (a JSON array), or "" when there are none.
std::string orders_json(const std::vector<strategy::OrderView>* orders);

// Bars go to a script in blocks: the current bar and the bars the backtester foresees while the
// strategy gives nothing. The script runs through the block until a bar gives something; the
// bars it ran before that are answered here, without a call, as the backtester reaches them.
class Blocks {
  public:
    explicit Blocks(std::string language) : language_(std::move(language)) {}
    // Whether `step` ran already in an earlier block; then its answer is given by `replay`.
    bool ran_already(const strategy::BarStep& step) const {
        return step.index >= from_ && step.index <= answered_ &&
               step.index - from_ < expected_.size();
    }
    bool replay(const strategy::BarStep& step, strategy::BarOutcome* out, std::string* error);
    // The bars to send after `step`: the first `count` of `foreseen()`.
    std::size_t foresee(const strategy::BarStep& step);
    // The same with at most `most` bars, which `foresee_more` extends: for a script that asks for
    // more bars while it runs through a block.
    std::size_t foresee(const strategy::BarStep& step, std::size_t most);
    std::size_t foresee_more(const strategy::BarStep& step, std::size_t most);
    const std::vector<strategy::BarStep>& foreseen() const { return foreseen_; }
    // The script ran the first `given` bars of the block (`step` and given - 1 foreseen ones);
    // the last gave `answer` (its JSON) unless that is null.
    bool ran(const strategy::BarStep& step, std::size_t given, const std::string* answer,
             strategy::BarOutcome* out, std::string* error);
    // The same with the last bar's answer read already.
    bool ran(const strategy::BarStep& step, std::size_t given, strategy::BarOutcome&& answer,
             strategy::BarOutcome* out, std::string* error);

  private:
    std::string language_;
    std::size_t block_ = 32;
    std::vector<strategy::BarStep> foreseen_;
    std::vector<std::vector<strategy::OrderView>> views_;
    // Bars [from_, answered_] ran in the script; the one at answered_ gave answer_ (when set).
    std::size_t from_ = 0, answered_ = 0;
    std::vector<strategy::BarStep> expected_;  // the steps they ran with, from from_
    std::vector<std::vector<strategy::OrderView>> expected_views_;
    bool has_answer_ = false;
    std::string answer_;
    bool has_read_ = false;  // the answer is `read_` rather than the text answer_
    strategy::BarOutcome read_;
    bool keep(const strategy::BarStep& step, std::size_t given, bool answered);
};

// Adds `ui` and `ui_last` of a visual test to the report.
void add_ui(nlohmann::ordered_json& report, const std::string& ui_text);

}  // namespace tovik::scripting
