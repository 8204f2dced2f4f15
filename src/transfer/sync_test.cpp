// The control loops against real servers on 127.0.0.1: the reporting loop
// toward a stand-in relay control endpoint, and the LAN control loop toward
// a receiving registry behind an HTTPS server with a pinned certificate.
#include <dirent.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/executor.h"
#include "net/direct_client.h"
#include "protocol/records.h"
#include "transfer/lan_control.h"
#include "transfer/registry_internal.h"
#include "transfer/test_http_server.h"

namespace murvane::transfer {
namespace {

using namespace std::chrono_literals;
using testing::TestHttpServer;

// Has to match the tick the loops use: were theirs longer, one Advance would not wake them.
constexpr auto kTick = 450ms;

// Waits in real time for an effect of a loop running on the client's
// thread; the loops' own timing runs on the fake clock.
bool Eventually(const std::function<bool()>& pred) {
  // 5000 polls 2 ms apart give up after roughly ten seconds; the last call of pred catches an
  // effect that lands during the final sleep.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

size_t ProcessThreads() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    n += e->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return n;
}

class SyncFixture : public ::testing::Test {
 public:
  FakeClock clock;
  Executor executor{4};
  // Loops keep a plain pointer to this client, so a test stops its loops before the fixture is
  // destroyed.
  net::DirectClient direct;
  Registry reg{clock, executor};

  // Advances one tick once the loop waits for it.
  void Tick() {
    // Waiting for a pending timer first keeps Advance from running past a loop whose ticker is not
    // armed. A failed assertion leaves just this helper, not the calling test.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(kTick);
  }
};

// The reporting loop toward a stand-in relay endpoint.
class ReportTest : public SyncFixture {
 public:
  // Guards answer, which the relay's handler reads while the test may be changing it. Both are
  // declared before relay so that they outlive the handler.
  std::mutex mu;
  ControlResponse answer{200, {}, "{\"state\":\"running\",\"group\":\"\"}"};
  TestHttpServer relay{false, [this](const ControlRequest&) {
                         std::lock_guard lock(mu);
                         return answer;
                       }};
  std::string url = relay.Url("/api/v1/relay/control");

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu);
    answer = {status, {}, std::move(body)};
  }
  StopFunc Start(const Task& t, const Context& ctx = Context::Background()) {
    return t.Sync(ctx, {&direct, {}}, url, "tok");
  }
};

TEST_F(ReportTest, ReportsAtTheFirstTickWithTheSidesHeaders) {
  Task recv = reg.BeginForPeer("r", 0, 1, "f", "Phone", 10, false, "peer-a", "me");
  // The reporting loop refuses plain http for LAN senders and for the LAN control path. This task
  // receives and uses a relay path, so it may report here despite its LAN route.
  recv.Route("lan");
  StopFunc stop = Start(recv);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_EQ(relay.Count(), 0u) << "nothing is sent when the loop starts";
  // Start has already poked the loop, but with no tick, change or stop pending OnEvent returned
  // without a round.
  clock.Advance(kTick);
  ASSERT_TRUE(relay.WaitForCount(1));
  ControlRequest first = relay.Requests().at(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/v1/relay/control");
  EXPECT_EQ(first.headers.Value("Authorization"), "Bearer tok");
  EXPECT_EQ(first.headers.Value("X-Murvane-Task"), "r:0");
  EXPECT_EQ(first.headers.Value("X-Murvane-State"), "running");
  EXPECT_EQ(first.headers.Value("X-Murvane-Side"), "receive");
  EXPECT_FALSE(first.headers.Has("X-Murvane-From-Id")) << "the receive side names no sender";
  EXPECT_FALSE(first.headers.Has("X-Murvane-Group"));

  // A whole-batch pause gives the task a group command: it goes out at once.
  ASSERT_TRUE(reg.Apply({"r:0"}, "paused", true));
  // There is no Tick here: the change signal alone has to bring the second request.
  ASSERT_TRUE(relay.WaitForCount(2));
  ControlRequest second = relay.Requests().at(1);
  EXPECT_EQ(second.headers.Value("X-Murvane-State"), "paused");
  EXPECT_TRUE(second.headers.Value("X-Murvane-Group").ends_with("/paused"));
  stop();

  // A sending task off the LAN route says send, still without a sender id.
  Task send = reg.BeginForPeer("s", 0, 1, "f", "Phone", 10, true, "peer-a", "me");
  // The sender id goes out when the task sends, has a local id and is on the LAN route; here the
  // last condition fails.
  send.Route("relay");
  stop = Start(send);
  Tick();
  ASSERT_TRUE(relay.WaitForCount(3));
  ControlRequest third = relay.Requests().at(2);
  EXPECT_EQ(third.headers.Value("X-Murvane-Side"), "send");
  EXPECT_FALSE(third.headers.Has("X-Murvane-From-Id"));
  stop();
}

TEST_F(ReportTest, RepliesThatCountAndRepliesThatDoNot) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool pauses;
  };
  // The pad takes the third body past the 4096-byte limit although its JSON is valid. In the
  // fourth a numeric state voids the reply, and in the last the names match without regard to
  // case.
  const Case cases[] = {
      {"204", 204, "", false},
      {"not json", 200, "paused", false},
      {"too long", 200, "{\"state\":\"paused\",\"pad\":\"" + std::string(5000, 'x') + "\"}", false},
      {"wrong type", 200, "{\"state\":1}", false},
      {"capital names", 200, "{\"STATE\":\"paused\",\"Group\":\"\"}", true},
  };
  // The relay's count runs on across the cases. The four ignored replies take two requests each
  // and the last case one, so this ends at 9.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own batch, so a pause left by one cannot show up in another.
    Task t =
        reg.BeginForPeer(std::string("q-") + c.name, 0, 1, "f", "Phone", 10, false, "peer-a", "me");
    Answer(c.status, c.body);
    StopFunc stop = Start(t);
    Tick();
    ASSERT_TRUE(relay.WaitForCount(++sent));
    if (c.pauses) {
      EXPECT_TRUE(Eventually([&] { return t.View().RemotePaused; }));
    } else {
      // The next request only leaves once this reply was handled.
      Tick();
      // The extra 450 ms stays within the 2500 ms deadline, so it cannot cut off a first request
      // that is still under way.
      ASSERT_TRUE(relay.WaitForCount(++sent));
      EXPECT_FALSE(t.View().RemotePaused);
    }
    stop();
    Answer(200, "{\"state\":\"running\",\"group\":\"\"}");
  }
}

TEST_F(ReportTest, CancelSendsOneLastReportEvenAfterTheContextEnded) {
  Task t = reg.BeginForPeer("c", 0, 1, "f", "Phone", 10, true, "peer-a", "me");
  auto [ctx, cancel] = t.Bind(Context::Background());
  StopFunc stop = Start(t, ctx);
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The cancel ends the bound context under the same lock.
  ASSERT_TRUE(t.Control("cancelled"));
  EXPECT_FALSE(ctx.Alive());
  // StopOrDone already holds by now, yet the cancelled state lets one report through, and its
  // request does not depend on the ended context.
  ASSERT_TRUE(relay.WaitForCount(1));
  EXPECT_EQ(relay.Requests().at(0).headers.Value("X-Murvane-State"), "cancelled");
  stop();  // returns: the loop ended after that report
  clock.Advance(10 * kTick);
  EXPECT_EQ(relay.Count(), 1u);
}

TEST_F(ReportTest, EndsWithoutAReport) {
  struct Case {
    const char* name;
    std::function<void(Task&, CancelFunc&)> end;
  };
  const Case cases[] = {
      {"done", [](Task& t, CancelFunc&) { t.Finish(true); }},
      {"context ended", [](Task&, CancelFunc& cancel) { cancel(); }},
      {"bad url", [](Task&, CancelFunc&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t =
        reg.BeginForPeer(std::string("e-") + c.name, 0, 1, "f", "Phone", 10, false, "peer-a", "me");
    auto [ctx, cancel] = WithCancel(Context::Background());
    const bool badUrl = std::string(c.name) == "bad url";
    StopFunc stop = t.Sync(ctx, {&direct, {}}, badUrl ? "ftp://x" : url, "tok");
    ASSERT_TRUE(clock.WaitForTimers(1));
    c.end(t, cancel);
    // A bad URL raises no event of its own, so a tick is needed for the round that meets it.
    clock.Advance(kTick);
    stop();
    EXPECT_EQ(clock.PendingTimers(), 0u) << "the ticker stopped with the loop";
    clock.Advance(10 * kTick);
    EXPECT_EQ(relay.Count(), 0u);
  }
}

TEST_F(ReportTest, NoRequestAfterStopReturns) {
  Task t = reg.BeginForPeer("st", 0, 1, "f", "Phone", 10, false, "peer-a", "me");
  StopFunc stop = Start(t);
  Tick();
  ASSERT_TRUE(relay.WaitForCount(1));
  stop();
  // stop has removed the change hook, so neither this pause nor the cancel below produces a
  // request; a final cancelled report takes a loop that is still running.
  ASSERT_TRUE(t.Control("paused"));
  clock.Advance(10 * kTick);
  ASSERT_TRUE(t.Control("cancelled"));
  EXPECT_EQ(relay.Count(), 1u);
}

TEST_F(ReportTest, HookBeforeEachRequestRefusesOrRedirects) {
  TestHttpServer elsewhere{false, [](const ControlRequest&) {
                             return ControlResponse{200, {}, "{\"state\":\"paused\"}"};
                           }};
  // Both counters are atomic because the hook runs on the client's I/O thread while the test reads
  // and sets them.
  std::atomic<int> mode{0};  // 0 refuse, 1 redirect
  std::atomic<int> calls{0};
  ControlClient client{&direct, {}, [&](net::Request& req) -> Status {
                         ++calls;
                         if (mode.load() == 0) {
                           return Fail("route no longer allowed");
                         }
                         // The hook rewrites the request in place. The headers built for the first
                         // address stay on it, which the Authorization check below relies on.
                         req.url = elsewhere.Url("/api/v1/relay/control");
                         return Ok();
                       }};
  Task t = reg.BeginForPeer("hk", 0, 1, "f", "Phone", 10, false, "peer-a", "me");
  StopFunc stop = t.Sync(Context::Background(), client, url, "tok");
  Tick();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  // Refused: nothing left, and the loop goes on at its next tick.
  Tick();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
  EXPECT_EQ(relay.Count(), 0u);
  EXPECT_EQ(elsewhere.Count(), 0u);
  mode.store(1);
  Tick();
  ASSERT_TRUE(elsewhere.WaitForCount(1));
  EXPECT_EQ(elsewhere.Requests().at(0).headers.Value("Authorization"), "Bearer tok");
  // The redirected request's answer is applied like any other.
  EXPECT_TRUE(Eventually([&] { return t.View().RemotePaused; }));
  // The hook refers to locals of this test, so the loop has to end before they do.
  stop();
  EXPECT_EQ(relay.Count(), 0u);
}

TEST_F(ReportTest, PeerControlNeedsHttps) {
  // A task on the LAN route reports to the peer: never over plain http.
  Task t = reg.BeginForPeer("h", 0, 1, "f", "PC", 10, true, "peer-a", "me");
  // Sending on the LAN route is what triggers the refusal; the same relay URL is accepted for a
  // task on another route.
  t.Route("lan");
  StopFunc stop = Start(t);
  Tick();
  stop();
  EXPECT_EQ(relay.Count(), 0u);
}

#ifndef NDEBUG
TEST_F(ReportTest, StopUnderTheRegistryLockIsCaughtInDebugBuilds) {
  // Stopping waits for the loop, which needs the lock: it would hang.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs this test again from its start in a child process, so the child has
  // a loop and a client thread of its own.
  Task t = reg.BeginForPeer("dl", 0, 1, "f", "Phone", 10, false, "peer-a", "me");
  StopFunc stop = Start(t);
  EXPECT_DEATH(
      {
        internal::Locked l(*reg.core());
        stop();
      },
      "HeldByThisThread");
  // The child's death leaves the parent's loop running, so it is stopped here, this time without
  // the lock.
  stop();
}
#endif

// The LAN control loop: a sending registry talks to a receiving registry
// through the dispatch the LAN server performs, with stub receipt hooks.
class LanSyncTest : public SyncFixture {
 public:
  // Shares the clock with the sending registry, so one Advance moves both sides.
  Registry receiver{clock, executor};
  std::atomic<int> gapHookCalls{0};
  std::mutex overrideMu;
  // When set, answers instead of the receiver.
  std::function<ControlResponse(const ControlRequest&)> override;
  // The flag selects https here. client and url below take the fingerprint and the address from
  // this server, so it has to be declared before them.
  TestHttpServer peer{true, [this](const ControlRequest& r) { return Dispatch(r); }};
  ControlClient client{&direct, {.pinned_fingerprint = peer.fingerprint()}};
  std::string url = peer.Url(kLANControlPath);
  std::atomic<int> batchCancels{0};
  std::atomic<int> stops{0};

  // What the LAN server does with an authenticated control request while a
  // receipt book is attached (the book's gap hook is a stub here).
  ControlResponse Dispatch(const ControlRequest& r) {
    {
      // The override runs with overrideMu held, so it must not take that lock itself, and a test
      // that swaps it waits for the answer in progress.
      std::lock_guard lock(overrideMu);
      if (override) {
        return override(r);
      }
    }
    // Gap requests are sorted out first, then those without a version go to the older handler. The
    // rest need the right target id and exactly one Authorization header, or they get a 400.
    if (r.headers.Value("X-Murvane-Task").starts_with("gap:") ||
        r.headers.Has("X-Murvane-Gap-End")) {
      ++gapHookCalls;
      return {404, {}, ""};
    }
    if (!r.headers.Has("X-Murvane-Control-Version")) {
      return receiver.LANControl(r);
    }
    if (r.headers.Value("X-Murvane-To-Id") == "recv-dev" &&
        r.headers.Values("Authorization").size() == 1) {
      return receiver.LANControlV1(r);
    }
    return {400, {}, ""};
  }

  size_t CancelledRequests() const {
    size_t n = 0;
    for (const auto& r : peer.Requests()) {
      n += r.headers.Value("X-Murvane-State") == "cancelled" ? 1 : 0;
    }
    return n;
  }
  // The device ids mirror the ones Sending uses, so the receiver's task and the sender's task name
  // each other as peers.
  protocol::TransferMeta Meta(const std::string& batch) {
    protocol::TransferMeta m;
    m.batch_id = batch;
    m.batch_total = 1;
    m.filename = "f";
    m.from_device_id = "send-dev";
    m.from_device_name = "Laptop";
    m.to_device_id = "recv-dev";
    m.size = 10;
    m.mode = "lan";
    return m;
  }
  Task Receiving(const std::string& batch) {
    return receiver.IncomingLANBatch(
        nullptr,
        [this] {
          ++batchCancels;
          return Status(Ok());
        },
        Meta(batch));
  }
  Task Sending(const std::string& batch, bool batchControl = true) {
    Task t = reg.BeginTrackedLAN(
        batch, 0, 1, "f", "PC", 10, "recv-dev", "send-dev", nullptr,
        [this](bool) {
          ++stops;
          return Status(Ok());
        },
        batchControl);
    // Without the LAN route Sync would pick the reporting loop.
    t.Route("lan");
    return t;
  }
};

TEST_F(LanSyncTest, PauseResumeAndCancelReachThePeer) {
  Task rt = Receiving("b");
  Task st = Sending("b");
  StopFunc stop = st.Sync(Context::Background(), client, url, "tok");
  ASSERT_TRUE(peer.WaitForCount(1)) << "the first exchange happens at once";
  ControlRequest first = peer.Requests().at(0);
  EXPECT_EQ(first.headers.Value("X-Murvane-Control-Version"), "1");
  EXPECT_EQ(first.headers.Value("X-Murvane-From-Id"), "send-dev");
  EXPECT_EQ(first.headers.Value("X-Murvane-To-Id"), "recv-dev");
  EXPECT_EQ(first.headers.Value("X-Murvane-State"), "running");
  // The server counts a request before the loop has handled the reply, hence the wait. The flag is
  // read under the registry lock, which the loop also holds while it applies a reply.
  EXPECT_TRUE(Eventually([&] {
    internal::Locked l(*reg.core());
    return st.internalState()->lan->negotiated;
  }));

  // The receiving user pauses: the sender sees it within two ticks.
  ASSERT_TRUE(rt.Control("paused"));
  // A pause on the receiver raises no event in the sending loop; it comes back in the reply to the
  // next periodic request.
  Tick();
  EXPECT_TRUE(Eventually([&] { return st.View().RemotePaused; }));
  EXPECT_EQ(rt.State(), "paused");

  // A resume clicked on the sender releases the receiver's pause in one
  // exchange.
  auto resumeRequests = [&] {
    size_t n = 0;
    for (const auto& r : peer.Requests()) {
      n += r.headers.Has("X-Murvane-Resume-Id") ? 1 : 0;
    }
    return n;
  };
  // The click wakes the loop without a Tick, and the request it sends names the receiver's pause
  // in X-Murvane-Resume-Id.
  ASSERT_TRUE(st.Control("running"));
  ASSERT_TRUE(Eventually([&] { return resumeRequests() == 1; }));
  EXPECT_TRUE(Eventually([&] { return rt.State() == "running"; }))
      << "released by the request that named its pause";
  EXPECT_TRUE(Eventually([&] { return !st.View().RemotePaused; }));

  // A whole-batch cancel with batch control: one cancelled request that
  // cancels the batch on the receiver, then the loop ends.
  ASSERT_TRUE(reg.Apply({"b:0"}, "cancelled", true));
  ASSERT_TRUE(Eventually([&] { return CancelledRequests() == 1; }));
  stop();
  const ControlRequest last = peer.Requests().back();
  EXPECT_EQ(last.headers.Value("X-Murvane-State"), "cancelled");
  EXPECT_EQ(last.headers.Value("X-Murvane-Cancel-Batch"), "1");
  EXPECT_EQ(rt.State(), "cancelled");
  EXPECT_EQ(batchCancels.load(), 1);
  EXPECT_EQ(stops.load(), 1);
  const size_t total = peer.Count();
  clock.Advance(10 * kTick);
  EXPECT_EQ(peer.Count(), total);
  EXPECT_EQ(CancelledRequests(), 1u);
  EXPECT_EQ(resumeRequests(), 1u) << "the resume took one exchange";
  EXPECT_EQ(gapHookCalls.load(), 0);
}

TEST_F(LanSyncTest, RepliesTheSenderIgnores) {
  // Builds a complete version 1 reply: state paused, no group, a 32-character pause id and no
  // resume id. The cases vary the task, the timing or the status around it.
  auto v1Paused = [](const std::string& task) {
    return WriteJson(LanReplyJson({1, task, "paused", "", std::string(32, 'a'), ""}));
  };
  struct Case {
    const char* name;
    bool negotiated;
    std::function<ControlResponse(LanSyncTest&, const ControlRequest&)> answer;
    bool pauses;
  };
  const Case cases[] = {
      {"legacy reply before negotiation", false,
       [](LanSyncTest&, const ControlRequest&) {
         return ControlResponse{200, {}, "{\"state\":\"paused\",\"group\":\"\"}"};
       },
       true},
      {"legacy reply once negotiated", true,
       [](LanSyncTest&, const ControlRequest&) {
         return ControlResponse{200, {}, "{\"state\":\"paused\",\"group\":\"\"}"};
       },
       false},
      {"v1 reply", true,
       [v1Paused](LanSyncTest&, const ControlRequest& r) {
         return ControlResponse{200, {}, v1Paused(r.headers.Value("X-Murvane-Task"))};
       },
       true},
      {"v1 reply about another task", true,
       [v1Paused](LanSyncTest&, const ControlRequest&) {
         // The task differs from the one the request carried, so Apply drops an otherwise valid
         // reply.
         return ControlResponse{200, {}, v1Paused("other:0")};
       },
       false},
      {"v1 reply after the deadline", true,
       [v1Paused](LanSyncTest& f, const ControlRequest& r) {
         // 1600 ms is past the 1500 ms an exchange has without a click, so the reply comes too
         // late to be applied.
         f.clock.Advance(1600ms);
         return ControlResponse{200, {}, v1Paused(r.headers.Value("X-Murvane-Task"))};
       },
       false},
      {"4097-byte reply", true,
       [](LanSyncTest&, const ControlRequest& r) {
         std::string body = "{\"control_version\":1,\"task\":\"" +
                            r.headers.Value("X-Murvane-Task") +
                            "\",\"state\":\"paused\",\"group\":\"\",\"pause_id\":\"" +
                            std::string(32, 'a') + "\",\"pad\":\"";
         // Pads to one byte past the limit: the filler is 4097 less the current size less 2, and
         // the closing quote and brace add those 2. The JSON stays valid, so its size alone
         // decides.
         body += std::string(4097 - body.size() - 2, 'x') + "\"}";
         return ControlResponse{200, {}, body};
       },
       false},
      {"status 202", true,
       [v1Paused](LanSyncTest&, const ControlRequest& r) {
         // The body is the one the accepted case uses; the loop applies a body only when the
         // status is 200.
         return ControlResponse{202, {}, v1Paused(r.headers.Value("X-Murvane-Task"))};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("ig-") + c.name;
    Task st = Sending(batch);
    {
      internal::Locked l(*reg.core());
      st.internalState()->lan->negotiated = c.negotiated;
    }
    {
      std::lock_guard lock(overrideMu);
      override = [this, &c](const ControlRequest& r) { return c.answer(*this, r); };
    }
    const size_t before = peer.Count();
    StopFunc stop = st.Sync(Context::Background(), client, url, "tok");
    ASSERT_TRUE(peer.WaitForCount(before + 1));
    if (c.pauses) {
      EXPECT_TRUE(Eventually([&] { return st.View().RemotePaused; }));
    } else {
      {
        // From here on requests get a 503, which the loop ignores, so a pause seen below must stem
        // from the reply under test.
        std::lock_guard lock(overrideMu);
        override = [](const ControlRequest&) { return ControlResponse{503, {}, ""}; };
      }
      // The next request leaves only once the first reply was handled.
      Tick();
      ASSERT_TRUE(peer.WaitForCount(before + 2));
      EXPECT_FALSE(st.View().RemotePaused);
    }
    stop();
    std::lock_guard lock(overrideMu);
    override = nullptr;
  }
}

TEST_F(LanSyncTest, CancelBatchHeaderOnlyForWholeCancelWithBatchControl) {
  struct Case {
    const char* name;
    bool whole, batchControl, header;
  };
  // The header takes both flags: the second case lacks it although the whole batch is cancelled,
  // the third although batch control is on.
  const Case cases[] = {
      {"whole with batch control", true, true, true},
      {"whole without batch control", true, false, false},
      {"single item", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("cb-") + c.name;
    Task rt = Receiving(batch);
    Task st = Sending(batch, c.batchControl);
    const size_t before = peer.Count();
    StopFunc stop = st.Sync(Context::Background(), client, url, "tok");
    ASSERT_TRUE(peer.WaitForCount(before + 1));
    const size_t cancelledBefore = CancelledRequests();
    (void)reg.Apply({batch + ":0"}, "cancelled", c.whole);
    ASSERT_TRUE(Eventually([&] { return CancelledRequests() == cancelledBefore + 1; }));
    stop();
    const ControlRequest last = peer.Requests().back();
    EXPECT_EQ(last.headers.Value("X-Murvane-State"), "cancelled");
    EXPECT_EQ(last.headers.Has("X-Murvane-Cancel-Batch"), c.header);
    // The receiver's item is cancelled in each case, with or without the batch header, because the
    // state header already says so.
    EXPECT_EQ(rt.State(), "cancelled");
    clock.Advance(10 * kTick);
    EXPECT_EQ(CancelledRequests(), cancelledBefore + 1) << "exactly one cancelled request";
  }
}

TEST_F(LanSyncTest, RefusedOrWrongEndpointsEndOrIgnore) {
  // Over plain http the token never leaves: the loop ends without a request.
  Task st = Sending("plain");
  // rfind finds the colon before the port, so the new URL keeps the port and path and reaches the
  // same server with a different scheme.
  StopFunc stop = st.Sync(Context::Background(), client,
                          "http://127.0.0.1:" + url.substr(url.rfind(':') + 1), "tok");
  stop();
  EXPECT_EQ(peer.Count(), 0u);
  // A gap-control take-over ends a running loop at its next round.
  Receiving("take");
  Task t = Sending("take");
  stop = t.Sync(Context::Background(), client, url, "tok");
  ASSERT_TRUE(peer.WaitForCount(1));
  GapControl gc = t.StartGapControl(std::string(32, '1'));
  // In this round Owned finds another wake channel installed and the loop ends before building a
  // request, which leaves the count at 1.
  Tick();
  stop();
  EXPECT_EQ(peer.Count(), 1u);
  protocol::Headers hs;
  EXPECT_TRUE(gc.Prepare(hs)) << "the loop's end leaves the gap control's channel";
}

TEST_F(LanSyncTest, LegacyPushThroughTheDispatch) {
  // A request without a control version reaches the legacy handler.
  Task push = receiver.BeginForPeer("lp", 0, 1, "f", "Laptop", 10, false, "send-dev", "recv-dev");
  auto [ctx, cancel] = push.Bind(Context::Background());
  // Carries no X-Murvane-Control-Version, so Dispatch hands it to LANControl, which answers 404 as
  // no task is named.
  auto r = direct.Fetch(Context::Background(),
                        {.method = "POST", .url = url, .headers = {}, .tls = client.tls}, 4096);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404) << "no task named";
  net::Request cancelReq{.method = "POST", .url = url, .tls = client.tls};
  cancelReq.headers.Set("X-Murvane-Task", "lp:0");
  cancelReq.headers.Set("X-Murvane-From-Id", "send-dev");
  cancelReq.headers.Set("X-Murvane-State", "cancelled");
  r = direct.Fetch(Context::Background(), std::move(cancelReq), 4096);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"group\":\"\",\"state\":\"cancelled\"}\n");
  // The cancel reaches the receiving task itself: its bound context ends and Wait reports
  // ErrCancelled.
  EXPECT_FALSE(ctx.Alive());
  EXPECT_TRUE(push.Wait(Context::Background()).error().Is(ErrCancelled));
}

TEST_F(LanSyncTest, ManyLoopsShareFewThreads) {
  constexpr int kTasks = 200;
  // Measured once the fixture is set up, so threads its executor, client and server have started
  // by now belong to the baseline.
  const size_t baseline = ProcessThreads();
  std::vector<Task> senders;
  std::vector<StopFunc> stopFns;
  for (int i = 0; i < kTasks; ++i) {
    const std::string batch = "many" + std::to_string(i);
    Receiving(batch);
    senders.push_back(Sending(batch));
    stopFns.push_back(senders.back().Sync(Context::Background(), client, url, "tok"));
  }
  // The clock is not moved, so these requests come from the wake-up each loop starts with and not
  // from ticks.
  ASSERT_TRUE(peer.WaitForCount(kTasks));
  // One thread per loop would add about 200 on top of the server's own, far beyond the margin of 4
  // allowed below.
  const size_t added = ProcessThreads() - baseline;
  // The loops add no threads of their own; the test server has one per
  // connection.
  EXPECT_LE(added, peer.Threads() + 4);
  for (auto& stop : stopFns) {
    stop();
  }
}

}  // namespace
}  // namespace murvane::transfer
