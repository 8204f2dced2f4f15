// The receiving side of the control exchange, LAN control state steps and
// tracked batches with gaps, driven directly (no network).
#include "transfer/lan_control.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/json.h"
#include "protocol/records.h"
#include "transfer/test_support.h"

namespace murvane::transfer {
namespace {

using namespace std::chrono_literals;
using testing::RegistryFixture;

// Both IDs are 32 lower-case hex digits, the one form ValidPause accepts, and they differ, so a
// resume naming one cannot match a pause known by the other.
const std::string kPauseA(32, 'a');
const std::string kPauseB(32, 'b');

// A version-1 request from peer-a to me about task.
ControlRequest V1(const std::string& task, const std::string& state,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
  // The defaults form a request that is accepted as it stands. Pairs in extra are appended with
  // Add, so a name already set above gains a second value instead of being replaced; tests that
  // want another value call Set on the result.
  ControlRequest r;
  r.method = "POST";
  r.path = std::string(kLANControlPath);
  r.headers.Add("Authorization", "Bearer tok");
  r.headers.Add("X-Murvane-Control-Version", "1");
  r.headers.Add("X-Murvane-Side", "send");
  r.headers.Add("X-Murvane-Task", task);
  r.headers.Add("X-Murvane-From-Id", "peer-a");
  r.headers.Add("X-Murvane-To-Id", "me");
  r.headers.Add("X-Murvane-State", state);
  for (auto& [k, v] : extra) {
    r.headers.Add(k, v);
  }
  return r;
}

// The device IDs must agree with the From-Id and To-Id that V1 sends, or requests about tasks
// built from this would not find them. batch_index counts from zero while the view counts from
// one: index 1 is shown as 2 of 3.
protocol::TransferMeta Meta(const std::string& batch, int64_t index) {
  protocol::TransferMeta m;
  m.batch_id = batch;
  m.batch_index = index;
  m.batch_total = 3;
  m.filename = "f.bin";
  m.from_device_id = "peer-a";
  m.from_device_name = "Phone";
  m.to_device_id = "me";
  m.size = 10;
  m.mode = "lan";
  return m;
}

// Adds tasks that can take part in the version-1 exchange to the registry fixture. Tests drive the
// handler by direct calls and move the fixture's clock by hand, so the 1.5 s limits are exact and
// no test has to sleep.
class LanControlTest : public RegistryFixture {
 public:
  // A receiving LAN task with control enabled.
  Task Controlled(const std::string& batch, std::function<Status()> check = nullptr) {
    // Index 0 gives the task the ID "<batch>:0", which is what the requests must name. The LAN
    // route matters as much as the control state, since a task routed elsewhere is answered with
    // 404.
    Task t = Recv(batch, 0);
    t.Route("lan");
    std::vector<std::function<Status()>> checks;
    // An absent check is left out of the list, so no empty std::function is handed over to be
    // called later.
    if (check) {
      checks.push_back(std::move(check));
    }
    t.EnableLANControl(std::move(checks));
    return t;
  }
  LanReply Reply(const ControlResponse& r) {
    auto parsed = ParseLanReply(r.body);
    // This has to be EXPECT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one. On a parse failure the caller gets an empty reply and
    // its own expectations fail too.
    EXPECT_TRUE(parsed) << r.body;
    return parsed ? *parsed : LanReply{};
  }
  // The control state is dereferenced without a test, so call this just for tasks that have one.
  // The reference points into live state: copy a field before a step that may clear it.
  internal::LanControlState& State(const Task& t) { return *t.internalState()->lan; }
};

TEST_F(LanControlTest, EnableLANControlOnlyForTwoDistinctDevices) {
  struct Case {
    const char* name;
    std::string peer, local;
    bool want;
  };
  const Case cases[] = {
      {"distinct", "peer-a", "me", true},
      {"no peer", "", "me", false},
      {"no local id", "peer-a", "", false},
      {"same id", "me", "me", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own batch name, so its task does not replace that of an earlier case with
    // the same peer.
    Task t = Recv(std::string("en-") + c.name, 0, c.peer, 10, c.local);
    t.EnableLANControl();
    EXPECT_EQ(t.internalState()->lan != nullptr, c.want);
  }
  // A paused task gets a pause identity; a second enable keeps the state.
  Task p = Recv("en-paused", 0);
  // The pause comes before control is enabled, so there is no control state yet to hold an
  // identity. EnableLANControl itself has to create one for a task that is already paused.
  ASSERT_TRUE(p.Control("paused"));
  p.EnableLANControl();
  auto first = p.internalState()->lan;
  ASSERT_TRUE(first);
  EXPECT_TRUE(internal::ValidPause(first->localID));
  EXPECT_FALSE(first->negotiated);
  p.EnableLANControl();
  // Compares the pointers, not the contents: a second enable that built a fresh state would lose
  // the pause identity the peer may already have been told.
  EXPECT_EQ(p.internalState()->lan, first);
}

TEST_F(LanControlTest, ValidControlTable) {
  struct Case {
    std::string state, pause, resume;
    bool want;
  };
  // A pause ID is required when paused and forbidden otherwise, while the resume ID follows one
  // rule in each valid state: empty, or 32 lower-case hex digits. The value ending in "g" has the
  // right length, so its failure comes from the digit check alone.
  const Case cases[] = {
      {"running", "", "", true},
      {"paused", kPauseA, "", true},
      {"cancelled", "", kPauseB, true},
      {"paused", "", "", false},
      {"running", kPauseA, "", false},
      {"paused", std::string(32, 'A'), "", false},
      {"paused", std::string(31, 'a'), "", false},
      {"paused", std::string(31, 'a') + "g", "", false},
      {"running", "", "xyz", false},
      {"done", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + "/" + c.pause + "/" + c.resume);
    EXPECT_EQ(internal::ValidControl(c.state, c.pause, c.resume), c.want);
  }
}

TEST_F(LanControlTest, V1StatusForEachCause) {
  struct Case {
    const char* name;
    std::function<void(ControlRequest&)> edit;
    int want;
  };
  auto drop = [](const char* name) { return [name](ControlRequest& r) { r.headers.Del(name); }; };
  auto twice = [](const char* name) {
    // Repeats the value already there, so a refusal is due to the header appearing twice and not
    // to two values that disagree.
    return [name](ControlRequest& r) { r.headers.Add(name, r.headers.Value(name)); };
  };
  auto set = [](const char* name, const char* value) {
    return [name, value](ControlRequest& r) { r.headers.Set(name, value); };
  };
  // Each edit is applied to a request that the "plain" case shows to be accepted, so the status
  // can be put down to that edit. Malformed requests give 400, requests that match no eligible
  // task give 404, and well-formed ones that cannot be carried out give 409.
  const Case cases[] = {
      {"plain", [](ControlRequest&) {}, 200},
      {"no version", drop("X-Murvane-Control-Version"), 400},
      {"two from ids", twice("X-Murvane-From-Id"), 400},
      {"empty to id", set("X-Murvane-To-Id", ""), 400},
      {"no task", drop("X-Murvane-Task"), 400},
      {"no state", drop("X-Murvane-State"), 400},
      {"no side", drop("X-Murvane-Side"), 400},
      {"GET", [](ControlRequest& r) { r.method = "GET"; }, 400},
      {"a body", [](ControlRequest& r) { r.contentLength = 3; }, 400},
      {"chunked", set("Transfer-Encoding", "chunked"), 400},
      {"zero length", [](ControlRequest& r) { r.contentLength = 0; }, 200},
      {"version 2", set("X-Murvane-Control-Version", "2"), 400},
      {"side receive", set("X-Murvane-Side", "receive"), 400},
      {"two resume ids",
       [](ControlRequest& r) {
         // Both values are valid and equal, so the repetition is what gets refused.
         r.headers.Add("X-Murvane-Resume-Id", kPauseB);
         r.headers.Add("X-Murvane-Resume-Id", kPauseB);
       },
       400},
      {"paused without pause id", set("X-Murvane-State", "paused"), 400},
      {"running with pause id", set("X-Murvane-Pause-Id", kPauseA.c_str()), 400},
      {"upper-case pause id",
       [](ControlRequest& r) {
         r.headers.Set("X-Murvane-State", "paused");
         r.headers.Set("X-Murvane-Pause-Id", std::string(32, 'A'));
       },
       400},
      {"cancel batch while running", set("X-Murvane-Cancel-Batch", "1"), 400},
      {"cancel batch not 1",
       [](ControlRequest& r) {
         r.headers.Set("X-Murvane-State", "cancelled");
         r.headers.Set("X-Murvane-Cancel-Batch", "yes");
       },
       400},
      {"cancel batch with resume",
       [](ControlRequest& r) {
         // ValidControl accepts a cancel that carries a resume ID, as its own table shows. The 400
         // here comes from combining that ID with a batch cancel.
         r.headers.Set("X-Murvane-State", "cancelled");
         r.headers.Set("X-Murvane-Cancel-Batch", "1");
         r.headers.Set("X-Murvane-Resume-Id", kPauseB);
       },
       400},
      {"cancel batch without cancel function",
       [](ControlRequest& r) {
         // The request is well formed, but a task made by Controlled has no function for
         // cancelling a batch, hence 409 and not 400.
         r.headers.Set("X-Murvane-State", "cancelled");
         r.headers.Set("X-Murvane-Cancel-Batch", "1");
       },
       409},
      {"unknown task", set("X-Murvane-Task", "nope:0"), 404},
      {"other sender", set("X-Murvane-From-Id", "peer-b"), 404},
      {"wrong to id", set("X-Murvane-To-Id", "someone"), 404},
      {"client gave up",
       [](ControlRequest& r) {
         // The context is cancelled before the handler sees the request, so even an otherwise
         // acceptable one ends in 409.
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         r.ctx = ctx;
       },
       409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("v1-") + c.name;
    // The returned handle can be dropped because the registry finds the task by its ID. A fresh
    // batch per case keeps one case's state changes away from the next.
    Controlled(batch);
    ControlRequest req = V1(batch + ":0", "running");
    c.edit(req);
    ControlResponse r = reg.LANControlV1(req);
    EXPECT_EQ(r.status, c.want);
    if (r.status != 200 && r.status != 500) {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(LanControlTest, V1RefusesTasksOffTheControlledPath) {
  struct Case {
    const char* name;
    std::function<Task(LanControlTest&, const std::string&)> make;
    int want;
  };
  const Case cases[] = {
      {"two receiving tasks from the peer",
       [](LanControlTest& f, const std::string& b) {
         Task t = f.Controlled(b);
         // Registration replaces a task of the same ID, direction and peer,
         // so a duplicate can only come from elsewhere: put one in directly.
         auto dup = std::make_shared<internal::TaskState>(*t.internalState());
         // The index belongs to the registry, so it is changed under the registry's lock. The lock
         // is released when the lambda returns, before the request is made.
         internal::Locked l(*f.reg.core());
         f.reg.core()->taskIndex[t.internalState()->v.ID].push_back(dup);
         return t;
       },
       404},
      {"not on the LAN route",
       [](LanControlTest& f, const std::string& b) {
         // The control state was set up first and stays in place, so the change of route alone
         // accounts for the 404.
         Task t = f.Controlled(b);
         t.Route("relay");
         return t;
       },
       404},
      {"no control state", [](LanControlTest& f, const std::string& b) { return f.Recv(b, 0); },
       404},
      {"finished",
       [](LanControlTest& f, const std::string& b) {
         Task t = f.Controlled(b);
         t.Finish(true);
         return t;
       },
       404},
      {"check fails",
       [](LanControlTest& f, const std::string& b) {
         // The check is run when a request arrives, and its failure gives 409: the task was found
         // but may not be controlled now.
         return f.Controlled(b, [] { return Status(Fail("revoked")); });
       },
       409},
      {"cancelled still answers",
       [](LanControlTest& f, const std::string& b) {
         // Unlike a finished task, a cancelled one still answers, so a peer that asks late can
         // learn of the cancel.
         Task t = f.Controlled(b);
         (void)t.Control("cancelled");
         return t;
       },
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("off-") + c.name;
    Task t = c.make(*this, batch);
    EXPECT_EQ(reg.LANControlV1(V1(batch + ":0", "running")).status, c.want);
  }
}

TEST_F(LanControlTest, V1ReplyReflectsStateAndAppliesThePeer) {
  Task t = Controlled("reply");
  ASSERT_TRUE(t.Control("paused"));
  // Taken as a copy, because ReleasePause clears localID and the ID is needed afterwards to build
  // the resume request.
  const std::string myPause = State(t).localID;
  ASSERT_TRUE(internal::ValidPause(myPause));

  ControlResponse r = reg.LANControlV1(V1("reply:0", "paused", {{"X-Murvane-Pause-Id", kPauseA}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Value("Content-Type"), "application/json");
  // Pins the exact bytes, including key order and the final newline. There is no resume_id key,
  // since no click is pending. The state is this side's own, so it would read "paused" even if the
  // sender were running.
  EXPECT_EQ(r.body,
            "{\"control_version\":1,\"task\":\"reply:0\",\"state\":\"paused\",\"group\":\"\","
            "\"pause_id\":\"" +
                myPause + "\"}\n");
  EXPECT_TRUE(t.View().RemotePaused) << "the sender's pause is applied as remote";
  EXPECT_TRUE(State(t).negotiated);
  EXPECT_EQ(State(t).peerID, kPauseA);

  // The sender clicked resume on this side's pause: it names it; released.
  r = reg.LANControlV1(V1("reply:0", "running", {{"X-Murvane-Resume-Id", myPause}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(t.State(), "running");
  LanReply rep = Reply(r);
  EXPECT_EQ(rep.state, "running");
  EXPECT_EQ(rep.pause_id, "");
  EXPECT_FALSE(t.View().RemotePaused);

  // A resume naming some other pause changes nothing.
  ASSERT_TRUE(t.Control("paused"));
  // The new pause has a new identity, so neither kPauseB nor the earlier ID can end it. The
  // running state in the request is still a valid report from the sender; just the release is
  // withheld.
  r = reg.LANControlV1(V1("reply:0", "running", {{"X-Murvane-Resume-Id", kPauseB}}));
  EXPECT_EQ(t.State(), "paused");
  EXPECT_EQ(Reply(r).pause_id, State(t).localID);

  // The peer's cancel cancels; the reply carries no pause identity.
  r = reg.LANControlV1(V1("reply:0", "cancelled"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(t.State(), "cancelled");
  EXPECT_EQ(Reply(r).pause_id, "");
}

TEST_F(LanControlTest, ResumeClickOnTheReceiverCompletesInOneExchange) {
  Task t = Controlled("click");
  ASSERT_TRUE(t.Control("paused"));
  const std::string myPause = State(t).localID;
  // The sender is paused too and has been heard.
  ASSERT_EQ(reg.LANControlV1(V1("click:0", "paused", {{"X-Murvane-Pause-Id", kPauseA}})).status,
            200);

  // A click 2 s after the last exchange is swallowed.
  clock.Advance(2s);
  // The peer was last heard 2000 ms ago, past the 1500 ms window, so LocalAction treats it as
  // absent and stores no click. Control still reports success, which is why the test has to look
  // at the state and the click.
  ASSERT_TRUE(t.Control("running"));
  EXPECT_EQ(t.State(), "paused");
  EXPECT_FALSE(State(t).click);

  ASSERT_EQ(reg.LANControlV1(V1("click:0", "paused", {{"X-Murvane-Pause-Id", kPauseA}})).status,
            200);
  // The exchange just above refreshed the time the peer was heard, so this click is stored with
  // both current pause IDs and a lifetime of 1500 ms.
  ASSERT_TRUE(t.Control("running"));
  EXPECT_EQ(t.State(), "paused") << "stays paused until the exchange";
  // The sender must still be in the pause the click was made against: TakeClick drops a click when
  // either side's pause ID has changed since. Here both match, so the reply names kPauseA and the
  // local pause ends with it.
  ControlResponse r = reg.LANControlV1(V1("click:0", "paused", {{"X-Murvane-Pause-Id", kPauseA}}));
  LanReply rep = Reply(r);
  EXPECT_EQ(rep.resume_id, kPauseA) << "the reply asks the sender to release its pause";
  EXPECT_EQ(t.State(), "running") << "this side's pause is released with the reply";
  EXPECT_EQ(rep.pause_id, "");
  (void)myPause;

  // A click older than 1.5 s is not carried.
  ASSERT_TRUE(t.Control("paused"));
  ASSERT_EQ(reg.LANControlV1(V1("click:0", "paused", {{"X-Murvane-Pause-Id", kPauseA}})).status,
            200);
  ASSERT_TRUE(t.Control("running"));
  // The click expires 1500 ms after it was made and 1600 ms have passed. The next request makes
  // the peer present again, so it is the click's own age that discards it, and the receiver stays
  // paused.
  clock.Advance(1600ms);
  rep = Reply(reg.LANControlV1(V1("click:0", "paused", {{"X-Murvane-Pause-Id", kPauseA}})));
  EXPECT_EQ(rep.resume_id, "");
  EXPECT_EQ(t.State(), "paused");
}

TEST_F(LanControlTest, BatchCancelPersistsOrAnswersUnconfirmed) {
  struct Case {
    const char* name;
    Status cancelResult;
    int want;
    bool pending;
  };
  // The two outcomes differ in what the sender may conclude. 200 means the cancel was persisted;
  // 500 means it was not confirmed, and cancelPending stays set to record that.
  const Case cases[] = {
      {"persisted", Ok(), 200, false},
      {"not persisted", Fail("disk full"), 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string batch = std::string("bc-") + c.name;
    int calls = 0;
    Task t = reg.IncomingLANBatch(
        nullptr,
        [&] {
          ++calls;
          return c.cancelResult;
        },
        Meta(batch, 0));
    ControlResponse r =
        reg.LANControlV1(V1(batch + ":0", "cancelled", {{"X-Murvane-Cancel-Batch", "1"}}));
    EXPECT_EQ(r.status, c.want);
    // Checked before the second cancel below, so it counts the calls made by the first request
    // alone.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(t.State(), "cancelled") << "the task is cancelled either way";
    EXPECT_EQ(State(t).cancelPending, c.pending);
    if (c.want == 500) {
      EXPECT_EQ(r.body, "{\"ok\":false,\"code\":\"CANCEL_UNCONFIRMED\"}\n");
      EXPECT_EQ(r.headers.Value("Content-Type"), "text/plain; charset=utf-8");
    }
    // Now that it is no longer live, another batch cancel is refused.
    EXPECT_EQ(
        reg.LANControlV1(V1(batch + ":0", "cancelled", {{"X-Murvane-Cancel-Batch", "1"}})).status,
        409);
  }
}

TEST_F(LanControlTest, LegacyAnswer) {
  // Sends no version, side, receiver or pause headers. The older exchange knows the task, the
  // sender and the state, and nothing that identifies a pause.
  auto legacy = [](const std::string& task, const std::string& from, const std::string& state) {
    ControlRequest r;
    r.method = "POST";
    r.headers.Add("X-Murvane-Task", task);
    r.headers.Add("X-Murvane-From-Id", from);
    r.headers.Add("X-Murvane-State", state);
    return r;
  };
  Task t = Recv("leg", 0);
  ControlResponse r = reg.LANControl(legacy("leg:0", "peer-a", "paused"));
  ASSERT_EQ(r.status, 200);
  // The body reports this side's own state, so it says "running" although the request has just
  // applied the sender's pause.
  EXPECT_EQ(r.body, "{\"group\":\"\",\"state\":\"running\"}\n");
  EXPECT_FALSE(r.headers.Has("Content-Type"));
  EXPECT_TRUE(t.View().RemotePaused);

  EXPECT_EQ(reg.LANControl(legacy("leg:0", "", "running")).status, 200)
      << "an empty sender id answers for the only receiving task";
  EXPECT_FALSE(t.View().RemotePaused);
  EXPECT_EQ(reg.LANControl(legacy("leg:0", "peer-b", "running")).status, 404);
  EXPECT_EQ(reg.LANControl(legacy("nope:0", "peer-a", "running")).status, 404);
  Task sendSide = Send("leg", 0);
  EXPECT_EQ(reg.LANControl(legacy("leg:0", "peer-a", "running")).status, 200)
      << "sending tasks are not counted";

  // Two receiving tasks under one ID from the same sender: not unique.
  Recv("leg2", 0, "peer-a", 10, "me");
  // This task comes from peer-b, so it does not replace the one from peer-a under the same ID.
  // With an empty sender ID both match, and an ambiguous match is refused with 404.
  Task other = reg.BeginForPeer("leg2", 0, 2, "x", "Phone", 1, false, "peer-b", "me");
  EXPECT_EQ(reg.LANControl(legacy("leg2:0", "", "running")).status, 404);

  // Once negotiated, the legacy answer is refused.
  Task n = Controlled("leg3");
  // A successful version-1 exchange marks the state as negotiated. From then on a pause ends
  // through identities, which the older request cannot carry.
  ASSERT_EQ(reg.LANControlV1(V1("leg3:0", "running")).status, 200);
  EXPECT_EQ(reg.LANControl(legacy("leg3:0", "peer-a", "paused")).status, 409);

  // "cancelled" ends a live plain push through its bound context.
  Task push = Recv("leg4", 0);
  auto [ctx, cancel] = push.Bind(Context::Background());
  EXPECT_EQ(reg.LANControl(legacy("leg4:0", "peer-a", "cancelled")).status, 200);
  EXPECT_EQ(push.State(), "cancelled");
  EXPECT_FALSE(ctx.Alive());
  // The legacy cancel reaches code working under the bound context as well as code waiting on the
  // task: the context ends and Wait reports ErrCancelled.
  EXPECT_TRUE(push.Wait(Context::Background()).error().Is(ErrCancelled));
}

TEST_F(LanControlTest, NewLANGapRefusals) {
  auto ok = [] { return Ok(); };
  const std::string valid(32, 'c');
  // Occupies this ID, so that the "already indexed" case below is refused for the collision and
  // not for its form.
  ASSERT_TRUE(reg.NewLANGap(valid, nullptr, ok, Meta("taken", 0)));
  struct Case {
    const char* name;
    std::string id;
    std::function<Status()> cancel;
  };
  const Case cases[] = {
      {"short id", std::string(31, 'c'), ok},
      {"upper case", std::string(32, 'C'), ok},
      {"not hex", std::string(32, 'z'), ok},
      {"already indexed", valid, ok},
      {"no cancel function", std::string(32, 'd'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reg.NewLANGap(c.id, nullptr, c.cancel, Meta("g", 0)));
  }
  Task g = reg.NewLANGap(std::string(32, 'e'), nullptr, ok, Meta("g", 1));
  ASSERT_TRUE(g);
  View v = g.View();
  // A gap task is indexed under its gap ID, not under batch and index, so it does not collide with
  // the item it stands before. Its display name is a fixed waiting text in place of the file name
  // from the metadata.
  EXPECT_EQ(v.ID, "gap:" + std::string(32, 'e'));
  EXPECT_EQ(v.Index, 2);
  EXPECT_EQ(v.Total, 3);
  EXPECT_EQ(v.Name, "等待下一项");
  EXPECT_EQ(v.Route, "lan");
  EXPECT_FALSE(v.Sending);
  // Set from creation, before any poll, so a local resume goes through the click path in
  // LocalAction instead of taking effect at once.
  EXPECT_TRUE(State(g).negotiated);
}

// Covers the receiving side's wait between two items of a batch. The gap's cancel function reads
// gapCancel when it is called, so a test can let one cancel fail and the retry succeed on the same
// gap.
class GapTest : public LanControlTest {
 public:
  const std::string gapID = std::string(32, '7');
  const std::string key = "gap:" + std::string(32, '7');
  Status gapCancel = Ok();
  int gapCancels = 0;

  Task Gap() {
    // Uses the same ID on each call. NewLANGap refuses an ID that is still indexed, so a test that
    // needs another gap must close the previous one first.
    return reg.NewLANGap(
        gapID, nullptr,
        [this] {
          ++gapCancels;
          return gapCancel;
        },
        Meta("gb", 0));
  }
  std::pair<OrderedJson, int> Poll(const Task& g, const std::string& state, bool gapEnd = false,
                                   std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The end-of-gap flag is passed beside the request, not as one of its headers, so tests can
    // vary it independently of the state.
    return g.PollLANGap(V1(key, state, std::move(extra)), gapEnd);
  }
};

TEST_F(GapTest, GapTaskAnswersOnlyWithItsContext) {
  Task g = Gap();
  ASSERT_TRUE(g);
  EXPECT_EQ(reg.LANControlV1(V1(key, "running")).status, 400)
      << "a gap task reached without its gap context";
  EXPECT_EQ(Poll(g, "cancelled").second, 400) << "cancelled without Gap-End";
  // The end flag is true here, which would allow a cancel, so the 400 comes from the batch header.
  EXPECT_EQ(g.PollLANGap(V1(key, "cancelled", {{"X-Murvane-Cancel-Batch", "1"}}), true).second, 400)
      << "gap requests cannot cancel a batch";
  auto [reply, status] = Poll(g, "running");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(reply["task"], key);
  EXPECT_EQ(reply["state"], "running");

  gapCancel = Fail("cannot write");
  // The cancel function runs before the state changes. When it fails the gap stays running with
  // cancelPending set, so the sender can ask again; the retry below clears the flag and ends the
  // gap.
  EXPECT_EQ(Poll(g, "cancelled", true).second, 500);
  EXPECT_TRUE(State(g).cancelPending);
  EXPECT_EQ(g.State(), "running") << "an unconfirmed gap cancel leaves the gap task";
  gapCancel = Ok();
  EXPECT_EQ(Poll(g, "cancelled", true).second, 200);
  EXPECT_FALSE(State(g).cancelPending);
  EXPECT_EQ(g.State(), "cancelled");
  // One failed call and one successful one: the requests refused with 400 above did not reach the
  // cancel function.
  EXPECT_EQ(gapCancels, 2);
}

TEST_F(GapTest, LocalCancelPersistsFirst) {
  Task g = Gap();
  gapCancel = Fail("cannot write");
  // A local cancel goes through PersistLocalGapCancel, which runs the cancel function first and
  // hands its error back, leaving the task's state untouched.
  Status st = g.Control("cancelled");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot write");
  EXPECT_EQ(g.State(), "running");
  EXPECT_TRUE(State(g).cancelPending);
  // Without this poll the take-over would be refused for a sender not yet heard, and the next line
  // would not show the effect of the pending cancel.
  ASSERT_EQ(Poll(g, "running").second, 200);
  EXPECT_FALSE(g.CloseLANGap(true)) << "take-over refused while a cancel is unconfirmed";

  gapCancel = Ok();
  ASSERT_TRUE(g.Control("cancelled"));
  EXPECT_EQ(g.State(), "cancelled");

  // A gap whose check fails is no longer waiting: the cancel is refused.
  Task g2 = reg.NewLANGap(
      std::string(32, '8'), [] { return Status(Fail("gone")); }, [] { return Ok(); },
      Meta("gb2", 0));
  // The cancel function here would succeed, so the error has to come from the failing check, which
  // is tested before that function is called.
  st = g2.Control("cancelled");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "LAN 批次已不在有效等待状态");
  EXPECT_EQ(g2.State(), "running");
}

TEST_F(GapTest, TakeOverConditions) {
  struct Case {
    const char* name;
    std::function<void(GapTest&, Task&)> setup;
    bool want;
  };
  // The first two cases lie on either side of a 1.5 s presence limit. The others keep the clock
  // still, so the sender is present and each refusal has its own cause: a pause on one side or the
  // other, or a failed check.
  const Case cases[] = {
      {"polled 1 s ago", [](GapTest& f, Task&) { f.clock.Advance(1s); }, true},
      {"polled 2 s ago", [](GapTest& f, Task&) { f.clock.Advance(2s); }, false},
      {"sender paused",
       [](GapTest& f, Task& g) {
         // A failed ASSERT inside this lambda leaves just the lambda, not the test body that
         // called it.
         ASSERT_EQ(f.Poll(g, "paused", false, {{"X-Murvane-Pause-Id", kPauseA}}).second, 200);
       },
       false},
      {"receiver paused", [](GapTest&, Task& g) { ASSERT_TRUE(g.Control("paused")); }, false},
      {"check fails",
       [](GapTest& f, Task& g) {
         // The gap was created without a check, so one is put in under the registry's lock, which
         // is released before the take-over is tried.
         internal::Locked l(*f.reg.core());
         g.internalState()->lan->check = [] { return Status(Fail("gone")); };
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task g = Gap();
    ASSERT_TRUE(g);
    ASSERT_EQ(Poll(g, "running").second, 200);
    c.setup(*this, g);
    EXPECT_EQ(g.CloseLANGap(true), c.want);
    // A refused take-over must leave the gap in the index so that the sender can go on polling it;
    // a successful one removes it.
    EXPECT_EQ(Indexed(g), !c.want);
    if (c.want) {
      EXPECT_EQ(g.State(), "cancelled");
    }
    (void)g.CloseLANGap(false);
  }
  // Never polled: refused; closing without take-over always works.
  Task g = Gap();
  EXPECT_FALSE(g.CloseLANGap(true));
  EXPECT_TRUE(g.CloseLANGap(false));
  EXPECT_FALSE(Indexed(g));
  EXPECT_EQ(g.State(), "cancelled");
}

// Covers the sending side, where GapControl prepares a poll and handles its reply. The stop
// function given to each item counts its calls and keeps the flag it received, so tests can tell
// one whole-batch stop from several single ones.
class SenderGapTest : public LanControlTest {
 public:
  int stops = 0;
  std::vector<bool> stopFlags;

  Task Item(int64_t index) {
    // The items share batch "sb" and differ by index, which gives them the IDs "sb:0" to "sb:2"
    // and lets a cancel of the whole batch reach them together.
    return reg.BeginTrackedLAN(
        "sb", index, 3, "f", "PC", 10, "peer-a", "me", nullptr,
        [this](bool whole) {
          ++stops;
          stopFlags.push_back(whole);
          return Status(Ok());
        },
        true);
  }
  static std::string ReplyBody(const std::string& task, const std::string& state,
                               const std::string& pause = "", const std::string& resume = "") {
    // Fields are filled by position: version, task, state, group, pause ID, resume ID. Reordering
    // LanReply's members would silently swap the strings.
    LanReply r{1, task, state, "", pause, resume};
    return WriteJson(LanReplyJson(r));
  }
};

TEST_F(SenderGapTest, PollProceedsOnlyWhenBothSidesRun) {
  Task t = Item(1);
  GapControl gc = t.StartGapControl(std::string(32, '5'));
  ASSERT_TRUE(gc);
  const std::string key = "gap:" + std::string(32, '5');
  EXPECT_EQ(t.View().Route, "lan");

  protocol::Headers hs;
  auto p = gc.Prepare(hs);
  ASSERT_TRUE(p);
  EXPECT_EQ(hs.Value("X-Murvane-Task"), key);
  EXPECT_EQ(hs.Value("X-Murvane-State"), "running");
  // A reply counts for 1500 ms from Prepare, measured on the monotonic clock.
  EXPECT_EQ(p->deadline, clock.Monotonic() + 1500ms);
  struct Case {
    const char* name;
    std::string body;
    bool proceed, ok;
  };
  // Here ok says the reply was valid and applied, while proceed also needs both sides running. The
  // order matters: "receiver paused" leaves a remote pause behind, which the "both running" reply
  // has to lift before the poll may proceed.
  const Case cases[] = {
      {"not json", "nope", false, false},
      {"other gap", ReplyBody("gap:" + std::string(32, '6'), "running"), false, false},
      {"legacy", "{\"state\":\"running\",\"group\":\"\"}", false, false},
      {"receiver paused", ReplyBody(key, "paused", kPauseA), false, true},
      {"both running", ReplyBody(key, "running"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = gc.Prepare(hs)->handle(c.body);
    EXPECT_EQ(r.proceed, c.proceed);
    EXPECT_EQ(r.ok, c.ok);
  }

  // A reply after the deadline changes nothing.
  auto late = gc.Prepare(hs);
  clock.Advance(1600ms);
  // The reply comes 1600 ms after Prepare, past the 1500 ms deadline. It would have set a remote
  // pause, so the unset flag below shows that nothing in it was applied.
  EXPECT_FALSE(late->handle(ReplyBody(key, "paused", kPauseA)).ok);
  EXPECT_FALSE(t.View().RemotePaused);

  // A poll sent paused never proceeds, even when its reply releases the
  // pause; the next one (running) does.
  ASSERT_TRUE(t.Control("paused"));
  auto paused = gc.Prepare(hs);
  EXPECT_EQ(hs.Value("X-Murvane-State"), "paused");
  const std::string myPause = hs.Value("X-Murvane-Pause-Id");
  ASSERT_TRUE(internal::ValidPause(myPause));
  // The receiver names the pause this poll announced, so the local pause is released. Proceed
  // stays false because the receiver answered a request that said "paused"; it must first see one
  // that says "running".
  auto r = paused->handle(ReplyBody(key, "running", "", myPause));
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.proceed);
  EXPECT_EQ(t.State(), "running");
  EXPECT_TRUE(gc.Prepare(hs)->handle(ReplyBody(key, "running")).proceed);

  // A stale control does nothing once closed.
  gc.Close();
  EXPECT_FALSE(gc.Prepare(hs));
  EXPECT_FALSE(State(t).inGap);
}

TEST_F(SenderGapTest, ResumeClickDuringGapAndLost) {
  Task t = Item(1);
  GapControl gc = t.StartGapControl(std::string(32, '5'));
  const std::string key = "gap:" + std::string(32, '5');
  protocol::Headers hs;
  ASSERT_TRUE(t.Control("paused"));
  // This exchange is what makes the click possible: it marks the state as negotiated and the
  // receiver as just heard. Before it, a local resume would have ended the pause directly.
  ASSERT_TRUE(gc.Prepare(hs)->handle(ReplyBody(key, "running")).ok);
  ASSERT_TRUE(t.Control("running"));
  EXPECT_EQ(t.State(), "paused");
  // A sending task keeps a click only if there is a wake signal to post, so that the wait between
  // polls ends early and the click goes out before it expires.
  EXPECT_TRUE(gc.Wake()->TryTake()) << "a resume wakes the gap wait";
  auto p = gc.Prepare(hs);
  // The click recorded an empty peer pause ID, as the receiver was running. It still matches on
  // the next exchange and releases this side, but there is no remote pause to name.
  EXPECT_EQ(hs.Value("X-Murvane-Resume-Id"), "") << "the receiver was not paused";
  auto r = p->handle(ReplyBody(key, "running"));
  EXPECT_EQ(t.State(), "running") << "the click releases this side once the exchange counted";
  EXPECT_FALSE(r.proceed) << "the poll itself went out paused";

  // Lost: a pending click is dropped and the peer counts as absent.
  ASSERT_TRUE(t.Control("paused"));
  ASSERT_TRUE(gc.Prepare(hs)->handle(ReplyBody(key, "running")).ok);
  ASSERT_TRUE(t.Control("running"));
  ASSERT_TRUE(State(t).click);
  // The clock has not moved, so by time alone the receiver would still count as present. Lost has
  // to forget when it was heard as well as drop the click, or the resume below would store a new
  // one.
  gc.Lost();
  EXPECT_FALSE(State(t).click);
  ASSERT_TRUE(t.Control("running"));
  EXPECT_FALSE(State(t).click) << "no click without a present peer";
}

TEST_F(SenderGapTest, RemoteCancelEndsTheWholeBatch) {
  Task t1 = Item(1);
  Task t2 = Item(2);
  Task plain = Send("sb", 0, "peer-a", 10, "me");  // no control state: untouched
  GapControl gc = t1.StartGapControl(std::string(32, '5'));
  protocol::Headers hs;
  // Just t1 is in a gap, yet the cancel in its reply also ends t2, which shares the batch. The
  // reply counts as valid, so ok is true even though the poll must not proceed.
  auto r = gc.Prepare(hs)->handle(ReplyBody("gap:" + std::string(32, '5'), "cancelled"));
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.proceed);
  EXPECT_EQ(t1.State(), "cancelled");
  EXPECT_EQ(t2.State(), "cancelled");
  EXPECT_EQ(plain.State(), "running");
}

TEST_F(SenderGapTest, WholeCancelThroughApplyStopsOnce) {
  Task t0 = Item(0);
  Task t1 = Item(1);
  Task t2 = Item(2);
  t2.Finish(true);
  // Two of the three tasks are still live and each has a stop function, but a whole-batch cancel
  // calls it once, with the flag true. The finished item keeps its "done" state.
  ASSERT_TRUE(reg.Apply({"sb:0", "sb:1", "sb:2"}, "cancelled", true));
  EXPECT_EQ(stops, 1);
  EXPECT_THAT(stopFlags, ::testing::ElementsAre(true));
  EXPECT_EQ(t0.State(), "cancelled");
  EXPECT_EQ(t1.State(), "cancelled");
  EXPECT_EQ(t2.State(), "done");
  EXPECT_TRUE(t0.WholeLANCancel());
  EXPECT_TRUE(t1.WholeLANCancel());
  EXPECT_EQ(t0.LANStopError(), std::nullopt);

  // A failing stop is kept for the sender to read.
  Task s = reg.BeginTrackedLAN(
      "sc", 0, 1, "f", "PC", 10, "peer-a", "me", nullptr,
      [](bool) { return Status(Fail("stop failed")); }, false);
  // Apply reports the failure, and the error also stays on the task, where the sender can read it
  // later. The whole flag is false this time, so WholeLANCancel stays false.
  EXPECT_FALSE(reg.Apply({"sc:0"}, "cancelled", false));
  ASSERT_TRUE(s.LANStopError());
  EXPECT_EQ(s.LANStopError()->message(), "stop failed");
  EXPECT_FALSE(s.WholeLANCancel());
  EXPECT_EQ(Task().LANStopError(), std::nullopt);
}

TEST_F(SenderGapTest, StartGapControlNeedsAControlState) {
  Task plain = Send("nogap", 0);
  EXPECT_FALSE(plain.StartGapControl(std::string(32, '5')));
  GapControl none;
  protocol::Headers hs;
  // A default-constructed control accepts these calls without effect, and its Wake is null, so a
  // caller must test that pointer before using it.
  EXPECT_FALSE(none.Prepare(hs));
  EXPECT_EQ(none.Wake(), nullptr);
  none.Lost();
  none.Close();
}

}  // namespace
}  // namespace murvane::transfer
