// Test-only: polls a condition in real time until it holds or a limit
// passes; for effects of another process, which no fake clock can drive.
//
//   ASSERT_TRUE(Eventually([&] { return fs::exists(landed); }, 30s));
#pragma once

#include <chrono>
#include <thread>

namespace murvane::e2e {

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace murvane::e2e
