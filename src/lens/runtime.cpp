/*
 * Runs installed models through ONNX Runtime on the CPU and returns their outputs as JSON. Both
 * entry points, one for raw requests and one for values already built, first look the model up
 * among the checked ones, then share one path that tests the shape, finds or opens a session and
 * runs it. Sessions stay open in a process-wide cache whose lock is held through the run, so runs
 * through it go one at a time. Runtime failures become error texts, and each handle is released on
 * the failing paths as well.
 */
#include "lens/runtime.hpp"
#include "core/json_member.hpp"

#include <onnxruntime_c_api.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "lens/models.hpp"

// ONNX Runtime keeps a few bytes of its own that it never frees, even after its environment is
// released; the leak check of a sanitized build is about our allocations, not those.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker finds this hook by its unmangled name, hence extern "C"; the text is a
    // suppression kind and a pattern matched against the stack.
    return "leak:libonnxruntime.so\n";
}

namespace tovik::lens {

using nlohmann::json;

namespace {

// The function table for the API version these headers declare, fetched once on first use; the
// calls below go through it.
const OrtApi& ort() {
    static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    return *api;
}

// The runtime's text for a failed call; the status is released.
std::string take_error(OrtStatus* status) {
    // The message belongs to the status, so it is copied before the release.
    std::string text = ort().GetErrorMessage(status);
    ort().ReleaseStatus(status);
    return text;
}

// True for a call that succeeded; a failure's status is released.
bool fine(OrtStatus* status) {
    // The runtime reports success as a null status, with nothing to release.
    if (!status) return true;
    ort().ReleaseStatus(status);
    return false;
}

// Registered at the most verbose level; only warnings and errors are worth a line.
void log_to_stderr(void*, OrtLoggingLevel severity, const char* category, const char*, const char*,
                   const char* message) {
    if (severity < ORT_LOGGING_LEVEL_WARNING) return;
    std::fprintf(stderr, "onnxruntime %s: %s\n", category ? category : "", message ? message : "");
}

// After setup either env is set or error holds the reason.
struct Environment {
    OrtEnv* env = nullptr;
    std::string error;
};

// Created on first use and kept for the life of the process. A failure is kept too: later callers
// get the same error, and creation is not tried again.
const Environment& lens_environment() {
    static std::once_flag once;
    static Environment e;
    std::call_once(once, [] {
        if (OrtStatus* s = ort().CreateEnvWithCustomLogger(
                log_to_stderr, nullptr, ORT_LOGGING_LEVEL_VERBOSE, "default", &e.env)) {
            e.error = take_error(s);
            e.env = nullptr;
            return;
        }
        (void)fine(ort().EnableTelemetryEvents(e.env));
    });
    return e;
}

// Owns its handle and cannot be copied, since two owners would release it twice. Early returns
// release it through the destructor.
struct Options {
    OrtSessionOptions* p = nullptr;
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() {
        if (p) ort().ReleaseSessionOptions(p);
    }
};

// Returns an empty text on success. Calls wrapped in fine() are preferences whose failure is
// ignored; the others stop the opening with the runtime's message.
std::string make_session_options(Options& o) {
    const Environment& e = lens_environment();
    if (!e.env) return e.error;
    if (OrtStatus* s = ort().CreateSessionOptions(&o.p)) return take_error(s);
    (void)fine(ort().SessionOptionsSetEpSelectionPolicy(
        o.p, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
    if (OrtStatus* s = ort().SetSessionGraphOptimizationLevel(o.p, ORT_ENABLE_LAYOUT))
        return take_error(s);
    if (OrtStatus* s = ort().SetIntraOpNumThreads(o.p, 2)) return take_error(s);
    // Each session has its own two threads; spinning between runs would keep every cached
    // session's threads busy and slow the one that runs.
    (void)fine(ort().AddSessionConfigEntry(o.p, "session.intra_op.allow_spinning", "0"));
    return {};
}

// Copies of the pointer share one session, and the last to go releases it through the runtime
// instead of delete.
std::shared_ptr<OrtSession> own(OrtSession* s) {
    return std::shared_ptr<OrtSession>(s, [](OrtSession* p) { ort().ReleaseSession(p); });
}

// Keyed by model, tier and version. Because the lock covers the run, a session cannot be dropped
// while it is in use.
struct SessionCache {
    std::mutex lock;  // held from the lookup through the run
    std::map<std::string, OpenLensSession> open;
};

SessionCache& session_cache() {
    static SessionCache c;
    return c;
}

// Counts sessions opened for the cache; a run that finds its session there adds nothing.
std::atomic<std::uint64_t> opens{0};

std::string text_member(const json& body, const char* key) {
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Rebuilds the whole status on each call, so the checks apply even to a model whose session is
// already open. The hash verdicts kept by lens_status make this affordable for unchanged files.
Outcome<json> find_lens_model(const std::string& model, const std::string& tier) {
    const json status = lens_status();
    const std::string missing = "no Lens model " + model + "/" + tier + " on this PC";
    if (!status.contains("models") || !status["models"].is_array()) return {std::nullopt, missing};
    for (const json& e : status["models"]) {
        if (!e.value("model", json()).is_string() || !e.value("tier", json()).is_string()) continue;
        if (e["model"] != model || e["tier"] != tier) continue;
        // The entry is copied out, because the status it lives in ends with this function.
        if (e.value("ok", json()) == json(true)) return {e, {}};
        const json& why = e.value("refused", json());
        // For a barred name this reads "event/low refused: not accepted by training
        // (lens/STATUS.md)".
        return {std::nullopt, model + "/" + tier +
                                  " refused: " + (why.is_string() ? why.get<std::string>() : "?")};
    }
    return {std::nullopt, missing};
}

Outcome<OpenLensSession> open_lens_model(const std::string& dir, bool want_gpu) {
    const auto bytes = read_model_file(dir, "model.onnx");
    if (!bytes) return {std::nullopt, "the model could not be opened"};
    if (want_gpu) {
        Options o;
        if (std::string err = make_session_options(o); !err.empty()) return {std::nullopt, err};
        // DirectML exists only on Windows builds of the runtime: here the lookup fails and the
        // session opens on the CPU.
        const void* dml = nullptr;
        (void)fine(ort().GetExecutionProviderApi("DML", ORT_API_VERSION, &dml));
    }
    Options o;
    if (std::string err = make_session_options(o); !err.empty()) return {std::nullopt, err};
    OrtSession* session = nullptr;
    // The environment is not null here: make_session_options has already returned its error if it
    // could not be created.
    if (OrtStatus* s = ort().CreateSessionFromArray(lens_environment().env, bytes->data(),
                                                    bytes->size(), o.p, &session))
        return {std::nullopt, take_error(s)};
    return {OpenLensSession{own(session), false}, {}};
}

Outcome<json> run_lens_model(const OpenLensSession& open, const std::vector<float>& x,
                             const std::vector<std::int64_t>& shape) {
    OrtSession* session = open.session.get();
    // The default allocator belongs to the runtime and is not released here.
    OrtAllocator* alloc = nullptr;
    if (OrtStatus* s = ort().GetAllocatorWithDefaultOptions(&alloc))
        return {std::nullopt, take_error(s)};
    std::size_t inputs = 0;
    if (OrtStatus* s = ort().SessionGetInputCount(session, &inputs))
        return {std::nullopt, take_error(s)};
    if (inputs == 0) return {std::nullopt, "the model has no input"};

    // Copies each name into a string and gives the runtime's buffer back to the allocator that
    // made it. Returns an empty text on success.
    auto names = [&](bool input, std::size_t count, std::vector<std::string>& out) -> std::string {
        for (std::size_t i = 0; i < count; ++i) {
            char* name = nullptr;
            OrtStatus* s = input ? ort().SessionGetInputName(session, i, alloc, &name)
                                 : ort().SessionGetOutputName(session, i, alloc, &name);
            if (s) return take_error(s);
            out.emplace_back(name);
            (void)fine(ort().AllocatorFree(alloc, name));
        }
        return {};
    };
    // Only the first input's name is fetched, since x is the one tensor supplied.
    std::vector<std::string> input_name;
    if (std::string err = names(true, 1, input_name); !err.empty()) return {std::nullopt, err};
    std::size_t output_count = 0;
    if (OrtStatus* s = ort().SessionGetOutputCount(session, &output_count))
        return {std::nullopt, take_error(s)};
    std::vector<std::string> output_names;
    if (std::string err = names(false, output_count, output_names); !err.empty())
        return {std::nullopt, err};

    // [2, 3] holds 6 and an empty shape holds 1. A negative dimension makes the count 0, so [-1,
    // -4] with four values is refused here although its plain product is 4.
    std::int64_t count = 1;
    for (std::int64_t d : shape)
        count = d < 0 ? 0 : count * d;
    if (static_cast<std::uint64_t>(count) != x.size()) {
        std::string dims;
        for (std::int64_t d : shape)
            dims += (dims.empty() ? "" : ",") + std::to_string(d);
        return {std::nullopt, "Cannot create a tensor from raw data; shape [" + dims + "] holds " +
                                  std::to_string(count) + " values and x has " +
                                  std::to_string(x.size())};
    }
    OrtMemoryInfo* mem = nullptr;
    if (OrtStatus* s = ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem))
        return {std::nullopt, take_error(s)};
    OrtValue* input = nullptr;
    // The tensor borrows x's memory without copying it, so x must stay alive and unchanged until
    // the value is released after the run. The cast only satisfies the API, which takes a mutable
    // pointer.
    OrtStatus* made = ort().CreateTensorWithDataAsOrtValue(
        mem, const_cast<float*>(x.data()), x.size() * sizeof(float), shape.data(), shape.size(),
        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input);
    // Released before the result is tested, so success and failure both free it.
    ort().ReleaseMemoryInfo(mem);
    if (made) return {std::nullopt, take_error(made)};

    // These point into output_names, which must not change before the run ends.
    std::vector<const char*> out_ptrs;
    for (const auto& n : output_names)
        out_ptrs.push_back(n.c_str());
    // Null slots ask the runtime to allocate the outputs; the loop below releases them.
    std::vector<OrtValue*> outputs(output_count, nullptr);
    const char* in_ptr = input_name[0].c_str();
    OrtStatus* ran = ort().Run(session, nullptr, &in_ptr, &input, 1, out_ptrs.data(),
                               out_ptrs.size(), outputs.data());
    // The input goes before the error test, for it is no longer needed whichever way the run
    // ended.
    ort().ReleaseValue(input);
    if (ran) return {std::nullopt, take_error(ran)};

    json out = json::object();
    for (std::size_t i = 0; i < output_count; ++i) {
        OrtValue* v = outputs[i];
        if (!v) continue;
        int is_tensor = 0;
        OrtTensorTypeAndShapeInfo* info = nullptr;
        const OrtMemoryInfo* where = nullptr;
        OrtMemoryInfoDeviceType device = OrtMemoryInfoDeviceType_CPU;
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        // Only float tensors in CPU memory are read. An output of another kind is left out of the
        // reply and does not fail the run.
        bool usable = false;
        if (fine(ort().IsTensor(v, &is_tensor)) && is_tensor &&
            fine(ort().GetTensorTypeAndShape(v, &info))) {
            if (fine(ort().GetTensorElementType(info, &type)) &&
                type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT &&
                fine(ort().GetTensorMemoryInfo(v, &where))) {
                ort().MemoryInfoGetDeviceType(where, &device);
                usable = device == OrtMemoryInfoDeviceType_CPU;
            }
        }
        if (usable) {
            std::size_t rank = 0, elements = 0;
            // Points into the output value itself, so the numbers must be copied before that value
            // is released.
            float* data = nullptr;
            if (fine(ort().GetDimensionsCount(info, &rank)) &&
                fine(ort().GetTensorShapeElementCount(info, &elements)) &&
                fine(ort().GetTensorMutableData(v, reinterpret_cast<void**>(&data)))) {
                // A scalar has rank 0 and one element, giving an empty shape and a single number.
                std::vector<std::int64_t> dims(rank);
                if (fine(ort().GetDimensions(info, dims.data(), rank))) {
                    json values = json::array();
                    for (std::size_t k = 0; k < elements; ++k)
                        values.push_back(number_or_null(data[k]));
                    out[output_names[i]] = {{"shape", dims}, {"data", std::move(values)}};
                }
            }
        }
        // Still null when the output was not a tensor or its description failed; otherwise
        // released whether or not the output was usable.
        if (info) ort().ReleaseTensorTypeAndShapeInfo(info);
        ort().ReleaseValue(v);
    }
    return {std::move(out), {}};
}

namespace {

// The checks past the input's reading, the cache and its lock, and the run.
json run_entry(const json& entry, const std::string& model, const std::string& tier,
               const std::vector<float>& x, const std::vector<std::int64_t>& shape) {
    std::uint64_t product = 1;  // wraps like signed 64-bit arithmetic
    for (std::int64_t d : shape)
        product *= static_cast<std::uint64_t>(d);
    // The size limit stands here as well because lens_run_values does not test it.
    if (static_cast<std::int64_t>(product) != static_cast<std::int64_t>(x.size()) ||
        x.size() > kMaxRunValues)
        return {{"ok", false}, {"error", "x does not match its shape"}};
    const json& version = entry.value("version", json());
    // The version is part of the key, so a newly chosen version opens its own session and does not
    // reuse the old one.
    const std::string key =
        model + "/" + tier + "/" + (version.is_string() ? version.get<std::string>() : "");
    SessionCache& cache = session_cache();
    // Taken before the lookup, so two callers asking for the same model cannot both open it.
    std::lock_guard hold(cache.lock);
    auto it = cache.open.find(key);
    if (it == cache.open.end()) {
        const json& dir = entry.value("dir", json());
        auto opened =
            open_lens_model(dir.is_string() ? dir.get<std::string>() : "", tier == "high");
        // Nothing is cached for a failed opening, so the next request tries again.
        if (!opened.ok()) return {{"ok", false}, {"error", opened.error}};
        opens.fetch_add(1);
        it = cache.open.emplace(key, std::move(*opened.value)).first;
    }
    // Times the run alone; waiting for the lock and opening the session are not included.
    const auto t0 = std::chrono::steady_clock::now();
    auto ran = run_lens_model(it->second, x, shape);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!ran.ok()) return {{"ok", false}, {"error", ran.error}};
    return {{"ok", true},
            {"model", model},
            {"tier", tier},
            {"version", version},
            {"gpu", it->second.gpu},
            {"ms", number_or_null(ms)},
            {"out", std::move(*ran.value)}};
}

}  // namespace

// For callers that already hold floats, such as the reading. x is taken by value but passed on by
// reference, so it lives here until the run is over.
json lens_run_values(const std::string& model, const std::string& tier, std::vector<float> x,
                     const std::vector<std::int64_t>& shape) {
    const auto found = find_lens_model(model, tier);
    if (!found.ok()) return {{"ok", false}, {"error", found.error}};
    return run_entry(*found.value, model, tier, x, shape);
}

// The model is looked up before x and shape are examined, so an unknown or refused model is the
// error reported even when those are missing too.
json lens_run_raw(const json& body) {
    const std::string model = text_member(body, "model");
    const std::string tier = text_member(body, "tier");
    const auto found = find_lens_model(model, tier);
    if (!found.ok()) return {{"ok", false}, {"error", found.error}};
    const auto xs = body.is_object() ? body.find("x") : body.end();
    if (!body.is_object() || xs == body.end() || !xs->is_array())
        return {{"ok", false}, {"error", "x is required"}};
    const auto shapes = body.find("shape");
    if (shapes == body.end() || !shapes->is_array())
        return {{"ok", false}, {"error", "shape is required"}};
    // Tested before the copy, so an oversized array costs no second allocation.
    if (xs->size() > kMaxRunValues) return {{"ok", false}, {"error", "x does not match its shape"}};
    std::vector<float> x;
    x.reserve(xs->size());
    // A value that is not a number becomes 0 and keeps its place, so the later values do not
    // shift.
    for (const json& v : *xs)
        x.push_back(v.is_number() ? static_cast<float>(v.get<double>()) : 0.0f);
    std::vector<std::int64_t> shape;
    for (const json& d : *shapes) {
        // Unlike x, unsuitable dimensions are dropped: [2, "a", 3] becomes [2, 3], and the product
        // test then judges what is left.
        if (d.is_number_integer()) {
            // Above this limit the conversion to signed would turn the dimension negative.
            if (d.is_number_unsigned() && d.get<std::uint64_t>() > INT64_MAX) continue;
            shape.push_back(d.get<std::int64_t>());
        }
    }
    return run_entry(*found.value, model, tier, x, shape);
}

// Waits for a run in progress, then closes the sessions whose key starts with the prefix.
// "regime/low/" covers the versions of that tier; an empty prefix closes them all.
void drop_cached_sessions(const std::string& prefix) {
    SessionCache& cache = session_cache();
    std::lock_guard hold(cache.lock);
    for (auto it = cache.open.begin(); it != cache.open.end();) {
        if (it->first.starts_with(prefix))
            it = cache.open.erase(it);
        else
            ++it;
    }
}

std::uint64_t lens_session_opens() {
    return opens.load();
}

}  // namespace tovik::lens
