// Helpers shared by the tunnel's tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace murvane::p2p::testing {

// How late a real-time step may come on a loaded machine: the sanitizer
// builds run several times slower.
inline std::chrono::milliseconds Slack() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::chrono::milliseconds(250);
#else
  return std::chrono::milliseconds(40);
#endif
}

// Waits in real time for pred.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace murvane::p2p::testing
