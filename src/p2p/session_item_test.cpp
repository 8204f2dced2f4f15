// One item's start and receipt in a whole session: a silent or refusing
// responder, route replies, the clipboard-pull mark, missing receipts and
// a cancel while the end is held back. Timers that must expire run on a
// fake clock; the responder answers in real time.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "p2p/errors.h"
#include "p2p/file_send.h"
#include "p2p/frame.h"
#include "p2p/session_test_env.h"
#include "p2p/test_support.h"

namespace murvane::p2p {
namespace {

using std::chrono::milliseconds;

// Runs whole sends against a scripted responder and judges them by the returned error, by
// FailureReason and by the frames the responder recorded. The script goes in before the send,
// which meets it from the offer on. The deadline tests use SendFake, which sends in the background
// while the test moves the clock by hand: they wait for the first frame, then for the armed
// timers, then advance one period at a time and wait for the repeat. The pause tests act on the
// task from inside the body reader.
class SessionItemTest : public testing::SessionEnvTest {
 protected:
  // Runs the send on a fake clock in the background.
  std::future<BatchOutcome> SendFake(const SendOptions& o) {
    // The context is a member because the background thread reads it after this call has returned.
    // One call per test: a second would assign ctx_ while the first send may still be using it.
    ctx_ = WithClock(Context::Background(), clock);
    return std::async(std::launch::async, [this, o] { return Send(o, ctx_); });
  }
  FakeClock clock;
  Context ctx_ = Context::Background();
};

// Seventeen starts go out, from 0 to 2400 ms of fake time in steps of 150. The deadline lies after
// 2400 ms and no later than 2550 ms, so the step that would bring an eighteenth start ends the
// send instead.
TEST_F(SessionItemTest, ASilentStartIsRepeatedEvery150msThenTimesOut) {
  p2ppeer::Script script;
  script.otherItems.silentStart = true;
  peer->SetScript(script);
  auto pending = SendFake(Options({Item(0, 1, "file", "a", "abc")}));
  ASSERT_TRUE(testing::Eventually([&] { return Frames(FILE_START).size() == 1; }));
  // The resend ticker and the acknowledgement deadline start just after the
  // first start goes out: the clock moves only once both are armed.
  ASSERT_TRUE(clock.WaitForTimers(2));
  // One period per step, confirmed by its frame: missed ticks coalesce, so a single jump of 2400
  // ms could yield fewer repeats than the 16 expected here.
  for (size_t n = 2; n <= 17; ++n) {
    clock.Advance(milliseconds(150));
    ASSERT_TRUE(testing::Eventually([&] { return Frames(FILE_START).size() == n; })) << n;
  }
  EXPECT_EQ(pending.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(milliseconds(150));
  auto sent = pending.get();
  ASSERT_TRUE(sent.Err);
  EXPECT_EQ(sent.Err->message(), "P2P 直连后传输中断 (file 0): P2P 文件开始确认超时");
  EXPECT_EQ(FailureReason(sent.Err), "P2P 文件开始确认超时");
  auto starts = Frames(FILE_START);
  EXPECT_EQ(starts.size(), 17u);
  // A counter used twice would leave fewer than 17 entries. A repeat keeps its payload and Seq 0
  // but is sealed again with a counter of its own.
  std::set<uint32_t> counters;
  for (const auto& f : starts) {
    counters.insert(f.counter);
    EXPECT_EQ(f.payload, starts[0].payload);
    EXPECT_EQ(f.seq, 0u);
  }
  EXPECT_EQ(counters.size(), 17u);
}

TEST_F(SessionItemTest, RouteReplies) {
  struct Case {
    std::string name;
    p2ppeer::ItemScript item;
    std::string want;  // empty: delivered
  };
  // A ROUTE_DISABLED for this item stops it, whether it comes in the acknowledgement or in a
  // CLOSE. An acknowledgement for file 5, an empty CLOSE and a payload that does not parse let it
  // go on. The refusing CLOSE has ack off, so the CLOSE alone must end the wait.
  const std::vector<Case> cases = {
      {"an empty acknowledgement", {}, ""},
      {"a refusing acknowledgement",
       {.ackPayload = R"({"code":"ROUTE_DISABLED"})"},
       "P2P 直连后传输中断 (file 0): 对方当前未开启公网直连"},
      {"an empty CLOSE and another item's ack first",
       {.startReplies = {{CLOSE, -1, ""}, {FILE_START_ACK, 5, R"({"code":"ROUTE_DISABLED"})"}}},
       ""},
      {"a refusing CLOSE",
       {.startReplies = {{CLOSE, -1, R"({"code":"ROUTE_DISABLED"})"}}, .ack = false},
       "P2P 直连后传输中断 (file 0): 对方当前未开启公网直连"},
      {"a reply that is no JSON", {.ackPayload = "not json"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p2ppeer::Script script;
    script.otherItems = c.item;
    peer->SetScript(script);
    auto sent = Send(Options({Item(0, 1, "file", "a", "abc")}));
    if (c.want.empty()) {
      EXPECT_FALSE(sent.Err) << sent.Err->message();
    } else {
      ASSERT_TRUE(sent.Err);
      EXPECT_EQ(sent.Err->message(), c.want);
      EXPECT_TRUE(sent.Err->Is(ErrRouteDisabled));
    }
  }
}

TEST_F(SessionItemTest, ARouteReplysPolicyReachesTheStore) {
  p2ppeer::Script script;
  script.otherItems.ackPayload =
      R"({"policy":{"mask":1,"a":5,"b":5,"at":1700000000000,"source":"phone"}})";
  peer->SetScript(script);
  auto sent = Send(Options({Item(0, 1, "file", "a", "abc")}));
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  // A copy, so operator[] below cannot touch the store. The count check comes first because
  // operator[] would insert an empty entry for a missing key.
  auto routes = store->Get().Routes;
  ASSERT_TRUE(routes.count("phone"));
  EXPECT_EQ(routes["phone"].Mask, 1);
}

TEST_F(SessionItemTest, TheClipboardPullMark) {
  struct Case {
    std::string name;
    bool marked;
    int total;
    std::string kind;
    std::string source;
    bool want;
  };
  // The mark needs a pull context, a batch of one, kind text and source clipboard, compared
  // without case or outer blanks (" Clipboard " passes). The other rows break exactly one of these
  // conditions each.
  const std::vector<Case> cases = {
      {"marked clipboard text", true, 1, "text", " Clipboard ", true},
      {"item 0 of two", true, 2, "text", "clipboard", false},
      {"unmarked", false, 1, "text", "clipboard", false},
      {"shared text", true, 1, "text", "share", false},
      {"a file", true, 1, "file", "clipboard", false},
  };
  // The peer keeps the sessions of earlier cases, so this index moves on by one per case.
  size_t session = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SendItem> items;
    for (int i = 0; i < c.total; ++i) {
      items.push_back(Item(i, c.total, c.kind, "clipboard.txt", "text"));
      items.back().SyncSource = c.source;
    }
    Context ctx = c.marked ? WithClipboardPull(Context::Background()) : Context::Background();
    auto sent = Send(Options(items), ctx);
    ASSERT_FALSE(sent.Err) << sent.Err->message();
    auto sessions = peer->Sessions();
    ASSERT_GT(sessions.size(), session);
    const std::string& payload = sessions[session].items.at(0).startPayload;
    // The first check wants the mark last in the object and true; the second rules out the key in
    // any other form, such as a false value.
    EXPECT_EQ(payload.find(R"(,"explicit_pull":true})") != std::string::npos, c.want) << payload;
    EXPECT_EQ(payload.find("explicit_pull") != std::string::npos, c.want);
    ++session;
  }
}

// FILE_END repeats every 150 ms until the receipt deadline, which lies after 66 steps (9900 ms)
// and no later than 67 (10050 ms). The error says unconfirmed rather than failed, as the file may
// have arrived.
TEST_F(SessionItemTest, NoReceiptMeansDeliveryUnconfirmed) {
  p2ppeer::Script script;
  script.otherItems.receipt = p2ppeer::Receipt::None;
  peer->SetScript(script);
  auto pending = SendFake(Options({Item(0, 1, "file", "a", std::string(3000, 'x'))}));
  ASSERT_TRUE(testing::Eventually([&] { return HasStage("wait_receipt"); }));
  ASSERT_TRUE(testing::Eventually([&] { return Frames(FILE_END).size() == 1; }));
  // The resend ticker and the receipt deadline are armed before the clock
  // moves.
  ASSERT_TRUE(clock.WaitForTimers(2));
  for (int i = 0; i < 66; ++i) {
    clock.Advance(milliseconds(150));
    size_t n = static_cast<size_t>(i) + 2;
    ASSERT_TRUE(testing::Eventually([&] { return Frames(FILE_END).size() >= n; })) << n;
  }
  EXPECT_EQ(pending.wait_for(milliseconds(20)), std::future_status::timeout);
  clock.Advance(milliseconds(150));
  auto sent = pending.get();
  ASSERT_TRUE(sent.Err);
  EXPECT_EQ(sent.Err->message(),
            "P2P 直连后传输中断 (file 0): P2P file delivery unconfirmed: FILE_END_ACK timeout");
  EXPECT_TRUE(sent.Err->Is(ErrDeliveryUnconfirmed));
  EXPECT_EQ(FailureReason(sent.Err), "P2P 最终回执未确认，请先核对收件");
  EXPECT_NE(Line("end").find("result=P2P 最终回执未确认，请先核对收件"), std::string::npos);
  // Every repeat of the end had a counter of its own.
  std::set<uint32_t> counters;
  for (const auto& f : Frames(FILE_END)) {
    counters.insert(f.counter);
    EXPECT_EQ(f.seq, 3u);
  }
  EXPECT_EQ(counters.size(), Frames(FILE_END).size());
}

TEST_F(SessionItemTest, ACancelWhileTheEndIsHeldBackIsACancellation) {
  auto o = Options({Item(0, 1, "file", "a", std::string(5000, 'x'))});
  transfer::Task task = o.Items[0].Task;
  auto data = std::make_shared<const std::string>(std::string(5000, 'x'));
  o.Items[0].Open = [data, task]() -> Result<std::unique_ptr<BodyReader>> {
    // The user pauses once the last byte was read.
    return std::unique_ptr<BodyReader>(
        std::make_unique<testing::StringBody>(data, [task] { (void)task.Control("paused"); }));
  };
  // The thread uses o by reference. As pending is declared after o, its destructor waits for the
  // send before o goes away, also when an assertion returns early.
  auto pending = std::async(std::launch::async, [&] { return Send(o); });
  ASSERT_TRUE(testing::Eventually([&] { return task.State() == "paused"; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(pending.wait_for(milliseconds(1)), std::future_status::timeout);
  EXPECT_TRUE(Frames(FILE_END).empty());
  ASSERT_TRUE(task.Control("cancelled"));
  auto sent = pending.get();
  ASSERT_TRUE(sent.Err);
  EXPECT_EQ(sent.Err->message(), "P2P 直连后传输中断 (file 0): 传输已取消");
  EXPECT_TRUE(sent.Err->Is(transfer::ErrCancelled));
  // No FILE_END went out, so no receipt can be in doubt: the cancel must not be reported as an
  // unconfirmed delivery.
  EXPECT_FALSE(sent.Err->Is(ErrDeliveryUnconfirmed));
  EXPECT_TRUE(Frames(FILE_END).empty());
}

// The same pause at the last byte, lifted with running instead of cancelled: the held FILE_END
// goes out and the task ends as done.
TEST_F(SessionItemTest, AResumedEndGoesOut) {
  auto o = Options({Item(0, 1, "file", "a", std::string(2500, 'y'))});
  transfer::Task task = o.Items[0].Task;
  auto data = std::make_shared<const std::string>(std::string(2500, 'y'));
  o.Items[0].Open = [data, task]() -> Result<std::unique_ptr<BodyReader>> {
    return std::unique_ptr<BodyReader>(
        std::make_unique<testing::StringBody>(data, [task] { (void)task.Control("paused"); }));
  };
  auto pending = std::async(std::launch::async, [&] { return Send(o); });
  ASSERT_TRUE(testing::Eventually([&] { return task.State() == "paused"; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(Frames(FILE_END).empty());
  ASSERT_TRUE(task.Control("running"));
  auto sent = pending.get();
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_EQ(task.State(), "done");
}

// The opener's error text survives behind two prefixes: the general interruption with the file's
// index, then "open body: ".
TEST_F(SessionItemTest, ABodyThatCannotOpenFailsTheItem) {
  auto o = Options({Item(0, 1, "file", "a", "abc")});
  o.Items[0].Open = []() -> Result<std::unique_ptr<BodyReader>> { return Fail("file is gone"); };
  auto sent = Send(o);
  ASSERT_TRUE(sent.Err);
  EXPECT_EQ(sent.Err->message(), "P2P 直连后传输中断 (file 0): open body: file is gone");
}

}  // namespace
}  // namespace murvane::p2p
