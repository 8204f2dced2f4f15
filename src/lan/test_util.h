// Helpers shared by the LAN tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"

namespace murvane::lan::testing {

using TempDir = ::murvane::testing::TempDir;

// Polls pred in real time until it holds or limit passes; for effects that
// no fake clock drives (another thread's sockets, a child process).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace murvane::lan::testing
