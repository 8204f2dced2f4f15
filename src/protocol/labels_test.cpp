/*
 * Checks the label and text helpers of the protocol records with tables of inputs and expected
 * results. Most tests walk a table and print the input with a failure, so a broken row can be told
 * from the others. The presence tests depend on the process-wide time zone, so their fixture sets
 * TZ for the test and puts the earlier value back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "protocol/kinds.h"
#include "protocol/pairing.h"
#include "protocol/records.h"

namespace murvane::protocol {
namespace {

TEST(KindsTest, NormalizeKind) {
  struct Case {
    std::string in;
    std::string want;  // the kind, or the error text
    bool ok;
  };
  // The rows with U+3000 and "ÉTÉ" show that trimming and lower-casing reach beyond ASCII.
  const Case cases[] = {
      {"", "file", true},
      {" \n", "file", true},
      {"file", "file", true},
      {" TEXT ", "text", true},
      {"Image", "image", true},
      {"\u3000video\u3000", "video", true},
      {"audio", R"(invalid kind "audio")", false},
      {" Audio ", R"(invalid kind "audio")", false},
      {"te xt", R"(invalid kind "te xt")", false},
      {"files", R"(invalid kind "files")", false},
      {"a\x01", R"(invalid kind "a\x01")", false},
      {"ÉTÉ", R"(invalid kind "été")", false},
  };
  for (const auto& c : cases) {
    auto got = NormalizeKind(c.in);
    // Has to be an ASSERT: the next line reads either the value or the error by c.ok, which is
    // valid only when the result is of that sort.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST(KindsTest, NormalizeSyncSource) {
  // "clip" and "clipboard2" pin down that the whole word is compared, not a prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"clipboard", "clipboard"}, {" ClipBoard\t", "clipboard"}, {"", "share"}, {"share", "share"},
      {"clip", "share"},          {"clipboard2", "share"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeSyncSource(in), want) << in;
  }
}

TEST(PairingTest, BearerToken) {
  // The scheme includes one space, so "Bearerabc" and a tab after the scheme give no token, while
  // extra spaces are trimmed away.
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer abc123", "abc123"},
      {"  bearer   abc123  ", "abc123"},
      {"BEARER x", "x"},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"  Bearer  ", ""},
      {"Basic dXNlcjpwdw==", ""},
      {"", ""},
      {"Bearerabc", ""},
      {"Bearer\tabc", ""},
      {"Token Bearer abc", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(BearerToken(in), want) << in;
  }
}

TEST(PairingTest, ContainsPairingMaterial) {
  struct Case {
    std::string text, token;
    bool want;
  };
  const Case cases[] = {
      {"my token is s3cret!", "s3cret", true},
      {"nothing here", "s3cret", false},
      {"scan MURVANE://PAIR?host=1", "", true},
      {"murvane://pair?x", "tok", true},
      {"plain text", "", false},
      {"", "", false},
      {"murvane://pai", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsPairingMaterial(c.text, c.token), c.want) << c.text;
  }
}

TEST(DeviceLabelsTest, DisplayName) {
  struct Case {
    std::string id, name, want;
  };
  const Case cases[] = {
      {"pc-1", "书房电脑", "书房电脑"},
      {"pc-1", "", "设备"},
      {"pc-1", "pc-1", "设备"},
      {"", "", "设备"},
  };
  for (const auto& c : cases) {
    DeviceInfo d;
    d.device_id = c.id;
    d.name = c.name;
    EXPECT_EQ(d.DisplayName(), c.want) << c.id << "/" << c.name;
  }
}

TEST(DeviceLabelsTest, HintCountsCharacters) {
  // Six characters are the limit, but the first is always held back: "abcdef" shows five,
  // "abcdefg" six, and "a" only the ellipsis. The Chinese ids would be cut in mid-character if
  // bytes were counted.
  const std::pair<std::string, std::string> cases[] = {
      {"", "自动选择"},
      {"a", "…"},
      {"abc", "…bc"},
      {"abcdef", "…bcdef"},
      {"abcdefg", "…bcdefg"},
      {"abcdefgh", "…cdefgh"},
      {"0123456789", "…456789"},
      {"中文名", "…文名"},
      {"设备甲乙丙丁戊己", "…甲乙丙丁戊己"},
  };
  for (const auto& [id, want] : cases) {
    DeviceInfo d;
    d.device_id = id;
    EXPECT_EQ(d.Hint(), want) << id;
  }
}

// Runs the presence labels in a fixed time zone and restores the caller's.
class PresenceTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed TZ now instead of relying on a later conversion to
    // do so.
    tzset();
  }
  void SetUp() override {
    // Copies the text, because the pointer from getenv may not survive the setenv in SetZone.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // nullopt means TZ was unset, which TearDown restores differently from a TZ set to an empty
  // string.
  std::optional<std::string> saved_;
};

TEST_F(PresenceTest, FirstMatchingRule) {
  SetZone("UTC0");
  struct Case {
    bool checking, found, online;
    int64_t last_seen;
    std::string want;
  };
  // Rows run from the strongest rule to the weakest: checking hides found, and a last_seen of 5
  // never shows while a LAN or online state does.
  const Case cases[] = {
      {true, true, true, 5, "局域网正在确认 · 公网在线"},
      {true, true, false, 5, "局域网正在确认"},
      {false, true, true, 5, "局域网已发现 · 公网在线"},
      {false, true, false, 5, "局域网已发现"},
      {false, false, true, 0, "公网在线"},
      {false, false, false, 0, "离线"},
      {false, false, false, -100, "离线"},
      {false, false, false, 1'709'802'300, "离线 · 03-07 09:05"},
      // Far outside the calendar the C library converts: no time, no crash.
      {false, false, false, std::numeric_limits<int64_t>::max(), "离线"},
  };
  for (const auto& c : cases) {
    DeviceInfo d;
    d.LANChecking = c.checking;
    d.LANFound = c.found;
    d.online = c.online;
    d.last_seen = c.last_seen;
    EXPECT_EQ(d.Presence(), c.want) << c.last_seen;
  }
}

TEST_F(PresenceTest, LastSeenIsLocalTime) {
  // POSIX counts the offset westward, so minus 8 lies east of UTC. 20:30 plus eight hours crosses
  // midnight and the year, giving 01-01 04:30.
  SetZone("CST-8");  // UTC+8 without needing the zone database
  DeviceInfo d;
  d.last_seen = 1'704'054'600;  // 2023-12-31 20:30 UTC
  EXPECT_EQ(d.Presence(), "离线 · 01-01 04:30");
}

}  // namespace
}  // namespace murvane::protocol
