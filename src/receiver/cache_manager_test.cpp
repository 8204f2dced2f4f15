#include "receiver/cache_manager.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/text.h"
#include "receiver/test_util.h"

namespace murvane::receiver {
namespace {

using namespace std::chrono_literals;
using testing::AgeTree;
using testing::ChunkReader;
using testing::Names;
using testing::ReadText;
using testing::TempDir;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

TEST(SanitizeFilename, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"../../docs/plan.txt", "plan.txt"},
      {"C:\\Users\\me\\report.doc", "report.doc"},
      {"a<b>?.txt", "a_b__.txt"},
      {"x:y|z*\"w\".md", "x_y_z__w_.md"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"   ", "file.bin"},
      {"", "file.bin"},
      {"..", "file.bin"},
      {"dir/", "file.bin"},
      {"report. . .", "report"},
      {" \u3000notes.txt\u3000 ", "notes.txt"},
      {".txt", "file.txt"},
      {"con.txt", "_con.txt"},
      {"LPT9", "_LPT9"},
      {"Nul.tar.gz", "Nul.tar.gz"},  // the stem is "Nul.tar"
      {"aux", "_aux"},
      {"COM0", "COM0"},
      {"文件.pdf", "文件.pdf"},
      // 300 characters of stem: 176 of them stay beside ".pdf".
      {Repeat("a", 300) + ".pdf", Repeat("a", 176) + ".pdf"},
      // Too long as a whole: the 40-character extension keeps 24.
      {Repeat("s", 170) + "." + Repeat("e", 39), Repeat("s", 156) + "." + Repeat("e", 23)},
      // A cut that ends in a dot loses the dot.
      {Repeat("a", 175) + ". " + Repeat("b", 10) + ".pdf", Repeat("a", 175) + ".pdf"},
      // CJK names stay within 248 bytes, cut at a character boundary.
      {Repeat("文", 100) + ".txt", Repeat("文", 81) + ".txt"},
      {Repeat("文", 300) + ".txt", Repeat("文", 81) + ".txt"},
      {Repeat("a", 10) + "." + Repeat("扩", 30), Repeat("a", 10) + "." + Repeat("扩", 30)},
      {Repeat("名", 150) + "." + Repeat("扩", 30), Repeat("名", 59) + "." + Repeat("扩", 23)},
  };
  for (const Case& c : cases) {
    std::string got = SanitizeFilename(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_LE(got.size(), 248u) << c.in;
    EXPECT_LE(RuneCount(got), 180u) << c.in;
    EXPECT_TRUE(ValidUtf8(got) || !ValidUtf8(c.in)) << c.in;
  }
}

TEST(SanitizeBatchID, Table) {
  const WallTime now = WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "b_1700000000123456789"},
      {" . _ ", "b_1700000000123456789"},
      {"prn", "b_prn"},
      {"COM3", "b_COM3"},
      {Repeat("x", 100), Repeat("x", 80)},
      {"批次 1", "1"},
      {"  ..batch-1_.  ", "batch-1"},
      {"../etc/passwd", "etc_passwd"},
      {"a\\b c", "a_b_c"},
      {std::string("ok\xff") + "x", "ok_x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeBatchID(c.in, now), c.want) << "input: " << c.in;
  }
}

TEST(CacheManager, SaveBytesMakesUniqueNamesAndKeepsEarlierFiles) {
  TempDir dir;
  CacheManager cache(dir.path());
  std::vector<std::string> paths;
  for (std::string body : {"one", "two", "three"}) {
    auto path = cache.SaveBytes("batch 7", "../plan.txt", body);
    ASSERT_TRUE(path) << path.error().message();
    paths.push_back(*path);
  }
  const fs::path batch = dir.path() / "batch_7";
  EXPECT_EQ(paths[0], (batch / "plan.txt").string());
  EXPECT_EQ(paths[1], (batch / "plan (1).txt").string());
  EXPECT_EQ(paths[2], (batch / "plan (2).txt").string());
  EXPECT_EQ(ReadText(paths[0]), "one");
  EXPECT_EQ(ReadText(paths[1]), "two");
  EXPECT_EQ(ReadText(paths[2]), "three");
  struct stat st {};
  ASSERT_EQ(::stat(paths[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(batch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(CacheManager, SaveStreamWritesAllOrNothing) {
  TempDir dir;
  CacheManager cache(dir.path());
  std::string body(3 * 512 * 1024 + 17, 'x');
  ChunkReader whole(body);
  auto saved = cache.SaveStream("b", "big.bin", whole);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(ReadText(saved->path), body);

  ChunkReader broken(body, 7000, 1'000'000);
  auto failed = cache.SaveStream("b", "half.bin", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stream write half.bin: connection reset");
  EXPECT_EQ(Names(dir.path() / "b"), std::set<std::string>{"big.bin"});
}

// A run folder left behind by an instance that has ended, with one file of
// size bytes (sparse, so sizes of gigabytes cost nothing), dated t.
fs::path DeadRun(const fs::path& root, int64_t size, WallTime t) {
  auto staging = NewStaging(root);
  EXPECT_TRUE(staging);
  fs::path run = (*staging)->Root();
  auto file = (*staging)->CreateFile("batch", "body.bin");
  EXPECT_TRUE(file);
  EXPECT_EQ(::ftruncate(file->fd(), size), 0);
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE((*staging)->Close());
  AgeTree(run, t);
  return run;
}

TEST(Staging, LayoutAndLease) {
  TempDir dir;
  auto staging = NewStaging(dir.path() / "staging");
  ASSERT_TRUE(staging) << staging.error().message();
  fs::path run = (*staging)->Root();
  std::string name = run.filename().string();
  ASSERT_EQ(name.size(), 30u);
  EXPECT_TRUE(name.starts_with("run-"));
  EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 4), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(run / ".murvane-staging-v1"));
  EXPECT_EQ((*staging)->StagingRoot(), dir.path() / "staging");
  EXPECT_TRUE((*staging)->Close());
  EXPECT_TRUE((*staging)->Close());  // a second close does nothing
  EXPECT_TRUE(fs::exists(run));      // the folder waits for a later prune
}

TEST(Staging, RootThatIsALinkIsRefused) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "staging");
  auto staging = NewStaging(dir.path() / "staging");
  ASSERT_FALSE(staging);
  EXPECT_EQ(staging.error().message(), "invalid staging root");
}

TEST(Staging, PruneRefusesLimitsOutOfRange) {
  TempDir dir;
  const fs::path root = dir.path() / "staging";
  const WallTime now = SystemClock().Now();
  fs::path dead = DeadRun(root, 100, now - 400 * 24h);
  auto staging = NewStaging(root);
  ASSERT_TRUE(staging);
  for (auto [days, mb] :
       std::vector<std::pair<int64_t, int64_t>>{{400, 10}, {7, 200'000}, {-1, 0}, {0, -1}}) {
    auto result = (*staging)->PruneStaging(days, mb, now);
    ASSERT_FALSE(result) << days << " " << mb;
    EXPECT_TRUE(result.status.error().Is(ErrInvalidArgument));
    EXPECT_EQ(result.stats.RemovedDirs, 0);
  }
  EXPECT_TRUE(fs::exists(dead));
  CacheManager plain(dir.path() / "plain");
  EXPECT_FALSE(plain.PruneStaging(1, 1, now));
}

TEST(Staging, PruneWithZeroLimitsRemovesOnlyLeftBehindQuietRuns) {
  TempDir dir;
  const fs::path root = dir.path() / "staging";
  const WallTime now = SystemClock().Now();
  fs::path old_run = DeadRun(root, 1000, now - 2h);
  fs::path young_run = DeadRun(root, 1000, now - 10min);
  fs::create_directories(root / "run-NOLEASE");  // an instance still starting
  AgeTree(root / "run-NOLEASE", now - 48h);
  fs::create_directories(root / "other");
  AgeTree(root / "other", now - 48h);
  auto alive = NewStaging(root);
  ASSERT_TRUE(alive);
  AgeTree((*alive)->Root(), now - 48h);

  auto staging = NewStaging(root);
  ASSERT_TRUE(staging);
  auto result = (*staging)->PruneStaging(0, 0, now);
  ASSERT_TRUE(result) << result.status.error().message();
  EXPECT_EQ(result.stats.RemovedDirs, 1);
  EXPECT_EQ(result.stats.FreedBytes, 1000);
  EXPECT_FALSE(fs::exists(old_run));
  EXPECT_TRUE(fs::exists(young_run));
  EXPECT_TRUE(fs::exists(root / "run-NOLEASE"));
  EXPECT_TRUE(fs::exists(root / "other"));
  EXPECT_TRUE(fs::exists((*alive)->Root()));
  EXPECT_TRUE(fs::exists((*staging)->Root()));
}

TEST(Staging, PruneByAgeAndSize) {
  const WallTime now = SystemClock().Now();
  constexpr int64_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    int64_t young_size;
    bool young_removed;
  };
  for (const Case& c :
       {Case{"within the cap", 100 * kMiB, false}, Case{"over the cap", 3000 * kMiB, true}}) {
    TempDir dir;
    const fs::path root = dir.path() / "staging";
    fs::path eight_days = DeadRun(root, 10 * kMiB, now - 8 * 24h);
    fs::path two_days = DeadRun(root, c.young_size, now - 2 * 24h);
    auto staging = NewStaging(root);
    ASSERT_TRUE(staging);
    auto result = (*staging)->PruneStaging(7, 2048, now);
    ASSERT_TRUE(result) << c.name;
    EXPECT_FALSE(fs::exists(eight_days)) << c.name;
    EXPECT_EQ(fs::exists(two_days), !c.young_removed) << c.name;
    EXPECT_EQ(result.stats.RemovedDirs, c.young_removed ? 2 : 1) << c.name;
    EXPECT_EQ(result.stats.FreedBytes, 10 * kMiB + (c.young_removed ? c.young_size : 0)) << c.name;
  }
}

TEST(Staging, TwoStoresNeverPruneEachOtherAndAKilledOneIsPruned) {
  TempDir dir;
  const fs::path root = dir.path() / "staging";
  auto mine = NewStaging(root);
  ASSERT_TRUE(mine) << mine.error().message();
  auto neighbour = NewStaging(root);  // the same process: its lease conflicts too
  ASSERT_TRUE(neighbour);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto other = NewStaging(root);
    if (!other || !(*other)->SaveBytes("b", "x.bin", std::string(1000, 'x'))) {
      ::_exit(1);
    }
    std::string name = (*other)->Root().filename().string();
    (void)!::write(ready[1], name.data(), name.size());
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char buf[64] = {};
  ASSERT_EQ(::read(ready[0], buf, sizeof buf), 30);
  ::close(ready[0]);
  const fs::path other_run = root / buf;
  const WallTime later = SystemClock().Now() + 2h;

  for (Staging* s : {mine->get(), neighbour->get()}) {
    auto result = s->PruneStaging(0, 0, later);
    ASSERT_TRUE(result) << result.status.error().message();
    EXPECT_EQ(result.stats.RemovedDirs, 0);
  }
  EXPECT_TRUE(fs::exists(other_run));
  EXPECT_TRUE(fs::exists((*mine)->Root()));
  EXPECT_TRUE(fs::exists((*neighbour)->Root()));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  // Not yet an hour old: it stays.
  auto early = (*mine)->PruneStaging(0, 0, SystemClock().Now());
  ASSERT_TRUE(early);
  EXPECT_EQ(early.stats.RemovedDirs, 0);

  auto result = (*mine)->PruneStaging(0, 0, later);
  ASSERT_TRUE(result) << result.status.error().message();
  EXPECT_EQ(result.stats.RemovedDirs, 1);
  EXPECT_EQ(result.stats.FreedBytes, 1000);
  EXPECT_FALSE(fs::exists(other_run));
  EXPECT_TRUE(fs::exists((*neighbour)->Root()));
}

TEST(Staging, PlantedLinksNeverLeadPruneOutside) {
  TempDir dir;
  const fs::path root = dir.path() / "staging";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "deep");
  testing::WriteText(outside / "keep.txt", "keep");
  testing::WriteText(outside / "deep" / "keep2.txt", "keep");
  testing::WriteText(outside / kLeaseFileName, "");
  const WallTime now = SystemClock().Now();

  fs::path dead = DeadRun(root, 10, now - 3h);
  fs::create_directory_symlink(outside, dead / "escape");
  fs::create_symlink(outside / "keep.txt", dead / "escape-file");
  AgeTree(dead, now - 3h);
  // A run folder that is a link, and one whose lease is a link.
  fs::create_directory_symlink(outside, root / "run-LINKEDAWAY");
  fs::create_directories(root / "run-LEASELINK");
  fs::create_symlink(outside / kLeaseFileName, root / "run-LEASELINK" / kLeaseFileName);
  AgeTree(root / "run-LEASELINK", now - 3h);

  auto staging = NewStaging(root);
  ASSERT_TRUE(staging);
  auto result = (*staging)->PruneStaging(0, 0, now);
  ASSERT_TRUE(result) << result.status.error().message();
  EXPECT_EQ(result.stats.RemovedDirs, 1);
  EXPECT_EQ(result.stats.FreedBytes, 10);  // the links' targets are not counted
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(root / "run-LEASELINK"));
  EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");
  EXPECT_EQ(ReadText(outside / "deep" / "keep2.txt"), "keep");
  EXPECT_TRUE(fs::exists(outside / kLeaseFileName));
}

TEST(Staging, BeforePruneErrorEndsThePrune) {
  TempDir dir;
  const fs::path root = dir.path() / "staging";
  const WallTime now = SystemClock().Now();
  fs::path dead = DeadRun(root, 10, now - 3h);
  auto staging = NewStaging(root);
  ASSERT_TRUE(staging);
  (*staging)->SetBeforePrune([] { return Status(Fail("no pruning now")); });
  auto result = (*staging)->PruneStaging(0, 0, now);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.status.error().message(), "no pruning now");
  EXPECT_EQ(result.stats.RemovedDirs, 0);
  EXPECT_TRUE(fs::exists(dead));
}

TEST(CacheManager, CleanupInPlainModeByAgeThenSize) {
  TempDir dir;
  const fs::path root = dir.path() / "cache";
  CacheManager cache(root);
  const WallTime now = SystemClock().Now();
  constexpr int64_t kMiB = 1024 * 1024;
  auto make = [&](const char* batch, int64_t size, WallTime t) {
    auto file = cache.CreateFile(batch, "f.bin");
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file->fd(), size), 0);
    ASSERT_TRUE(file->Close());
    AgeTree(root / batch, t);
  };
  make("old", 1 * kMiB, now - 10 * 24h);
  make("mid", 3 * kMiB, now - 2 * 24h);
  make("new", 3 * kMiB, now - 1h);
  make("fresh", 3 * kMiB, now - 5s);  // never removed for size
  testing::WriteText(root / "loose.txt", "12345");
  testing::SetMTime(root / "loose.txt", now - 10 * 24h);

  auto result = cache.Cleanup(7, 4, now);
  ASSERT_TRUE(result);
  EXPECT_EQ(Names(root), (std::set<std::string>{"fresh"}));
  EXPECT_EQ(result.stats.RemovedDirs, 3);
  EXPECT_EQ(result.stats.FreedBytes, 7 * kMiB + 5);
  EXPECT_TRUE(CacheManager(dir.path() / "missing").Cleanup(7, 4, now));
}

TEST(Staging, ClearAllKeepsTheLiveLease) {
  TempDir dir;
  auto staging = NewStaging(dir.path() / "staging");
  ASSERT_TRUE(staging);
  ASSERT_TRUE((*staging)->SaveBytes("b", "x.txt", "hello"));
  auto result = (*staging)->ClearAll();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.stats.RemovedDirs, 1);
  EXPECT_EQ(result.stats.FreedBytes, 5);
  EXPECT_EQ(Names((*staging)->Root()), std::set<std::string>{kLeaseFileName});
}

}  // namespace
}  // namespace murvane::receiver
