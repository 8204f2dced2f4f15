// Helpers shared by the configuration tests.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/test_temp_dir.h"

namespace murvane::config::testing {

using TempDir = ::murvane::testing::TempDir;

inline std::string ReadText(const std::filesystem::path& p) {
  auto data = ReadFile(p);
  EXPECT_TRUE(data.has_value()) << p;
  // A failed read is recorded as a test failure and yields an empty string, so the caller keeps
  // running.
  return data ? *data : std::string();
}

inline void WriteText(const std::filesystem::path& p, std::string_view text) {
  auto st = WriteFileAtomic(p, text, 0600);
  // ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file-type bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

}  // namespace murvane::config::testing
