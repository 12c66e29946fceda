// The two pools of the host: a fixed pool for calls and an elastic pool for blocking work, which
// grows with the number of waiting jobs (a desk request may wait 15 s) and shrinks when idle.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tovik::app {

class ElasticPool {
  public:
    explicit ElasticPool(std::size_t max_threads = 128);
    ~ElasticPool();  // runs the queued jobs to their end, then joins
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;

    void post(std::function<void()> job);

  private:
    void worker();
    std::mutex m_;
    std::condition_variable cv_, done_cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t max_threads_, threads_ = 0, idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tovik::app
