#include "phoneclip/live_source.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/test_temp_dir.h"
#include "phoneclip/live_source_messages.h"

namespace murvane::phoneclip {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string readAll(lan::LiveFileReader& f) {
  std::string out;
  std::vector<uint8_t> buf(7);
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) {
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(LivePathText, FindsPathsInAnyFormAndLeavesOtherTextAlone) {
  struct Case {
    std::string text;
    bool path;
  } cases[] = {
      {"see C:\\Users\\a.txt", true},
      {"first line\n  \"/etc/passwd\"", true},
      {"content://media/1", true},
      {"CONTENT://MEDIA/1", true},
      {"\\\\server\\share", true},
      {"open ~/notes", true},
      {"(../up)", true},
      {"file:///tmp/x", true},
      {"\xEF\xBB\xBF'/var/log'", true},
      {"note\r\nD:/data", true},
      {"ratio 3:1 and a/b", false},
      {"hello world", false},
      {"https://example.com/a/b", false},
      {"a/b/c", false},
      {"\n\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(livePathText(c.text), c.path) << c.text;
  }
}

TEST(LiveReadPending, CancelledAndPastDeadlineAreNotPending) {
  EXPECT_TRUE(liveReadPending(Context::Background()));
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(liveReadPending(cancelled));
  FakeClock clock;
  auto [timed, release] =
      WithTimeout(WithClock(Context::Background(), clock), std::chrono::seconds(5));
  EXPECT_TRUE(liveReadPending(timed));
  clock.Advance(std::chrono::seconds(6));
  EXPECT_FALSE(liveReadPending(timed));
  release();
}

class LiveSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    fs::create_directories(root_ / "conf");
    writeFile(root_ / "conf" / "config.json", "{}");
    writeFile(root_ / "conf" / "secret.txt", "secret");
    fs::create_directories(root_ / "share" / "sub");
    writeFile(root_ / "share" / "a.txt", "alpha");
    writeFile(root_ / "share" / "b.bin", std::string(100'000, 'b'));
    conf_ = (root_ / "conf" / "config.json").string();
  }
  void TearDown() override { SetLiveStatfsForTesting(nullptr); }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  ::murvane::testing::TempDir dir_;
  fs::path root_;
  std::string conf_;
};

TEST_F(LiveSourceTest, OnlyPlainLocalFilesOutsideTheConfigurationFolderAreShareable) {
  writeFile(root_ / "share" / "colon:name.txt", "x");
  writeFile(root_ / "share" / "trailing ", "x");
  writeFile(root_ / "share" / "trailing.", "x");
  writeFile(root_ / "share" / "run.desktop", "x");
  writeFile(root_ / "share" / "Link.LNK", "x");
  writeFile(root_ / "share" / "page.url", "x");
  fs::create_symlink(root_ / "share" / "a.txt", root_ / "share" / "link.txt");
  fs::create_directory_symlink(root_ / "share", root_ / "linkdir");
  ASSERT_EQ(::mkfifo(at("share/pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
    bool shareable;
  } cases[] = {
      {"plain file", at("share/a.txt"), true},
      {"file in a sub folder of a shared one", at("share/b.bin"), true},
      {"relative", "share/a.txt", false},
      {"root", "/", false},
      {"doubled slash", root_.string() + "/share//a.txt", false},
      {"dot element", root_.string() + "/share/./a.txt", false},
      {"dot-dot element", root_.string() + "/share/sub/../a.txt", false},
      {"trailing slash", at("share/sub") + "/", false},
      {"colon in an element", at("share/colon:name.txt"), false},
      {"trailing space", at("share/trailing "), false},
      {"trailing dot", at("share/trailing."), false},
      {"desktop launcher", at("share/run.desktop"), false},
      {"shortcut in upper case", at("share/Link.LNK"), false},
      {"internet shortcut", at("share/page.url"), false},
      {"symbolic link", at("share/link.txt"), false},
      {"link on the way", at("linkdir/a.txt"), false},
      {"folder", at("share/sub"), false},
      {"named pipe", at("share/pipe"), false},
      {"missing", at("share/none.txt"), false},
      {"inside the configuration folder", at("conf/secret.txt"), false},
      {"the configuration file", conf_, false},
      {"the configuration folder", at("conf"), false},
      {"invalid UTF-8", at("share/") + "\xff.txt", false},
      {"NUL in an element", at("share/a") + std::string(1, '\0') + ".txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shareablePullPath(conf_, c.path), c.shareable) << c.name;
  }
  // Without its configuration folder nothing is shared.
  EXPECT_FALSE(shareablePullPath(at("gone/config.json"), at("share/a.txt")));
  EXPECT_FALSE(shareablePullPath("/config.json", at("share/a.txt")));
}

TEST_F(LiveSourceTest, NetworkAndFuseFileSystemsAreRefused) {
  for (long type : {kFsFUSE, kFsNFS, kFsSMB, kFsCIFS, kFsSMB2, kFsV9P, kFsAFS, kFsCeph}) {
    SetLiveStatfsForTesting([type](const char*, struct statfs* out) {
      *out = {};
      out->f_type = type;
      return 0;
    });
    EXPECT_FALSE(shareablePullPath(conf_, at("share/a.txt"))) << std::hex << type;
  }
  SetLiveStatfsForTesting([](const char*, struct statfs*) {
    errno = EIO;
    return -1;
  });
  EXPECT_FALSE(shareablePullPath(conf_, at("share/a.txt")));
  SetLiveStatfsForTesting([](const char*, struct statfs* out) {
    *out = {};
    out->f_type = 0xEF53;  // ext4
    return 0;
  });
  EXPECT_TRUE(shareablePullPath(conf_, at("share/a.txt")));
}

// The configuration folder bound under another name is still refused: the
// walk compares device and inode, not only the path. Needs a mount
// namespace of its own, so it runs in a child process.
TEST_F(LiveSourceTest, ConfigurationFolderUnderAnotherNameByBindMountIsRefused) {
  fs::create_directories(root_ / "share" / "alias");
  const std::string alias = at("share/alias");
  const std::string confDir = at("conf");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(confDir.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    const bool viaAlias = shareablePullPath(conf_, alias + "/secret.txt");
    const bool plain = shareablePullPath(conf_, at("share/a.txt"));
    ::_exit(!viaAlias && plain ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "no mount namespace here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LiveSourceTest, ApprovalIsAllOrNothingInOrder) {
  auto ok = approveLiveFiles(Context::Background(), conf_, {at("share/b.bin"), at("share/a.txt")});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "b.bin");
  EXPECT_EQ((*ok)[0].size, 100'000u);
  EXPECT_EQ((*ok)[1].name, "a.txt");

  fs::create_hard_link(root_ / "share" / "b.bin", root_ / "share" / "hard.bin");
  fs::create_symlink(root_ / "share" / "a.txt", root_ / "share" / "link.txt");
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    std::string name;
    Context ctx;
    std::vector<std::string> paths;
  } cases[] = {
      {"hard-linked file", Context::Background(), {at("share/a.txt"), at("share/hard.bin")}},
      {"link after a good file", Context::Background(), {at("share/a.txt"), at("share/link.txt")}},
      {"folder", Context::Background(), {at("share/sub")}},
      {"configuration folder file", Context::Background(), {at("conf/secret.txt")}},
      {"request ended", cancelled, {at("share/a.txt")}},
  };
  for (const auto& c : cases) {
    auto refused = approveLiveFiles(c.ctx, conf_, c.paths);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), live_messages::kNotShareable) << c.name;
  }
}

TEST_F(LiveSourceTest, OpenStreamsTheApprovedFileAndRefusesAChangedOne) {
  const std::vector<std::string> paths = {at("share/a.txt"), at("share/b.bin")};
  auto approved = approveLiveFiles(Context::Background(), conf_, paths);
  ASSERT_TRUE(approved) << approved.error().message();
  auto files = liveSourceFiles(conf_, paths, *approved);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Name, "a.txt");
  EXPECT_EQ(files[1].Name, "b.bin");
  ASSERT_TRUE(files[0].Info);
  EXPECT_EQ(files[0].Info->Size, 5);

  auto opened = files[0].Open();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(files[0].matches(**opened));
  EXPECT_EQ(readAll(**opened), "alpha");
  EXPECT_TRUE((*opened)->Close());

  // Written in place (other size), replaced by another file under the same
  // name, or turned into a link: each refused when the server opens it.
  writeFile(root_ / "share" / "a.txt", "alpha and more");
  auto grown = files[0].Open();
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), live_messages::kNotShareable);

  writeFile(root_ / "share" / "other.bin", std::string(100'000, 'b'));
  fs::rename(root_ / "share" / "other.bin", root_ / "share" / "b.bin");
  auto replaced = files[1].Open();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), live_messages::kNotShareable);
}

TEST_F(LiveSourceTest, SameSizeRewriteIsSeenByItsModificationTime) {
  const std::string path = at("share/a.txt");
  auto approved = approveLiveFiles(Context::Background(), conf_, {path});
  ASSERT_TRUE(approved);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto opened = openLiveFile(path, approved->front());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), live_messages::kNotShareable);
}

TEST_F(LiveSourceTest, FileHeldOpenForWritingIsBusy) {
  const std::string path = at("share/b.bin");
  auto approved = approveLiveFiles(Context::Background(), conf_, {path});
  ASSERT_TRUE(approved);
  int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto opened = openLiveFile(path, approved->front());
  auto again = approveLiveFiles(Context::Background(), conf_, {path});
  ::close(writer);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), live_messages::kFileBusy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), live_messages::kFileBusy);
  // Once the writer let go the file opens again.
  EXPECT_TRUE(openLiveFile(path, approved->front()));
}

TEST_F(LiveSourceTest, MissingFileAfterApprovalIsBusyOrRefused) {
  const std::string path = at("share/a.txt");
  auto approved = approveLiveFiles(Context::Background(), conf_, {path});
  ASSERT_TRUE(approved);
  fs::remove(path);
  auto direct = openLiveFile(path, approved->front());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), live_messages::kFileBusy);
  auto files = liveSourceFiles(conf_, {path}, *approved);
  auto viaOpen = files[0].Open();
  ASSERT_FALSE(viaOpen);
  EXPECT_EQ(viaOpen.error().message(), live_messages::kNotShareable);
}

}  // namespace
}  // namespace murvane::phoneclip
