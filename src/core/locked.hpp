// A value behind its own lock: held only for the copy, test or swap of the value.
#pragma once
#include <mutex>
#include <utility>

namespace tovik {

template <class T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T v) : value_(std::move(v)) {}
    T get() const {
        std::lock_guard g(m_);
        return value_;
    }
    void set(T v) {
        std::lock_guard g(m_);
        value_ = std::move(v);
    }
    T exchange(T v) {
        std::lock_guard g(m_);
        return std::exchange(value_, std::move(v));
    }
    template <class F>
    auto with(F&& f) {
        std::lock_guard g(m_);
        return f(value_);
    }

  private:
    mutable std::mutex m_;
    T value_{};
};

}  // namespace tovik
