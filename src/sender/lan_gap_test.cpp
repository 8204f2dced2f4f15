// The gap wait, the gap end, the gap watch and the wait for the next item
// against the stand-in playing the receiver, with the fault proxy in front
// where the receiver must be unreachable.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "fault_proxy/fault_proxy.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/lan_recovery.h"
#include "sender/messages.h"
#include "sender/sender_testing.h"
#include "sender/tracked_test_util.h"

namespace murvane::sender {
namespace {

using namespace std::chrono_literals;
using testing::kBatch;
using testing::kPeerID;

constexpr auto kControlPath = "/api/v1/lan/control";
const std::string kGap = "00112233445566778899aabbccddeeff";
const std::string kNextGap = "ffeeddccbbaa99887766554433221100";
const std::string kPauseID = "0123456789abcdef0123456789abcdef";

class GapTest : public testing::ReceiptPeerFixture {
 protected:
  void SetUp() override {
    ReceiptPeerFixture::SetUp();
    client = newPinnedLANClient(sender->io(), peer.lan_cert_fp, Duration{0});
    Reply("running");
    auto found = sender->receiptPeer(Context::Background(), peer);
    ASSERT_TRUE(found) << found.error().message();
    ep = *found;
    ep.previousGap = kGap;
    task = registry.BeginTrackedLAN(
        kBatch, 1, 3, "b.bin", "Phone", 100, kPeerID, "me", [] { return Ok(); },
        [](bool) { return Ok(); }, true);
  }
  void TearDown() override { client.CloseIdleConnections(); }

  // The receiver answers every gap request with state (and a pause id when
  // paused), echoing the gap's key.
  void Reply(const std::string& state, int status = 200) {
    std::lock_guard lock(replyMu);
    replyState = state;
    replyStatus = status;
    peerServer->Route(kControlPath, [this](const standin::Recorded& r) {
      std::lock_guard held(replyMu);
      std::string body = R"({"control_version":1,"task":")" + r.headers.Value("X-Murvane-Task") +
                         R"(","state":")" + replyState + R"(","group":"g")";
      if (replyState == "paused") {
        body += R"(,"pause_id":")" + kPauseID + "\"";
      }
      return standin::Answer{.status = replyStatus, .body = body + "}"};
    });
  }
  std::vector<standin::Recorded> Controls() {
    std::vector<standin::Recorded> out;
    for (auto& r : peerServer->Log()) {
      if (r.path == kControlPath) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  Status Await(const Context& ctx = Context::Background()) {
    transfer::GapControl gap = task.StartGapControl(kGap);
    EXPECT_TRUE(static_cast<bool>(gap));
    Status st = ep.awaitGap(ctx, client, task, gap);
    gap.Close();
    return st;
  }
  // A proxy in front of the stand-in that ep talks to alone.
  std::unique_ptr<faultproxy::Proxy> Front(const std::string& host = "127.0.0.1") {
    auto proxy = faultproxy::Proxy::Start({.host = host, .upstreamPort = peerServer->Port()});
    EXPECT_TRUE(proxy);
    ep.addr = (*proxy)->Address();
    ep.peer.lan_addrs = std::vector<std::string>{ep.addr};
    return std::move(*proxy);
  }
  static void ExpectDoublingWaits(const std::vector<std::chrono::steady_clock::time_point>& times,
                                  const std::vector<Duration>& waits) {
    ASSERT_GE(times.size(), waits.size() + 1);
    for (size_t i = 0; i < waits.size(); ++i) {
      const Duration gap = times[i + 1] - times[i];
      EXPECT_GE(gap, waits[i] - 20ms) << i;
      EXPECT_LE(gap, waits[i] + 100ms) << i;
    }
  }

  HTTPClient client;
  receiptEndpoint ep;
  transfer::Task task;
  std::mutex replyMu;
  std::string replyState;
  int replyStatus = 200;
};

TEST_F(GapTest, ARunningReceiverLetsTheBatchGoOnAtOnce) {
  ASSERT_TRUE(Await());
  auto controls = Controls();
  ASSERT_EQ(controls.size(), 1u);
  const auto& h = controls[0].headers;
  EXPECT_EQ(controls[0].method, "POST");
  EXPECT_EQ(h.Value("Authorization"), "Bearer tok-123");
  EXPECT_EQ(h.Value("X-Murvane-From-Id"), "me");
  EXPECT_EQ(h.Value("X-Murvane-To-Id"), kPeerID);
  EXPECT_EQ(h.Value("X-Murvane-Control-Version"), "1");
  EXPECT_EQ(h.Value("X-Murvane-Side"), "send");
  EXPECT_EQ(h.Value("X-Murvane-Task"), "gap:" + kGap);
  EXPECT_EQ(h.Value("X-Murvane-State"), "running");
  EXPECT_EQ(task.View().Note, "");
}

TEST_F(GapTest, RepliesOutsideTheRulesAreNoReceiptAndA503IsWaitedOut) {
  const struct {
    const char* name;
    int status;
    std::string body;
  } refused[] = {
      {"404", 404, R"({"ok":false})"},
      {"a key twice", 200,
       R"({"control_version":1,"task":"gap:)" + kGap + R"(","task":"x","state":"running"})"},
      {"another gap", 200,
       R"({"control_version":1,"task":"gap:)" + kNextGap + R"(","state":"running"})"},
      {"too long", 200, R"({"control_version":1,"pad":")" + std::string(5000, 'x') + "\"}"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    peerServer->Script(kControlPath, standin::Answer{.status = c.status, .body = c.body});
    Status st = Await();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrLANNoReceipt)) << st.error().message();
  }

  // A 503 is an unreachable receiver: wait, then go on when it runs.
  Reply("running", 503);
  std::thread later([this] {
    ASSERT_TRUE(peerServer->WaitForArrivals(kControlPath, Controls().size() + 2));
    Reply("running", 200);
  });
  Status st = Await();
  later.join();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(task.View().Note, "");
}

TEST_F(GapTest, APausedReceiverIsAskedAbout350msApartBeyondTheWindow) {
  lanRecoveryTimings t;
  t.gapWindow = 1s;
  SetLANTimingsForTesting(*sender, t);
  Reply("paused");
  std::thread later([this] {
    std::this_thread::sleep_for(2500ms);
    Reply("running");
  });
  Status st = Await();
  later.join();
  ASSERT_TRUE(st) << st.error().message();
  auto controls = Controls();
  ASSERT_GE(controls.size(), 6u);
  for (size_t i = 1; i + 1 < controls.size(); ++i) {
    const Duration gap = controls[i].arrival - controls[i - 1].arrival;
    EXPECT_GE(gap, 340ms) << i;
    EXPECT_LE(gap, 600ms) << i;
  }
}

TEST_F(GapTest, AnUnreachableReceiverIsAskedWithDoublingDelaysUntilTheWindowEnds) {
  lanRecoveryTimings t;
  t.gapWindow = 9s;
  SetLANTimingsForTesting(*sender, t);
  auto proxy = Front();
  proxy->Reset();
  std::vector<bool> marks;
  std::mutex marksMu;
  task.ObserveReconnect([&](bool on) {
    std::lock_guard lock(marksMu);
    marks.push_back(on);
  });
  Status st = Await();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().message();
  // Exchanges at 0, 0.25, 0.75, 1.75, 3.75 and 7.75 s.
  auto accepts = proxy->AcceptTimes();
  EXPECT_EQ(accepts.size(), 6u);
  ExpectDoublingWaits(accepts, {250ms, 500ms, 1s, 2s, 4s});
  EXPECT_TRUE(Controls().empty());
  std::lock_guard lock(marksMu);
  ASSERT_FALSE(marks.empty());
  EXPECT_TRUE(marks.front());
  EXPECT_EQ(task.View().Note, "") << "the note is cleared on return";
}

TEST_F(GapTest, AReceiverBackInTimeLetsTheBatchGoOn) {
  auto proxy = Front();
  proxy->Reset();
  std::thread later([&] {
    ASSERT_TRUE(proxy->WaitForConnections(3));
    proxy->Pass();
  });
  Status st = Await();
  later.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Controls().size(), 1u);
}

TEST_F(GapTest, ALocalResumeAsksTheReceiverAtOnce) {
  lanRecoveryTimings t;
  t.gapReachedDelay = 3s;
  SetLANTimingsForTesting(*sender, t);
  ASSERT_TRUE(task.Control("paused"));
  Status st = Fail("not run");
  // A click counts only once an answer of the receiver was taken in: the
  // receiver's own pause shows when it was.
  Reply("paused");
  auto [bounded, cancel] = WithTimeout(Context::Background(), 20s);
  std::thread wait([&, bounded = bounded] { st = Await(bounded); });
  internal::Deferred joined([&, cancel = cancel] {
    cancel();
    wait.join();
  });
  for (int i = 0; i < 500 && !task.View().RemotePaused; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(task.View().RemotePaused);
  Reply("running");
  const auto click = std::chrono::steady_clock::now();
  ASSERT_TRUE(task.Control("running"));
  ASSERT_TRUE(peerServer->WaitForArrivals(kControlPath, 2));
  joined.Cancel();
  wait.join();
  ASSERT_TRUE(st) << st.error().message();
  auto controls = Controls();
  ASSERT_GE(controls.size(), 2u);
  EXPECT_EQ(controls[0].headers.Value("X-Murvane-State"), "paused");
  EXPECT_EQ(controls[0].headers.Value("X-Murvane-Pause-Id").size(), 32u);
  EXPECT_LT(controls[1].arrival - click, 1s) << "the resume did not cut the wait short";
}

TEST_F(GapTest, ACancelSeenByTheReceiverEndsTheWait) {
  Reply("cancelled");
  Status st = Await();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrLANBatchCancelled)) << st.error().message();
}

TEST_F(GapTest, GapEndsNameBothGapsAndGiveUpWithinTheirLimit) {
  ep.nextGap = kNextGap;
  ep.endGap(client, true);
  auto controls = Controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].headers.Value("X-Murvane-Task"), "gap:" + kGap);
  EXPECT_EQ(controls[1].headers.Value("X-Murvane-Task"), "gap:" + kNextGap);
  for (const auto& c : controls) {
    EXPECT_EQ(c.headers.Value("X-Murvane-Gap-End"), "1");
    EXPECT_EQ(c.headers.Value("X-Murvane-State"), "cancelled");
  }
  ep.endGap(client, false);
  EXPECT_EQ(Controls().back().headers.Value("X-Murvane-State"), "running");

  auto proxy = Front();
  proxy->BlackHole(faultproxy::Direction::Both);
  const auto start = std::chrono::steady_clock::now();
  ep.endGap(client, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(GapTest, HidingThePeerEndsTheWatchedItemWithinAFewChecks) {
  auto [watched, stop] = ep.watchGap(Context::Background(), task);
  EXPECT_TRUE(watched.Alive());
  const auto hidden = std::chrono::steady_clock::now();
  Change([](config::Config& c) { c.HiddenDeviceIDs.push_back(kPeerID); });
  ASSERT_TRUE(WaitAny({&watched.Done()}, 5s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - hidden, 1s);
  ASSERT_TRUE(watched.Cause());
  EXPECT_TRUE(watched.Cause()->Is(ErrChannelUnavailable));
  stop();

  // A cancel of the task ends it too.
  Change([](config::Config& c) { c.HiddenDeviceIDs.clear(); });
  auto [again, stopAgain] = ep.watchGap(Context::Background(), task);
  ASSERT_TRUE(task.Control("cancelled"));
  EXPECT_TRUE(WaitAny({&again.Done()}, 5s).has_value());
  stopAgain();
}

TEST_F(GapTest, TheNextItemWaitsForTheReceiverAtItsOwnOrAnotherAddress) {
  // Answering where it is.
  auto here = ep.waitForNext(Context::Background(), client, task);
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_EQ(*here, ep.addr);

  // Its address refused; the rediscovery names another host.
  auto refused = Front();
  refused->Refuse();
  auto elsewhere =
      faultproxy::Proxy::Start({.host = "127.0.0.2", .upstreamPort = peerServer->Port()});
  ASSERT_TRUE(elsewhere);
  const std::string other = (*elsewhere)->Address();
  protocol::DeviceInfo found = peer;
  found.lan_addrs = std::vector<std::string>{other};
  sender->SetLANRediscovery([found](const Context&) { return std::vector{found}; });
  auto moved = ep.waitForNext(Context::Background(), client, task);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, other);
  EXPECT_EQ(task.View().Note, "");

  // An answer without resumes cannot prove the next item.
  (*elsewhere)->Refuse();
  refused->Pass();
  Ping(R"("receipt_version":1)");
  auto legacy = ep.waitForNext(Context::Background(), client, task);
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(legacy.error().Is(ErrLANNoReceipt));
}

TEST_F(GapTest, WithNoAnswerTheNextItemWaitsWithDoublingPausesUntilTheLimit) {
  lanRecoveryTimings t;
  t.nextWindow = 9s;
  SetLANTimingsForTesting(*sender, t);
  auto proxy = Front();
  proxy->Reset();
  auto none = ep.waitForNext(Context::Background(), client, task);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrDeadlineExceeded)) << none.error().message();
  ExpectDoublingWaits(proxy->AcceptTimes(), {250ms, 500ms, 1s, 2s, 4s});
  EXPECT_EQ(task.View().Note, "");
}

TEST_F(GapTest, APausedNextItemWaitsWithoutAsking) {
  ASSERT_TRUE(task.Control("paused"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 600ms);
  const size_t pings = peerServer->Count(testing::kPingPath);
  auto r = ep.waitForNext(ctx, client, task);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(peerServer->Count(testing::kPingPath), pings);
}

}  // namespace
}  // namespace murvane::sender

namespace murvane::sender {
namespace {

// A receiver without gaps whose address goes away between two items: the
// second item waits for it and goes to the address the rediscovery names.
TEST_F(GapTest, TheNextItemOfABatchWithoutGapsGoesWhereTheReceiverAnswers) {
  Ping(R"("receipt_version":1,"resume_version":1)");
  peerServer->Route("/api/v1/lan/push", [](const standin::Recorded& r) {
    return standin::Answer{.body = R"({"ok":true,"bytes":)" + std::to_string(r.bodyBytes) +
                                   R"(,"mode":"lan","transfer_id":"lan_)" +
                                   r.headers.Value("X-Murvane-Batch-Index") + "\"}"};
  });
  auto here = faultproxy::Proxy::Start({.upstreamPort = peerServer->Port()});
  auto there = faultproxy::Proxy::Start({.host = "127.0.0.2", .upstreamPort = peerServer->Port()});
  ASSERT_TRUE(here && there);
  peer.lan_addrs = std::vector<std::string>{(*here)->Address()};
  protocol::DeviceInfo found = peer;
  found.lan_addrs = std::vector<std::string>{(*there)->Address()};
  sender->SetLANRediscovery([found](const Context&) { return std::vector{found}; });
  std::vector<TrackedFile> files = {File("a.bin", "first", 0), File("b.bin", "second", 1)};
  auto sent = sender->SendTrackedLAN(Context::Background(), peer, kBatch, 2, files,
                                     [&](int64_t index, const std::string& state) -> Status {
                                       if (index == 0 && state == "delivered") {
                                         (*here)->Reset();
                                         (*here)->Refuse();
                                       }
                                       return Ok();
                                     });
  ASSERT_FALSE(sent.err) << sent.err->message();
  EXPECT_EQ(sent.result.Count, 2);
  EXPECT_GT((*there)->Connections(), 0u);
  auto pushes = testing::Requests(*peerServer, "/api/v1/lan/push");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_FALSE(pushes[1].headers.Has("X-Murvane-Previous-Gap"));
}

}  // namespace
}  // namespace murvane::sender

namespace murvane::sender {
namespace {

// Gap ids come from the secure random source only: when it fails, the batch
// ends before its first push rather than with a made-up id.
TEST_F(GapTest, AFailingRandomSourceEndsTheBatchBeforeThePush) {
  sender->SetLANRediscovery([this](const Context&) { return std::vector{peer}; });
  std::vector<TrackedFile> files = {File("a.bin", "first", 0), File("b.bin", "second", 1)};
  SetRandomSourceForTesting([](std::span<uint8_t>) -> Status { return Fail("no entropy"); });
  auto sent = sender->SendTrackedLAN(Context::Background(), peer, kBatch, 2, files,
                                     [](int64_t, const std::string&) -> Status { return Ok(); });
  SetRandomSourceForTesting(nullptr);
  ASSERT_TRUE(sent.err);
  EXPECT_EQ(sent.err->message(), "gap id: no entropy");
  EXPECT_EQ(peerServer->Count("/api/v1/lan/push"), 0u);
}

}  // namespace
}  // namespace murvane::sender

namespace murvane::sender {
namespace {

// The windows once at their own values (the tests above shorten them).
class GapWindowTest : public GapTest {
 protected:
  static void ExpectSteadyFourSeconds(const std::vector<std::chrono::steady_clock::time_point>& t) {
    for (size_t i = 5; i < t.size(); ++i) {
      const Duration gap = t[i] - t[i - 1];
      EXPECT_GE(gap, 3980ms) << i;
      EXPECT_LE(gap, 4200ms) << i;
    }
  }
};

TEST_F(GapWindowTest, AnUnreachableReceiverIsWaitedForNinetySeconds) {
  auto proxy = Front();
  proxy->Reset();
  const auto start = std::chrono::steady_clock::now();
  Status st = Await();
  const Duration took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().message();
  EXPECT_GE(took, 90s);
  EXPECT_LE(took, 92s);
  auto accepts = proxy->AcceptTimes();
  EXPECT_GE(accepts.size(), 25u);
  ExpectDoublingWaits(accepts, {250ms, 500ms, 1s, 2s});
  ExpectSteadyFourSeconds(accepts);
}

TEST_F(GapWindowTest, APausedReceiverKeepsTheBatchWaitingBeyondNinetySeconds) {
  Reply("paused");
  std::thread later([this] {
    std::this_thread::sleep_for(95s);
    Reply("running");
  });
  Status st = Await();
  later.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GE(Controls().size(), 200u) << "about one exchange every 350 ms";
}

TEST_F(GapWindowTest, TheNextItemWaitsNinetySecondsForAnAnswer) {
  auto proxy = Front();
  proxy->Reset();
  const auto start = std::chrono::steady_clock::now();
  auto none = ep.waitForNext(Context::Background(), client, task);
  const Duration took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrDeadlineExceeded)) << none.error().message();
  EXPECT_GE(took, 90s);
  EXPECT_LE(took, 92s);
  ExpectDoublingWaits(proxy->AcceptTimes(), {250ms, 500ms, 1s, 2s});
  ExpectSteadyFourSeconds(proxy->AcceptTimes());
}

}  // namespace
}  // namespace murvane::sender

namespace murvane::sender {
namespace {

// A batch whose receiver is reset at every accept while the gap is open:
// back in time, every item goes once; never back, the batch ends at the
// window's end and the next item is never pushed.
TEST_F(GapTest, ABatchWaitsInItsGapForTheReceiver) {
  lanRecoveryTimings t;
  t.gapWindow = 2s;
  SetLANTimingsForTesting(*sender, t);
  peerServer->Route("/api/v1/lan/push", [](const standin::Recorded& r) {
    return standin::Answer{.body = R"({"ok":true,"bytes":)" + std::to_string(r.bodyBytes) +
                                   R"(,"mode":"lan","transfer_id":"lan_)" +
                                   r.headers.Value("X-Murvane-Batch-Index") + "\"}"};
  });
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peerServer->Port()});
  ASSERT_TRUE(proxy);
  peer.lan_addrs = std::vector<std::string>{(*proxy)->Address()};
  sender->SetLANRediscovery([this](const Context&) { return std::vector{peer}; });
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "back in time" : "never back");
    (*proxy)->Pass();
    const size_t before = testing::Requests(*peerServer, "/api/v1/lan/push").size();
    std::vector<TrackedFile> files = {File("a.bin", "first", 0), File("b.bin", "second", 1)};
    std::thread reopen;
    auto sent = sender->SendTrackedLAN(
        Context::Background(), peer, "b_" + std::string(back ? "1" : "2") + std::string(31, '0'), 2,
        files, [&](int64_t index, const std::string& state) -> Status {
          if (index == 0 && state == "delivered") {
            (*proxy)->Reset();
            if (back) {
              const size_t seen = (*proxy)->Connections();
              reopen = std::thread([&proxy, seen] {
                EXPECT_TRUE((*proxy)->WaitForConnections(seen + 2));
                (*proxy)->Pass();
              });
            }
          }
          return Ok();
        });
    if (reopen.joinable()) {
      reopen.join();
    }
    auto pushes = testing::Requests(*peerServer, "/api/v1/lan/push");
    if (back) {
      ASSERT_FALSE(sent.err) << sent.err->message();
      EXPECT_EQ(pushes.size() - before, 2u);
    } else {
      ASSERT_TRUE(sent.err);
      EXPECT_TRUE(sent.err->Is(ErrDeadlineExceeded)) << sent.err->message();
      EXPECT_EQ(sent.result.Count, 1);
      EXPECT_EQ(pushes.size() - before, 1u) << "the next item was never pushed";
    }
  }
}

}  // namespace
}  // namespace murvane::sender
