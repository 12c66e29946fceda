/*
 * Runs posted jobs on detached threads, started on demand and let go after idling. One mutex
 * guards the queue, the counters and the stop flag, and is released while a job runs.
 */
#include "state/pools.hpp"

#include <chrono>
#include <thread>

namespace tovik::app {

ElasticPool::ElasticPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

ElasticPool::~ElasticPool() {
    std::unique_lock lk(m_);
    stopping_ = true;
    cv_.notify_all();
    // Detached threads cannot be joined, so the destructor waits for their count to reach zero.
    done_cv_.wait(lk, [&] { return threads_ == 0; });
}

void ElasticPool::post(std::function<void()> job) {
    std::lock_guard lk(m_);
    jobs_.push_back(std::move(job));
    // With one idle thread and two queued jobs, 1 < 2 starts another thread.
    if (idle_ < jobs_.size() && threads_ < max_threads_) {
        ++threads_;
        std::thread([this] { worker(); }).detach();
    } else {
        cv_.notify_one();
    }
}

void ElasticPool::worker() {
    std::unique_lock lk(m_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            lk.lock();
            continue;
        }
        // Reached only with an empty queue, so stopping still drains it.
        if (stopping_) break;
        ++idle_;
        const bool woke =
            cv_.wait_for(lk, std::chrono::seconds(10), [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woke) break;  // idle for 10 s: let the thread go
    }
    --threads_;
    done_cv_.notify_all();
}

}  // namespace tovik::app
