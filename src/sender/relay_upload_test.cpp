#include "sender/relay_upload.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fault_proxy/fault_proxy.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/relay_messages.h"
#include "sender/relay_test_util.h"

namespace murvane::sender {
namespace {

using testing::FakeRelayV2;
using testing::PatternBytes;
using testing::PatternItem;
using testing::Requests;

// A relay push answer that confirms what it got: 200 "stream" for an
// online target, 202 "offline" otherwise.
standin::Answer PushReceipt(const standin::Recorded& r, bool offline = false) {
  // The byte count echoes what arrived, so a truncated body would not be confirmed as whole. The
  // transfer id comes from the batch index header (index 1 gives "p-1"), which keeps the items of
  // one batch apart.
  return {.status = offline ? 202 : 200,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"ok":true,"delivered":true,"bytes":)" + std::to_string(r.bodyBytes) +
                  R"(,"mode":")" + (offline ? "offline" : "stream") + R"(","transfer_id":"p-)" +
                  std::string(r.headers.Value("X-Murvane-Batch-Index")) + R"("})"};
}

// Waits in real time (bounded) until pred holds.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Uses the steady clock even in tests with a FakeClock: a fake clock that nobody advances could
  // not end this loop.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return pred();
}

// Upload blocks until the outcome is there, so a test that has to step in midway builds the upload
// on a thread of its own. The upload holds a copy of the item, yet the test still reads the result
// through item.task: copies of an item share their task.
class RelayUploadTest : public testing::RelayFixture {
 public:
  PushOutcome Upload(const std::shared_ptr<senderEngine>& s, uploadItem& item, int workers = 6,
                     const Context& ctx = Context::Background()) {
    Register(item);
    relayUpload up = newRelayUpload(s, Cfg(), target, item, workers);
    return up.send(ctx);
  }
};

// 524289 bytes is the smallest size with two chunks: (524289 - 1) / 524288 + 1 = 2, a full chunk
// and one of a single byte.
TEST_F(RelayUploadTest, TwoChunksSucceedOnlyOnceTheReceiverConfirmedBoth) {
  FakeRelayV2 relay(*server, 524289);
  auto s = Plain();
  auto item = PatternItem("b_1", 0, 1, "a.bin", 524289);
  auto out = Upload(s, item);
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.result.Mode, "stream");
  EXPECT_TRUE(out.result.peerConfirmed);
  EXPECT_EQ(out.result.TransferID, "t1");
  EXPECT_EQ(out.result.Bytes, 524289);
  auto init = Requests(*server, "/api/v2/relay/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].method, "POST");
  EXPECT_EQ(init[0].headers.Value("Authorization"), "Bearer tok-123");
  EXPECT_EQ(init[0].headers.Value("X-Murvane-Size"), "524289");
  auto c0 = Requests(*server, "/api/v2/relay/t1/chunk/0");
  auto c1 = Requests(*server, "/api/v2/relay/t1/chunk/1");
  ASSERT_EQ(c0.size(), 1u);
  ASSERT_EQ(c1.size(), 1u);
  EXPECT_EQ(c0[0].method, "PUT");
  EXPECT_EQ(c0[0].bodyBytes, 524288u);
  EXPECT_EQ(c1[0].bodyBytes, 1u);
  // The digest covers the chunk alone, here the one byte at offset 524288, not the file up to that
  // point.
  EXPECT_EQ(c1[0].headers.Value("X-Murvane-SHA256"), Sha256Hex(PatternBytes(524288, 1)));
  EXPECT_FALSE(relay.BadDigest());
  EXPECT_EQ(relay.Assembled(), PatternBytes(0, 524289));
  EXPECT_EQ(item.task.State(), "done");
  // A finished upload leaves its session alone; DELETE is for sessions given up.
  EXPECT_EQ(relay.Deletes(), 0);
}

// 32 MiB is 64 chunks, well beyond the window. With 20 chunks (0 to 19) confirmed, the 16 that may
// be ahead are 20 to 35, so 35 is the highest index allowed.
TEST_F(RelayUploadTest, NoChunkGoesMoreThanSixteenAheadOfTheConfirmedPosition) {
  const int64_t size = 32 * 1024 * 1024;
  FakeRelayV2 relay(*server, size);
  relay.AckLimit(20);
  auto s = Plain();
  auto item = PatternItem("b_1", 0, 1, "big.bin", size);
  auto [ctx, cancel] = WithCancel(Context::Background());
  PushOutcome out;
  Register(item);
  std::thread t([&, c = ctx] {
    relayUpload up = newRelayUpload(s, Cfg(), target, item, 12);
    out = up.send(c);
  });
  // This note appears once the upload can only wait for the receiver, so the highest index has
  // settled by then.
  EXPECT_TRUE(Eventually([&] { return item.task.View().Note == messages::kRelayAwaitingAck; }));
  EXPECT_EQ(relay.Next(), 20);
  EXPECT_LE(relay.MaxPutIndex(), 35);
  EXPECT_EQ(relay.MaxPutIndex(), 35) << "the whole window was sent";
  // The task shows confirmed bytes, not sent ones: 20 chunks, although 36 have left the sender.
  EXPECT_EQ(item.task.View().Bytes, 20 * kRelayChunkSize);
  // The receiver will never confirm more than 20 chunks, so only the cancel lets the thread end
  // before the stall timeout.
  cancel();
  t.join();
  ASSERT_FALSE(out.ok());
  EXPECT_NE(item.task.State(), "done");
}

// The receiver's progress reaches the sender while a chunk's answer is
// still outstanding (the relay answers a chunk only once it is on disk), so
// the window moves on without waiting for it.
TEST_F(RelayUploadTest, AConfirmationMovesTheWindowWhileAChunkIsStillUnanswered) {
  // 40 chunks leave room beyond both windows used here: 0 to 15 with nothing confirmed, then 10 to
  // 25 with ten confirmed.
  const int64_t size = 40 * kRelayChunkSize;
  FakeRelayV2 relay(*server, size);
  relay.AckLimit(0);
  Latch release;
  std::atomic<bool> held{false};
  relay.SetOverride([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
    // Holds the last chunk of the first window in the handler and so ties up one of the four
    // workers. The 30 s limit outlasts the two 10 s waits below, so the answer cannot slip out
    // while they still check.
    if (r.path.ends_with("/chunk/15")) {
      held = true;
      (void)release.WaitFor(std::chrono::seconds(30));
    }
    return std::nullopt;
  });
  auto s = Plain();
  auto item = PatternItem("b_1", 0, 1, "big.bin", size);
  Register(item);
  PushOutcome out;
  std::thread t([&] {
    relayUpload up = newRelayUpload(s, Cfg(), target, item, 4);
    out = up.send(Context::Background());
  });
  // Chunk 14 must have landed as well, so that chunk 15 is the one left open when the
  // confirmations start.
  EXPECT_TRUE(Eventually([&] { return held && relay.Puts(14) == 1; }));
  relay.AckLimit(10);
  // Index 25 is 10 + 16 - 1, reachable only if the window moved on the confirmation alone, as
  // chunk 15 is still unanswered.
  EXPECT_TRUE(Eventually([&] { return relay.MaxPutIndex() >= 25; }))
      << "the window waited for chunk 15's answer";
  EXPECT_LE(relay.MaxPutIndex(), 25);
  // Both the held answer and the confirmation limit must be lifted before the join, or the upload
  // could not finish.
  release.Fire();
  relay.AckLimit(INT64_MAX);
  t.join();
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(relay.Assembled(), PatternBytes(0, size));
}

// Replies the real server never gives, each ending the upload as a bad state.
TEST_F(RelayUploadTest, InconsistentRepliesAreABadState) {
  // The relay is a parameter because each case gets a new one, built in the loop after this table.
  struct Case {
    const char* name;
    std::function<std::optional<standin::Answer>(FakeRelayV2&, const standin::Recorded&)> reply;
  };
  auto json = [](std::string body) {
    return standin::Answer{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  };
  // Replaces the answer to the init alone; other requests still get the relay's normal behaviour.
  auto onInit = [](std::function<standin::Answer(FakeRelayV2&)> a) {
    return [a](FakeRelayV2& f, const standin::Recorded& r) -> std::optional<standin::Answer> {
      if (r.path.ends_with("/init")) {
        return a(f);
      }
      return std::nullopt;
    };
  };
  std::vector<Case> cases = {
      {"next equal to count, not done", onInit([&](FakeRelayV2&) {
         // The file has two chunks, so next 2 says that everything is confirmed while done says
         // the opposite.
         return json(
             R"({"ok":true,"transfer_id":"t1","mode":"stream","chunk_size":524288,"next":2,"done":false})");
       })},
      {"next missing", onInit([&](FakeRelayV2&) {
         // An absent next is no type error, since relayReply holds it as an optional; the
         // consistency test has to catch it.
         return json(
             R"({"ok":true,"transfer_id":"t1","mode":"stream","chunk_size":524288,"done":false})");
       })},
      {"other chunk size", onInit([&](FakeRelayV2&) {
         // Chunks are cut at the fixed kRelayChunkSize, so with another size index 1 would mean
         // different bytes on each side.
         return json(
             R"({"ok":true,"transfer_id":"t1","mode":"stream","chunk_size":1048576,"next":0,"done":false})");
       })},
      {"dot-dot session", onInit([&](FakeRelayV2&) {
         // The id becomes a path segment of later requests, and ".." there would point at the
         // parent path instead of a session.
         return json(
             R"({"ok":true,"transfer_id":"..","mode":"stream","chunk_size":524288,"next":0,"done":false})");
       })},
      {"oversized body", onInit([&](FakeRelayV2& f) {
         std::string body = f.Reply(0);
         // Trailing spaces keep the JSON valid, so only the length can fail it: 65537 bytes, one
         // above kRelayReplyLimit.
         body.append(65537 - body.size(), ' ');
         return json(body);
       })},
      {"status below the confirmed position",
       [&](FakeRelayV2& f, const standin::Recorded& r) -> std::optional<standin::Answer> {
         // Three steps lead to the contradiction: the init confirms chunk 0, chunk 1 fails with a
         // retryable 503, and a status query then reports position 0, below the 1 already
         // confirmed.
         if (r.path.ends_with("/init")) {
           return json(f.Reply(1));
         }
         if (r.path.ends_with("/chunk/1")) {
           return standin::Answer{.status = 503, .body = "busy"};
         }
         if (r.path.ends_with("/status")) {
           return json(f.Reply(0));
         }
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps requests and sessions of earlier cases out. It takes over the
    // identity of the old one, so ServerURL is all that changes in the config, and that must
    // happen before Cfg() is read for the upload.
    auto fresh = standin::Server::Start({.identity = server->identity()});
    ASSERT_TRUE(fresh);
    server = std::move(*fresh);
    Change([&](config::Config& cf) { cf.ServerURL = server->URL(""); });
    FakeRelayV2 relay(*server, 524289);
    relay.SetOverride([&](const standin::Recorded& r) { return c.reply(relay, r); });
    auto s = Plain();
    auto item = PatternItem("b_1", 0, 1, "a.bin", 524289);
    auto out = Upload(s, item);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.err->Is(ErrRelayBadState)) << out.err->message();
    EXPECT_EQ(item.task.View().Note, messages::kRelayBadState);
  }
}

// Chunks are sent in parallel, so an answer may carry a position older than one already known.
// That is normal for a chunk reply, whereas a status reply that falls back is a bad state, as the
// test above shows.
TEST_F(RelayUploadTest, ALowerNextOnAChunkReplyIsIgnored) {
  FakeRelayV2 relay(*server, 3 * 524288);
  relay.StaleChunkReplies();
  auto s = Plain();
  auto item = PatternItem("b_1", 0, 1, "a.bin", 3 * 524288);
  auto out = Upload(s, item);
  ASSERT_TRUE(out.ok()) << out.err->message();
}

TEST_F(RelayUploadTest, ErrorStatusesAfterInit) {
  struct Case {
    int status;
    std::string body;
    std::string text;  // the task's note; empty: the upload succeeds
    int deletes;
  };
  // The 404 and the 400 are final and drop the session with one DELETE; the 400 also puts the
  // server's own error text into the note. The 503 is retried in the same session, so nothing is
  // deleted.
  std::vector<Case> cases = {
      {404, R"({"ok":false,"code":"NOT_FOUND","error":"gone"})",
       std::string(messages::kRelaySessionGone), 1},
      {400, R"({"ok":false,"code":"BAD_CHUNK","error":"bad chunk"})", "bad chunk", 1},
      {503, "busy", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto fresh = standin::Server::Start({.identity = server->identity()});
    ASSERT_TRUE(fresh);
    server = std::move(*fresh);
    Change([&](config::Config& cf) { cf.ServerURL = server->URL(""); });
    FakeRelayV2 relay(*server, 524289);
    std::atomic<bool> once{false};
    relay.SetOverride([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
      // The exchange lets only the first request for chunk 1 fail. Without it the 503 would come
      // back on each retry until the stall timeout.
      if (r.path.ends_with("/chunk/1") && !once.exchange(true)) {
        return standin::Answer{
            .status = c.status, .headers = {{"Content-Type", "application/json"}}, .body = c.body};
      }
      return std::nullopt;
    });
    auto s = Plain();
    auto item = PatternItem("b_1", 0, 1, "a.bin", 524289);
    auto out = Upload(s, item);
    if (c.text.empty()) {
      ASSERT_TRUE(out.ok()) << out.err->message();
      EXPECT_EQ(server->Count("/api/v2/relay/t1/chunk/1"), 2u) << "retried";
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(item.task.View().Note, c.text);
    }
    EXPECT_EQ(relay.Deletes(), c.deletes);
  }
}

TEST_F(RelayUploadTest, ReceiverCancelledItemIsCancelledAndTheBatchGoesOn) {
  FakeRelayV2 relay(*server, 524289);
  relay.SetOverride([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
    // Code CANCELLED means the receiver refused this one item. It must end as cancelled, not
    // failed, or the batch would stop at it.
    if (r.path.ends_with("/chunk/0")) {
      return standin::Answer{.status = 410,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = R"({"ok":false,"code":"CANCELLED","error":"cancelled"})"};
    }
    return std::nullopt;
  });
  server->Route("/api/v1/relay/push", [](const standin::Recorded& r) { return PushReceipt(r); });
  auto s = Plain();
  std::vector<uploadItem> items;
  items.push_back(PatternItem("b_2", 0, 2, "a.bin", 524289));
  items.push_back(PatternItem("b_2", 1, 2, "b.txt", 5, "text"));
  for (auto& it : items) {
    Register(it);
  }
  auto out = s->sendBatchRelay(Context::Background(), "b_2", items, Cfg(), target);
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(items[0].task.State(), "cancelled");
  EXPECT_EQ(items[1].task.State(), "done");
  // The cancelled item still counts: Count is the size of the batch, not the number delivered.
  EXPECT_EQ(out.result.Count, 2);
}

TEST_F(RelayUploadTest, AServerWithoutTheInterfaceIsRememberedForAMinute) {
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  // A plain-text 404 to the first init marks a server without the interface; a JSON 404 with a
  // code, as in ErrorStatusesAfterInit, comes from a server that has it.
  server->Script("/api/v2/relay/init",
                 standin::Answer{.status = 404,
                                 .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                 .body = "404 page not found\n"});
  server->Route("/api/v1/relay/push", [](const standin::Recorded& r) { return PushReceipt(r); });
  auto s = Plain();
  auto first = PatternItem("b_1", 0, 1, "a.bin", 1000);
  Register(first);
  auto out = s->pushRelayItem(ctx, 6, Cfg(), target, first);
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(server->Count("/api/v2/relay/init"), 1u);
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 1u);

  auto second = PatternItem("b_3", 0, 1, "b.bin", 1000);
  Register(second);
  ASSERT_TRUE(s->pushRelayItem(ctx, 6, Cfg(), target, second).ok());
  EXPECT_EQ(server->Count("/api/v2/relay/init"), 1u) << "no chunked request for 60 s";
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 2u);

  // 61 s is just past the 60 s of kLegacyRelayMemory, so the third item asks the chunked interface
  // again and the init count goes from 1 to 2.
  clock.Advance(std::chrono::seconds(61));
  auto third = PatternItem("b_4", 0, 1, "c.bin", 1000);
  Register(third);
  ASSERT_TRUE(s->pushRelayItem(ctx, 6, Cfg(), target, third).ok());
  EXPECT_EQ(server->Count("/api/v2/relay/init"), 2u);
}

TEST_F(RelayUploadTest, TheSame404OnARepeatedInitIsAnAPIError) {
  // The 503 uses up the first init, and only the answer to that one may switch to the
  // single-request push. The 404 on the second init is therefore reported as an error, and no push
  // is made.
  server->Script("/api/v2/relay/init",
                 std::vector<standin::Answer>{{.status = 503, .body = "busy"},
                                              {.status = 404,
                                               .headers = {{"Content-Type", "text/plain"}},
                                               .body = "404 page not found"}});
  auto s = Plain();
  auto item = PatternItem("b_1", 0, 1, "a.bin", 1000);
  auto out = Upload(s, item);
  ASSERT_FALSE(out.ok());
  auto api = AsAPIError(*out.err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 404);
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 0u);
}

// Retry windows on the fake clock, through the fault proxy.
class RelayRetryTest : public RelayUploadTest {
 public:
  // The config points at the proxy and the proxy at the server, so faults hit the upload while
  // Requests and Count still read what got through to the server.
  void SetUp() override {
    auto p = faultproxy::Proxy::Start({.upstreamPort = server->Port()});
    ASSERT_TRUE(p);
    proxy = std::move(*p);
    Change([&](config::Config& c) {
      c.ServerURL = "https://127.0.0.1:" + std::to_string(proxy->Port());
    });
  }

  // Runs the upload on a thread under the fake clock; pauses are recorded.
  void Start(uploadItem& item, int workers = 1) {
    // Registers on the calling thread before the runner exists, so both threads see the task in
    // place. The default of one worker sends chunks one after the other, which makes the order of
    // faults and pauses predictable.
    Register(item);
    Context ctx =
        WithRelayPauseObserver(WithClock(Context::Background(), clock), [this](Duration d) {
          // The observer is called on the upload's threads, the loop's or a worker's, while the
          // test thread reads the list.
          std::lock_guard lock(pauseMu);
          pauses.push_back(d);
          pauseCv.notify_all();
        });
    auto [c, cancel] = WithCancel(ctx);
    stop = cancel;
    runner = std::thread([this, &item, c = c, workers] {
      relayUpload up = newRelayUpload(Plain(), Cfg(), target, item, workers);
      outcome = up.send(c);
      // outcome is written before the latch fires, so a test may read it once done has fired, and
      // not earlier.
      done.Fire();
      // Taking the lock before the notify closes a gap: Pass could otherwise find done not yet
      // fired, miss this wake-up and sleep out its 10 s.
      std::lock_guard lock(pauseMu);
      pauseCv.notify_all();
    });
  }
  // Waits for pause number n (from 1) and lets it pass.
  Duration Pass(size_t n) {
    // Returns the length of pause n, or -1 if the upload ended without reaching it. A pause is
    // reported only once its timer is armed, so the advance below is sure to reach that timer.
    std::unique_lock lock(pauseMu);
    EXPECT_TRUE(pauseCv.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return pauses.size() >= n || done.Fired(); }));
    if (pauses.size() < n) {
      return Duration{-1};
    }
    Duration d = pauses[n - 1];
    // Released before the advance, so that the woken upload can record its next pause without
    // waiting for this thread.
    lock.unlock();
    clock.Advance(d);
    return d;
  }
  // Also runs after a failed ASSERT, when the runner may still be going; destroying a joinable
  // std::thread would end the whole test program.
  void TearDown() override {
    if (runner.joinable()) {
      stop();
      // A cancelled upload may still sit on a timer of the fake clock, so time is pushed on in
      // steps of 1 s, up to 100 s, until it has ended.
      for (int i = 0; i < 100 && !done.Fired(); ++i) {
        clock.Advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      runner.join();
    }
  }

  FakeClock clock;
  std::unique_ptr<faultproxy::Proxy> proxy;
  // Guards pauses. outcome is not under it; the done latch orders access to that.
  std::mutex pauseMu;
  std::condition_variable pauseCv;
  std::vector<Duration> pauses;
  CancelFunc stop;
  std::thread runner;
  Latch done;
  PushOutcome outcome;
};

using std::chrono::milliseconds;

TEST_F(RelayRetryTest, PausesDoubleToFiveSecondsAndAStallEndsAfterNinety) {
  FakeRelayV2 relay(*server, 524289);
  // The proxy fails connections from the start, so not even the init gets through and no progress
  // ever resets the pause.
  proxy->Reset();
  auto item = PatternItem("b_1", 0, 1, "a.bin", 524289);
  Start(item);
  // Each pause doubles the one before; after 4800 ms the next would be 9600 ms and is cut to the
  // 5000 ms limit.
  std::vector<Duration> want = {milliseconds(300),  milliseconds(600),  milliseconds(1200),
                                milliseconds(2400), milliseconds(4800), milliseconds(5000),
                                milliseconds(5000)};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(Pass(i + 1), want[i]) << "pause " << i + 1;
  }
  EXPECT_TRUE(item.task.View().Note.starts_with(messages::kRelayRetrying));
  // Then 5 s each time until 90 s passed without progress.
  Duration total = milliseconds(300 + 600 + 1200 + 2400 + 4800 + 5000 + 5000);
  // The seven pauses above add up to 19300 ms and leave 70700: fourteen more of 5000 ms and a last
  // one of 700 ms. The bound of 40 only keeps a wrong schedule from looping on.
  for (size_t n = want.size() + 1; total < kRelayStallTimeout && n < 40; ++n) {
    Duration d = Pass(n);
    ASSERT_GT(d, Duration{0});
    total += d;
  }
  // Exact equality holds because the last pause is cut to the time left; a full 5 s would
  // overshoot to 94300 ms.
  EXPECT_EQ(total, kRelayStallTimeout) << "the last pause ends at the stall";
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.err->message(), "公网中转暂时不可用，等待接收端确认超时");
  EXPECT_TRUE(outcome.err->Is(ErrRelayUnavailable));
}

TEST_F(RelayRetryTest, AcceptedChunksAreNotSentAgainAndProgressResetsThePause) {
  const int64_t size = 4 * 524288;
  FakeRelayV2 relay(*server, size);
  // Chunk 0 is confirmed, while 1 and 2 are stored but unconfirmed. Those two show that the sender
  // remembers accepted chunks and not just the confirmed position.
  relay.AckLimit(1);
  // Chunks 0..2 are accepted; then the network fails at chunk 3.
  relay.SetOverride([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
    if (r.path.ends_with("/chunk/3")) {
      proxy->Reset();
    }
    return std::nullopt;
  });
  auto item = PatternItem("b_1", 0, 1, "a.bin", size);
  Start(item, 1);
  // The pass confirmed chunk 0 before it failed: the pause is 300 ms, the
  // next one twice that.
  {
    std::unique_lock lock(pauseMu);
    // Waits for the pause without letting it pass: the clock stands still while the network is
    // repaired, so the retry cannot start too early.
    ASSERT_TRUE(pauseCv.wait_for(lock, std::chrono::seconds(10), [&] { return !pauses.empty(); }));
  }
  // The override has to go before the upload resumes, or the repeated chunk 3 would break the
  // proxy again.
  relay.SetOverride(nullptr);
  relay.AckLimit(INT64_MAX);
  proxy->Pass();
  EXPECT_EQ(Pass(1), milliseconds(300));
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(outcome.ok()) << outcome.err->message();
  // Chunk 3 is left out, since its first request had reached the server before the connection
  // broke and it may be sent twice.
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(relay.Puts(i), 1) << "chunk " << i;
  }
  EXPECT_EQ(relay.Assembled(), PatternBytes(0, size));
  // The held queries beside the chunks carry "after"; the resumed session
  // asks for its status plainly, and never makes a new one.
  auto status = Requests(*server, "/api/v2/relay/t1/status");
  // Compares the full target, query included, because a path match would also accept the held
  // queries.
  EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](const auto& r) {
    return r.target == "/api/v2/relay/t1/status";
  })) << "a resumed session starts with its status";
  EXPECT_EQ(Requests(*server, "/api/v2/relay/init").size(), 1u);
}

TEST_F(RelayRetryTest, APausedTaskOutlastsTheStallTimeout) {
  FakeRelayV2 relay(*server, 524289);
  proxy->Reset();
  auto item = PatternItem("b_1", 0, 1, "a.bin", 524289);
  Start(item);
  {
    std::unique_lock lock(pauseMu);
    ASSERT_TRUE(pauseCv.wait_for(lock, std::chrono::seconds(10), [&] { return !pauses.empty(); }));
  }
  // Paused before the first pause ends: the next pass waits, 120 s long.
  ASSERT_TRUE(item.task.Control("paused"));
  // Ends the first pause. The next pass finds the task paused and reports a zero duration, the
  // observer's sign for waiting on a paused task.
  clock.Advance(milliseconds(300));
  {
    std::unique_lock lock(pauseMu);
    ASSERT_TRUE(pauseCv.wait_for(lock, std::chrono::seconds(10), [&] {
      return pauses.size() >= 2 && pauses[1] == Duration{0};
    })) << "the upload waits for its task";
  }
  // 120 s is more than the 90 s stall timeout, so the upload survives only if paused time is taken
  // off the clock.
  clock.Advance(std::chrono::seconds(120));
  EXPECT_FALSE(done.Fired());
  // The network is mended before the task runs again, so that the next pass can succeed at once.
  proxy->Pass();
  ASSERT_TRUE(item.task.Control("running"));
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(outcome.ok()) << outcome.err->message();
  EXPECT_EQ(relay.Assembled(), PatternBytes(0, 524289));
}

TEST_F(RelayRetryTest, APauseWhileAChunkIsReadIsNoStall) {
  const int64_t size = 2 * 524288;
  FakeRelayV2 relay(*server, size);
  relay.AckLimit(0);  // chunk 0 lands, but nothing is confirmed yet
  auto item = PatternItem("b_1", 0, 1, "a.bin", size);
  // Keeps the original reader by value; the replacement below would otherwise call itself.
  auto whole = item.openRange;
  // Shared ownership, because openRange is copied along with the item into the upload and each
  // copy must reach the same latches.
  auto reading = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  item.openRange = [whole, reading, release](int64_t offset, int64_t n) {
    if (offset == 0) {
      reading->Fire();
      release->WaitFor(std::chrono::seconds(10));
    }
    return whole(offset, n);
  };
  Start(item, 1);
  // The only chunk in flight is being read when the user pauses: the loop
  // waits on its worker, and the worker on the task, 120 s long.
  ASSERT_TRUE(reading->WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(item.task.Control("paused"));
  // The order matters: the pause is set while the read is still blocked, so the worker meets it
  // before it can send the chunk.
  release->Fire();
  {
    std::unique_lock lock(pauseMu);
    ASSERT_TRUE(pauseCv.wait_for(lock, std::chrono::seconds(10), [&] {
      // Looks for a zero anywhere in the list, as its place depends on what was reported before
      // it.
      return std::find(pauses.begin(), pauses.end(), Duration{0}) != pauses.end();
    })) << "the worker waits for its task";
  }
  clock.Advance(std::chrono::seconds(120));
  ASSERT_TRUE(item.task.Control("running"));
  // The stored chunk brings no progress; the next pass must not call the
  // pause a stall.
  ASSERT_TRUE(Eventually([&] { return relay.Puts(1) == 1 || done.Fired(); }));
  // A request for chunk 1 proves that the loop went on after the pause. The message reads outcome
  // only if the check fails, that is, once done has fired.
  EXPECT_FALSE(done.Fired()) << outcome.err.value_or(Error("")).message();
  relay.AckLimit(INT64_MAX);
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(outcome.ok()) << outcome.err->message();
  EXPECT_EQ(relay.Assembled(), PatternBytes(0, size));
}

TEST_F(RelayUploadTest, ACancelledUploadDropsItsSessionOnce) {
  const int64_t size = 2 * 524288;
  // The same cancel in a single item and in a batch of two: the first returns ErrCancelled, the
  // second reports success so that the batch can go on. Ids "t1" and "t2" keep the sessions apart
  // on the shared server.
  for (const int64_t total : {1, 2}) {
    const std::string id = "t" + std::to_string(total);
    FakeRelayV2 relay(*server, size, id);
    relay.AckLimit(0);
    auto s = Plain();
    auto item = PatternItem("b_" + id, 0, total, "a.bin", size);
    PushOutcome out;
    // The task is registered before the upload's thread starts, so that this
    // thread only ever reads it.
    Register(item);
    std::thread runner([&] {
      relayUpload up = newRelayUpload(s, Cfg(), target, item, 6);
      out = up.send(Context::Background());
    });
    // The note proves that a session exists, without which the cancel would have nothing to drop.
    EXPECT_TRUE(Eventually([&] { return item.task.View().Note == messages::kRelayAwaitingAck; }))
        << total;
    EXPECT_TRUE(item.task.Control("cancelled"));
    runner.join();
    EXPECT_EQ(item.task.State(), "cancelled") << total;
    if (total == 1) {
      ASSERT_TRUE(out.err);
      EXPECT_TRUE(out.err->Is(transfer::ErrCancelled)) << out.err->message();
    } else {
      EXPECT_TRUE(out.ok()) << "a batch goes on past a cancelled item";
    }
    EXPECT_EQ(relay.Deletes(), 1) << total;
    EXPECT_EQ(server->Count("/api/v2/relay/" + id), 1u) << total;
  }
}

TEST_F(RelayRetryTest, ATokenChangeStopsTheUploadWithinHalfASecond) {
  const int64_t size = 8 * 524288;
  FakeRelayV2 relay(*server, size);
  relay.AckLimit(2);
  auto item = PatternItem("b_1", 0, 1, "a.bin", size);
  Start(item, 2);
  // All eight chunks fit into the window, so the upload now idles on confirmations and has to
  // notice the change by its periodic check, not by a failing request.
  ASSERT_TRUE(Eventually([&] { return item.task.View().Note == messages::kRelayAwaitingAck; }));
  Change([](config::Config& c) { c.Token = "tok-456"; });
  // One tick of 500 ms on the fake clock is all the upload gets to notice the new token.
  clock.Advance(kRelayWatchTick);
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.err->Is(ErrRelayChanged)) << outcome.err->message();
  EXPECT_EQ(item.task.View().Note, messages::kRelayChanged);
  auto arrivals = [&] {
    size_t n = server->Count("/api/v2/relay/init") + server->Count("/api/v2/relay/t1/status") +
               server->Count("/api/v2/relay/t1");
    for (int64_t i = 0; i < relay.Count(); ++i) {
      n += server->Count("/api/v2/relay/t1/chunk/" + std::to_string(i));
    }
    return n;
  };
  // A request already on the wire when the change came may still land.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Counted after a grace period, then compared 600 ms later in real time, so a late request from
  // before the change is no failure.
  const size_t seen = arrivals();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(arrivals(), seen) << "no request after the change";
  // The session is left as it is: a DELETE would be one more request after the change.
  EXPECT_EQ(relay.Deletes(), 0);
}

TEST_F(RelayRetryTest, TheRetryActionResumesTheSessionWithItsStatus) {
  const int64_t size = 2 * 524288;
  FakeRelayV2 relay(*server, size);
  relay.SetOverride([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
    if (r.path.ends_with("/chunk/1")) {
      proxy->Reset();
    }
    return std::nullopt;
  });
  auto item = PatternItem("b_1", 0, 1, "a.bin", size);
  Start(item);
  // Let the stall pass: 90 s without progress.
  for (size_t n = 1; !done.Fired() && n < 40; ++n) {
    // -1 means that the upload ended before it reported pause n, which is how the stall shows
    // here.
    if (Pass(n) < Duration{0}) {
      break;
    }
  }
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  ASSERT_FALSE(outcome.ok());
  relay.SetOverride(nullptr);
  proxy->Pass();
  const size_t statusBefore = server->Count("/api/v2/relay/t1/status");
  const size_t initBefore = server->Count("/api/v2/relay/init");
  std::atomic<int> sentViews{0};
  // Set before the retry is triggered, so that its completion cannot go unseen.
  registry.OnSent([&](const transfer::View&) { sentViews.fetch_add(1); });
  auto view = item.task.View();
  ASSERT_TRUE(view.Retryable);
  ASSERT_TRUE(registry.ResolveFailure(view.ID, view.FailureID, "retry"));
  ASSERT_TRUE(Eventually([&] { return sentViews.load() == 1; }));
  // The retry keeps the session id of the failed run: no further init, only a status query to
  // learn where to go on.
  EXPECT_EQ(server->Count("/api/v2/relay/init"), initBefore);
  EXPECT_GT(server->Count("/api/v2/relay/t1/status"), statusBefore);
  EXPECT_EQ(relay.Assembled(), PatternBytes(0, size));
}

TEST_F(RelayRetryTest, DismissingTheFailureDropsTheSessionAfterTheSenderIsGone) {
  FakeRelayV2 relay(*server, 2 * 524288);
  relay.SetOverride([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
    if (r.path.ends_with("/chunk/1")) {
      // Chunk 1 gets a 503 on every try, so the session stays alive on the server while the upload
      // runs into its stall timeout.
      return standin::Answer{.status = 503, .body = "busy"};
    }
    return std::nullopt;
  });
  auto item = PatternItem("b_1", 0, 1, "a.bin", 2 * 524288);
  Start(item);  // the sender lives only as long as the upload holds it
  for (size_t n = 1; !done.Fired() && n < 40; ++n) {
    if (Pass(n) < Duration{0}) {
      break;
    }
  }
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  // The join ends the thread that held the upload and, through it, the sender. The DELETE after
  // the dismissal must therefore work without either.
  runner.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(relay.Deletes(), 0) << "the session is kept for a retry";
  auto view = item.task.View();
  ASSERT_TRUE(registry.ResolveFailure(view.ID, view.FailureID, "dismiss"));
  // Polled, because ResolveFailure may return before the DELETE has arrived.
  EXPECT_TRUE(Eventually([&] { return relay.Deletes() == 1; }));
}

}  // namespace
}  // namespace murvane::sender
