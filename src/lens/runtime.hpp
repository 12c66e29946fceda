// ONNX Runtime for the Lens models: the one environment, the session options every Lens session
// shares, opening a version folder's model.onnx, one run on 32-bit floats, and the process-wide
// cache of open sessions behind the lock that lets one Lens run happen at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct OrtSession;

namespace tovik::lens {

struct OpenLensSession {
    std::shared_ptr<OrtSession> session;
    bool gpu = false;
};

template <class T>
struct Outcome {
    std::optional<T> value;
    std::string error;  // when there is no value
    bool ok() const { return value.has_value(); }
};

// The usable entry of a model and tier (from a fresh status read), or the sentence why not.
Outcome<nlohmann::json> find_lens_model(const std::string& model, const std::string& tier);

// Opens dir/model.onnx; the GPU is tried first when asked (it does not exist on Linux).
Outcome<OpenLensSession> open_lens_model(const std::string& dir, bool want_gpu);

// One run with the first input fed: every 32-bit float output by name, {shape, data}.
Outcome<nlohmann::json> run_lens_model(const OpenLensSession& session, const std::vector<float>& x,
                                       const std::vector<std::int64_t>& shape);

// POST /api/lens/run: {model, tier, x, shape} -> {ok, model, tier, version, gpu, ms, out}.
nlohmann::json lens_run_raw(const nlohmann::json& body);

// The raw run with its input already read: the same checks past the body, cache and lock.
nlohmann::json lens_run_values(const std::string& model, const std::string& tier,
                               std::vector<float> x, const std::vector<std::int64_t>& shape);

// Drops every cached session whose key starts with the prefix ("model/tier/").
void drop_cached_sessions(const std::string& prefix);

// How many sessions the cache has opened in this process.
std::uint64_t lens_session_opens();

constexpr std::size_t kMaxRunValues = 4000000;

}  // namespace tovik::lens
