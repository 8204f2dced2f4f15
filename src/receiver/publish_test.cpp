/*
 * Publishes small files in real temporary folders and compares both the resulting names and the
 * contents of the files that were there before. The plain tests work inside one folder tree, where
 * a rename is enough. The CrossVolume tests need two file systems and run each case with an
 * anonymous and with a named temporary; they share the call counter in the fixture and the
 * process-wide switch, so each round sets both before it publishes.
 */
#include "receiver/publish.h"

#include <gtest/gtest.h>

#include "receiver/test_util.h"

namespace murvane::receiver {
namespace {

using testing::Names;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(Publish, UniqueNamesNeverTouchExistingFiles) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string want;
  };
  // Only the last extension is split off, so the number in "archive.tar (1).gz" stands before
  // ".gz"; "README" has none and takes it at the end. The last case shows the folders being
  // dropped before a free name is sought.
  const std::vector<Case> cases = {
      {{}, "plan.txt", "plan.txt"},
      {{"plan.txt"}, "plan.txt", "plan (1).txt"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"README"}, "README", "README (1)"},
      {{"plan.txt"}, "../../x/plan.txt", "plan (1).txt"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "Received";
    fs::create_directory(target);
    for (const std::string& name : c.existing) {
      // Each file holds its own name, so an overwritten or swapped one shows up in the comparison
      // below.
      WriteText(target / name, "old " + name);
    }
    WriteText(dir.path() / "staged.part", "new body");
    auto published = PublishFile((dir.path() / "staged.part").string(), target, c.name, nullptr);
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_EQ(*published, (target / c.want).string()) << c.name;
    EXPECT_EQ(ReadText(*published), "new body");
    EXPECT_FALSE(fs::exists(dir.path() / "staged.part"));
    for (const std::string& name : c.existing) {
      EXPECT_EQ(ReadText(target / name), "old " + name);
    }
  }
}

TEST(Publish, MoveNoReplaceRefusesAnExistingTarget) {
  TempDir dir;
  WriteText(dir.path() / "a", "A");
  WriteText(dir.path() / "b", "B");
  auto st = moveNoReplace((dir.path() / "a").string(), (dir.path() / "b").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrExist));
  // Both contents are read back, since a refused move must leave the source as well as the target
  // as it was.
  EXPECT_EQ(ReadText(dir.path() / "a"), "A");
  EXPECT_EQ(ReadText(dir.path() / "b"), "B");
}

TEST(Publish, AllNamesTaken) {
  TempDir dir;
  // Takes every candidate from "x.txt" and "x (1).txt" on, built with the same NumberedName and
  // the same limit as the search, so the test follows a change of either.
  for (int n = 0; n < kUniqueNameTries; ++n) {
    fs::path p = dir.path() / NumberedName({"x", ".txt"}, n);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  WriteText(dir.path() / "src", "body");
  auto moved = moveUnique((dir.path() / "src").string(), dir.path(), "x.txt");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "同名文件太多: x.txt");
  EXPECT_TRUE(fs::exists(dir.path() / "src"));
}

TEST(Publish, PullFileIsRenamedInItsOwnFolder) {
  TempDir dir;
  WriteText(dir.path() / "download.part", "pulled");
  auto path = PublishPullFile((dir.path() / "download.part").string(), "../x/plan.txt");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (dir.path() / "plan.txt").string());
  EXPECT_EQ(ReadText(*path), "pulled");
}

// Staging on the disk, the receive folder on a tmpfs: a rename cannot cross.
class CrossVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/dev/shm")) {
      GTEST_SKIP() << "no /dev/shm";
    }
    source_ = (staging_.path() / "incoming-1.part").string();
    WriteText(source_, body_);
    WriteText(target_.path() / "plan.txt", "earlier");
    // A sender may name a file like our temporaries; it is never swept.
    WriteText(target_.path() / ".murvane-7.part", "a sender's file");
    // Proves that the two folders really lie on different file systems. Without this a plain
    // rename would succeed and the tests would pass without touching the copy. The refused move
    // leaves source_ in place for the test.
    auto probe = moveNoReplace(source_, (target_.path() / "probe").string());
    ASSERT_FALSE(probe);
    ASSERT_TRUE(probe.error().Is(ErrCrossDevice)) << probe.error().message();
  }
  // Runs also when an assertion ends a test early, so the switch does not leak into later tests.
  void TearDown() override { internal::ForceNamedTemporaryForTesting(false); }

  // A check that counts its calls and fails on call fail_on (0: never).
  CheckFunc Counting(int fail_on) {
    // The count lives in the fixture, not in the function, so a test must set calls_ to 0 before
    // each round. It is raised before the comparison: the first call is number 1, and 0 never
    // matches.
    return [this, fail_on]() -> Status {
      if (++calls_ == fail_on) {
        return Fail("传输已取消");
      }
      return Ok();
    };
  }

  TempDir staging_;
  TempDir target_{"/dev/shm"};
  // 1,572,869 bytes: three times 512 KiB and 5 more, so the copy needs several reads and ends on a
  // short piece.
  std::string body_ = std::string(3 * 512 * 1024 + 5, 'z');
  std::string source_;
  int calls_ = 0;
};

TEST_F(CrossVolume, CopyLandsUnderTheUniqueName) {
  for (bool named : {false, true}) {
    internal::ForceNamedTemporaryForTesting(named);
    // The round before removed the source by publishing it, so it is written anew.
    WriteText(source_, body_);
    calls_ = 0;
    auto published = PublishFile(source_, target_.path(), "plan.txt", Counting(0));
    ASSERT_TRUE(published) << published.error().message();
    // "plan.txt" is taken from the start and the first round adds "plan (1).txt", which leaves
    // "plan (2).txt" for the second.
    std::string want = named ? "plan (2).txt" : "plan (1).txt";
    EXPECT_EQ(*published, (target_.path() / want).string());
    EXPECT_EQ(ReadText(*published), body_);
    EXPECT_FALSE(fs::exists(source_));
    // One check per read (four full blocks and the end) and one after.
    EXPECT_EQ(calls_, 6);
  }
  EXPECT_EQ(Names(target_.path()),
            (std::set<std::string>{".murvane-7.part", "plan (1).txt", "plan (2).txt", "plan.txt"}));
  EXPECT_EQ(ReadText(target_.path() / "plan.txt"), "earlier");
  EXPECT_EQ(ReadText(target_.path() / ".murvane-7.part"), "a sender's file");
}

TEST_F(CrossVolume, RefusedCheckLeavesNoTemporaryAndKeepsTheSource) {
  for (bool named : {false, true}) {
    for (int fail_on : {2, 5}) {  // during the copy; the final check after it
      internal::ForceNamedTemporaryForTesting(named);
      calls_ = 0;
      auto published = PublishFile(source_, target_.path(), "plan.txt", Counting(fail_on));
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().message(), "传输已取消");
      EXPECT_EQ(ReadText(source_), body_);
      // The whole listing is compared, so a forgotten temporary fails the test whatever its random
      // name is.
      EXPECT_EQ(Names(target_.path()), (std::set<std::string>{".murvane-7.part", "plan.txt"}))
          << "named temporary: " << named << ", failing call " << fail_on;
    }
  }
}

}  // namespace
}  // namespace murvane::receiver
