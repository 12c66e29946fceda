// A reading of one market: the 34 features of its bars, each asked model run on the normalised
// rows it wants, the regime model over a band of recent bars, and the analog search.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lensfeat/features.hpp"

namespace tovik::lens {

constexpr std::size_t kMinReadBars = 402;
constexpr std::size_t kMaxReadBars = 20000;
constexpr std::size_t kMaxBand = 200;

// The request's bars as columns: times truncated toward zero and saturated, NaN as 0.
lensfeat::LensBars lens_bars_of(const nlohmann::json& bars);

// One 32-bit float per name: (x - mean) / std, 0 when not finite, else clamped to [-10, 10].
std::vector<float> normalise_features(const std::vector<std::string>& names,
                                      const lensfeat::FeatureRow& row, const nlohmann::json& norm);

// POST /api/lens/read.
nlohmann::json lens_infer(const nlohmann::json& body);

}  // namespace tovik::lens
