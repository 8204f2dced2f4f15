// The LAN server against peers that would lock the paired devices out: a
// flood of wrong-token keep-alive requests, thousands of silent connections
// at the connection cap, one address's stalled uploads, and a watcher
// thread that the system refuses.
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lan/idle_guard.h"
#include "lan/server_test_env.h"
#include "tests/support/idle_tls.h"

namespace murvane::lan {
namespace {

using murvane::testing::IdleTlsConnections;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Ping;
using testing::RawTlsClient;
using testing::ServerEnv;
using testing::ThreadCount;
using testing::kPing;
namespace fs = std::filesystem;

bool RaiseFdLimit(rlim_t n) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < n) {
    return false;
  }
  lim.rlim_cur = std::max(lim.rlim_cur, n);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A plain TCP connection from source that never starts a handshake.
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

std::string Source(int host) { return "127.0.0." + std::to_string(host); }

TEST(LanLimitsTest, AFloodWithoutTheTokenEndsEachConnectionAfterItsAnswer) {
  ServerEnv env(nullptr);
  const int port = env.server->Port();
  // Requests without a valid token, each asking to keep its connection.
  struct Refused {
    std::string request;
    int status;
  };
  const std::vector<Refused> refused = {
      {"GET /api/v1/lan/ping HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n", 401},
      {"GET /api/v1/lan/ping HTTP/1.1\r\nHost: x\r\n\r\n", 401},
      {"POST /api/v1/lan/control HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
       "Content-Length: 0\r\n\r\n",
       401},
      // With a body that never finishes.
      {"POST /api/v1/lan/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
       "Content-Length: 100000\r\n\r\n0123456789",
       401},
      // Answered before any token is looked at.
      {"GET /api/v1/lan/nothing-here HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"PUT /api/v1/lan/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
  };
  std::vector<std::unique_ptr<RawTlsClient>> flood;
  for (int host = 2; host < 10; ++host) {
    for (int i = 0; i < 40; ++i) {
      flood.push_back(std::make_unique<RawTlsClient>(port, Source(host)));
      ASSERT_TRUE(flood.back()->connected());
      ASSERT_TRUE(flood.back()->Send(refused[flood.size() % refused.size()].request));
    }
  }
  // The paired device is served meanwhile.
  EXPECT_EQ(Ping(port), 200);
  for (size_t i = 0; i < flood.size(); ++i) {
    auto& c = flood[i];
    c->Read(seconds(10));
    EXPECT_EQ(c->status(), refused[(i + 1) % refused.size()].status);
    EXPECT_NE(c->Read(milliseconds(0)).find("Connection: close"), std::string::npos)
        << c->Read(milliseconds(0));
  }
  // Every one of them is closed by the server, none kept for a next try.
  EXPECT_TRUE(testing::Eventually([&] { return env.server->OpenConnections() == 0; }, seconds(10)))
      << env.server->OpenConnections() << " still open";
  size_t open = 0;
  for (auto& c : flood) {
    open += c->ClosedWithin(seconds(1)) ? 0 : 1;
  }
  EXPECT_EQ(open, 0u);
  EXPECT_EQ(Ping(port, Source(2)), 200);
}

TEST(LanLimitsTest, APairedPeerIsServedWhileThousandsOfSilentConnectionsAreHeld) {
  if (!RaiseFdLimit(16'000)) {
    GTEST_SKIP() << "needs 16,000 descriptors";
  }
  ServerEnv env(nullptr);  // the caps as shipped: 512 in all, 64 per address
  const int port = env.server->Port();
  // A paired device's kept-alive connection, served before the flood.
  RawTlsClient paired(port);
  ASSERT_TRUE(paired.Send(kPing));
  paired.Read(seconds(10));
  ASSERT_EQ(paired.status(), 200);

  std::vector<std::string> sources;
  for (int host = 2; host <= 101; ++host) {
    sources.push_back(Source(host));
  }
  // 500 that finish their handshake and say nothing, then 5,000 that never
  // start one, 55 from each of 100 addresses.
  IdleTlsConnections tls(port, 500, sources);
  const size_t threads = ThreadCount();
  std::vector<int> plain;
  for (int i = 0; i < 5'000; ++i) {
    int fd = ConnectFrom(sources[static_cast<size_t>(i) % sources.size()], port);
    if (fd >= 0) {
      plain.push_back(fd);
    }
  }
  EXPECT_EQ(plain.size(), 5'000u);
  // Evicted connections leave as the server gets to them.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        size_t open = env.server->OpenConnections();
        return open >= 500 && open <= 512;
      },
      seconds(20)))
      << env.server->OpenConnections();

  // A new connection of a paired device is answered, and the kept one too.
  EXPECT_EQ(Ping(port), 200);
  paired.Clear();
  ASSERT_TRUE(paired.Send(kPing));
  paired.Read(seconds(10));
  EXPECT_EQ(paired.status(), 200);
  // No thread per connection: at most the handlers of the two pings (the
  // one before may not have gone idle yet when the next came).
  EXPECT_LE(ThreadCount(), threads + 2);
  EXPECT_LE(env.server->HandlerThreads(), 2u);
  for (int fd : plain) {
    ::close(fd);
  }
}

TEST(LanLimitsTest, OneAddressesStalledUploadsLeaveTheOthersServed) {
  ServerEnv env(nullptr);  // 64 handler threads, 16 for one address
  const int port = env.server->Port();
  constexpr int64_t kChunk = 16 << 20;
  constexpr int kPuts = 48;  // within the 64 connections of one address
  RawTlsClient init(port, Source(2));
  ASSERT_TRUE(init.Send(
      "POST /api/v1/lan/multipart/init HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer tok-123\r\nX-Murvane-Chunk-Size: 16777216\r\n" +
      ServerEnv::ItemHeaders("b-big", "big.bin", kChunk * kPuts) + "Content-Length: 0\r\n\r\n"));
  init.Read(seconds(10));
  ASSERT_EQ(init.status(), 200) << init.Read(milliseconds(0));
  auto reply = ParseJson(init.body());
  ASSERT_TRUE(reply);
  const std::string id = (*reply)["transfer_id"].get<std::string>();

  // Chunk uploads with the token from one address, each stalling after
  // its first byte.
  std::vector<std::unique_ptr<RawTlsClient>> puts;
  for (int i = 0; i < kPuts; ++i) {
    puts.push_back(std::make_unique<RawTlsClient>(port, Source(2)));
    ASSERT_TRUE(puts.back()->connected());
    ASSERT_TRUE(puts.back()->Send("PUT /api/v1/lan/multipart/" + id + "/" + std::to_string(i) +
                                  " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-123\r\n"
                                  "Content-Length: 16777216\r\n\r\nx"));
  }
  // A quarter of the pool takes them; the rest are refused at once.
  auto refused = [&] {
    int n = 0;
    for (auto& c : puts) {
      c->Read(milliseconds(0));
      n += c->status() == 429 ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(testing::Eventually([&] { return refused() == kPuts - 16; }, seconds(10)))
      << refused() << " refused";
  EXPECT_LE(env.server->HandlerThreads(), 16u);
  // Another address is served, while this one gets no more.
  EXPECT_EQ(Ping(port, Source(3)), 200);
  EXPECT_EQ(Ping(port), 200);
  EXPECT_EQ(Ping(port, Source(2)), 429);

  puts.clear();  // each stalled read fails, its handler answers and ends
  EXPECT_TRUE(testing::Eventually([&] { return Ping(port, Source(2)) == 200; }, seconds(10)));
}

TEST(LanLimitsTest, AnUploadWhoseWatcherCannotStartIsAnsweredAndTheServerGoesOn) {
  // The watcher of upload reads starts with the first one; here the system
  // refuses that thread, as under a tight process limit.
  std::atomic<bool> refuse{true};
  SetWatcherStartHookForTesting([&] { return !refuse.load(); });
  ServerEnv env(nullptr);
  const int port = env.server->Port();
  const std::string body(1000, 'x');
  RawTlsClient first(port);
  ASSERT_TRUE(first.Send(ServerEnv::PushHead("b1", "a.bin", 1000) + body));
  first.Read(seconds(10));
  EXPECT_GE(first.status(), 400) << first.Read(milliseconds(0));
  EXPECT_FALSE(fs::exists(env.Received("a.bin")));

  // Once threads can be had again, the next upload is watched and lands.
  refuse.store(false);
  RawTlsClient second(port);
  ASSERT_TRUE(second.Send(ServerEnv::PushHead("b2", "b.bin", 1000) + body));
  second.Read(seconds(10));
  EXPECT_EQ(second.status(), 200) << second.Read(milliseconds(0));
  EXPECT_TRUE(testing::Eventually([&] { return fs::exists(env.Received("b.bin")); }));
  SetWatcherStartHookForTesting(nullptr);
}

}  // namespace
}  // namespace murvane::lan
