// LAN multipart uploads against the stand-in: the fallback to one request,
// retries per chunk, the end of an upload whose chunk fails for good or
// whose caller cancels, a reply of one byte per chunk, and the LAN limits
// and single attempts of an upload through a recovery session.
#include "sender/multipart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "fault_proxy/fault_proxy.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/push_test_util.h"
#include "sender/sender_testing.h"

namespace murvane::sender {
namespace {

using testing::PatternItem;
using testing::Requests;

constexpr auto kInit = "/api/v1/lan/multipart/init";
constexpr auto kPush = "/api/v1/lan/push";
constexpr auto kComplete = "/api/v1/lan/multipart/t1/complete";
constexpr int64_t kMiB = 1024 * 1024;

std::string Chunk(int64_t i) { return "/api/v1/lan/multipart/t1/" + std::to_string(i); }

TEST(ChunkPlan, CountsAndOffsetsWithoutOverflow) {
  struct Case {
    int64_t size, reply, count, lastOffset, lastLength;
  };
  for (const Case& c : {
           Case{20 * kMiB, 8 * kMiB, 3, 16 * kMiB, 4 * kMiB},
           Case{20 * kMiB, 0, 5, 16 * kMiB, 4 * kMiB},
           Case{20 * kMiB, -5, 5, 16 * kMiB, 4 * kMiB},
           Case{0, 0, 1, 0, 0},
           Case{1, 0, 1, 0, 1},
           Case{1 << 30, 1, 1 << 30, (1 << 30) - 1, 1},
           Case{INT64_MAX, 1, INT64_MAX, INT64_MAX - 1, 1},
           Case{INT64_MAX, 4 * kMiB, INT64_MAX / (4 * kMiB) + 1, INT64_MAX / (4 * kMiB) * 4 * kMiB,
                INT64_MAX % (4 * kMiB)},
           Case{INT64_MAX, INT64_MAX, 1, 0, INT64_MAX},
           Case{5, INT64_MAX, 1, 0, 5},
       }) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.reply));
    chunkPlan p = chunkPlan::For(c.size, c.reply, 4 * kMiB);
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(p.Offset(p.count - 1), c.lastOffset);
    EXPECT_EQ(p.Length(p.count - 1), c.lastLength);
    EXPECT_EQ(p.Offset(0), 0);
  }
}

TEST(ChunkQueue, FixedSizeAscendingEachIndexOnce) {
  // The queue is a counter, whatever the count: no entry per chunk.
  static_assert(sizeof(chunkQueue) <= 2 * sizeof(int64_t));
  chunkQueue huge(INT64_MAX);
  EXPECT_EQ(huge.Take(), 0);
  EXPECT_EQ(huge.Take(), 1);
  EXPECT_EQ(huge.Take(), 2);

  constexpr int64_t kCount = 100000;
  chunkQueue q(kCount);
  std::mutex mu;
  std::vector<int64_t> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<int64_t> mine;
      while (auto i = q.Take()) {
        mine.push_back(*i);
      }
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(static_cast<int64_t>(all.size()), kCount);
  for (int64_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(all[static_cast<size_t>(i)], i);
  }
  EXPECT_FALSE(q.Take());
}

// A recovery session that records what the upload asks of it.
class scriptedSession final : public lanRecoverySession {
 public:
  Status check() override {
    ++checks;
    if (checkErr) {
      return Fail(*checkErr);
    }
    return Ok();
  }
  void close() override { ++closes; }
  Status put(const Context&, const HTTPClient&, const std::string& url, int64_t index, int64_t,
             int64_t) override {
    std::lock_guard lock(mu);
    puts.emplace_back(index, url);
    if (putErr) {
      return Fail(*putErr);
    }
    return Ok();
  }
  std::atomic<int> checks{0};
  std::atomic<int> closes{0};
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> puts;
  std::optional<Error> checkErr;
  std::optional<Error> putErr;
};

// A decorator that offers trackLANSession.
class trackingTransport final : public Transport, public lanSessionTracker {
 public:
  explicit trackingTransport(std::shared_ptr<Transport> next) : next_(std::move(next)) {}
  Result<Response> RoundTrip(const Context& ctx, net::Request req) override {
    return next_->RoundTrip(ctx, std::move(req));
  }
  Status trackLANSession(const std::string& id, int64_t size, int64_t count) override {
    tracked.push_back(id + "/" + std::to_string(size) + "/" + std::to_string(count));
    if (onTrack) {
      onTrack();
    }
    if (err) {
      return Fail(*err);
    }
    return Ok();
  }
  std::vector<std::string> tracked;
  std::function<void()> onTrack;
  std::optional<Error> err;

 private:
  std::shared_ptr<Transport> next_;
};

class MultipartTest : public testing::SenderFixture {
 public:
  MultipartTest() {
    auto started = standin::Server::Start({.clock = &quiet, .bodyLimit = 1024});
    EXPECT_TRUE(started);
    peer = std::move(*started);
    s = Make();
    client = newPinnedLANClient(s->io(), peer->identity().fingerprint, Duration{0});
    target.device_id = "peer-1";
    addr = "127.0.0.1:" + std::to_string(peer->Port());
  }
  // The item's upload with up to workers chunks at once.
  PushOutcome Upload(uploadItem& item, int workers = 4, const Context& ctx = Context::Background(),
                     const std::string& at = "") {
    if (!item.task) {
      Register(item);
    }
    return s->pushLANMultipart(WithLANTask(ctx, item.task), at.empty() ? addr : at, client, workers,
                               Cfg(), target, item);
  }
  void Init(const std::string& reply) { peer->Script(kInit, standin::Answer{.body = reply}); }
  void Complete(int64_t size) {
    peer->Script(kComplete,
                 standin::Answer{.body = R"({"ok":true,"bytes":)" + std::to_string(size) +
                                         R"(,"transfer_id":"t1"})"});
  }
  void OkChunks(int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
      peer->Script(Chunk(i), standin::Answer{.body = R"({"ok":true})"});
    }
  }
  // Chunks that answer only once their request ends (the stand-in's clock
  // never moves).
  void HangingChunks(int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
      peer->Script(Chunk(i), standin::Answer{.delay = std::chrono::hours(1)});
    }
  }
  ~MultipartTest() override {
    // Chunks left hanging answer now, so the stand-in closes at once.
    quiet.Advance(std::chrono::hours(2));
  }
  std::shared_ptr<scriptedSession> UseSession() {
    auto session = std::make_shared<scriptedSession>();
    SetLANRecoveryForTesting(
        *s,
        [session](const config::Config&, const protocol::DeviceInfo&,
                  const uploadItem&) -> Result<std::shared_ptr<lanRecoverySession>> {
          return std::shared_ptr<lanRecoverySession>(session);
        });
    return session;
  }

  FakeClock quiet;
  std::unique_ptr<standin::Server> peer;
  std::shared_ptr<senderEngine> s;
  HTTPClient client;
  protocol::DeviceInfo target;
  std::string addr;
};

TEST_F(MultipartTest, InitNotFoundWithoutCodeFallsBackToOnePush) {
  peer->Script(kPush, standin::Answer{.body = R"({"ok":true,"bytes":5000})"});
  for (const std::string& body :
       {std::string("404 page not found"), std::string(R"({"ok":false,"code":"NOT_FOUND"})")}) {
    peer->Script(kInit, standin::Answer{.status = 404, .body = body});
    uploadItem item = PatternItem("b1", 0, 1, "a.bin", 5000);
    PushOutcome out = Upload(item);
    ASSERT_FALSE(out.err) << out.err->message();
    EXPECT_EQ(out.result.Mode, "lan");
  }
  // Without a session a 404 falls back whatever its code.
  EXPECT_EQ(peer->Count(kPush), 2u);

  auto session = UseSession();
  peer->Script(kInit, standin::Answer{.status = 404, .body = "not found"});
  uploadItem plain = PatternItem("b2", 0, 1, "b.bin", 5000);
  ASSERT_FALSE(Upload(plain).err);
  EXPECT_EQ(session->checks.load(), 1) << "the session is checked before the fallback";
  EXPECT_EQ(peer->Count(kPush), 3u);

  peer->Script(
      kInit, standin::Answer{.status = 404, .body = R"({"ok":false,"code":"SESSION_NOT_FOUND"})"});
  uploadItem coded = PatternItem("b3", 0, 1, "c.bin", 5000);
  PushOutcome out = Upload(coded);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(AsAPIError(*out.err)->Code, "SESSION_NOT_FOUND");
  EXPECT_EQ(peer->Count(kPush), 3u) << "a coded 404 through a session gets nothing more";
  EXPECT_EQ(coded.task.State(), "failed") << "a session's upload fails its task";
  EXPECT_EQ(session->closes.load(), 2);
}

TEST_F(MultipartTest, InitRefusals) {
  struct Case {
    standin::Answer answer;
    int status;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {{.body = R"({"ok":false,"code":"BUSY","error":"later"})"}, 200, "BUSY"},
           {{.body = R"({"ok":true,"transfer_id":"  "})"}, 200, ""},
           {{.status = 429, .body = R"({"ok":false,"code":"TOO_MANY_SESSIONS"})"},
            429,
            "TOO_MANY_SESSIONS"},
       }) {
    peer->Script(kInit, c.answer);
    uploadItem item = PatternItem("b1", 0, 1, "a.bin", 5000);
    PushOutcome out = Upload(item);
    ASSERT_TRUE(out.err);
    auto api = AsAPIError(*out.err);
    ASSERT_TRUE(api) << out.err->message();
    EXPECT_EQ(api->StatusCode, c.status);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(item.task.State(), "running") << "without a session the caller decides";
  }
  peer->Script(kInit, standin::Answer{.body = "{not json"});
  uploadItem item = PatternItem("b1", 0, 1, "a.bin", 5000);
  PushOutcome out = Upload(item);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->message().starts_with("decode LAN multipart init response: "))
      << out.err->message();
  EXPECT_EQ(Requests(*peer, "/api/v1/lan/multipart/t1").size(), 0u);
}

TEST_F(MultipartTest, RefusedChunkIsNotRetriedAResetOneIsTriedThreeTimes) {
  Init(R"({"ok":true,"transfer_id":"t1","chunk_size":8192})");
  Complete(8192);
  peer->Script(Chunk(0),
               standin::Answer{.status = 413, .body = R"({"ok":false,"code":"TOO_LARGE"})"});
  uploadItem refused = PatternItem("b1", 0, 1, "a.bin", 8192);
  PushOutcome out = Upload(refused);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(AsAPIError(*out.err)->StatusCode, 413);
  EXPECT_EQ(peer->Count(Chunk(0)), 1u);
  EXPECT_EQ(peer->Count(kComplete), 0u);

  // Through the fault proxy, which resets every connection from the moment
  // the receiver's session was handed out.
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peer->Port()});
  ASSERT_TRUE(proxy);
  auto tracker = std::make_shared<trackingTransport>(client.Decorator());
  client = HTTPClient(client.Direct(), client.TLS(), Duration{0}, tracker);
  size_t before = 0;
  tracker->onTrack = [&] {
    before = (*proxy)->Connections();
    (*proxy)->Reset();
  };
  OkChunks(0, 1);
  uploadItem reset = PatternItem("b2", 0, 1, "b.bin", 8192);
  out = Upload(reset, 4, Context::Background(), (*proxy)->Address());
  ASSERT_TRUE(out.err);
  EXPECT_FALSE(AsAPIError(*out.err)) << out.err->message();
  EXPECT_EQ(tracker->tracked, (std::vector<std::string>{"t1/8192/1"}));
  EXPECT_EQ((*proxy)->Connections() - before, 3u) << "three tries, each on a new connection";
  EXPECT_EQ(peer->Count(kComplete), 0u);
}

TEST_F(MultipartTest, ChunkFailingForGoodStopsTheUpload) {
  Init(R"({"ok":true,"transfer_id":"t1","chunk_size":1000})");
  Complete(10000);
  OkChunks(0, 2);
  HangingChunks(3, 10);
  // Chunk 3 of 10 fails once the chunks after it are on their way.
  peer->Route(Chunk(2), [this](const standin::Recorded&) {
    for (int64_t i = 3; i < 6; ++i) {
      EXPECT_TRUE(peer->WaitForArrivals(Chunk(i), 1));
    }
    return standin::Answer{.status = 400, .body = R"({"ok":false,"code":"BAD_CHUNK"})"};
  });
  uploadItem item = PatternItem("b1", 0, 1, "ten.bin", 10000);
  PushOutcome out = Upload(item, 4);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(AsAPIError(*out.err)->Code, "BAD_CHUNK");
  for (int64_t i = 6; i < 10; ++i) {
    EXPECT_EQ(peer->Count(Chunk(i)), 0u) << "chunk " << i << " started after the failure";
  }
  // The chunks still running were aborted: the upload is over while their
  // answers are not due for an hour.
  EXPECT_EQ(peer->Count(kComplete), 0u);
}

TEST_F(MultipartTest, CallerCancelDuringChunksSendsNoComplete) {
  Init(R"({"ok":true,"transfer_id":"t1","chunk_size":1000})");
  Complete(10000);
  HangingChunks(0, 10);
  auto [ctx, cancel] = WithCancel(Context::Background());
  uploadItem item = PatternItem("b1", 0, 1, "ten.bin", 10000);
  Register(item);
  auto pending = std::async(std::launch::async, [&, c = ctx] { return Upload(item, 4, c); });
  for (int64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(peer->WaitForArrivals(Chunk(i), 1));
  }
  cancel();
  PushOutcome out = pending.get();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(ErrContextCanceled)) << out.err->message();
  EXPECT_EQ(peer->Count(kComplete), 0u);
  for (int64_t i = 4; i < 10; ++i) {
    EXPECT_EQ(peer->Count(Chunk(i)), 0u);
  }
}

TEST_F(MultipartTest, OneByteChunksOfAGigabyteStartAtOnce) {
  // The receiver's reply is not bounded without a session: one chunk per
  // byte of a 1 GiB item. The upload starts at once, at fixed memory.
  Init(R"({"ok":true,"transfer_id":"t1","chunk_size":1})");
  HangingChunks(0, 8);
  auto [ctx, cancel] = WithCancel(Context::Background());
  uploadItem item = PatternItem("b1", 0, 1, "giga.bin", 1 << 30);
  Register(item);
  auto pending = std::async(std::launch::async, [&, c = ctx] { return Upload(item, 4, c); });
  for (int64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(peer->WaitForArrivals(Chunk(i), 1));
  }
  auto init = Requests(*peer, kInit);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].headers.Value("X-Murvane-Chunk-Count"), "256");
  cancel();
  PushOutcome out = pending.get();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(peer->Count(kComplete), 0u);
}

TEST_F(MultipartTest, SessionChecksTheReceiversGeometry) {
  Complete(20 * kMiB);
  OkChunks(0, 5);
  const std::vector<std::string> outside = {
      R"({"ok":true,"transfer_id":"t1","chunk_size":33554432})",
      R"({"ok":true,"transfer_id":"t1","chunk_count":4})",
      R"({"ok":true,"transfer_id":"t1","mode":"stream"})",
      R"({"ok":true,"transfer_id":"t1","chunk_size":-1})",
  };
  {
    auto session = UseSession();
    for (const auto& reply : outside) {
      SCOPED_TRACE(reply);
      Init(reply);
      uploadItem item = PatternItem("b1", 0, 1, "a.bin", 20 * kMiB);
      PushOutcome out = Upload(item);
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->message(), "无效的局域网分片参数");
      EXPECT_EQ(item.task.State(), "failed");
      EXPECT_EQ(item.task.View().Note, "无效的局域网分片参数");
    }
    EXPECT_TRUE(session->puts.empty()) << "no chunk before the check";
    EXPECT_EQ(Requests(*peer, Chunk(0)).size(), 0u);

    // Within the limits every chunk goes once through the session's put.
    Init(R"({"ok":true,"transfer_id":"t1","chunk_count":5,"mode":"lan"})");
    uploadItem item = PatternItem("b2", 0, 1, "b.bin", 20 * kMiB);
    PushOutcome out = Upload(item);
    ASSERT_FALSE(out.err) << out.err->message();
    std::set<int64_t> indexes;
    for (const auto& [i, url] : session->puts) {
      indexes.insert(i);
      EXPECT_EQ(url, "https://" + addr + Chunk(i));
    }
    EXPECT_EQ(indexes, (std::set<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(session->puts.size(), 5u);

    // One try per chunk; the check before the complete is heeded.
    session->puts.clear();
    session->putErr = Error("lost");
    uploadItem once = PatternItem("b3", 0, 1, "c.bin", 20 * kMiB);
    out = Upload(once, 1);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(session->puts.size(), 1u);
    session->putErr.reset();
    session->checkErr = ErrChannelUnavailable;
    uploadItem checked = PatternItem("b4", 0, 1, "d.bin", 20 * kMiB);
    const size_t completes = peer->Count(kComplete);
    out = Upload(checked);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Is(ErrChannelUnavailable));
    EXPECT_EQ(peer->Count(kComplete), completes);
  }

  // Without a session the same replies are taken as they come.
  SetLANRecoveryForTesting(*s, nullptr);
  for (const auto& reply : {outside[1], outside[2]}) {
    Init(reply);
    uploadItem item = PatternItem("b5", 0, 1, "e.bin", 20 * kMiB);
    PushOutcome out = Upload(item);
    ASSERT_FALSE(out.err) << reply << ": " << out.err->message();
  }
}

TEST_F(MultipartTest, RecoveryStarterAndTrackerErrorsEndTheUploadFirst) {
  SetLANRecoveryForTesting(*s,
                           [](const config::Config&, const protocol::DeviceInfo&,
                              const uploadItem&) -> Result<std::shared_ptr<lanRecoverySession>> {
                             return Fail(ErrSourceChanged);
                           });
  uploadItem item = PatternItem("b1", 0, 1, "a.bin", 5000);
  PushOutcome out = Upload(item);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Is(ErrSourceChanged));
  EXPECT_EQ(peer->Count(kInit), 0u);

  SetLANRecoveryForTesting(*s, nullptr);
  Init(R"({"ok":true,"transfer_id":"t1"})");
  auto tracker = std::make_shared<trackingTransport>(client.Decorator());
  tracker->err = Error("rejoin record gone");
  client = HTTPClient(client.Direct(), client.TLS(), Duration{0}, tracker);
  uploadItem tracked = PatternItem("b2", 0, 1, "b.bin", 5000);
  out = Upload(tracked);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "rejoin record gone");
  EXPECT_EQ(Requests(*peer, "/api/v1/lan/multipart/t1/").size(), 0u);
}

}  // namespace
}  // namespace murvane::sender
