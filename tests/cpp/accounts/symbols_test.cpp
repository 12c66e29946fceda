/*
 * Checks how a broker's symbol names are matched to a ranked list of preferred markets, and what
 * is built on that: the names to subscribe to and the sorted specs for the desk. The inputs are
 * small JSON lists in the broker's form, including entries with missing or unusable fields. The
 * tests share no state and can run in any order.
 */
#include "accounts/symbols.hpp"

#include <gtest/gtest.h>

using namespace tovik::accounts;
using nlohmann::json;

namespace {

json visible(std::initializer_list<const char*> names) {
    json out = json::array();
    for (const char* n : names)
        out.push_back({{"name", n}, {"visible", true}});
    return out;
}

}  // namespace

TEST(PreferredSymbols, RankFollowsTheRowAndTheDigitRule) {
    // Ranks count from 0 and ignore case. A suffix may have up to five bytes, so ".cash" passes
    // and ".micro" doesn't. A further digit makes another market: US300 is not US30 with a suffix.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"eurusd", 1},        {"EURUSDm", 1},          {"EURUSD.micro", std::nullopt},
        {"US30.cash", 4},     {"US300", std::nullopt}, {"UK1000", std::nullopt},
        {"GER40Cash", 18},    {"xauusd", 0},           {"GOLD", std::nullopt},
        {"eurgbp\u00e9", 22},  // two bytes, still within five
    };
    for (const auto& [name, rank] : cases)
        EXPECT_EQ(preferred_symbol_rank(name), rank) << name;
}

TEST(PreferredSymbols, SubscribeListTakesRowsThenUncoveredVisibleNames) {
    // Sixty names that match no preferred row, SYMAA to SYMCH, to run into the limit of forty. The
    // last one kept is index 39, SYMBN.
    json sixty = json::array();
    for (int i = 0; i < 60; ++i)
        sixty.push_back({{"name", "SYM" + std::string(1, static_cast<char>('A' + i / 26)) +
                                      std::string(1, static_cast<char>('A' + i % 26))},
                         {"visible", true}});
    json hidden = visible({"EURUSDm", "COPPER"});
    hidden[1]["visible"] = false;
    // A ranked symbol is returned under its row's name, EURUSDm as EURUSD, and others under their
    // own. COPPER already covers COPPER.f, a hidden unranked name is dropped, and entries without
    // a text name are skipped.
    const std::pair<json, std::vector<std::string>> cases[] = {
        {visible({"XAUUSDm", "EURUSDm", "GBPUSDm"}), {"XAUUSD", "EURUSD", "GBPUSD"}},
        {visible({"GOLD"}), {"GOLD"}},
        {visible({"COPPER", "COPPER.f"}), {"COPPER"}},
        {hidden, {"EURUSD"}},
        {json::array({{{"visible", true}}, {{"name", 5}, {"visible", true}}}), {}},
    };
    for (const auto& [symbols, want] : cases)
        EXPECT_EQ(subscribe_list(symbols), want) << symbols;
    const auto forty = subscribe_list(sixty);
    ASSERT_EQ(forty.size(), 40u);
    EXPECT_EQ(forty.front(), "SYMAA");
    EXPECT_EQ(forty.back(), sixty[39]["name"]);
}

TEST(PreferredSymbols, SpecsFillDefaultsAndSortWatchedRankedThenByName) {
    const json broker = json::array({
        {{"name", "ZZZ"}},
        {{"name", "EURUSDm"}, {"digits", 5}, {"point", 0.00001}},
        {{"name", "eurusdm"},
         {"digits", 3},
         {"point", 0.001},
         {"trade_tick_size", 0},
         {"trade_tick_value", 0}},
        {{"name", "GBPUSDm"},
         {"digits", 2},
         {"point", 0.01},
         {"trade_tick_size", -1},
         {"trade_tick_value", 2.5},
         {"volume_min", 0.01}},
        {{"name", "XAUUSDm"}, {"digits", 2}, {"point", 1}},
        {{"name", "AAA"}},
        {{"digits", 2}},
    });
    // The watch list names EURUSDm first, yet XAUUSDm leads the result: among watched symbols the
    // rank decides. Watching is case-sensitive, so eurusdm comes after them, and the entry without
    // a name is left out.
    const json specs = desk_symbol_specs(broker, {"EURUSDm", "XAUUSDm"});
    std::vector<std::string> order;
    for (const auto& s : specs)
        order.push_back(s["name"]);
    EXPECT_EQ(order,
              (std::vector<std::string>{"XAUUSDm", "EURUSDm", "eurusdm", "GBPUSDm", "AAA", "ZZZ"}));
    EXPECT_EQ(specs[0]["point"], 1.0);
    EXPECT_EQ(specs[2]["watch"], false);
    // With 3 or 5 digits a pip is ten points, here 0.001 * 10; with 2 digits, as for GBPUSDm
    // below, it equals the point.
    EXPECT_DOUBLE_EQ(specs[2]["pip"].get<double>(), 0.01);
    // A tick size of zero or less falls back to the point, and a tick value of zero becomes 1.
    EXPECT_EQ(specs[2]["tick_size"], 0.001);
    EXPECT_EQ(specs[2]["tick_value"], 1.0);
    EXPECT_DOUBLE_EQ(specs[3]["pip"].get<double>(), 0.01);
    EXPECT_EQ(specs[3]["tick_size"], 0.01);
    EXPECT_EQ(specs[3]["tick_value"], 2.5);
    // Compares the whole object, so an extra or absent key fails too: unknown limits must be
    // present as null. The pip is written as a product to get the same double as the calculation.
    EXPECT_EQ(specs[4], json({{"name", "AAA"},
                              {"digits", 5},
                              {"point", 0.00001},
                              {"pip", 0.00001 * 10},
                              {"tick_size", 0.00001},
                              {"tick_value", 1.0},
                              {"volume_min", nullptr},
                              {"volume_max", nullptr},
                              {"volume_step", nullptr},
                              {"description", nullptr},
                              {"path", nullptr},
                              {"watch", false}}));
}
