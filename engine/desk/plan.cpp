/*
 * Turns the fields of a command into a checked plan, writes and reads plans as JSON, and works a
 * plan against one price at a time. A new plan is built from nothing; only done marks are taken
 * over from the plan the position already has. run_plan itself changes just the position's stop
 * and the plan's marks: closing volume, reversing and timing out are handed back in PlanOutcome,
 * and the caller has to carry them out. Steps in R measure the price move in multiples of the
 * position's risk0.
 */
#include "desk/plan.hpp"

#include <cmath>

#include "desk/execution.hpp"

namespace tovik::desk {

namespace {

// Missing, null and unreadable fail here just as zero does, so a caller that allows a field to be
// absent asks given() first.
bool positive(const NumberField& f) {
    return f.present && !f.is_null && !f.bad && f.value > 0;
}
// An unreadable value still counts as given, so read_plan refuses it with a sentence instead of
// taking the step as left out.
bool given(const NumberField& f) {
    return f.present && !f.is_null;
}

}  // namespace

// Stops at the first field that does not hold, so the plan in the result means something only when
// `ok` is true. `by` and `set_ms` are not filled in here.
PlanRead read_plan(const json& cmd, const Position& p, const SymbolSpec& s) {
    PlanRead out;
    auto fail = [&](std::string why) {
        out.ok = false;
        out.error = std::move(why);
        return out;
    };
    auto clear = cmd.find("clear");
    // A true "clear" wins over the rest of the command, which is then not even checked. The type
    // test has to come first, because get<bool> throws on another type.
    if (clear != cmd.end() && clear->is_boolean() && clear->get<bool>()) {
        out.ok = out.clear = true;
        return out;
    }
    const ManagePlan* old = p.manage ? &*p.manage : nullptr;
    ManagePlan& plan = out.plan;
    const char* no_stop = "This position has no stop, so R-based steps are off. Add a stop first.";

    NumberField be = number_field(cmd, "be_at_r");
    if (given(be)) {
        if (!positive(be)) return fail("Break-even needs an R above 0 (be_at_r).");
        // Without risk0 run_plan has no R to compare with, and the step would wait in vain.
        if (!p.risk0) return fail(no_stop);
        plan.be_at_r = be.value;
        NumberField off = number_field(cmd, "be_offset");
        if (given(off)) {
            if (off.bad || off.value < 0) return fail("The break-even offset must be 0 or more.");
            plan.be_offset = off.value;
        }
        // Sending the same R again keeps the mark, so a break-even that already ran does not run
        // twice. Going from 1 to 1.5 arms it anew; a new offset alone does not.
        plan.be_done = old && old->be_done && old->be_at_r == plan.be_at_r;
    }
    NumberField trail = number_field(cmd, "trail");
    if (given(trail)) {
        if (!positive(trail)) return fail("The trailing distance must be above 0.");
        plan.trail = trail.value;
        NumberField from_r = number_field(cmd, "trail_from_r");
        if (given(from_r)) {
            if (from_r.bad || from_r.value < 0)
                return fail("Trailing from an R needs a number of 0 or more (trail_from_r).");
            // Zero means trailing from the start: it needs no stop and leaves trail_from_r unset,
            // which run_plan reads as no condition.
            if (from_r.value > 0 && !p.risk0) return fail(no_stop);
            if (from_r.value > 0) plan.trail_from_r = from_r.value;
        }
        NumberField at = number_field(cmd, "trail_at");
        if (given(at)) {
            if (!positive(at)) return fail("The price trailing starts from must be above 0.");
            // The given price takes the place of the current one here: it must lie at or past the
            // entry in the trade's direction. The entry itself passes, unlike for scale-out and
            // reverse levels.
            if (!reached(p.side, at.value, p.entry))
                return fail("Trailing from " + format_price(s, at.value) +
                            " is not on the profit side of the entry.");
            plan.trail_at = at.value;
        }
    }
    auto scale = cmd.find("scale");
    if (scale != cmd.end() && !scale->is_null()) {
        if (!scale->is_array()) return fail("The scale-out steps must be a list.");
        double sum = 0;
        for (const auto& item : *scale) {
            NumberField price = number_field(item, "price");
            NumberField fraction = number_field(item, "fraction");
            if (!positive(price) || !positive(fraction) || fraction.value > 1)
                return fail(
                    "Each scale-out step needs a price above 0 and a fraction above 0 and at "
                    "most 1.");
            if (!reached(p.side, price.value, p.entry) || price.value == p.entry)
                return fail("A take-off level is not on the profit side: " +
                            format_price(s, price.value) + ".");
            ScaleStep step{price.value, fraction.value, false};
            auto done = item.find("done");
            if (done != item.end() && done->is_boolean()) step.done = done->get<bool>();
            // A step counts as the same when its price is within half a point of a done one. With
            // a point of 0.01, 100.00 and 100.004 match and 100.01 does not. The fraction is not
            // compared, so changing it keeps the mark.
            if (old)
                for (const auto& o : old->scale)
                    if (o.done && std::fabs(o.price - step.price) < s.point / 2) step.done = true;
            sum += step.fraction;
            plan.scale.push_back(step);
        }
        // Fractions such as 0.1 have no exact binary form, so parts meant to make 1 may add up to
        // a hair more; the slack lets them pass. Done steps count in the sum too.
        if (sum > 1 + 1e-9) return fail("The parts taken off add up to more than the trade.");
    }
    NumberField rev = number_field(cmd, "reverse_at");
    if (given(rev)) {
        if (!positive(rev)) return fail("The reverse level must be a price above 0.");
        if (!reached(p.side, rev.value, p.entry) || rev.value == p.entry)
            return fail("The reverse level " + format_price(s, rev.value) +
                        " is not on the profit side.");
        plan.reverse_at = rev.value;
        // Read only together with a level: a reverse_sl alone is ignored and does not make a plan.
        NumberField rsl = number_field(cmd, "reverse_sl");
        if (given(rsl)) {
            if (!positive(rsl))
                return fail("The reversed trade's stop must be a distance above 0.");
            plan.reverse_sl = rsl.value;
        }
    }
    NumberField after = number_field(cmd, "close_after_min");
    if (given(after)) {
        // 10080 minutes are 7 days of 1440.
        if (after.bad || after.value < 1 || after.value > 10080)
            return fail("The time stop is 1 minute to 7 days.");
        plan.close_after_min = after.value;
    }
    if (!plan.be_at_r && !plan.trail && plan.scale.empty() && !plan.reverse_at &&
        !plan.close_after_min)
        return fail(
            "The plan has no step: give a break-even, a trailing stop, scale-out steps, a reverse "
            "level or a time stop.");
    if (auto summary = text_field(cmd, "summary")) plan.summary = clean_text(*summary, 300);
    out.ok = true;
    return out;
}

// Unset steps are left out, so plan_from_json finds them unset again. The offset and the done mark
// go out only with be_at_r, as they belong to it.
json plan_json(const ManagePlan& plan) {
    json j = json::object();
    if (plan.be_at_r) {
        j["be_at_r"] = *plan.be_at_r;
        j["be_offset"] = plan.be_offset;
        j["be_done"] = plan.be_done;
    }
    if (plan.trail) j["trail"] = *plan.trail;
    if (plan.trail_from_r) j["trail_from_r"] = *plan.trail_from_r;
    if (plan.trail_at) j["trail_at"] = *plan.trail_at;
    if (!plan.scale.empty()) {
        json steps = json::array();
        for (const auto& s : plan.scale)
            steps.push_back({{"price", s.price}, {"fraction", s.fraction}, {"done", s.done}});
        j["scale"] = std::move(steps);
    }
    if (plan.reverse_at) j["reverse_at"] = *plan.reverse_at;
    if (plan.reverse_sl) j["reverse_sl"] = *plan.reverse_sl;
    if (plan.close_after_min) j["close_after_min"] = *plan.close_after_min;
    if (!plan.summary.empty()) j["summary"] = plan.summary;
    j["by"] = plan.by;
    j["set_ms"] = plan.set_ms;
    return j;
}

// There is no position here to hold the levels against. An optional number of the wrong type reads
// as unset, but one broken scale-out step gives up the whole plan, since dropping it would change
// how much is taken off.
std::optional<ManagePlan> plan_from_json(const json& obj) {
    if (!obj.is_object()) return std::nullopt;
    ManagePlan plan;
    auto num = [&](const char* key) -> std::optional<double> {
        NumberField f = number_field(obj, key);
        if (f.present && !f.is_null && !f.bad) return f.value;
        return std::nullopt;
    };
    plan.be_at_r = num("be_at_r");
    plan.be_offset = num("be_offset").value_or(0);
    if (auto it = obj.find("be_done"); it != obj.end() && it->is_boolean()) plan.be_done = *it;
    plan.trail = num("trail");
    plan.trail_from_r = num("trail_from_r");
    plan.trail_at = num("trail_at");
    if (auto it = obj.find("scale"); it != obj.end() && it->is_array()) {
        for (const auto& item : *it) {
            NumberField price = number_field(item, "price");
            NumberField fraction = number_field(item, "fraction");
            if (!positive(price) || !positive(fraction)) return std::nullopt;
            ScaleStep st{price.value, fraction.value, false};
            if (auto d = item.find("done"); d != item.end() && d->is_boolean()) st.done = *d;
            plan.scale.push_back(st);
        }
    }
    plan.reverse_at = num("reverse_at");
    plan.reverse_sl = num("reverse_sl");
    plan.close_after_min = num("close_after_min");
    plan.summary = clean_text(text_field(obj, "summary").value_or(""), 300);
    plan.by = clean_text(text_field(obj, "by").value_or("human"), 60);
    plan.set_ms = static_cast<std::int64_t>(num("set_ms").value_or(0));
    return plan;
}

// The time stop and the reverse return at once, so a quote that ends the position marks no
// scale-out step and moves no stop. The later steps can all act in one call.
PlanOutcome run_plan(Position& p, const SymbolSpec& s, std::int64_t now_ms) {
    PlanOutcome out;
    if (!p.manage) return out;
    ManagePlan& plan = *p.manage;
    const int d = direction(p.side);
    const double px = p.price;

    if (plan.close_after_min && now_ms - p.open_ms >= *plan.close_after_min * 60000.0) {
        out.time_stop = true;
        return out;
    }
    if (plan.reverse_at && reached(p.side, px, *plan.reverse_at)) {
        out.reverse = true;
        return out;
    }
    // Parts are taken of vol0, not of what is left. With vol0 at 1.0 and two steps of 0.5 that one
    // jump in price reaches, scale_volume is 1.0. The mark keeps the next quote from asking for
    // the same part again.
    for (auto& step : plan.scale) {
        if (step.done || !reached(p.side, px, step.price)) continue;
        step.done = true;
        out.changed = true;
        out.scale_volume += step.fraction * p.vol0;
    }
    std::optional<double> r_now;
    // A sell from 1.1000 with risk0 0.0050 stands at 1.5 R when the price is 1.0925: -0.0075 times
    // -1, divided by 0.0050.
    if (p.risk0 && *p.risk0 > 0) r_now = (px - p.entry) * d / *p.risk0;
    // Rounds before comparing, so a gain smaller than the last price digit is no change. The
    // factor `d` turns the test around for a sell: from a stop at 1.1050, 1.1020 is taken and
    // 1.1080 is not. Without a stop the level is taken as it is.
    auto tighten = [&](double level) {
        level = round_price(level, s.digits);
        if (!p.sl || (level - *p.sl) * d > 0) {
            p.sl = level;
            out.changed = true;
        }
    };
    // The division can come out a hair under the level when the price is exactly on it; the slack
    // makes that count.
    if (plan.be_at_r && !plan.be_done && r_now && *r_now >= *plan.be_at_r - 1e-9) {
        // Marked even when tighten leaves the stop alone because it is already better.
        plan.be_done = true;
        out.changed = true;
        tighten(p.entry + d * plan.be_offset);
    }
    if (plan.trail) {
        // Both conditions are asked anew on each call. When the price falls back behind the start,
        // the stop stays where it got to and waits.
        bool from_r = !plan.trail_from_r || (r_now && *r_now >= *plan.trail_from_r - 1e-9);
        bool from_price = !plan.trail_at || reached(p.side, px, *plan.trail_at);
        if (from_r && from_price) tighten(px - d * *plan.trail);
    }
    return out;
}

}  // namespace tovik::desk
