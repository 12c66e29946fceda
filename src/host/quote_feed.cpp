// The sample quote feed: a small random walk of the four quotes every 330 ms, kept in the last
// one-minute bar, shown to the page and queued for the paper desk.
#include <cmath>
#include <thread>

#include "core/time.hpp"
#include "host/host.hpp"

namespace tovik::host {

using nlohmann::json;

namespace {

json number_or_null(double v) {
    return std::isfinite(v) ? json(v) : json();
}

bool desk_running(Engine& engine) {
    std::lock_guard g(engine.desk_lock);
    return engine.paper_desk != nullptr;
}

}  // namespace

bool feed_cycle(Engine& engine, const Draw& draw, std::int64_t now) {
    if (!desk_running(engine)) return false;
    for (const SampleSymbol& s : sample_symbols()) {
        if (draw() < 0.35) continue;
        const double z = (draw() + draw() + draw() - 1.5) / 1.5;
        const std::int64_t t = now;
        const double spread = std::round(draw() * 6) + 8;
        const double point = point_of(s.digits);
        double bid = 0, ask = 0;
        engine.quotes.with([&](std::map<std::string, json>& quotes) {
            json& q = quotes[s.name];
            const auto b = q.find("bid");
            const double prev = (b != q.end() && b->is_number()) ? b->get<double>() : 1.0;
            bid = round_price((z * 0.00003 + 1) * prev, s.digits);
            ask = round_price(bid + point * spread, s.digits);
            q["bid"] = number_or_null(bid);
            q["ask"] = number_or_null(ask);
            q["time_msc"] = t;
        });
        const double minute = static_cast<double>((t / 60000) * 60);
        engine.m1_bars.with([&](std::map<std::string, BarList>& all) {
            BarList& bars = all[s.name];
            if (!bars.empty() && bars.back().time == minute) {
                Bar& last = bars.back();
                last.high = std::max(last.high, bid);
                last.low = std::min(last.low, bid);
                last.close = bid;
                last.tick_volume += 1;
            } else {
                const double open = bars.empty() ? bid : bars.back().close;
                bars.push_back(
                    {minute, open, std::max(open, bid), std::min(open, bid), bid, 1, spread});
            }
        });
        if (sample_mode(engine)) {
            emit_markets_event(engine, "tick",
                               {{"symbol", s.name},
                                {"bid", number_or_null(bid)},
                                {"ask", number_or_null(ask)},
                                {"time_msc", t}});
        }
        auto line = std::make_shared<DeskLine>();
        line->text = json{{"cmd", "quote"},
                          {"symbol", s.name},
                          {"bid", number_or_null(bid)},
                          {"ask", number_or_null(ask)},
                          {"time_ms", t}}
                         .dump() +
                     "\n";
        line->droppable = true;
        // Only queued here: the desk's writer sends it, so a desk that is slow to read never
        // holds up the feed. A desk that ended gets none; its replacement gets the last quotes.
        std::lock_guard g(engine.desk_lock);
        if (engine.paper_desk && !*engine.paper_desk->ended)
            engine.paper_desk->post(std::move(line));
    }
    return true;
}

void start_quote_feed(std::shared_ptr<Engine> engine) {
    // The feed keeps no engine alive between its cycles; the engine's stop waits for it.
    std::thread([weak = std::weak_ptr<Engine>(engine), hold = ThreadHold(engine->threads)] {
        std::mt19937_64 gen(std::random_device{}());
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        const Draw draw = [&] { return uniform(gen); };
        while (hold.threads().sleep(std::chrono::milliseconds(330))) {
            const auto e = weak.lock();
            if (!e || !feed_cycle(*e, draw, now_ms())) break;
        }
    }).detach();
}

}  // namespace tovik::host
