// Test-only: a fresh folder for one test, removed with everything in it
// when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace murvane::testing {

class TempDir {
 public:
  // parent: where the folder is made (the system's temporary folder when
  // empty).
  explicit TempDir(const std::filesystem::path& parent = {}) {
    std::string tmpl =
        ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / "murvane-test-XXXXXX")
            .string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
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

}  // namespace murvane::testing
