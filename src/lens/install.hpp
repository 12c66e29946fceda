// Lens models from the maker's gateway into the data folder's "lens" root: the manifest, every
// listed file of the asked tiers that is not already in place, each checked by its SHA-256.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "state/app.hpp"

namespace tovik::lens {

struct InstallContext {
    const app::HttpClient* client = nullptr;
    std::optional<std::string> key;  // the gateway key; none when signed out
    // The pause before a retried download (800 ms, then 1600 ms).
    std::function<void(std::chrono::milliseconds)> wait;
};

// The standard reason phrase of a status ("Too Many Requests"); empty when unknown.
std::string reason_phrase(long status);

// POST /api/lens/install: {tiers} -> {ok, installed, kept_files, errors}, or {ok: false, error}.
nlohmann::json install_lens_models(const InstallContext& ctx, const nlohmann::json& body);

}  // namespace tovik::lens
