/*
 * Tests loading against real files and parsing against texts in memory. The fixture gives each
 * file test its own temporary folder and removes it afterwards, while the parse test touches no
 * disk. Beside the results, the tests check that refusals carry ErrBadConfig and do not repeat a
 * token.
 */
#include "relayd/config_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"

namespace murvane::relayd {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/relayd-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ConfigFileTest, MissingFileIsMadePrivateWithADefaultGroup) {
  // The folder "sub" does not exist yet, so creating the parent is tested too.
  auto path = dir_ / "sub" / "relay.json";
  auto cfg = LoadOrCreateConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->groups.size(), 1u);
  EXPECT_EQ(cfg->groups[0].id, "default");
  EXPECT_GE(cfg->groups[0].token.size(), kMinTokenLength);
  EXPECT_EQ(cfg->max_offline_total_mb, 2048);
  EXPECT_EQ(cfg->max_item_mb, 4096);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loading it again gives the same token.
  auto again = LoadOrCreateConfig(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->groups[0].token, cfg->groups[0].token);
}

TEST_F(ConfigFileTest, AFileOthersCanReadIsRefused) {
  auto path = dir_ / "relay.json";
  // The token has exactly 16 characters, the least allowed, so mode 0644 is the only ground for
  // refusal.
  ASSERT_TRUE(
      WriteFileAtomic(path, R"({"groups":[{"id":"home","token":"0123456789abcdef"}]})", 0644));
  auto cfg = LoadOrCreateConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().Is(ErrBadConfig));
  EXPECT_EQ(cfg.error().message().find("0123456789abcdef"), std::string::npos);
  ::chmod(path.c_str(), 0600);
  // The same text loads once the mode is 0600, as the mode is read again on each call.
  EXPECT_TRUE(LoadOrCreateConfig(path));
}

TEST(ConfigParseTest, RefusesBadShapesWithoutNamingTokens) {
  const char* kSecret = "s3cr3t-s3cr3t-s3cr3t";
  struct Case {
    std::string text;
    std::string why;
  } cases[] = {
      {"not json", "not JSON"},
      {"[]", "not an object"},
      {R"({"groups":[]})", "no groups"},
      {R"({"groups":[{"id":"a","token":"short"}]})", "short token"},
      {R"({"groups":[{"id":"a","token":"has space in it 12345"}]})", "space in token"},
      {R"({"groups":[{"id":"../x","token":"s3cr3t-s3cr3t-s3cr3t"}]})", "id off pattern"},
      {R"({"groups":[{"id":"a","token":"s3cr3t-s3cr3t-s3cr3t"},{"id":"a","token":"another-token-1234"}]})",
       "duplicate id"},
      {R"({"groups":[{"id":"a","token":"s3cr3t-s3cr3t-s3cr3t"},{"id":"b","token":"s3cr3t-s3cr3t-s3cr3t"}]})",
       "duplicate token"},
      {R"({"groups":[{"id":"a","token":"s3cr3t-s3cr3t-s3cr3t"}],"max_item_mb":0})", "item limit 0"},
      {R"({"groups":[{"id":"a","token":"s3cr3t-s3cr3t-s3cr3t"}],"max_item_mb":1.5})", "fractional"},
      {R"({"groups":[{"id":"a","token":17}]})", "token not a string"},
  };
  // The secret check says something only for the cases whose text contains kSecret; the others
  // pass it trivially.
  for (const auto& c : cases) {
    auto cfg = ParseConfig(c.text);
    ASSERT_FALSE(cfg) << c.why;
    EXPECT_TRUE(cfg.error().Is(ErrBadConfig)) << c.why;
    EXPECT_EQ(cfg.error().message().find(kSecret), std::string::npos) << c.why;
  }
  // The same token is accepted here, so it was not what made the cases above fail. The limits 10
  // and 20 differ from the defaults, which shows they were read.
  auto ok = ParseConfig(
      R"({"groups":[{"id":"home","token":"s3cr3t-s3cr3t-s3cr3t"}],"max_offline_total_mb":10,"max_item_mb":20})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->max_offline_total_mb, 10);
  EXPECT_EQ(ok->max_item_mb, 20);
}

}  // namespace
}  // namespace murvane::relayd
