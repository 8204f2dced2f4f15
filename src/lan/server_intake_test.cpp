// Push intake end to end: idle cuts on the fake clock, a failing random
// source, and a 1 GiB push from curl.
#include <sys/statvfs.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "lan/server_test_env.h"

namespace murvane::lan {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RawTlsClient;
using testing::ServerEnv;

// The running receive of name, once it has counted bytes.
std::optional<transfer::View> ReceivingTask(transfer::Registry& registry, const std::string& name,
                                            int64_t bytes) {
  auto until = std::chrono::steady_clock::now() + seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& v : registry.Snapshot()) {
      if (!v.Sending && v.Name == name && v.State == transfer::kRunning && v.Bytes == bytes) {
        return v;
      }
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return std::nullopt;
}

class IdleCutTest : public ::testing::Test {
 protected:
  // Moves the fake clock on one second at a time, each step once the idle
  // guard's tick and the upload sweeper's timer are armed again, so that
  // every tick is looked at. Stops early when the client has an answer or
  // the guard has ended; returns the seconds advanced.
  int Step(RawTlsClient& client, int n) {
    for (int i = 0; i < n; ++i) {
      if (client.status() != 0 || !clock_.WaitForTimers(2, seconds(2))) {
        return i;
      }
      clock_.Advance(seconds(1));
      client.Read(milliseconds(0));
    }
    return n;
  }

  FakeClock clock_;
  ServerEnv env_{&clock_};
};

TEST_F(IdleCutTest, AStalledBodyIsCutUnlessItsTaskIsHeld) {
  struct Case {
    std::string name;
    std::vector<int> pauses;  // seconds at which the pause is (re)reported
    int run;                  // seconds the clock runs
    std::optional<int> cutAt;
  };
  const int kLimit = 120;
  for (const auto& c : std::vector<Case>{
           // The first tick sees the bytes; the limit counts from there.
           {"stall", {}, 200, kLimit + 1},
           {"held, pause refreshed every 60 s", {0, 60, 120, 180, 240}, 300, std::nullopt},
           // Held until 90 s after the last report, then cut after the limit.
           {"pause gone stale", {0, 60}, 400, 60 + 90 - 1 + kLimit},
       }) {
    SCOPED_TRACE(c.name);
    const std::string name = "stall-" + std::to_string(c.pauses.size()) + ".bin";
    RawTlsClient client(env_.server->Port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(ServerEnv::PushHead("b-" + name, name, 1000) + std::string(100, 'x')));
    auto task = ReceivingTask(env_.registry, name, 100);
    ASSERT_TRUE(task);

    int elapsed = 0;
    for (size_t i = 0; i <= c.pauses.size(); ++i) {
      int until = i < c.pauses.size() ? c.pauses[i] : c.run;
      elapsed += Step(client, until - elapsed);
      if (client.status() != 0 || elapsed < until) {
        break;
      }
      if (i < c.pauses.size()) {
        ASSERT_TRUE(env_.registry.Apply({task->ID}, std::string(transfer::kPaused), false));
      }
    }
    // A cut answers at once; a held push must still be silent.
    client.Read(c.cutAt ? Duration(seconds(10)) : Duration(milliseconds(200)));
    if (c.cutAt) {
      EXPECT_EQ(client.status(), 500) << client.Read(milliseconds(0));
      EXPECT_NE(client.body().find("INGEST_FAILED"), std::string::npos);
      EXPECT_EQ(elapsed, *c.cutAt);
      EXPECT_FALSE(fs::exists(env_.Received(name)));
      continue;
    }
    // Not cut: once resumed, the push goes on and lands.
    EXPECT_EQ(client.status(), 0) << client.Read(milliseconds(0));
    ASSERT_TRUE(env_.registry.Apply({task->ID}, std::string(transfer::kRunning), false));
    ASSERT_TRUE(client.Send(std::string(900, 'y')));
    client.Read(seconds(10));
    EXPECT_EQ(client.status(), 200) << client.Read(milliseconds(0));
    EXPECT_EQ(ReadFile(env_.Received(name)).value_or(""),
              std::string(100, 'x') + std::string(900, 'y'));
  }
}

TEST(ServerRandomSourceTest, AFailingSourceFailsTheRequestInsteadOfATimeBasedId) {
  ServerEnv env(nullptr);
  SetRandomSourceForTesting([](std::span<uint8_t>) { return Fail("entropy unavailable"); });
  struct Restore {
    ~Restore() { SetRandomSourceForTesting(nullptr); }
  } restore;

  struct Case {
    std::string request;
    std::string answer;
  };
  const std::string initHead =
      "POST /api/v1/lan/multipart/init HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer tok-123\r\nContent-Length: 0\r\n" +
      ServerEnv::ItemHeaders("b2", "big.bin", 5'000'000) + "\r\n";
  for (const auto& c : std::vector<Case>{
           {ServerEnv::PushHead("b1", "a.bin", 5) + "hello",
            R"({"ok":false,"code":"INGEST_FAILED","error":"接收中断，请检查接收目录或网络"})"},
           {initHead, R"({"ok":false,"code":"CREATE_CACHE_FAILED","error":"无法创建接收缓存"})"},
       }) {
    RawTlsClient client(env.server->Port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request));
    client.Read(seconds(10));
    EXPECT_EQ(client.status(), 500) << c.request;
    EXPECT_EQ(client.body(), c.answer + "\n");
  }
  // No task was registered under a stand-in id, and nothing was received.
  EXPECT_TRUE(env.registry.Snapshot().empty());
  EXPECT_EQ(env.server->ActiveMultipartSessions(), 0u);
  EXPECT_FALSE(fs::exists(env.Received("a.bin")));
}

// Writes size pseudo-random bytes (no sparse blocks) and returns their
// SHA-256.
std::string WriteRandomFile(const fs::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  Sha256Hasher hasher;
  std::vector<uint64_t> block(1 << 19);  // 4 MiB
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {  // splitmix64
      uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
    auto n = static_cast<size_t>(std::min<int64_t>(left, int64_t(block.size() * 8)));
    std::string_view bytes(reinterpret_cast<const char*>(block.data()), n);
    out.write(bytes.data(), static_cast<std::streamsize>(n));
    hasher.Update(bytes);
    left -= static_cast<int64_t>(n);
  }
  return HexEncode(hasher.Finish());
}

std::string FileSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256Hasher hasher;
  std::vector<char> buf(4 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  return HexEncode(hasher.Finish());
}

// Needs about 3 GiB in the temporary folder (the source, the staged copy and
// the received file); skip it with --gtest_filter=-*LargeDisk* where disk is
// short.
TEST(ServerLargeDiskTest, OneGiBPushFromCurlLandsByteIdentical) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(fs::temp_directory_path().c_str(), &st), 0);
  const uint64_t freeBytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (freeBytes < (3ULL << 30)) {
    GTEST_SKIP() << "needs 3 GiB free in " << fs::temp_directory_path() << ", has "
                 << (freeBytes >> 20) << " MiB";
  }
  ServerEnv env(nullptr);
  const int64_t size = 1LL << 30;
  testing::TempDir src;
  const fs::path file = src.path() / "one-gib.bin";
  const std::string want = WriteRandomFile(file, size);
  const fs::path trace = src.path() / "curl-trace.txt";

  // curl asks for "100 Continue" before a large body; an answer that never
  // came would hold the upload back (for 120 s here, so it would show).
  // --data-binary reads its file into memory and refuses one of 1 GiB, so
  // the body streams from the file with -T under POST, as a sender would.
  std::string cmd =
      "curl -sk -v --expect100-timeout 120 -o - -w '\\n%{http_code}' -H 'Expect: 100-continue' "
      "-H 'Authorization: Bearer tok-123' -H 'X-Murvane-Kind: file' "
      "-H 'X-Murvane-Batch-Id: big1' -H 'X-Murvane-Batch-Index: 0' "
      "-H 'X-Murvane-Batch-Total: 1' -H 'X-Murvane-From-Id: phone-1' "
      "-H 'X-Murvane-To-Id: win-self' -H 'X-Murvane-Filename: one-gib.bin' "
      "-H 'X-Murvane-Size: " +
      std::to_string(size) + "' -X POST -T " + file.string() +
      " 'https://127.0.0.1:" + std::to_string(env.server->Port()) + "/api/v1/lan/push' 2>" +
      trace.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  ::pclose(p);
  fs::remove(file);

  EXPECT_EQ(out, "{\"ok\":true,\"mode\":\"lan\",\"bytes\":1073741824}\n\n200");
  std::string log = ReadFile(trace).value_or("");
  EXPECT_NE(log.find("> Expect: 100-continue"), std::string::npos) << log;
  EXPECT_NE(log.find("< HTTP/1.1 100 Continue"), std::string::npos) << log;
  ASSERT_TRUE(fs::exists(env.Received("one-gib.bin")));
  EXPECT_EQ(fs::file_size(env.Received("one-gib.bin")), static_cast<uintmax_t>(size));
  EXPECT_EQ(FileSha256(env.Received("one-gib.bin")), want);
}

}  // namespace
}  // namespace murvane::lan
