// Small helpers shared by the sender's sources; not part of its interface.
#pragma once

#include <functional>
#include <utility>

namespace murvane::sender::internal {

// Runs a function when the scope ends, unless cancelled.
class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() {
    if (fn_) {
      fn_();
    }
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  void Cancel() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace murvane::sender::internal
