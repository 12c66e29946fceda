// A paper desk in process, driven by command objects as the host sends them.
#pragma once
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/paper_desk.hpp"
#include "transcript.hpp"

namespace tovik::test {

constexpr std::int64_t kTen = 1767261600000;  // 2026-01-01 10:00 UTC

struct DeskHarness {
    desk::Desk desk = desk::new_desk(10000);
    int next_id = 1;
    nlohmann::json last_state;  // of the newest "state" event

    DeskHarness() { send({{"cmd", "symbols"}, {"symbols", sample_symbols()}}); }
    // Every line the command gives, its answer first.
    std::vector<nlohmann::json> lines(nlohmann::json cmd) {
        cmd["id"] = next_id++;
        auto answer = desk::handle_command(desk, cmd);
        for (const auto& l : answer.lines)
            if (l.value("ev", "") == "state") last_state = l["state"];
        return answer.lines;
    }
    nlohmann::json send(nlohmann::json cmd) {
        auto out = lines(std::move(cmd));
        return out.empty() ? nlohmann::json() : out.front();
    }
    // An "order" of 0.1 lots to buy EURUSD unless `fields` say otherwise.
    nlohmann::json order(nlohmann::json fields) {
        fields["cmd"] = "order";
        if (!fields.contains("symbol")) fields["symbol"] = "EURUSD";
        if (!fields.contains("side")) fields["side"] = "buy";
        if (!fields.contains("volume")) fields["volume"] = 0.1;
        return send(fields);
    }
    // A quote as the host's feed sends it: no id, so only its events come back.
    std::vector<nlohmann::json> quote(const char* symbol, double bid, double ask,
                                      std::int64_t t = kTen) {
        nlohmann::json q = {
            {"cmd", "quote"}, {"symbol", symbol}, {"bid", bid}, {"ask", ask}, {"time_ms", t}};
        auto out = desk::handle_command(desk, q).lines;
        for (const auto& l : out)
            if (l.value("ev", "") == "state") last_state = l["state"];
        return out;
    }
};

// The texts of a reply's reasons, in order.
inline std::vector<std::string> reason_texts(const nlohmann::json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply.value("reasons", nlohmann::json::array()))
        out.push_back(r["text"]);
    return out;
}

}  // namespace tovik::test
