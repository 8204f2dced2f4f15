// The real murvane under floods of connections: held at its descriptor
// limit by connections that never speak, it must not spin while it cannot
// accept, and it must serve again once the flood is gone; at its connection
// cap, silent connections make room for a paired device; a request with a
// wrong token ends its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "murvane_process.h"

namespace murvane::e2e {
namespace {

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces) start after ")".
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) {
      utime = std::stoll(field);
    } else if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

int ConnectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(LanLimitsE2E, AtItsDescriptorLimitMurvaneWaitsQuietlyAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open files of their own (to read the memory map,
  // to report), which a process held at its descriptor limit cannot.
  GTEST_SKIP() << "not meaningful under a sanitizer";
#endif
  MurvaneProcess m;
  ASSERT_TRUE(m.Start() && m.WaitListening());
  const int port = std::stoi(m.Port());
  const std::string token = m.Config()["token"].get<std::string>();
  rlimit lim{256, 256};
  ASSERT_EQ(::prlimit(m.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

  // More silent connections than the program has descriptors left, from
  // several addresses so that no per-peer bound stops them first. What it
  // cannot accept waits in the listen backlog.
  std::vector<int> flood;
  for (int host = 2; host < 10; ++host) {
    for (int i = 0; i < 40; ++i) {
      int fd = ConnectFrom("127.0.0." + std::to_string(host), port);
      if (fd >= 0) {
        flood.push_back(fd);
      }
    }
  }
  ASSERT_GT(flood.size(), 300u);
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors(m.pid()) >= 250; }, 10s));

  // Held at the limit (well within the header timeout that would end the
  // flood): a spinning accept loop would burn a whole core here.
  double before = CpuSeconds(m.pid());
  std::this_thread::sleep_for(2s);
  double used = CpuSeconds(m.pid()) - before;
  EXPECT_LT(used, 0.5) << "CPU seconds used in 2 s at the descriptor limit";

  for (int fd : flood) {
    ::close(fd);
  }
  std::string ping =
      "curl -sk -o /dev/null -w '%{http_code}' --max-time 5 -H 'Authorization: Bearer " + token +
      "' https://127.0.0.1:" + std::to_string(port) + "/api/v1/lan/ping";
  EXPECT_TRUE(Eventually([&] { return Shell(ping) == "200"; }, 20s));
  EXPECT_EQ(m.Stop(), 0);
}

size_t Threads(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST(LanLimitsE2E, AtItsConnectionCapMurvaneAnswersAPairedPeerAndEndsWrongTokenConnections) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 8'000) {
    GTEST_SKIP() << "needs 8,000 descriptors";
  }
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, 8'000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  MurvaneProcess m;
  ASSERT_TRUE(m.Start() && m.WaitListening());
  const int port = std::stoi(m.Port());
  const std::string token = m.Config()["token"].get<std::string>();
  auto ping = [&](const std::string& bearer, const std::string& curlOptions) {
    return Shell("curl -sk --max-time 10 " + curlOptions + " -H 'Authorization: Bearer " + bearer +
                 "' https://127.0.0.1:" + std::to_string(port) + "/api/v1/lan/ping");
  };
  ASSERT_EQ(ping(token, "-o /dev/null -w '%{http_code}'"), "200");
  const size_t threads = Threads(m.pid());

  // 5,000 connections that never speak, 50 from each of 100 addresses:
  // ten times the cap of 512, none over the 64 of one address.
  std::vector<int> flood;
  for (int i = 0; i < 5'000; ++i) {
    int fd = ConnectFrom("127.0.0." + std::to_string(2 + i % 100), port);
    if (fd >= 0) {
      flood.push_back(fd);
    }
  }
  EXPECT_EQ(flood.size(), 5'000u);
  EXPECT_EQ(ping(token, "-o /dev/null -w '%{http_code}'"), "200");
  // A wrong token is answered, and its connection is not kept.
  std::string refused = ping("wrong", "-o /dev/null -D -");
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos) << refused;
  EXPECT_LE(Threads(m.pid()), threads + 2) << "no thread per connection";
  for (int fd : flood) {
    ::close(fd);
  }
  EXPECT_EQ(m.Stop(), 0);
}

}  // namespace
}  // namespace murvane::e2e
