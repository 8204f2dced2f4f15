#include "platform/instance_socket.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace murvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "murvane-sock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Sock() const { return dir_ / "Test.Socket"; }

  fs::path dir_;
};

TEST_F(InstanceSocketTest, EndpointsAreSocketsInTheRuntimeFolderOrNone) {
  std::string uid = std::to_string(::getuid());
  auto instance = pipeEndpoint(dir_);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->name, "\\\\.\\pipe\\Murvane.SendTo." + uid);
  EXPECT_EQ(instance->path, dir_ / ("Murvane.SendTo." + uid));
  auto notice = noticeEndpoint(dir_);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->path, dir_ / ("Murvane.Notice.v1." + uid));

  // No usable folder: missing, open to others, or a path too long for a
  // socket address. Names that are not pipe names or name a path: none.
  EXPECT_FALSE(pipeEndpoint(dir_ / "missing"));
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_FALSE(pipeEndpoint(dir_));
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  fs::path deep = dir_ / std::string(100, 'd');
  fs::create_directory(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_FALSE(noticeEndpoint(deep));
  for (const char* bad : {"Murvane.SendTo.1", "\\\\.\\pipe\\", "\\\\.\\pipe\\..",
                          "\\\\.\\pipe\\a/b", "\\\\.\\pipe\\a\\b"}) {
    EXPECT_FALSE(PipeEndpointIn(dir_, bad)) << bad;
  }
}

TEST_F(InstanceSocketTest, ConnectTellsNoServerBusyAndConnectedApart) {
  EXPECT_EQ(PipeClient::Connect(Sock()).state(), PipeClient::State::noServer);

  // A socket file that nobody listens on any more (an ended instance).
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Sock().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_EQ(PipeClient::Connect(Sock()).state(), PipeClient::State::noServer);
  EXPECT_FALSE(PipeServer::Listen(Sock(), false)) << "a stale file is kept without the lock";

  auto server = PipeServer::Listen(Sock(), true);
  ASSERT_TRUE(server) << server.error().message();
  // Nothing accepts: the queue fills up and the next client is busy.
  std::vector<PipeClient> queued;
  PipeClient::State last = PipeClient::State::connected;
  for (int i = 0; i < 64 && last == PipeClient::State::connected; ++i) {
    queued.push_back(PipeClient::Connect(Sock()));
    last = queued.back().state();
  }
  ASSERT_EQ(last, PipeClient::State::busy);
  EXPECT_GE(queued.size(), static_cast<size_t>(kPipeBacklog));

  // A busy client waits for room: once the server takes one, it gets in.
  std::thread taker([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto c = (*server)->Accept(ctx);
    EXPECT_TRUE(c && c->has_value());
  });
  auto waited = PipeClient::Open(Sock(), 10s);
  taker.join();
  EXPECT_EQ(waited.state(), PipeClient::State::connected);
}

TEST_F(InstanceSocketTest, ServerRemovesOnlyItsOwnFileAndEndsWithItsContext) {
  auto server = PipeServer::Listen(Sock(), true);
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::lstat(Sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] { cancel(); });
  auto none = (*server)->Accept(ctx);
  stopper.join();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  (*server)->Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(Sock())));

  // A file that replaced the server's is not this server's to remove.
  auto second = PipeServer::Listen(Sock(), true);
  ASSERT_TRUE(second);
  ASSERT_TRUE(fs::remove(Sock()));
  std::ofstream(Sock()) << "someone else";
  (*second)->Close();
  EXPECT_TRUE(fs::exists(Sock()));
}

TEST_F(InstanceSocketTest, SameApplicationNeedsThisUserAndThisExecutable) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The other end is this process: the same user and executable.
  EXPECT_TRUE(sameApplication(pair[0]));
  auto me = SocketPeer(pair[0]);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->pid, ::getpid());

  EXPECT_FALSE(
      sameApplication(pair[0], [](int) -> std::optional<PeerCredentials> { return std::nullopt; }));
  EXPECT_FALSE(sameApplication(pair[0], [&](int) -> std::optional<PeerCredentials> {
    return PeerCredentials{::getpid(), ::getuid() + 1};
  }));

  // Another executable of this user.
  pid_t other = 0;
  char sleepProg[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepProg, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&other, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // Wait until the child runs the new program, not this one's copy.
  auto until = std::chrono::steady_clock::now() + 10s;
  std::error_code ec;
  while (fs::read_symlink("/proc/" + std::to_string(other) + "/exe", ec) ==
             fs::read_symlink("/proc/self/exe") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(sameApplication(pair[0], [&](int) -> std::optional<PeerCredentials> {
    return PeerCredentials{other, ::getuid()};
  }));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace murvane::platform
