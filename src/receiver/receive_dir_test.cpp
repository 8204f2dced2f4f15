/*
 * Drives the rule that received files may not be saved inside the staging root, at three points:
 * opening the staging, preparing the receive folder, and pruning. The tests use real folders and
 * symlinks in a TempDir of their own and compare exact error messages, so a refusal for another
 * reason fails too. The last test instead covers the folder used when the settings name none.
 */
#include "receiver/receive_dir.h"

#include <gtest/gtest.h>

#include "receiver/test_util.h"

namespace murvane::receiver {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(ReceiveDir, StartRefusesAFolderInsideStagingOrRelative) {
  TempDir app;
  const fs::path staging = app.path() / "staging";
  fs::create_directories(staging);
  fs::create_directories(staging / "x");
  fs::create_directory_symlink(staging / "x", app.path() / "via-link");
  // The target does not exist, so this link can only be caught by following where it points, not
  // by comparing existing folders.
  fs::create_directory_symlink(staging / "not-yet", app.path() / "dangling");
  struct Case {
    std::string dir;
    std::string error;
  };
  // The second path is the staging root itself. The third goes through "other", which is never
  // created, so its ".." has to be resolved without that folder. The last two are not absolute and
  // get a different message.
  const std::vector<Case> cases = {
      {(staging / "inbox").string(), "收件目录不能设为临时目录"},
      {staging.string() + "/", "收件目录不能设为临时目录"},
      {(app.path() / "other" / ".." / "staging" / "in").string(), "收件目录不能设为临时目录"},
      {(app.path() / "via-link" / "in").string(), "收件目录不能设为临时目录"},
      {(app.path() / "dangling" / "in").string(), "收件目录不能设为临时目录"},
      {"Downloads/in", "请选择完整保存路径"},
      {"", "请选择完整保存路径"},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.ReceiveDir = c.dir;
    auto opened = OpenStaging(app.path(), [cfg] { return cfg; });
    ASSERT_FALSE(opened) << c.dir;
    EXPECT_EQ(opened.error().message(), c.error) << c.dir;
  }
  // The refused starts released their leases: an hour later all are pruned.
  config::Config good;
  good.ReceiveDir = (app.path() / "Received").string();
  auto opened = OpenStaging(app.path(), [good] { return good; });
  ASSERT_TRUE(opened) << opened.error().message();
  auto pruned = (*opened)->PruneStaging(0, 0, SystemClock().Now() + 2h);
  ASSERT_TRUE(pruned) << pruned.status.error().message();
  // Seven refused starts leave seven run folders; the count follows the table when a case is
  // added.
  EXPECT_EQ(pruned.stats.RemovedDirs, static_cast<int>(cases.size()));
}

TEST(ReceiveDir, PrepareCreatesAndResolves) {
  TempDir app;
  const fs::path staging = app.path() / "staging";
  fs::create_directories(app.path() / "real");
  fs::create_directory_symlink(app.path() / "real", app.path() / "link");
  auto prepared = PrepareReceiveDirIn((app.path() / "link" / "in").string(), staging);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Only "real" existed beforehand. Asking for link/in must create real/in and return that
  // resolved path, not the one through the link.
  EXPECT_EQ(*prepared, fs::canonical(app.path() / "real" / "in").string());
  struct stat st {};
  ASSERT_EQ(::stat(prepared->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link created later that points into the staging root is caught.
  fs::create_directories(staging / "run-X");
  fs::create_directory_symlink(staging / "run-X", app.path() / "sneaky");
  auto sneaky = PrepareReceiveDirIn((app.path() / "sneaky").string(), staging);
  ASSERT_FALSE(sneaky);
  EXPECT_EQ(sneaky.error().message(), "收件目录不能设为临时目录");
}

TEST(ReceiveDir, BeforePruneFollowsTheConfiguredFolder) {
  TempDir app;
  const fs::path staging_root = app.path() / "staging";
  auto cfg = std::make_shared<testing::ConfigSource>();
  cfg->Update([&](config::Config& c) { c.ReceiveDir = (app.path() / "Received").string(); });
  // The getter shares cfg instead of copying it, so the updates below reach a staging that is
  // already open.
  auto staging = OpenStaging(app.path(), [cfg] { return cfg->Get(); });
  ASSERT_TRUE(staging) << staging.error().message();
  // A left-behind run folder waiting for the prune.
  {
    auto dead = NewStaging(staging_root);
    ASSERT_TRUE(dead);
    ASSERT_TRUE((*dead)->Close());
  }
  cfg->Update([&](config::Config& c) { c.ReceiveDir = (staging_root / "mine").string(); });
  auto stopped = (*staging)->PruneStaging(0, 0, SystemClock().Now() + 2h);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.status.error().message(), "收件目录不能设为临时目录");
  // Zero shows that the check comes before the first removal, although a folder old enough to go
  // is waiting.
  EXPECT_EQ(stopped.stats.RemovedDirs, 0);
  cfg->Update([&](config::Config& c) { c.ReceiveDir = (app.path() / "Received").string(); });
  auto pruned = (*staging)->PruneStaging(0, 0, SystemClock().Now() + 2h);
  ASSERT_TRUE(pruned);
  // With a permitted folder back in the settings, the same call removes the run folder that the
  // refused prune spared.
  EXPECT_EQ(pruned.stats.RemovedDirs, 1);
}

TEST(ReceiveDir, GetConfigDefaultsTheReceiveFolder) {
  TempDir app;
  config::Store store(app.path() / "config.json", config::Config{});
  auto get = MakeGetConfig(store, app.path());
  EXPECT_EQ(get().ReceiveDir, (app.path() / "Received").string());
  ASSERT_TRUE(store.Update([](config::Config& c) { c.ReceiveDir = "/data/in"; }));
  // The getter was made before the update, so it has to read the store on each call.
  EXPECT_EQ(get().ReceiveDir, "/data/in");
}

}  // namespace
}  // namespace murvane::receiver
