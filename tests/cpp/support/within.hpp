// Waiting on a condition in tests: for what a loaded machine may be slow to do, never a fixed
// sleep.
#pragma once
#include <chrono>
#include <thread>

// Polls `f` until it holds or `limit` has passed; whether it held.
template <class F>
bool within(std::chrono::milliseconds limit, F&& f) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
}
