// libFuzzer target: arbitrary bytes as desk input lines, on a desk with markets and a quote, so
// that commands reach the account and the gate. The desk must never crash, and every output line
// must be valid UTF-8 JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "desk/paper_desk.hpp"

namespace {

const char* kSetup[] = {
    R"({"cmd":"symbols","symbols":[)"
    R"({"name":"EURUSD","digits":5,"point":0.00001,"pip":0.0001,"tick_size":0.00001,"tick_value":1,"volume_min":0.01,"volume_max":100,"volume_step":0.01},)"
    R"({"name":"USDJPY","digits":3,"point":0.001,"pip":0.01,"tick_size":0.001,"tick_value":0.67,"volume_min":0.01,"volume_max":100,"volume_step":0.01}]})",
    R"({"cmd":"quote","symbol":"EURUSD","bid":1.1,"ask":1.10012,"time_ms":1767261600000})",
    R"({"cmd":"quote","symbol":"USDJPY","bid":150,"ask":150.012,"time_ms":1767261600000})",
    R"({"cmd":"order","symbol":"EURUSD","side":"buy","volume":0.1,"sl":1.099})",
};

const tovik::desk::Desk& base() {
    static const tovik::desk::Desk desk = [] {
        tovik::desk::Desk d = tovik::desk::new_desk(10000);
        std::vector<std::string> out;
        std::string diagnostic;
        for (const char* line : kSetup)
            tovik::desk::handle_line(d, line, out, diagnostic);
        return d;
    }();
    return desk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tovik::desk::Desk desk = base();  // a copy: every input starts from the same desk
    desk.rig_time = {0.05, 0.2};      // an endless rig an input starts costs little
    std::vector<std::string> out;
    std::string diagnostic;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    int lines = 0;
    while (!input.empty() && lines++ < 16) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        out.clear();
        tovik::desk::handle_line(desk, line, out, diagnostic);
        for (const auto& o : out) {
            if (!tovik::is_utf8(o) || o.find('\n') != std::string::npos) std::abort();
            const auto v = nlohmann::json::parse(o, nullptr, false);
            if (!v.is_object()) std::abort();
        }
    }
    return 0;
}
