#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "transfer/messages.h"
#include "transfer/task.h"
#include "transfer/test_support.h"

namespace murvane::transfer {
namespace {

using namespace std::chrono_literals;
using testing::RegistryFixture;

class ControlTest : public RegistryFixture {
 protected:
  // True when fut has not finished a short while after its start: it blocks.
  template <typename T>
  static bool Blocks(std::future<T>& fut) {
    return fut.wait_for(50ms) == std::future_status::timeout;
  }
};

TEST_F(ControlTest, WaitAnswersAtOnceOutsideAPause) {
  struct Case {
    const char* name;
    std::function<void(Task&)> setup;
    std::optional<std::string> wantErr;
    bool cancelledIdentity;
  };
  const Case cases[] = {
      {"running", [](Task&) {}, std::nullopt, false},
      {"done", [](Task& t) { t.Finish(true); }, std::nullopt, false},
      {"cancelled", [](Task& t) { (void)t.Control("cancelled"); }, "传输已取消", true},
      {"failed", [](Task& t) { t.Fail("x", nullptr); }, "传输已中断", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = Recv(std::string("w-") + c.name, 0);
    c.setup(t);
    Status st = t.Wait(Context::Background());
    ASSERT_EQ(st.has_value(), !c.wantErr.has_value());
    if (c.wantErr) {
      EXPECT_EQ(st.error().message(), *c.wantErr);
      EXPECT_EQ(st.error().Is(ErrCancelled), c.cancelledIdentity);
    }
  }
  // An absent task answers with the context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(Task().Wait(ctx));
  cancel();
  Status st = Task().Wait(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrContextCanceled));
}

TEST_F(ControlTest, WaitBlocksWhilePausedOnEitherSide) {
  struct Case {
    const char* name;
    std::function<void(ControlTest&, Task&)> hold;
    std::function<void(ControlTest&, Task&)> end;
    std::optional<std::string> wantErr;
  };
  const Case cases[] = {
      {"local pause, local resume", [](auto&, Task& t) { (void)t.Control("paused"); },
       [](auto&, Task& t) { (void)t.Control("running"); }, std::nullopt},
      {"peer pause, peer resume", [](ControlTest& f, Task& t) { f.Remote(t, "paused"); },
       [](ControlTest& f, Task& t) { f.Remote(t, "running"); }, std::nullopt},
      {"group pause, group resume", [](ControlTest& f, Task& t) { f.RemoteGroup(t, "5/paused"); },
       [](ControlTest& f, Task& t) { f.RemoteGroup(t, "6/running"); }, std::nullopt},
      {"pause, then cancel", [](auto&, Task& t) { (void)t.Control("paused"); },
       [](auto&, Task& t) { (void)t.Control("cancelled"); }, "传输已取消"},
      {"peer pause, then failure", [](ControlTest& f, Task& t) { f.Remote(t, "paused"); },
       [](auto&, Task& t) { t.Fail("x", nullptr); }, "传输已中断"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = Send(std::string("wb-") + c.name, 0);
    c.hold(*this, t);
    auto waited = std::async(std::launch::async, [&] { return t.Wait(Context::Background()); });
    EXPECT_TRUE(Blocks(waited));
    Task other = Send(std::string("wb-") + c.name, 1);
    (void)other.Control("paused");  // other tasks' changes do not release it
    EXPECT_TRUE(Blocks(waited));
    c.end(*this, t);
    Status st = waited.get();
    ASSERT_EQ(st.has_value(), !c.wantErr.has_value());
    if (c.wantErr) {
      EXPECT_EQ(st.error().message(), *c.wantErr);
    }
    (void)other.Control("cancelled");
  }
}

TEST_F(ControlTest, WaitEndsWithItsContext) {
  Task t = Recv("wctx", 0);
  ASSERT_TRUE(t.Control("paused"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waited = std::async(std::launch::async, [&, c = ctx] { return t.Wait(c); });
  EXPECT_TRUE(Blocks(waited));
  cancel();
  Status st = waited.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrContextCanceled));
}

TEST_F(ControlTest, ReaderWaitsAndCounts) {
  Task t = Recv("reader", 0, "peer-a", 0);
  int inner_calls = 0;
  auto reader = t.Reader(Context::Background(), [&](std::span<uint8_t> buf) -> ReadResult {
    ++inner_calls;
    if (inner_calls == 3) {
      return {2, Error("EOF")};
    }
    return {buf.size(), std::nullopt};
  });
  std::vector<uint8_t> buf(10);
  EXPECT_EQ(reader.Read(buf).n, 10u);
  EXPECT_EQ(t.View().Bytes, 10);

  ASSERT_TRUE(t.Control("paused"));
  auto read = std::async(std::launch::async, [&] { return reader.Read(buf); });
  EXPECT_TRUE(Blocks(read));
  EXPECT_EQ(inner_calls, 1) << "no read while paused";
  ASSERT_TRUE(t.Control("running"));
  EXPECT_EQ(read.get().n, 10u);

  ReadResult last = reader.Read(buf);  // the inner count and error pass through
  EXPECT_EQ(last.n, 2u);
  ASSERT_TRUE(last.err);
  EXPECT_EQ(last.err->message(), "EOF");
  EXPECT_EQ(t.View().Bytes, 22);

  ASSERT_TRUE(t.Control("cancelled"));
  ReadResult cancelled = reader.Read(buf);
  EXPECT_EQ(cancelled.n, 0u);
  ASSERT_TRUE(cancelled.err);
  EXPECT_TRUE(cancelled.err->Is(ErrCancelled));
  EXPECT_EQ(inner_calls, 3);
}

TEST_F(ControlTest, HeldLastsNinetySecondsFromTheLastChangeOrReport) {
  Task t = Send("held", 0);
  EXPECT_FALSE(t.Held());
  Remote(t, "paused");
  clock.Advance(89s);
  EXPECT_TRUE(t.Held());
  Remote(t, "paused");  // a repeated report changes nothing but refreshes
  clock.Advance(89s);
  EXPECT_TRUE(t.Held());
  clock.Advance(1s);
  EXPECT_FALSE(t.Held()) << "the peer still says paused, but has been silent for 90 s";

  Task local = Send("held", 1);
  ASSERT_TRUE(local.Control("paused"));
  clock.Advance(90s);
  EXPECT_FALSE(local.Held());

  // Held does not look at liveness: a finished task the peer held stays held.
  Task done = Recv("held2", 0);
  Remote(done, "paused");
  done.Finish(true);
  EXPECT_TRUE(done.Held());
  EXPECT_FALSE(done.View().RemotePaused);
}

TEST_F(ControlTest, RepeatedRemoteReportDoesNotSignal) {
  Task t = Send("rr", 0);
  Remote(t, "paused");
  auto gen = Locked(t, [](auto&, internal::TaskState& s) { return s.changed->Generation(); });
  Remote(t, "paused");
  Remote(t, "bogus");  // an unknown state only refreshes timeSeen, and signals
  auto after = Locked(t, [](auto&, internal::TaskState& s) { return s.changed->Generation(); });
  EXPECT_EQ(after, gen + 1);
}

TEST_F(ControlTest, BindCancelsWithTheTask) {
  Task t = Recv("bind", 0);
  auto [first, firstCancel] = t.Bind(Context::Background());
  auto [ctx, cancel] = t.Bind(Context::Background());  // replaces the first, uncalled
  EXPECT_TRUE(ctx.Alive());
  ASSERT_TRUE(t.Control("cancelled"));
  EXPECT_FALSE(ctx.Alive());
  EXPECT_TRUE(first.Alive());

  auto [late, lateCancel] = t.Bind(Context::Background());
  EXPECT_FALSE(late.Alive()) << "binding a cancelled task gives an ended context";
}

TEST_F(ControlTest, ApplyTouchesOnlyUniqueIDs) {
  Task first = Recv("apply", 0);
  Task twinA = Recv("apply", 2, "peer-a");
  Task twinB = Recv("apply", 2, "peer-b");
  ASSERT_TRUE(reg.Apply({"apply:0", "apply:1", "apply:2"}, "paused", false));
  EXPECT_EQ(first.State(), "paused");
  EXPECT_EQ(twinA.State(), "running");
  EXPECT_EQ(twinB.State(), "running");

  struct Case {
    const char* state;
    const char* want;
  };
  const Case ignored[] = {{"done", "paused"}, {"failed", "paused"}, {"", "paused"}};
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.state);
    EXPECT_TRUE(reg.Apply({"apply:0"}, c.state, false));
    EXPECT_EQ(first.State(), c.want);
  }
}

TEST_F(ControlTest, ApplyJoinsErrorsInIDOrder) {
  // IDs given against their sort order, so the index order cannot pass for
  // the order of the call.
  Task z = Send("zz", 0);
  Task a = Send("aa", 0);
  Task fine = Send("mm", 0);
  Lan(z)->stopSend = [](bool) -> Status { return Fail("stop z"); };
  Lan(a)->stopSend = [](bool) -> Status { return Fail("stop a"); };
  Status st = reg.Apply({"zz:0", "mm:0", "aa:0"}, "cancelled", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop z\nstop a");
  for (Task t : {z, a, fine}) {
    EXPECT_EQ(t.State(), "cancelled") << "the tasks are cancelled anyway";
  }
  Locked(z, [](auto&, internal::TaskState& s) {
    EXPECT_EQ(s.lan->stopErr->message(), "stop z");
    return 0;
  });
}

TEST_F(ControlTest, CommandNumbersIncreaseWithinOneMillisecond) {
  auto [n1, n2] = Locked([](internal::Locked& l) {
    int64_t a = internal::NextCommand(l);
    int64_t b = internal::NextCommand(l);
    return std::make_pair(a, b);
  });
  EXPECT_EQ(n1, UnixMillis(clock.Now()));
  EXPECT_EQ(n2, n1 + 1);
  clock.Advance(1h);
  EXPECT_EQ(Locked([](internal::Locked& l) { return internal::NextCommand(l); }),
            UnixMillis(clock.Now()));
}

TEST_F(ControlTest, ReceivingWholeBatchCommandsAndRelease) {
  Task a = Recv("grp", 0);
  Task b = Recv("grp", 1);
  Task otherBatch = Recv("grp-x", 0);
  ASSERT_TRUE(reg.Apply({"grp:0", "grp:1"}, "paused", true));
  const std::string paused = Group(a);
  EXPECT_THAT(paused, ::testing::EndsWith("/paused"));
  EXPECT_EQ(Group(b), paused) << "one command number for the whole call";
  EXPECT_TRUE(a.View().WholePaused);
  EXPECT_EQ(Group(otherBatch), "");

  clock.Advance(1ms);
  ASSERT_TRUE(reg.Apply({"grp:0"}, "running", false));
  EXPECT_EQ(a.State(), "running");
  EXPECT_EQ(Group(a), paused) << "the other item is still paused by the group";
  EXPECT_EQ(Group(b), paused);

  clock.Advance(1ms);
  ASSERT_TRUE(reg.Apply({"grp:1"}, "running", false));
  const std::string resumed = Group(a);
  EXPECT_THAT(resumed, ::testing::EndsWith("/running"));
  EXPECT_EQ(Group(b), resumed);
  EXPECT_GT(std::stoll(resumed), std::stoll(paused));
  auto lastGroup = Locked(a, [](auto&, internal::TaskState& s) { return s.lastGroup; });
  EXPECT_EQ(lastGroup, std::stoll(resumed));

  // A whole resume writes one new number to both at once.
  ASSERT_TRUE(reg.Apply({"grp:0", "grp:1"}, "paused", true));
  const std::string pausedAgain = Group(a);
  clock.Advance(1ms);
  ASSERT_TRUE(reg.Apply({"grp:0", "grp:1"}, "running", true));
  EXPECT_THAT(Group(a), ::testing::EndsWith("/running"));
  EXPECT_EQ(Group(a), Group(b));
  EXPECT_GT(std::stoll(Group(a)), std::stoll(pausedAgain));

  // A whole cancel is a group command too; the group ends with no pause.
  ASSERT_TRUE(reg.Apply({"grp:0", "grp:1"}, "cancelled", true));
  EXPECT_THAT(Group(a), ::testing::EndsWith("/cancelled"));
  EXPECT_EQ(Group(a), Group(b));
}

TEST_F(ControlTest, PeerGroupCommandsOnTheSendingSide) {
  Task a = Send("sg", 0);
  Task b = Send("sg", 1);
  Task otherPeer = Send("sg", 2, "peer-b");
  Task recv = Recv("sg", 3);

  RemoteGroup(a, "5/paused");
  EXPECT_TRUE(a.View().RemotePaused);
  EXPECT_TRUE(b.View().RemotePaused);
  EXPECT_FALSE(otherPeer.View().RemotePaused);
  EXPECT_FALSE(recv.View().RemotePaused);
  EXPECT_TRUE(b.Held());

  RemoteGroup(b, "4/running");  // older: ignored
  EXPECT_TRUE(a.View().RemotePaused);
  EXPECT_TRUE(b.View().RemotePaused);

  RemoteGroup(b, "6/running");
  EXPECT_FALSE(a.View().RemotePaused);
  EXPECT_FALSE(b.View().RemotePaused);

  RemoteGroup(b, "6/paused");  // same number: only marks the reporter
  EXPECT_FALSE(a.View().RemotePaused);
  EXPECT_FALSE(b.View().RemotePaused);
  EXPECT_TRUE(Locked(b, [](auto&, internal::TaskState& s) { return s.groupSource; }));
  EXPECT_FALSE(Locked(a, [](auto&, internal::TaskState& s) { return s.groupSource; }));

  RemoteGroup(a, "7/cancelled");
  EXPECT_EQ(a.State(), "cancelled");
  EXPECT_EQ(b.State(), "cancelled");
  EXPECT_EQ(otherPeer.State(), "running");
}

TEST_F(ControlTest, MalformedPeerGroupCommandsChangeNothing) {
  const char* bad[] = {"5",      "0/paused",  "-3/paused",
                       "5/done", "x/paused",  "/paused",
                       "",       "5x/paused", "99999999999999999999/paused"};
  for (const char* g : bad) {
    SCOPED_TRACE(g);
    Task t = Send(std::string("bad-") + g, 0);
    RemoteGroup(t, g);
    EXPECT_FALSE(t.View().RemotePaused);
    EXPECT_EQ(Locked(t, [](auto&, internal::TaskState& s) { return s.lastGroup; }), 0);
  }
}

TEST_F(ControlTest, GroupPauseEndsWithItsSourceTask) {
  Task source = Send("src", 0);
  Task other = Send("src", 1);
  RemoteGroup(source, "5/paused");
  ASSERT_TRUE(other.View().RemotePaused);
  Remote(source, "running");  // the source now follows its own reports
  EXPECT_FALSE(source.View().RemotePaused);
  EXPECT_TRUE(other.View().RemotePaused);

  RemoteGroup(source, "5/paused");  // same number again: source once more
  source.FinishUpload({});
  EXPECT_FALSE(other.View().RemotePaused) << "the peer's group pause dies with its source";
}

TEST_F(ControlTest, LanSendCancelStopsTheSend) {
  Task a = Send("lan", 0);
  Task b = Send("lan", 1);
  Task otherDevice = Send("lan", 2, "peer-a", 100, "me-2");
  Task plain = Send("lan", 3);
  std::vector<bool> stops;
  for (Task t : {a, b, otherDevice}) {
    Lan(t)->stopSend = [&stops](bool whole) -> Status {
      stops.push_back(whole);
      return Ok();
    };
  }
  ASSERT_TRUE(reg.Apply({"lan:0"}, "cancelled", true));
  EXPECT_EQ(stops, std::vector<bool>{true}) << "one stop for the batch";
  EXPECT_EQ(a.State(), "cancelled");
  EXPECT_EQ(b.State(), "cancelled");
  EXPECT_EQ(otherDevice.State(), "running") << "another local id is another batch";
  EXPECT_EQ(plain.State(), "running") << "only tasks the stop covers";
  EXPECT_TRUE(Locked(b, [](auto&, internal::TaskState& s) { return s.lan->wholeCancel; }));

  // A replaced task can no longer be stopped.
  Task stale = Send("lan2", 0);
  Lan(stale)->stopSend = [](bool) { return Ok(); };
  Task replacement = Send("lan2", 0);
  Status st = reg.Apply({"lan2:0"}, "cancelled", false);  // reaches the replacement only
  EXPECT_TRUE(st);
  internal::Locked l(*reg.core());
  std::optional<int64_t> slot;
  Status direct = internal::ApplyLocked(l, stale.internalState(), "cancelled", false, slot);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "发送任务已失效");
  EXPECT_EQ(stale.internalState()->local, "running");
}

TEST_F(ControlTest, LanReceiveWholeCancel) {
  struct Case {
    const char* name;
    bool checkFails;
    bool cancelFails;
    std::optional<std::string> wantErr;
    const char* wantState;
    bool wantPending;
    bool wantGroup;
  };
  const Case cases[] = {
      {"persisted", false, false, std::nullopt, "cancelled", false, true},
      {"not persisted: cancelled anyway", false, true, "disk full", "cancelled", true, false},
      {"check fails: refused", true, false, "局域网批次已失效", "running", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("lr-") + c.name;
    Task t = Recv(batch, 0);
    auto lan = Lan(t);
    lan->check = [&c]() -> Status { return c.checkFails ? Fail("gone") : Ok(); };
    lan->cancelBatch = [&c]() -> Status { return c.cancelFails ? Fail("disk full") : Ok(); };
    Status st = reg.Apply({batch + ":0"}, "cancelled", true);
    ASSERT_EQ(st.has_value(), !c.wantErr.has_value());
    if (c.wantErr) {
      EXPECT_EQ(st.error().message(), *c.wantErr);
    }
    EXPECT_EQ(t.State(), c.wantState);
    Locked(t, [&](auto&, internal::TaskState& s) {
      EXPECT_EQ(s.lan->cancelPending, c.wantPending);
      EXPECT_EQ(s.lan->wholeCancel, c.wantGroup);
      EXPECT_EQ(s.groupCommand.ends_with("/cancelled"), c.wantGroup);
      return 0;
    });
  }
}

TEST_F(ControlTest, LanSendWholePauseNumbers) {
  Task a = Send("wp", 0);
  Task gap = Send("wp", 1);
  auto la = Lan(a);
  auto lg = Lan(gap);
  ASSERT_TRUE(reg.Apply({"wp:0", "wp:1"}, "paused", true));
  EXPECT_GT(la->wholePause, 0);
  EXPECT_EQ(la->wholePause, lg->wholePause);
  EXPECT_EQ(Group(a), "") << "the sending side keeps no group command of its own";

  // While another item of the batch waits in a gap under the same whole
  // pause, that gap's exchange resumes the batch; a resume here does nothing.
  lg->inGap = true;
  ASSERT_TRUE(reg.Apply({"wp:0"}, "running", false));
  EXPECT_EQ(a.State(), "paused");
  lg->inGap = false;
  ASSERT_TRUE(reg.Apply({"wp:0"}, "running", false));
  EXPECT_EQ(a.State(), "running");

  // An individual pause stays individual under a later whole pause.
  Task solo = Send("wp2", 0);
  auto ls = Lan(solo);
  ASSERT_TRUE(reg.Apply({"wp2:0"}, "paused", false));
  ASSERT_TRUE(reg.Apply({"wp2:0"}, "paused", true));
  EXPECT_EQ(ls->wholePause, 0);
}

TEST_F(ControlTest, NegotiatedLanResumeGoesThroughTheExchange) {
  Task t = Send("neg", 0);
  t.Route("lan");
  auto lan = Lan(t);
  lan->negotiated = true;
  lan->wake = std::make_shared<internal::LanWake>();
  ASSERT_TRUE(t.Control("paused"));
  EXPECT_EQ(t.State(), "paused");
  EXPECT_EQ(lan->localID.size(), 32u) << "a local pause gets a pause identity";

  // The peer was never heard: the resume is swallowed.
  ASSERT_TRUE(reg.Apply({"neg:0"}, "running", false));
  EXPECT_EQ(t.State(), "paused");
  EXPECT_FALSE(lan->click);

  lan->seen = clock.Monotonic();
  ASSERT_TRUE(reg.Apply({"neg:0"}, "running", false));
  EXPECT_EQ(t.State(), "paused") << "stays paused until an exchange carries the click";
  ASSERT_TRUE(lan->click);
  EXPECT_EQ(lan->click->local, lan->localID);
  EXPECT_TRUE(lan->wake->slot.TryTake()) << "the control loop is woken";
}

TEST_F(ControlTest, GapCancelHookCanRefuse) {
  struct Case {
    const char* name;
    bool indexed;
    bool persistFails;
    std::optional<std::string> wantErr;
    const char* wantState;
  };
  const Case cases[] = {
      {"persisted", true, false, std::nullopt, "cancelled"},
      {"persistence fails", true, true, "write cancel record", "paused"},
      {"gap left the index", false, false, "LAN 批次已不在有效等待状态", "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task gap = Recv(std::string("gap:") + c.name, 0);
    ASSERT_TRUE(gap.Control("paused"));
    auto lan = Lan(gap);
    lan->cancelGap = [&c]() -> Status {
      return c.persistFails ? Fail("write cancel record") : Ok();
    };
    if (!c.indexed) {
      Locked(gap, [&](internal::Locked& l, internal::TaskState&) {
        internal::Remove(l, gap.internalState());
        return 0;
      });
    }
    Status st = gap.Control("cancelled");
    ASSERT_EQ(st.has_value(), !c.wantErr.has_value());
    if (c.wantErr) {
      EXPECT_EQ(st.error().message(), *c.wantErr);
    }
    EXPECT_EQ(gap.State(), c.wantState);
    EXPECT_EQ(lan->cancelPending, c.persistFails);
  }
}

}  // namespace
}  // namespace murvane::transfer
