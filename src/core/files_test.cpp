/*
 * Exercises the file helpers and the logger against real files in a temporary folder made anew for
 * each test. Folder flush errors are produced through the sync fault, while a rename over a
 * non-empty folder and a path below a plain file fail for real. Reading files back and counting
 * folder entries shows that the target holds the right content and that no temporary file stays.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <vector>

#include "core/log.h"

namespace murvane {
namespace {

// Used through two aliases, so that the tests run under the suite names FilesTest and LoggerTest
// with the same set-up.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/murvane-core-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

using FilesTest = TempDir;

TEST_F(FilesTest, WriteFileAtomicReplacesContentAndLeavesNoTemporaryFile) {
  fs::path target = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(target, "first", 0600));
  ASSERT_TRUE(WriteFileAtomic(target, "second", 0600));
  EXPECT_EQ(*ReadFile(target), "second");
  EXPECT_EQ(ModeOf(target), 0600u);
  // The iterator lists dot files too, so a temporary file left behind would raise the count to 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(FilesTest, AFailedWriteKeepsTheOldContent) {
  fs::path target = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0600));
  fs::path blocked = dir_ / "dir-target";
  fs::create_directories(blocked / "child");  // rename over a non-empty folder fails
  // The temporary file goes into dir_, beside the blocked target, so creating and filling it
  // succeeds and the rename is the step that fails.
  auto st = WriteFileAtomic(blocked, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(blocked / "child"));
  EXPECT_EQ(*ReadFile(target), "old");
}

// After the rename the new content is in force, so a folder flush that
// fails then (EIO), or that the file system does not offer (EINVAL, EBADF),
// never turns the write into a failure.
TEST_F(FilesTest, AFolderFlushFailingAfterTheRenameStillCountsAsWritten) {
  struct Case {
    int err;
    FolderFlush flush;
  };
  const Case cases[] = {{0, FolderFlush::kDone},
                        {EINVAL, FolderFlush::kUnsupported},
                        {EBADF, FolderFlush::kUnsupported},
                        {EIO, FolderFlush::kFailed}};
  fs::path target = dir_ / "state.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<fs::path> flushed;
    // The lambda refers to flushed, which lives for one round of the loop, so the fault is taken
    // out again before the round ends.
    SetFolderSyncFaultForTesting([&](const fs::path& dir) {
      flushed.push_back(dir);
      return c.err;
    });
    const std::string text = "content " + std::to_string(c.err);
    auto st = WriteFileAtomic(target, text, 0600);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    // Checked before the two direct flushes below, which call the fault again and add entries of
    // their own.
    EXPECT_EQ(flushed, std::vector<fs::path>{dir_});
    EXPECT_EQ(FlushFolderAfterRename(dir_), c.flush);
    EXPECT_EQ(SyncDirectory(dir_).has_value(), c.err == 0) << "the plain flush still reports";
    SetFolderSyncFaultForTesting({});
    EXPECT_EQ(ReadFile(target).value_or(""), text);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file is left";
  }
}

TEST_F(FilesTest, ReadFileReportsAbsenceAndSize) {
  auto missing = ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "nope").string() + ": no such file or directory");
  ASSERT_TRUE(WriteFileAtomic(dir_ / "big", std::string(100, 'x'), 0600));
  // The bound is inclusive: 100 bytes fail a limit of 99 and pass one of 100.
  EXPECT_FALSE(ReadFile(dir_ / "big", 99));
  EXPECT_TRUE(ReadFile(dir_ / "big", 100));
}

TEST_F(FilesTest, MkdirAllCreatesParentsWithTheMode) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "file", "x", 0600));
  // The parent exists as a plain file, so the recursive call fails with ENOTDIR and sub is never
  // tried.
  EXPECT_FALSE(MkdirAll(dir_ / "file" / "sub", 0700));
}

using LoggerTest = TempDir;

TEST_F(LoggerTest, EmptiesALargeLogAndPrefixesLinesWithDateAndMicroseconds) {
  fs::path log = dir_ / "murvane.log";
  {
    std::ofstream big(log);
    // One byte above the limit is enough to have the file emptied. The regex must match the whole
    // text, so a single remaining x would fail the test.
    big << std::string(kLogTruncateBytes + 1, 'x');
  }
  ASSERT_TRUE(InitLogger(log));
  Logf("Murvane starting: device={}", "…1a2b3c");
  CloseLogger();
  std::string text = *ReadFile(log);
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} Murvane starting: device=…1a2b3c\n)")))
      << text;
  // The file existed before InitLogger ran, so the mode is expected to hold for an old log as well
  // as a new one.
  EXPECT_EQ(ModeOf(log), 0600u);
}

TEST_F(LoggerTest, KeepsAndAppendsToASmallLog) {
  fs::path log = dir_ / "murvane.log";
  {
    std::ofstream small(log);
    small << "earlier line\n";
  }
  ASSERT_TRUE(InitLogger(log));
  Logf("later {}", 1);
  CloseLogger();
  std::string text = *ReadFile(log);
  EXPECT_TRUE(text.starts_with("earlier line\n"));
  EXPECT_NE(text.find("later 1\n"), std::string::npos);
  // A missing folder is expected to be an error and not to be created.
  EXPECT_FALSE(InitLogger(dir_ / "missing-dir" / "murvane.log"));
}

}  // namespace
}  // namespace murvane
