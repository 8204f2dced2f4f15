// Deferred: runs a function when the scope that holds it ends, unless it
// was cancelled first; the clean-up step of a function with many ways out.
//
//   Deferred removeFile([&] { ::unlink(path.c_str()); });
//   if (!written) return Fail("short write");   // the file is removed
//   removeFile.Cancel();                         // kept from here on
#pragma once

#include <functional>
#include <utility>

namespace murvane {

class Deferred {
 public:
  explicit Deferred(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Deferred() { Run(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  // The function will not run.
  void Cancel() { fn_ = nullptr; }
  // Runs the function now instead of at the end of the scope; once.
  void Run() {
    std::function<void()> fn;
    fn.swap(fn_);
    if (fn) {
      fn();
    }
  }

 private:
  std::function<void()> fn_;
};

}  // namespace murvane
