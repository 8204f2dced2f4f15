// The receive folder guard over real folders in a temporary directory.
#include "app/startup/receive_folders.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/startup/startup_messages.h"
#include "core/files.h"
#include "receiver/messages.h"

namespace murvane::app {
namespace {

namespace fs = std::filesystem;

class ReceiveFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/murvane-recv-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    // Readable by everyone, so that an unprivileged child can walk it.
    ::chmod(tmp_.c_str(), 0755);
    root_ = tmp_ / "staging" / "run-1";
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  std::string message(const Status& st) { return st ? "" : st.error().message(); }

  fs::path tmp_;
  fs::path root_;
};

TEST_F(ReceiveFolders, RefusesRelativeAndStagingFoldersAndCreatesTheRest) {
  EXPECT_EQ(message(outsideWindowsStaging(root_, "Downloads")),
            receiver::messages::kReceiveDirNotAbsolute);
  for (const fs::path& inside :
       {tmp_ / "staging", root_, tmp_ / "staging" / "other-run" / "x", tmp_ / "staging" / "."}) {
    SCOPED_TRACE(inside);
    EXPECT_EQ(message(outsideWindowsStaging(root_, inside.string())),
              receiver::messages::kReceiveDirInStaging);
  }
  // A folder not made yet below a link into the staging folder: its nearest
  // existing ancestor resolves into the area.
  fs::create_directory_symlink(tmp_ / "staging", tmp_ / "link");
  EXPECT_EQ(message(outsideWindowsStaging(root_, (tmp_ / "link" / "new" / "deeper").string())),
            receiver::messages::kReceiveDirInStaging);
  auto refused = resolveReceiveDir(root_, (tmp_ / "link" / "new").string());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(tmp_ / "staging" / "new"));

  // A missing folder is made with its parents and comes back resolved.
  fs::create_directory_symlink(tmp_, tmp_ / "alias");
  auto made = resolveReceiveDir(root_, (tmp_ / "alias" / "a" / "b").string());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, (tmp_ / "a" / "b").string());
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto final = finalWindowsPath((tmp_ / "alias" / "a").string());
  ASSERT_TRUE(final);
  EXPECT_EQ(*final, (tmp_ / "a").string());
  EXPECT_FALSE(finalWindowsPath((tmp_ / "missing").string()));
}

// prepareReceiveDir in a child running as an unprivileged user: its exit
// code 0 for success, 1 for the not-writable text, 2 for anything else.
int PrepareAsNobody(const fs::path& root, const fs::path& folder, bool probe) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    auto st = prepareReceiveDir(root, folder.string(), probe);
    if (st) {
      ::_exit(0);
    }
    ::_exit(st.error().message() == startup_messages::kReceiveDirNotWritable ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ReceiveFolders, WriteProbeRefusesAReadOnlyFolderAndLeavesNothing) {
  fs::path folder = tmp_ / "readonly";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0555);
  if (::getuid() == 0) {
    EXPECT_EQ(PrepareAsNobody(root_, folder, true), 1);
    EXPECT_EQ(PrepareAsNobody(root_, folder, false), 0);
  } else {
    EXPECT_EQ(message(prepareReceiveDir(root_, folder.string(), true)),
              startup_messages::kReceiveDirNotWritable);
    EXPECT_TRUE(prepareReceiveDir(root_, folder.string(), false));
  }
  ::chmod(folder.c_str(), 0700);

  // A writable folder passes the probe, and the probe file is gone again.
  fs::path writable = tmp_ / "writable";
  ASSERT_TRUE(prepareReceiveDir(root_, writable.string(), true));
  EXPECT_TRUE(fs::is_empty(writable));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(ReceiveFolders, OpenShowsTheFolderAsGivenOnlyWhenItIsAllowed) {
  std::vector<std::string> opened;
  auto open = [&](const std::string& target) -> Status {
    opened.push_back(target);
    return Ok();
  };
  fs::create_directory_symlink(tmp_, tmp_ / "alias");
  std::string given = (tmp_ / "alias" / "inbox").string();
  ASSERT_TRUE(openReceiveDir(root_, given, open));
  EXPECT_TRUE(fs::is_directory(tmp_ / "inbox"));
  EXPECT_EQ(message(openReceiveDir(root_, root_.string(), open)),
            receiver::messages::kReceiveDirInStaging);
  EXPECT_EQ(opened, (std::vector<std::string>{given}));
}

}  // namespace
}  // namespace murvane::app
