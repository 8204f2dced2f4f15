// Whole sending sessions against a scripted responder (p2p_peer) through
// the stand-in relay server: offer, punch, data, receipts and CLOSE, and
// the ways a batch ends early.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "p2p/errors.h"
#include "p2p/frame.h"
#include "p2p/session_test_env.h"
#include "p2p/test_support.h"
#include "protocol/records.h"

namespace murvane::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Slack;

class SessionTest : public testing::SessionEnvTest {};

TEST_F(SessionTest, ABatchGoesOutItemByItemAndEndsWithThreeCloses) {
  const std::string file(5000, 'f');
  auto o = Options({Item(0, 3, "text", "clipboard.txt", "hello"), Item(1, 3, "file", "a.bin", file),
                    Item(2, 3, "file", "empty.txt", "")});
  auto sent = Send(o);
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_TRUE(sent.Result.SessionID.starts_with("p2p_"));
  EXPECT_EQ(sent.Result.Mode, "p2p");
  EXPECT_EQ(sent.Result.Bytes, 5005);
  EXPECT_EQ(sent.Result.Count, 3);
  EXPECT_EQ(sent.Result.FailedIndex, -1);

  // Send can return before the responder has read the last datagrams, so the test waits for the
  // session's end before it takes the snapshot.
  ASSERT_TRUE(peer->WaitFor([](const auto& s) { return !s.empty() && s[0].ended; }));
  auto session = peer->Sessions().at(0);
  EXPECT_EQ(session.end, "close");
  EXPECT_EQ(session.sessionID, sent.Result.SessionID);
  EXPECT_EQ(session.offer.fromDeviceID, "me");
  EXPECT_EQ(session.offer.toDeviceID, "phone");
  ASSERT_EQ(session.items.size(), 3u);
  EXPECT_EQ(session.items[0].content, "hello");
  EXPECT_EQ(session.items[1].content, file);
  EXPECT_EQ(session.items[2].bytes, 0u);
  for (const auto& item : session.items) {
    EXPECT_TRUE(item.verified);
    EXPECT_EQ(item.receipt, 0);
  }
  // FILE_START in wire order, with this device's policy for the target.
  EXPECT_TRUE(session.items[1].startPayload.starts_with(
      R"({"batch_id":"b_000000000001","batch_index":1,"batch_total":3,"from_device_id":"me",)"
      R"("from_device_name":"My PC","to_device_id":"phone","kind":"file","filename":"a.bin",)"
      R"("mime_type":"application/octet-stream","size":5000,"sync_source":"share","policy":{)"))
      << session.items[1].startPayload;
  EXPECT_EQ(session.items[1].startPayload.find("explicit_pull"), std::string::npos);

  // The empty item: no DATA, FILE_END with Seq 0.
  for (const auto& f : session.frames) {
    if (f.type == DATA) {
      EXPECT_NE(f.fileIdx, 2);
    }
    if (f.type == FILE_END && f.fileIdx == 2) {
      EXPECT_EQ(f.seq, 0u);
    }
    if (f.type == FILE_END && f.fileIdx == 1) {
      EXPECT_EQ(f.seq, 5u);
    }
  }
  // Three CLOSE frames with consecutive counters above every other one.
  uint32_t highest = 0;
  std::vector<uint32_t> closes;
  // The counter goes into the nonce, which must not occur twice under one key. That holds across
  // frame types and repeats, so one set covers the whole session.
  std::set<uint32_t> counters;
  for (const auto& f : session.frames) {
    EXPECT_TRUE(counters.insert(f.counter).second) << "counter " << f.counter << " repeated";
    if (f.type == CLOSE) {
      closes.push_back(f.counter);
      EXPECT_EQ(f.fileIdx, 0);
    } else {
      highest = std::max(highest, f.counter);
    }
  }
  ASSERT_EQ(closes.size(), 3u);
  // If the highest other counter were 20, the closes would have to be above it and in a row, such
  // as 21, 22 and 23.
  EXPECT_GT(closes[0], highest);
  EXPECT_EQ(closes[1], closes[0] + 1);
  EXPECT_EQ(closes[2], closes[0] + 2);

  // Every task is done with the tunnel's receipt.
  for (const auto& item : o.Items) {
    auto v = item.Task.View();
    EXPECT_EQ(v.State, "done");
    EXPECT_EQ(v.Route, "p2p");
    EXPECT_EQ(v.Receipt.Mode, "p2p");
    EXPECT_EQ(v.Receipt.TransferID, sent.Result.SessionID);
    EXPECT_TRUE(v.Receipt.PeerConfirmed);
  }
  // The trace, from the budgets to the end line.
  EXPECT_NE(Line("budgets").find("retry=false stun_ms=600 offer_ms=3000 punch_ms=2000"),
            std::string::npos);
  for (const char* stage : {"gather", "local", "offer", "peer", "punch", "punch_ok", "file_start",
                            "start_ack", "first_data_ack", "wait_receipt", "receipt"}) {
    EXPECT_TRUE(HasStage(stage)) << stage;
  }
  EXPECT_NE(Line("wait_receipt").find("item=0 empty=false"), std::string::npos);
  EXPECT_NE(Line("end").find("last=receipt receipts=3 result=ok"), std::string::npos);
  EXPECT_NE(Line("local").find("v4=1 v6=1 public_v4=false public_v6=false"), std::string::npos);
  // The trace may end up in logs, so neither the session id nor the batch id may appear in it as
  // it stands.
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.find(sent.Result.SessionID), std::string::npos) << "id in the clear: " << l;
    EXPECT_EQ(l.find("b_000000000001"), std::string::npos) << "id in the clear: " << l;
  }
}

TEST_F(SessionTest, ControlSyncRunsAsTheSendingSide) {
  auto o = Options({Item(0, 1, "file", "slow.bin", std::string(20000, 's'))});
  // A slow receipt keeps the item, and its sync, alive for a while.
  p2ppeer::Script script;
  script.otherItems.receipt = p2ppeer::Receipt::None;
  peer->SetScript(script);
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  auto pending = std::async(std::launch::async, [&] { return Send(o, ctx); });
  // The control request must have arrived before the clock moves, as the steps below run the item
  // into its receipt deadline.
  ASSERT_TRUE(relay->WaitForArrivals("/api/v1/relay/control", 1));
  ASSERT_TRUE(testing::Eventually([&] { return HasStage("wait_receipt"); }));
  // Up to 80 steps of 150 ms make 12 s of fake time, more than the roughly 10 s a missing receipt
  // is waited for. The 1 ms of real waiting per step lets the sending thread run, and the loop
  // stops once the send is over.
  for (int i = 0; i < 80 && pending.wait_for(milliseconds(1)) != std::future_status::ready; ++i) {
    clock.Advance(milliseconds(150));
  }
  (void)pending.get();
  // Guards the checks in the loop, which would pass unnoticed if the log held no control request.
  bool found = false;
  for (const auto& r : relay->Log()) {
    if (r.path != "/api/v1/relay/control") continue;
    found = true;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.Value("X-Murvane-Side"), "send");
    EXPECT_EQ(r.headers.Value("Authorization"), std::string("Bearer ") + testing::kToken);
  }
  EXPECT_TRUE(found);
}

// The cancelled item counts in Count (3) but not in Bytes (4 + 2 = 6), and the batch goes on. The
// items after it keep their indexes: the starts carry 0 and 2, not 0 and 1.
TEST_F(SessionTest, ACancelledItemIsPassedOverAndStillCounted) {
  auto o = Options({Item(0, 3, "file", "a", "aaaa"), Item(1, 3, "file", "b", "bbbbbb"),
                    Item(2, 3, "file", "c", "cc")});
  ASSERT_TRUE(o.Items[1].Task.Control("cancelled"));
  auto sent = Send(o);
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_EQ(sent.Result.Count, 3);
  EXPECT_EQ(sent.Result.Bytes, 6);
  std::set<uint16_t> started;
  for (const auto& f : Frames(FILE_START)) started.insert(f.fileIdx);
  EXPECT_EQ(started, (std::set<uint16_t>{0, 2}));
  EXPECT_EQ(o.Items[1].Task.State(), "cancelled");
  EXPECT_EQ(o.Items[1].Task.View().Route, "");
}

// A refused receipt is a definite answer, so the error is ErrPeerCannotReceive and not an
// unconfirmed delivery. Count and Bytes cover what was delivered before it (one item, 4 bytes),
// FailedIndex names the item, session id and mode stay empty, and item 2 is never started.
TEST_F(SessionTest, AFailedItemEndsTheBatchWithoutClose) {
  p2ppeer::Script script;
  script.items[1].receipt = p2ppeer::Receipt::Failed;
  peer->SetScript(script);
  auto o = Options({Item(0, 3, "file", "a", "aaaa"), Item(1, 3, "file", "b", "bbbbbb"),
                    Item(2, 3, "file", "c", "cc")});
  auto sent = Send(o);
  ASSERT_TRUE(sent.Err);
  EXPECT_EQ(sent.Err->message(), "P2P 直连后传输中断 (file 1): 对方未能接收 P2P 文件，未转中转");
  EXPECT_TRUE(sent.Err->Is(ErrTransferInterrupted));
  EXPECT_TRUE(sent.Err->Is(ErrPeerCannotReceive));
  EXPECT_FALSE(sent.Err->Is(ErrDeliveryUnconfirmed));
  EXPECT_EQ(FailureReason(sent.Err), "对方未能接收 P2P 文件，未转中转");
  EXPECT_EQ(sent.Result.SessionID, "");
  EXPECT_EQ(sent.Result.Mode, "");
  EXPECT_EQ(sent.Result.Count, 1);
  EXPECT_EQ(sent.Result.FailedIndex, 1);
  EXPECT_EQ(sent.Result.Bytes, 4);
  // Gives a CLOSE sent by mistake time to arrive before its absence is checked.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(Frames(CLOSE).empty());
  // At least two rather than exactly two, as a start is repeated while its acknowledgement is
  // late.
  EXPECT_TRUE(Frames(FILE_START).size() >= 2);
  for (const auto& f : Frames(FILE_START)) {
    EXPECT_NE(f.fileIdx, 2);
  }
  EXPECT_EQ(o.Items[0].Task.State(), "done");
  EXPECT_NE(Line("end").find("result=对方未能接收 P2P 文件，未转中转"), std::string::npos);
}

TEST_F(SessionTest, RefusalsBeforeAnySocket) {
  struct Case {
    std::string name;
    std::function<void(SendOptions&)> change;
    std::string want;
    bool traced;
  };
  // The first four are faults in the options and return before the trace begins. The last two, a
  // token that is not the store's and the own device as target, come back as a cancellation and do
  // leave an end line. None of them gets as far as the budgets line or an offer.
  std::vector<Case> cases = {
      {"empty batch", [](SendOptions& o) { o.Items.clear(); }, "p2p: empty batch", false},
      {"blank server", [](SendOptions& o) { o.ServerURL = "  "; },
       "p2p: missing server_url or token", false},
      {"batch too large", [](SendOptions& o) { o.Items.resize(kMaxBatchItems + 1, o.Items[0]); },
       "p2p: batch too large", false},
      {"no store", [](SendOptions& o) { o.Store = nullptr; }, "p2p: missing config store", false},
      {"another token", [](SendOptions& o) { o.Token = "tok-other"; }, "context canceled", true},
      {"hidden target", [](SendOptions& o) { o.TargetID = "me"; }, "context canceled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines pile up over the sends of a test; an end line from an earlier case would spoil the
    // traced check.
    ClearLines();
    auto o = Options({Item(0, 1, "file", "a", "a")});
    c.change(o);
    auto sent = Send(o);
    ASSERT_TRUE(sent.Err);
    EXPECT_EQ(sent.Err->message(), c.want);
    EXPECT_EQ(sent.Result.Count, 0);
    EXPECT_EQ(HasStage("end"), c.traced);
    EXPECT_FALSE(HasStage("budgets"));
  }
  EXPECT_EQ(relay->Count("/api/v1/p2p/offer"), 0u);
  // The full batch is fine.
  auto o = Options({Item(0, 1, "file", "a", "a")});
  // The limit of 65536 is the number of values a 16-bit fileIdx can take, 0 to 65535. The batch is
  // only built here, not sent.
  o.Items.resize(kMaxBatchItems, o.Items[0]);
  EXPECT_EQ(o.Items.size(), 65536u);
}

TEST_F(SessionTest, SetUpFailuresAndTheirReasons) {
  {
    SocketCalls calls = SystemSocketCalls();
    // Stands in for a system out of file handles. The returned error carries the errno text, while
    // the end line is checked for the general reason; the real calls are put back before the
    // assertions, for the blocks below.
    calls.socket = [](int, int, int) {
      errno = ENFILE;
      return -1;
    };
    env.socketCalls = calls;
    auto sent = Send(Options({Item(0, 1, "file", "a", "a")}));
    env.socketCalls = SystemSocketCalls();
    ASSERT_TRUE(sent.Err);
    EXPECT_EQ(sent.Err->message(),
              std::string("P2P UDP 套接字不可用: socket: ") + std::strerror(ENFILE));
    EXPECT_NE(Line("end").find("result=P2P UDP 套接字不可用"), std::string::npos);
  }
  {
    auto o = Options({Item(0, 1, "file", "a", "a")});
    // The session's own candidates here are loopback ones, so without them nothing is left to
    // offer and it ends before the relay is asked.
    o.IncludeLoopback = false;
    auto sent = Send(o);
    ASSERT_TRUE(sent.Err);
    EXPECT_TRUE(sent.Err->SameAs(ErrNoLocalCandidates));
  }
  EXPECT_EQ(relay->Count("/api/v1/p2p/offer"), 0u);
  {
    p2ppeer::Script script;
    // A host name, a link-local address without a scope and port 0 are all dropped, which leaves
    // no peer address to punch.
    script.answerCandidates = {"stun.example:3478", "[fe80::1]:9", "127.0.0.1:0"};
    peer->SetScript(script);
    auto sent = Send(Options({Item(0, 1, "file", "a", "a")}));
    ASSERT_TRUE(sent.Err);
    EXPECT_TRUE(sent.Err->SameAs(ErrNoPeerCandidates));
    // Not a time-out: nothing is remembered.
    EXPECT_EQ(history.size(), 0u);
  }
}

TEST_F(SessionTest, TheOfferListsAtMost32Candidates) {
  auto o = Options({Item(0, 1, "file", "a", "abc")});
  // Forty extra candidates exceed the limit by themselves, so the offer must be cut to 32. The
  // peer does not answer, as the offer's content is all this test needs.
  for (int i = 0; i < 40; ++i) o.ExtraCandidates.push_back("10.9.0." + std::to_string(i) + ":9");
  p2ppeer::Script script;
  script.answer = false;
  peer->SetScript(script);
  relay->Route("/api/v1/p2p/offer",
               p2ppeer::OfferRoute(p2ppeer::HandlerOf(*peer), milliseconds(0)));
  auto sent = Send(o);
  ASSERT_TRUE(sent.Err);
  auto log = relay->Log();
  for (const auto& r : log) {
    if (r.path != "/api/v1/p2p/offer") continue;
    auto offer = protocol::DecodeRecord<protocol::P2POfferRequest>(r.body);
    ASSERT_TRUE(offer);
    ASSERT_TRUE(offer->candidates);
    EXPECT_EQ(offer->candidates->size(), 32u);
  }
}

// Follows the retry mark through three sends to one target: the offer time-out sets it, the second
// send reports retry=true and succeeds, and that success clears it for the third.
TEST_F(SessionTest, AnOfferTimeOutMakesTheNextAttemptsRetries) {
  p2ppeer::Script script;
  script.answer = false;
  peer->SetScript(script);
  relay->Route("/api/v1/p2p/offer",
               p2ppeer::OfferRoute(p2ppeer::HandlerOf(*peer), milliseconds(0)));
  auto first = Send(Options({Item(0, 1, "file", "a", "a")}));
  ASSERT_TRUE(first.Err);
  EXPECT_TRUE(first.Err->SameAs(ErrSignalTimeout));
  EXPECT_NE(Line("budgets").find("retry=false"), std::string::npos);
  EXPECT_NE(Line("end").find("last=offer receipts=0 result=P2P 信令应答超时"), std::string::npos);
  // Otherwise Line("budgets") could find the line of the first send.
  ClearLines();
  // Within 30 s every attempt says so; the budgets stay the same.
  peer->SetScript({});
  relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::HandlerOf(*peer)));
  auto second = Send(Options({Item(0, 1, "file", "a", "a")}));
  ASSERT_FALSE(second.Err) << second.Err->message();
  EXPECT_NE(Line("budgets").find("retry=true stun_ms=600 offer_ms=3000 punch_ms=2000"),
            std::string::npos);
  ClearLines();
  // The punch succeeded: the key is gone.
  auto third = Send(Options({Item(0, 1, "file", "a", "a")}));
  ASSERT_FALSE(third.Err);
  EXPECT_NE(Line("budgets").find("retry=false"), std::string::npos);
}

}  // namespace
}  // namespace murvane::p2p
