// The LAN server under hostile clients: oversized heads, floods of idle
// connections, bodies that stall, huge sizes, threads that cannot start.
#include <utility>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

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
using testing::ServerEnvOptions;
using testing::TempDir;
using testing::ThreadCount;
using testing::kPing;
namespace fs = std::filesystem;

// Sanitizers keep freed memory in quarantine and add shadow memory, so
// resident-memory figures mean nothing under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

// Resident memory of this process.
int64_t RssBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoll(line.substr(6)) * 1024;
    }
  }
  return -1;
}

// Raises the descriptor limit to at least n; false when the hard limit is
// lower.
bool RaiseFdLimit(rlim_t n) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < n) {
    return false;
  }
  lim.rlim_cur = std::max(lim.rlim_cur, n);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Plain TCP connections that never start a handshake.
std::vector<int> ConnectPlain(int port, size_t n) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

TEST(LanHardeningTest, OversizedHeadsAreRefusedAndTheServerGoesOn) {
  ServerEnv env(nullptr);
  const int port = env.server->Port();
  const std::string big(70'000, 'a');
  struct Case {
    std::string name;
    std::string request;
    std::vector<int> statuses;  // any of these
  };
  std::string manyFields;
  for (int i = 0; manyFields.size() <= (1 << 20); ++i) {
    manyFields += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  for (const auto& c : std::vector<Case>{
           {"a 70,000-byte value",
            "GET /api/v1/lan/ping HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
            {431}},
           {"a 70,000-byte name",
            "GET /api/v1/lan/ping HTTP/1.1\r\n" + big + ": v\r\n\r\n",
            {431, 400}},
           {"a header block over 1 MiB",
            "GET /api/v1/lan/ping HTTP/1.1\r\n" + manyFields + "\r\n",
            {431}},
           // Refused for its token before the body; the trailer then ends
           // the drain, and with it the connection.
           {"a trailer with a 70,000-byte field",
            "POST /api/v1/lan/push HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n0\r\nX-Trailer: " +
                big + "\r\n\r\n",
            {401}},
       }) {
    SCOPED_TRACE(c.name);
    RawTlsClient client(port);
    ASSERT_TRUE(client.connected());
    client.Send(c.request);  // the server may close before taking it all
    client.Read(seconds(10));
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), client.status()), c.statuses.end())
        << client.Read(milliseconds(0)).substr(0, 200);
    EXPECT_TRUE(client.ClosedWithin(seconds(10)));
    EXPECT_EQ(Ping(port), 200);
  }
}

TEST(LanHardeningTest, IdleConnectionsCostNoThreadAndAPingIsStillAnswered) {
  if (!RaiseFdLimit(16'000)) {
    GTEST_SKIP() << "needs 16,000 descriptors";
  }
  // A clock that stands still: the connections may take longer to open
  // than the header timeout, which would close the first ones.
  FakeClock clock;
  ServerEnv env(ServerEnvOptions{.clock = &clock, .tweak = [](ServerOptions& o) {
                                   o.maxConnections = 7'000;
                                   o.maxConnectionsPerPeer = 7'000;
                                 }});
  const int port = env.server->Port();
  ASSERT_EQ(Ping(port), 200);  // the pool now has its first thread
  IdleTlsConnections tls(port, 3'000);
  const size_t before = ThreadCount();
  ASSERT_EQ(tls.handshaken(), 3'000u);
  auto plain = ConnectPlain(port, 3'000);
  ASSERT_EQ(plain.size(), 3'000u);
  ASSERT_TRUE(
      testing::Eventually([&] { return env.server->OpenConnections() >= 6'000; }, seconds(120)));

  EXPECT_EQ(Ping(port), 200);
  // No thread per connection: only the handler that served the ping.
  EXPECT_LE(ThreadCount(), before + 1);
  EXPECT_LE(env.server->HandlerThreads(), 1u);
  for (int fd : plain) {
    ::close(fd);
  }
}

TEST(LanHardeningTest, ConnectionsBeyondTheCapsAreClosedOrMakeRoom) {
  ServerEnv env(ServerEnvOptions{.tweak = [](ServerOptions& o) {
    o.maxConnections = 12;
    o.maxConnectionsPerPeer = 5;
  }});
  const int port = env.server->Port();
  std::vector<std::unique_ptr<RawTlsClient>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<RawTlsClient>(port));
    ASSERT_TRUE(held.back()->connected());
  }
  // A sixth from the same address gets no handshake at all.
  EXPECT_FALSE(RawTlsClient(port).connected());
  // Another peer is served.
  EXPECT_EQ(Ping(port, "127.0.0.2"), 200);
  // Fill the server up from two more peers.
  for (const auto& [source, n] : {std::pair{"127.0.0.3", 5}, std::pair{"127.0.0.4", 2}}) {
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<RawTlsClient>(port, source));
      ASSERT_TRUE(held.back()->connected());
    }
  }
  ASSERT_TRUE(testing::Eventually([&] { return env.server->OpenConnections() == 12; }));
  // At the cap, none of them having sent a request, the oldest makes room
  // for a newcomer from a fifth address, which is served.
  EXPECT_EQ(Ping(port, "127.0.0.5"), 200);
  EXPECT_TRUE(held.front()->ClosedWithin(seconds(10)));
  EXPECT_FALSE(held[1]->ClosedWithin(milliseconds(100)));
  held.clear();
  ASSERT_TRUE(testing::Eventually([&] { return env.server->OpenConnections() == 0; }));
  EXPECT_EQ(Ping(port, "127.0.0.5"), 200);
}

TEST(LanHardeningTest, TheRestOfARefusedBodyIsDrainedWithinTheIdleLimit) {
  FakeClock clock;
  ServerEnv env(&clock);
  RawTlsClient client(env.server->Port());
  ASSERT_TRUE(client.connected());
  // A connection that has been served (an error before that, or a refused
  // token, would end it) ...
  ASSERT_TRUE(client.Send(kPing));
  client.Read(seconds(10));
  ASSERT_EQ(client.status(), 200);
  client.Clear();
  // ... then a request with the token but the wrong method: refused before
  // the body, of which only 10 bytes ever come.
  ASSERT_TRUE(
      client.Send("PUT /api/v1/lan/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-123\r\n"
                  "Content-Length: 100000\r\n\r\n0123456789"));
  client.Read(seconds(10));
  ASSERT_EQ(client.status(), 405);
  // The upload sweeper's timer and the drain's deadline.
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(seconds(59));
  EXPECT_FALSE(client.ClosedWithin(milliseconds(200)));
  clock.Advance(seconds(1));
  EXPECT_TRUE(client.ClosedWithin(seconds(10)));
}

TEST(LanHardeningTest, StalledChunkPutsHoldLittleMemory) {
  ServerEnv env(ServerEnvOptions{.tweak = [](ServerOptions& o) { o.maxConnectionsPerPeer = 256; }});
  const int port = env.server->Port();
  constexpr int64_t kChunk = 16 << 20;
  constexpr int kPuts = 200;
  RawTlsClient init(port);
  ASSERT_TRUE(init.Send(
      "POST /api/v1/lan/multipart/init HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer tok-123\r\nX-Murvane-Chunk-Size: 16777216\r\n" +
      ServerEnv::ItemHeaders("b-big", "big.bin", kChunk * kPuts) + "Content-Length: 0\r\n\r\n"));
  init.Read(seconds(10));
  ASSERT_EQ(init.status(), 200) << init.Read(milliseconds(0));
  auto reply = ParseJson(init.body());
  ASSERT_TRUE(reply);
  const std::string id = (*reply)["transfer_id"].get<std::string>();

  const int64_t idle = RssBytes();
  std::vector<std::unique_ptr<RawTlsClient>> puts;
  for (int i = 0; i < kPuts; ++i) {
    // From 20 addresses: one address has only a quarter of the pool.
    puts.push_back(std::make_unique<RawTlsClient>(port, "127.0.0." + std::to_string(2 + i % 20)));
    ASSERT_TRUE(puts.back()->connected());
    ASSERT_TRUE(puts.back()->Send("PUT /api/v1/lan/multipart/" + id + "/" + std::to_string(i) +
                                  " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-123\r\n"
                                  "Content-Length: 16777216\r\n\r\nx"));
  }
  ASSERT_TRUE(testing::Eventually([&] { return env.server->HandlerThreads() >= 64; }));
  std::this_thread::sleep_for(milliseconds(300));
  const int64_t held = RssBytes();
  if (kMemoryMeasurable) {
    EXPECT_LE(held - idle, int64_t{256} << 20) << "held " << (held >> 20) << " MiB";
  }

  puts.clear();  // each read fails, each handler answers and ends
  ASSERT_TRUE(testing::Eventually([&] { return env.server->OpenConnections() <= 1; }));
  std::this_thread::sleep_for(milliseconds(300));
  if (kMemoryMeasurable) {
    EXPECT_LE(RssBytes() - idle, int64_t{64} << 20) << "after " << (RssBytes() >> 20) << " MiB";
  }
}

TEST(LanHardeningTest, ASizeBeyondTheChunkCountIsRefusedBeforeAnyFile) {
  for (bool tmpfs : {false, true}) {
    SCOPED_TRACE(tmpfs ? "staging on /dev/shm" : "staging on disk");
    TempDir shm("/dev/shm");
    ServerEnv env(ServerEnvOptions{.stagingRoot = tmpfs ? shm.path() / "staging" : fs::path()});
    auto files = [&] {
      size_t n = 0;
      for (const auto& e : fs::recursive_directory_iterator(env.stagingRoot)) {
        n += e.is_regular_file() ? 1 : 0;
      }
      return n;
    };
    const size_t before = files();
    for (int64_t size : {int64_t{9'223'372'036'854'775'807}, (int64_t{65'536} << 24) + 1}) {
      RawTlsClient c(env.server->Port());
      ASSERT_TRUE(
          c.Send("POST /api/v1/lan/multipart/init HTTP/1.1\r\nHost: x\r\n"
                 "Authorization: Bearer tok-123\r\nX-Murvane-Chunk-Size: 16777216\r\n" +
                 ServerEnv::ItemHeaders("b-huge", "huge.bin", size) + "Content-Length: 0\r\n\r\n"));
      c.Read(seconds(10));
      EXPECT_EQ(c.status(), 400) << size;
      EXPECT_NE(c.body().find("INVALID_CHUNK_COUNT"), std::string::npos) << c.body();
    }
    EXPECT_EQ(files(), before);
    EXPECT_EQ(env.server->ActiveMultipartSessions(), 0u);
  }
}

TEST(LanHardeningTest, AHandlerThreadThatCannotStartAnswers503) {
  std::atomic<bool> refuse{true};
  ServerEnv env(ServerEnvOptions{
      .tweak = [&](ServerOptions& o) { o.threadStartHook = [&] { return !refuse.load(); }; }});
  const int port = env.server->Port();
  RawTlsClient c(port);
  ASSERT_TRUE(c.Send(kPing));
  c.Read(seconds(10));
  EXPECT_EQ(c.status(), 503);
  EXPECT_TRUE(c.ClosedWithin(seconds(10)));
  refuse.store(false);
  EXPECT_EQ(Ping(port), 200);
}

}  // namespace
}  // namespace murvane::lan
