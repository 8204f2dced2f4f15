#include "clipboard/path_pattern.h"

#include <string>

#include <gtest/gtest.h>

namespace murvane::clipboard {
namespace {

TEST(PathPattern, Cases) {
  struct Case {
    std::string text;
    bool path;
  };
  const Case cases[] = {
      {"C:\\Users\\me", true},
      {"see d:/data", true},
      {"a\tz:\\x", true},
      {"x=\"C:\\y\"", true},
      {"ratio 3:1 and 3:\\", false},  // a digit is no drive letter
      {"C:", false},
      {"C:x", false},
      {"abc:\\x", false},  // the letter must follow a boundary
      {"\\\\server\\share", true},
      {"\\x", false},
      {"~/notes", true},
      {"~x", false},
      {"(../x", true},
      {"./run", true},
      {".\\run", true},
      {"...\\x", false},
      {"a../x", false},
      {"FILE:/etc", true},
      {"file:x", false},
      {"Content://media/1", true},
      {"content:/x", false},
      {"<c:/x", true},
      {"a,~/x", true},
      {"a;./x", true},
      {"a\v./x", false},          // vertical tab is not white space here
      {"\xE2\x84\xAA:/x", true},  // the Kelvin sign folds to k
      {"", false},
      {"plain words", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesPathPattern(c.text), c.path) << c.text;
  }
}

TEST(PathPattern, SixteenMebibytesScanInConstantStack) {
  std::string big(16u << 20, '(');
  EXPECT_FALSE(MatchesPathPattern(big));
  big += "../x";
  EXPECT_TRUE(MatchesPathPattern(big));
}

}  // namespace
}  // namespace murvane::clipboard
