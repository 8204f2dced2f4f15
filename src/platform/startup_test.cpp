// The start-up services of the platform layer: the runtime folder, the
// single-instance lock, the desktop entries and the shell opener.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "platform/desktop_entries.h"
#include "platform/instance_lock.h"
#include "platform/runtime_dir.h"
#include "platform/shell.h"

extern char** environ;

namespace murvane::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMutex = "Local\\Murvane_Windows_SingleInstance";

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/murvane-platform-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whether another process can take the lock now.
bool OtherProcessAcquires(const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = AcquireSingleInstance(dir, kMutex);
    ::_exit(lock && lock->acquired ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RuntimeDirTest, PlacesAndChecksTheFolder) {
  TempFolder tmp;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved != nullptr ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  EXPECT_EQ(RuntimeDirFor("/data"), tmp.path() / "Murvane");
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(RuntimeDirFor("/data"), fs::path("/data/run"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(RuntimeDirFor("/data"), fs::path("/data/run"));
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  }

  // Made with its parents, 0700; a looser mode is tightened.
  fs::path dir = tmp.path() / "a" / "b" / "Murvane";
  ASSERT_TRUE(EnsureRuntimeDir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(UsableRuntimeDir(dir));
  ASSERT_TRUE(EnsureRuntimeDir(dir));
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(UsableRuntimeDir(dir));

  // A link in its place is refused, not followed.
  fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(dir, link);
  EXPECT_FALSE(EnsureRuntimeDir(link));

  // A folder of another user is refused (needs root to make one).
  if (::getuid() == 0) {
    fs::path foreign = tmp.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = EnsureRuntimeDir(foreign);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("another user"), std::string::npos);
  }
}

TEST(InstanceLockTest, OneHolderAtATime) {
  TempFolder tmp;
  EXPECT_EQ(LockFilePath(tmp.path(), kMutex), tmp.path() / "Murvane_Windows_SingleInstance.lock");
  EXPECT_FALSE(InstanceRunning(tmp.path(), kMutex));  // no file yet
  EXPECT_FALSE(fs::exists(LockFilePath(tmp.path(), kMutex)));
  {
    auto lock = AcquireSingleInstance(tmp.path(), kMutex);
    ASSERT_TRUE(lock) << lock.error().message();
    ASSERT_TRUE(lock->acquired);
    struct stat st {};
    ::stat(LockFilePath(tmp.path(), kMutex).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(OtherProcessAcquires(tmp.path()));
    EXPECT_TRUE(InstanceRunning(tmp.path(), kMutex));

    // A child started while the lock is held does not keep it.
    pid_t child = -1;
    std::string sleep = "/bin/sleep";
    std::string secs = "5";
    char* argv[] = {sleep.data(), secs.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep.c_str(), nullptr, nullptr, argv, environ), 0);
    lock->handle.reset();
    EXPECT_TRUE(OtherProcessAcquires(tmp.path()));
    EXPECT_FALSE(InstanceRunning(tmp.path(), kMutex));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // A failure to make the file is an error, not "another instance".
  auto missing = AcquireSingleInstance(tmp.path() / "no" / "such", kMutex);
  EXPECT_FALSE(missing);
}

// The Exec value read back as a launcher would: undo the string escapes,
// then split the quoted arguments.
std::vector<std::string> ParseExec(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      unescaped += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false, any = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    char c = unescaped[i];
    if (quoted) {
      if (c == '\\' && i + 1 < unescaped.size()) {
        cur += unescaped[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ' ') {
      if (any) {
        args.push_back(cur);
      }
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) {
    args.push_back(cur);
  }
  for (auto& a : args) {  // %% is a literal %
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      out += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') {
        ++i;
      }
    }
    a = out;
  }
  return args;
}

std::string ExecLine(const std::string& contents) {
  std::istringstream in(contents);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0) {
      return line.substr(5);
    }
  }
  return "";
}

TEST(DesktopEntriesTest, ExecutablePathsRoundTripAndEntriesComeAndGo) {
  TempFolder tmp;
  for (const std::string exe :
       {"/opt/My App/murvane", "/x/a\"b`c$d\\e%f/murvane", "/tab\there/murvane"}) {
    SCOPED_TRACE(exe);
    auto autostart = Autostart::For(tmp.path() / "config", exe);
    EXPECT_EQ(autostart.file(), tmp.path() / "config" / "autostart" / "Murvane.desktop");
    EXPECT_EQ(ParseExec(ExecLine(autostart.contents())), (std::vector<std::string>{exe, "--tray"}));
    auto sendto = SendToEntry::For(tmp.path() / "data", exe);
    EXPECT_EQ(sendto.file(), tmp.path() / "data" / "applications" / "murvane-sendto.desktop");
    EXPECT_EQ(ParseExec(ExecLine(sendto.contents())),
              (std::vector<std::string>{exe, "--send", "%F"}));
    EXPECT_NE(sendto.contents().find("MimeType=application/octet-stream;\n"), std::string::npos);
    EXPECT_NE(sendto.contents().find("NoDisplay=true\n"), std::string::npos);
  }
  auto entry = Autostart::For(tmp.path() / "config", "/opt/murvane");
  EXPECT_FALSE(*entry.IsEnabled());
  EXPECT_TRUE(entry.SetEnabled(false));  // removing a missing entry is fine
  ASSERT_TRUE(entry.SetEnabled(true));
  EXPECT_TRUE(*entry.IsEnabled());
  EXPECT_EQ(ReadFile(entry.file()).value_or(""), entry.contents());
  ASSERT_TRUE(entry.SetEnabled(false));
  EXPECT_FALSE(*entry.IsEnabled());
}

class OpenShellTest : public ::testing::Test {
 protected:
  // A recording xdg-open first on PATH: it writes its pid and arguments,
  // then either exits with the code in a file or becomes a sleeping process
  // whose descriptors are what it inherited.
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    fs::create_directory(bin_);
    std::ofstream script(bin_ / "xdg-open");
    script << "#!/bin/sh\n"
           << "echo $$ > '" << (tmp_.path() / "pid").string() << "'\n"
           << "printf '%s\\n' \"$#\" \"$@\" > '" << (tmp_.path() / "record").string() << "'\n"
           << "if [ -f '" << (tmp_.path() / "code").string() << "' ]; then exit $(cat '"
           << (tmp_.path() / "code").string() << "'); fi\n"
           << "exec sleep 3\n";
    script.close();
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  TempFolder tmp_;
  fs::path bin_;
  std::string oldPath_;
};

TEST_F(OpenShellTest, PassesTheTargetAloneAndReportsAFailure) {
  int probe = ::open("/dev/null", O_RDONLY);  // a descriptor of ours, without close-on-exec
  // Still running after a second: success.
  ASSERT_TRUE(OpenShell("/a b/$(touch x); 'c'"));
  ::close(probe);
  EXPECT_EQ(ReadFile(tmp_.path() / "record").value_or(""), "1\n/a b/$(touch x); 'c'\n");
  // The child holds the standard streams on /dev/null and nothing else.
  std::string pid = ReadFile(tmp_.path() / "pid").value_or("");
  pid.erase(pid.find_last_not_of('\n') + 1);
  std::vector<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd")) {
    fds.push_back(e.path().filename().string() + " " + fs::read_symlink(e.path()).string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  ::kill(std::stoi(pid), SIGKILL);

  EXPECT_FALSE(OpenShell("-x"));
  EXPECT_FALSE(OpenShell(""));

  std::ofstream(tmp_.path() / "code") << "3";
  auto failed = OpenShell("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "xdg-open(\"x\") failed (code=3)");
}

}  // namespace
}  // namespace murvane::platform
