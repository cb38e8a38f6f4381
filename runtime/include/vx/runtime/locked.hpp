#pragma once
// One value behind its own lock. The lock is held only to copy, replace or take the
// value (or for a short caller-given edit), never across I/O, and a thread never
// holds two of these at once.
#include <mutex>
#include <utility>

namespace vx::runtime {

template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T initial) : value_(std::move(initial)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Leaves a default-constructed value behind (an empty list, an empty optional).
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

  // For appends and other edits that must not race; edit must be quick and do no I/O.
  template <typename Edit>
  void modify(Edit&& edit) {
    std::lock_guard lock(mutex_);
    std::forward<Edit>(edit)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace vx::runtime
