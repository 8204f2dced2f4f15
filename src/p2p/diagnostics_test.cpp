/*
 * Compares DiagnosticID with known digest prefixes, one table row at a time.
 */
#include "p2p/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murvane::p2p {
namespace {

TEST(DiagnosticIDTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last row gives its length, 3, because a string built from the bare literal would end at
  // the zero byte.
  const std::vector<Case> cases = {
      {"", "-"},
      {"abc", "ba7816bf8f01"},
      // SHA-256("b_0123456789ab") starts with these six bytes.
      {"b_0123456789ab", "00755f6d6812"},
      {std::string("a\0b", 3), "59b271ae1bbc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = DiagnosticID(c.in);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace murvane::p2p
