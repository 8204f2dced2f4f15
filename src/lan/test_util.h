// Helpers shared by the LAN tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace murvane::lan::testing {

// A fresh folder, removed afterwards.
class TempDir {
 public:
  // parent: where the folder is made (the system's temporary folder when
  // empty).
  explicit TempDir(const std::filesystem::path& parent = {}) {
    std::string tmpl =
        ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / "murvane-lan-XXXXXX")
            .string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
