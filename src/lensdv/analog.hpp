// The analog search: the moments of a market's own history whose features lie nearest the
// latest bar's, at least 16 bars apart, and what the price did in the 24 bars after each.
#pragma once
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "lensfeat/features.hpp"

namespace tovik::lensdv {

using lensfeat::FeatureRow;
using lensfeat::LensBars;

struct FeatureStats {
    std::array<double, lensfeat::kFeatureCount> mean{}, sd{};
};

bool finite_feature_row(const std::vector<FeatureRow>& rows, std::size_t i);

// Squared distance of row i from the query row in history z-scores; a non-finite value counts as
// the history mean.
double feature_distance(const FeatureStats& stats, const std::vector<FeatureRow>& rows,
                        std::size_t i, const FeatureRow& query);

// Linear interpolation between the order statistics; NaN for an empty sample.
double quantile(std::vector<double> values, double q);

// {n, size: {p25, p50, p75}, up, down, horizon, paths}, or null with too short a history.
nlohmann::json analog_search(const std::vector<FeatureRow>& rows, const LensBars& bars);

}  // namespace tovik::lensdv
