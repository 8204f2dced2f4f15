#include "clipboard/file_approval.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clipboard/messages.h"

namespace murvane::clipboard {
namespace {

namespace fs = std::filesystem;

class ApproveFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murvane-approve-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    SetApproveFilesHookForTesting(nullptr);
    fs::remove_all(dir);
  }
  std::string Make(const std::string& name, const std::string& content = "data") {
    std::ofstream(dir / name) << content;
    return (dir / name).string();
  }
  std::string Refusal(const std::vector<std::string>& paths) {
    auto r = ApproveFiles(paths);
    return r ? "approved" : r.error().message();
  }

  fs::path dir;
};

TEST_F(ApproveFilesTest, ApprovesRegularFilesInOrder) {
  std::string a = Make("a.txt", "hello");
  std::string b = Make("b.bin", "");
  std::string dotted = (dir / "." / "a.txt").string();
  auto r = ApproveFiles({a, b, dotted});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "a.txt");
  EXPECT_EQ((*r)[0].size, 5u);
  EXPECT_TRUE(S_ISREG((*r)[0].mode));
  EXPECT_EQ((*r)[1].name, "b.bin");
  EXPECT_EQ((*r)[1].size, 0u);
  EXPECT_TRUE(SameFile((*r)[0], (*r)[2]));
  EXPECT_FALSE(SameFile((*r)[0], (*r)[1]));
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ((*r)[0].inode, st.st_ino);
  EXPECT_EQ(UnixSeconds((*r)[0].mod_time), st.st_mtim.tv_sec);
}

TEST_F(ApproveFilesTest, Refusals) {
  std::string good = Make("good.txt");
  fs::create_directory(dir / "folder");
  fs::create_symlink(good, dir / "link");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    const char* want;
  } cases[] = {
      {"no paths", {}, messages::kNoFiles},
      {"relative", {"docs/a.txt"}, messages::kInvalidPath},
      {"relative with backslash", {"docs\\a.txt"}, messages::kInvalidPath},
      {"empty path", {""}, messages::kInvalidPath},
      {"inner ..", {(dir / "x" / ".." / "good.txt").string()}, messages::kInvalidPath},
      {"trailing ..", {(dir / "..").string()}, messages::kInvalidPath},
      {"backslash ..", {dir.string() + "\\..\\good.txt"}, messages::kInvalidPath},
      {"leading blank is not trimmed", {" " + good}, messages::kInvalidPath},
      {"folder", {(dir / "folder").string()}, messages::kNotRegularFile},
      {"link to a file", {(dir / "link").string()}, messages::kNotRegularFile},
      {"fifo", {(dir / "fifo").string()}, messages::kNotRegularFile},
      {"device", {"/dev/null"}, messages::kNotRegularFile},
      {"missing", {(dir / "missing.txt").string()}, messages::kUnreadable},
      {"below a file", {good + "/x"}, messages::kUnreadable},
      {"one bad among good ones",
       {good, good, (dir / "missing.txt").string(), good},
       messages::kUnreadable},
      {"invalid after good ones", {good, "rel"}, messages::kInvalidPath},
  };
  for (const auto& c : cases) {
    auto r = ApproveFiles(c.paths);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_F(ApproveFilesTest, FileSwappedBetweenExaminingAndOpening) {
  std::string target = Make("target.txt", "original");
  std::string other = Make("other.txt", "other");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void()> swap;
  } cases[] = {
      {"another file renamed over it", [&] { fs::rename(other, target); }},
      {"a link to another file",
       [&] {
         fs::remove(target);
         fs::create_symlink(dir / "other.txt", target);
       }},
      // Opening must neither block on the FIFO nor accept it.
      {"a FIFO", [&] { fs::rename(dir / "fifo", target); }},
  };
  for (const auto& c : cases) {
    Make("other.txt", "other");
    Make("target.txt", "original");
    SetApproveFilesHookForTesting([&](const std::string& path) {
      if (path == target) {
        c.swap();
      }
    });
    EXPECT_EQ(Refusal({target}), messages::kFileChanged) << c.name;
    fs::remove(target);
  }
}

// Runs ApproveFiles as an unprivileged user in a child process.
std::string RefusalAsNobody(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) {
    return "pipe failed";
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(2);
    }
    auto r = ApproveFiles({path});
    std::string msg = r ? "approved" : r.error().message();
    (void)!write(out[1], msg.data(), msg.size());
    _exit(0);
  }
  close(out[1]);
  std::string msg;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) {
    msg.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return msg;
}

TEST_F(ApproveFilesTest, AccessDeniedForAnUnprivilegedUser) {
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  std::string secret = Make("secret.txt");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  fs::create_directory(dir / "closed");
  std::string hidden = Make("closed/hidden.txt");
  ASSERT_EQ(chmod((dir / "closed").c_str(), 0700), 0);
  std::string open_file = Make("open.txt");
  ASSERT_EQ(chmod(open_file.c_str(), 0644), 0);
  if (geteuid() != 0) {
    // Without root the test user owns the files; take its own rights away.
    ASSERT_EQ(chmod(secret.c_str(), 0000), 0);
    ASSERT_EQ(chmod((dir / "closed").c_str(), 0000), 0);
  }

  EXPECT_EQ(RefusalAsNobody(secret), messages::kAccessDenied);  // open refused
  EXPECT_EQ(RefusalAsNobody(hidden), messages::kAccessDenied);  // examining refused
  EXPECT_EQ(RefusalAsNobody(open_file), "approved");
  chmod((dir / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace murvane::clipboard
