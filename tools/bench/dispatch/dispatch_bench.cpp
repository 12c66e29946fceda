// markets_call for GET "/api/about" in-process: straight through the dispatcher, and as the front
// ends call it (a task on the call pool, answered through the callback). Prints p50 and p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "app/dispatcher.hpp"

using namespace tovik::app;
using Clock = std::chrono::steady_clock;

namespace {
template <class F>
void measure(const char* name, int n, F&& once) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        once();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("%-44s n=%d  p50 %8.1f us  p99 %8.1f us\n", name, n, us[n / 2], us[n * 99 / 100]);
}
}  // namespace

int main() {
    App app;
    const int n = 20000;
    measure("dispatch_markets_call GET /api/about", n,
            [&] { (void)dispatch_markets_call(app, "GET", "/api/about", nullptr); });
    measure("markets_call GET /api/about (pool + reply)", n, [&] {
        std::promise<Reply> p;
        auto f = p.get_future();
        markets_call(app, "GET", "/api/about", nullptr,
                     [&](Reply r) { p.set_value(std::move(r)); });
        std::string text;
        (void)reply_text(f.get(), text);
    });
    return 0;
}
