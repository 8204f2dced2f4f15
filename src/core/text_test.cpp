#include "core/text.h"

#include <gtest/gtest.h>

#include "core/executor.h"
#include "core/quote.h"

namespace murvane {
namespace {

TEST(Text, TrimSpaceFollowsUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u3000name\u00a0", "name"},   // ideographic space, no-break space
      {"\u0085x\u2028", "x"},         // NEL, line separator
      {"\u200bx", "\u200bx"},         // zero-width space is not white space
      {"\xff x ", "\xff x"},          // invalid bytes are kept
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
}

TEST(Text, ToLowerFollowsUnicode) {
  EXPECT_EQ(ToLower("TEXT"), "text");
  EXPECT_EQ(ToLower("ÄRGER Ωmega"), "ärger ωmega");
  EXPECT_EQ(ToLower("A\xff"), "a\xef\xbf\xbd");
}

TEST(Text, DecodeRuneRejectsInvalidForms) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe4\xb8\xad", 0x4E2D, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe4\xb8", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
  }
  EXPECT_EQ(RuneCount("a中\xff"), 3u);
}

// The quoted form feeds identifiers stored on disk, so every class of rune
// is pinned here: a change of any row changes stored ids.
TEST(Quote, MatchesTheStoredIdentifierForm) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain id", R"("plain id")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\u0080\u009f", R"("\u0080\u009f")"},  // C1 controls
      {"\u00a0", R"("\u00a0")"},              // no-break space (Zs)
      {"\u3000", R"("\u3000")"},              // ideographic space (Zs)
      {"\u200b", R"("\u200b")"},              // zero-width space (Cf)
      {"\ufeff", R"("\ufeff")"},              // byte order mark (Cf)
      {"\u2028", R"("\u2028")"},              // line separator (Zl)
      {"\U000E0001", R"("\U000e0001")"},      // language tag (Cf)
      {"\U0010FFFF", R"("\U0010ffff")"},      // unassigned / private use plane end
      {"\ue000", R"("\ue000")"},              // private use (Co)
      {"é中文😀", "\"é中文😀\""},
      {"\u0301", "\"\u0301\""},               // combining mark (Mn) is printable
      {"\ufffd", "\"\ufffd\""},               // a real U+FFFD stays
      {"\xff", R"("\xff")"},                  // invalid UTF-8 byte by byte
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"win-1a2b3c4d", R"("win-1a2b3c4d")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(Executor, RunsEveryTaskAndWaitsForIdle) {
  Executor executor(4);
  std::atomic<int> count{0};
  for (int i = 0; i < 100; ++i) {
    executor.Go([&] { count.fetch_add(1); });
  }
  executor.WaitIdle();
  EXPECT_EQ(count.load(), 100);
}

}  // namespace
}  // namespace murvane
