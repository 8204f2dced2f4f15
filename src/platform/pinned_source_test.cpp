// The pinned source against real files in a temporary folder: the selected
// file opens and reads; a link, another file under the same name, a writer
// and a write in place are each refused.
#include "platform/pinned_source.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace murvane::platform {
namespace {

class PinnedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "murvane-pinned-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "a.bin").string();
    Write(path_, "0123456789");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static PinnedIdentity IdentityOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(PinnedSourceTest, TheSelectedFileReadsWholeAndSurvivesARenameOfItsPath) {
  auto src = OpenPinnedSource(path_, IdentityOf(path_));
  ASSERT_TRUE(src) << src.error().message();
  std::filesystem::rename(path_, dir_ / "moved.bin");
  std::vector<uint8_t> buf(4);
  auto n = (*src)->ReadAt(3, buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
  std::vector<uint8_t> past(4);
  auto cut = (*src)->ReadAt(8, past);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrPinnedChanged));
}

TEST_F(PinnedSourceTest, ALinkOrAnotherFileOfTheSameSizeIsAChangedSource) {
  const PinnedIdentity selected = IdentityOf(path_);
  const std::string link = (dir_ / "link.bin").string();
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  auto viaLink = OpenPinnedSource(link, selected);
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().Is(ErrPinnedChanged));

  const std::string other = (dir_ / "other.bin").string();
  Write(other, "abcdefghij");
  std::filesystem::rename(other, path_);
  auto replaced = OpenPinnedSource(path_, selected);
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().Is(ErrPinnedChanged));

  auto missing = OpenPinnedSource((dir_ / "gone.bin").string(), selected);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrPinnedUnavailable));
}

TEST_F(PinnedSourceTest, AFileOpenForWritingElsewhereIsUnavailable) {
  const PinnedIdentity selected = IdentityOf(path_);
  // Another process holds the file open for writing.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(path_.c_str(), O_WRONLY);
    ::pause();
    ::_exit(fd >= 0 ? 0 : 1);
  }
  // The child's open is in place once its descriptor shows up.
  const std::string fdDir = "/proc/" + std::to_string(child) + "/fd";
  bool open = false;
  for (int i = 0; i < 500 && !open; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
      std::error_code rec;
      if (std::filesystem::read_symlink(e.path(), rec) == std::filesystem::path(path_)) {
        open = true;
      }
    }
    if (!open) {
      ::usleep(10000);
    }
  }
  auto src = OpenPinnedSource(path_, selected);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(open);
  // Where leases are refused, writers go unseen at open: nothing to prove.
  int probe = ::open(path_.c_str(), O_RDONLY);
  const bool leases = ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
  (void)::fcntl(probe, F_SETLEASE, F_UNLCK);
  ::close(probe);
  if (!leases) {
    GTEST_SKIP() << "read leases are refused here";
  }
  ASSERT_FALSE(src);
  EXPECT_TRUE(src.error().Is(ErrPinnedUnavailable));
  EXPECT_TRUE(OpenPinnedSource(path_, selected)) << "open again once the writer is gone";
}

TEST_F(PinnedSourceTest, AWriteInPlaceFailsTheNextRead) {
  auto src = OpenPinnedSource(path_, IdentityOf(path_));
  ASSERT_TRUE(src) << src.error().message();
  ASSERT_TRUE((*src)->Verify());
  {
    // Same size, new content: only the modification time tells.
    ::usleep(20000);
    int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
    ::close(fd);
  }
  std::vector<uint8_t> buf(2);
  auto n = (*src)->ReadAt(0, buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrPinnedChanged));
}

}  // namespace
}  // namespace murvane::platform
