/*
 * Runs IsIDToken over a table of ids that sit at or just past the length limit, are empty, or hold
 * a byte outside the set.
 */
#include "core/id_patterns.h"

#include <gtest/gtest.h>

#include <string>

namespace murvane {
namespace {

TEST(IDToken, AdmitsWordCharactersUpToTheLimit) {
  struct Case {
    std::string id;
    size_t maxLen;
    bool ok;
  };
  // The last case passes its length of 3, since a string built from the bare literal would end
  // after "a" and be accepted.
  const Case cases[] = {
      {"win-0a1B_c", 128, true},
      {std::string(128, 'z'), 128, true},
      {std::string(129, 'z'), 128, false},
      {std::string(64, 'g'), 64, true},
      {std::string(65, 'g'), 64, false},
      {"", 128, false},
      {"..", 128, false},
      {"a/b", 128, false},
      {"a%2Fb", 128, false},
      {"a b", 128, false},
      {"设备", 128, false},
      {std::string("a\0b", 3), 128, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIDToken(c.id, c.maxLen), c.ok) << c.id;
  }
}

}  // namespace
}  // namespace murvane
