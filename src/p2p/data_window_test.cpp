// The data window driven step by step with explicit times: scripted SACKs
// in, DATA frames out, no socket and no sleeping.
#include "p2p/data_window.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/executor.h"
#include "p2p/errors.h"
#include "p2p/frame_session.h"

namespace murvane::p2p::internal {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kSession = "p2p_0011223344556677";

// A body of n bytes (byte i is i mod 251) that fails after failAfter bytes.
class FakeBody final : public BodyReader {
 public:
  explicit FakeBody(size_t n, std::optional<size_t> failAfter = std::nullopt)
      : n_(n), failAfter_(failAfter) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    // The error comes on a call of its own, after the bytes before failAfter were handed out. At
    // the end of the body Read returns 0, which the window takes as the end.
    if (failAfter_ && pos_ >= *failAfter_) return Fail("disk gone");
    size_t end =
        std::min(n_, failAfter_ ? std::min(*failAfter_, pos_ + out.size()) : pos_ + out.size());
    // Reads hand out at most 700 bytes, so chunks are assembled from
    // several reads.
    end = std::min(end, pos_ + 700);
    for (size_t i = pos_; i < end; ++i) out[i - pos_] = static_cast<uint8_t>(i % 251);
    size_t got = end - pos_;
    pos_ = end;
    return got;
  }
  Status Close() override { return Ok(); }

 private:
  size_t n_;
  std::optional<size_t> failAfter_;
  size_t pos_ = 0;
};

// What the tests look at of each DATA frame: its opened header and the length of its payload.
struct Sent {
  FrameHeader header;
  size_t payload = 0;
};

// Plays both ends of the tunnel in one thread. The window seals with sealer, the send hook opens
// each frame with reader and records it in sent, and Sack seals answers with responder; all three
// share one key. Time is whatever the test passes in.
class DataWindowTest : public ::testing::Test {
 protected:
  DataWindowTest() {
    link.send = [this](std::span<const uint8_t> data, const udpEndpoint&) {
      auto f = OpenFrame(reader, data);
      // EXPECT rather than ASSERT, because the lambda returns a value and ASSERT needs a void
      // function.
      EXPECT_TRUE(f);
      if (f) sent.push_back({f->header(), f->Payload.size()});
      return true;
    };
    link.aead = &sealer;
    link.counter = &counter;
    link.key = key;
    link.sessionID = std::string(kSession);
    link.peer = {ip::address_v4::loopback(), 9};
    link.ack = BuildPunchPacket(key, kSession, PUNCH_ACK, RoleInitiator);
    link.stats = &stats;
  }

  // The window keeps pointers to body, link and trace, so the body must outlive it. The stall
  // timer starts at t0.
  dataWindow Make(FakeBody& body, Duration stall = seconds(15), transfer::Task task = {},
                  std::function<Status()> guard = {}) {
    return dataWindow({.link = &link,
                       .fileIdx = 3,
                       .guard = std::move(guard),
                       .task = std::move(task),
                       .trace = &trace,
                       .body = &body,
                       .stallLimit = stall},
                      t0);
  }

  // A SACK of item 3 from the responder: next expected, the chunks held out
  // of order, the window.
  udpPacket Sack(uint32_t next, std::vector<uint32_t> held = {}, uint32_t window = 256,
                 uint16_t idx = 3) {
    SACKBitmap bitmap{};
    for (uint32_t s : held) {
      // The inverse of MarkHeld: with next 10, held chunk 12 gives d = 1, bit 1 of byte 0. Held
      // chunks must lie above next, or the unsigned subtraction wraps.
      uint32_t d = s - next - 1;
      bitmap[d / 8] |= static_cast<uint8_t>(1u << (d % 8));
    }
    auto payload = EncodeSACK(next, bitmap, window);
    // Sealed in the responder's role with a counter of its own, so successive SACKs do not share a
    // nonce.
    auto frame = SealFrame(responder, SACK, RoleResponder, idx, next, responderCounter, payload);
    return {*frame, link.peer};
  }

  // The sequence numbers in sending order; from skips the frames that an earlier step already
  // checked.
  std::vector<uint32_t> Seqs(size_t from = 0) const {
    std::vector<uint32_t> out;
    for (size_t i = from; i < sent.size(); ++i) out.push_back(sent[i].header.Seq);
    return out;
  }

  // The order of these members matters: the AEADs are built from key, and trace and t0 from clock,
  // and members are initialised as declared.
  SessionKey key = DeriveSessionKey("tok", kSession);
  SessionAEAD sealer = std::move(*NewSessionAEAD(key));
  SessionAEAD reader = std::move(*NewSessionAEAD(key));
  SessionAEAD responder = std::move(*NewSessionAEAD(key));
  FrameNonceCounter counter;
  FrameNonceCounter responderCounter;
  windowStats stats;
  sessionLink link;
  std::vector<std::string> lines;
  FakeClock clock;
  sessionTrace trace{[this](const std::string& l) { lines.push_back(l); }, clock, "send", kSession,
                     "b"};
  std::vector<Sent> sent;
  const MonoTime t0 = clock.Monotonic();
};

// The body has 100 chunks, more than the initial window of 64, so the window and not the body ends
// the Fill. Counters start at 1, hence i + 1.
TEST_F(DataWindowTest, FirstFillIsTheInitialWindowOfFreshCounters) {
  FakeBody body(100 * kChunkSize);
  auto w = Make(body);
  ASSERT_TRUE(w.Fill(t0));
  ASSERT_EQ(sent.size(), 64u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header.Type, DATA);
    EXPECT_EQ(sent[i].header.FileIdx, 3);
    EXPECT_EQ(sent[i].header.Seq, i);
    EXPECT_EQ(sent[i].header.NonceCounter, i + 1);
    EXPECT_EQ(sent[i].payload, kChunkSize);
  }
}

TEST_F(DataWindowTest, SACKsBeyondWhatWasSentOrForOtherItemsAreIgnored) {
  FakeBody body(4 * kChunkSize);
  auto w = Make(body);
  ASSERT_TRUE(w.Fill(t0));
  ASSERT_EQ(w.nextSeq(), 4u);
  // Only chunks 0 to 3 were sent, so Next 5 is impossible. The window of 1 in the same SACK would
  // show in peerWindow() if any of it were taken.
  ASSERT_TRUE(w.Handle(Sack(5, {}, 1), t0 + milliseconds(5)));
  EXPECT_EQ(w.peerWindow(), 256u);
  EXPECT_EQ(w.ackBase(), 0u);
  // A believable SACK, but for item 4 while the window sends item 3.
  ASSERT_TRUE(w.Handle(Sack(2, {}, 1, 4), t0 + milliseconds(5)));
  EXPECT_EQ(w.ackBase(), 0u);
  udpPacket garbage{Bytes(40, 0x4d), link.peer};
  ASSERT_TRUE(w.Handle(garbage, t0));
  // No accepted acknowledgement, so no first_data_ack line either.
  EXPECT_TRUE(lines.empty());
}

TEST_F(DataWindowTest, AZeroWindowLeavesOneChunkInFlight) {
  FakeBody body(100 * kChunkSize);
  auto w = Make(body);
  ASSERT_TRUE(w.Fill(t0));
  // Acknowledges all 64 chunks, so only the receiver's zero window holds the sender back.
  ASSERT_TRUE(w.Handle(Sack(64, {}, 0), t0 + milliseconds(5)));
  EXPECT_EQ(w.peerWindow(), 1u);
  ASSERT_TRUE(w.Fill(t0 + milliseconds(5)));
  EXPECT_EQ(Seqs(64), std::vector<uint32_t>{64});
  // Chunk 64 is still unacknowledged and fills the window of one, so nothing more goes out.
  ASSERT_TRUE(w.Fill(t0 + milliseconds(6)));
  EXPECT_EQ(sent.size(), 65u);
}

TEST_F(DataWindowTest, AcknowledgementsGrowTheWindowByEightAtMost) {
  FakeBody body(9000 * kChunkSize);
  auto w = Make(body);
  ASSERT_TRUE(w.Fill(t0));
  // Twenty chunks are acknowledged, but the window grows by 8, from 64 to 72. The next Fill then
  // reaches chunk 20 + 72 = 92.
  ASSERT_TRUE(w.Handle(Sack(20), t0 + milliseconds(5)));
  EXPECT_EQ(w.cwnd(), 72);
  ASSERT_TRUE(w.Fill(t0 + milliseconds(5)));
  EXPECT_EQ(w.nextSeq(), 20u + 72u);
  // Only the first cumulative acknowledgement is a trace line.
  ASSERT_TRUE(w.Handle(Sack(30), t0 + milliseconds(6)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stage=first_data_ack"), std::string::npos);
  EXPECT_NE(lines[0].find(" item=3"), std::string::npos);
  // Never above 256, and never more than 256 chunk buffers held.
  MonoTime t = t0 + milliseconds(10);
  // Each round acknowledges all but the newest chunk, which is well over 8, so the window grows by
  // a full step: from 80 it takes 22 rounds to reach 256. The chunk left over and 255 new ones
  // then make the 256 in flight.
  while (w.nextSeq() < 8000) {
    ASSERT_TRUE(w.Fill(t));
    ASSERT_TRUE(w.Handle(Sack(w.nextSeq() - 1), t));
    t += milliseconds(1);
  }
  EXPECT_EQ(w.cwnd(), 256);
  EXPECT_LE(stats.maxInflight, 256u);
  EXPECT_EQ(stats.maxInflight, 256u);
}

TEST_F(DataWindowTest, ThreeHeldChunksAboveAGapResendItOnce) {
  FakeBody body(21 * kChunkSize);
  auto w = Make(body);
  ASSERT_TRUE(w.Fill(t0));
  ASSERT_EQ(w.nextSeq(), 21u);
  ASSERT_TRUE(w.Handle(Sack(10), t0 + milliseconds(5)));
  // With a round trip under 25 ms the fixed minimum gap decides when a chunk may be resent again,
  // and the times below rely on it.
  ASSERT_LT(w.srtt(), milliseconds(25));
  size_t before = sent.size();
  ASSERT_TRUE(w.Handle(Sack(10, {12, 13, 14}), t0 + milliseconds(6)));
  // The window is searched from the top, so the higher chunk goes first.
  EXPECT_EQ(Seqs(before), (std::vector<uint32_t>{11, 10}));
  // A resend is sealed anew under a higher counter, not repeated byte for byte.
  EXPECT_GT(sent.back().header.NonceCounter, sent[before - 1].header.NonceCounter);
  before = sent.size();
  // Only 14 ms after the resends at 6 ms, so the same report brings nothing. At 32 ms, below, 26
  // ms have passed.
  ASSERT_TRUE(w.Handle(Sack(10, {12, 13, 14}), t0 + milliseconds(20)));
  EXPECT_EQ(sent.size(), before);
  // Once 25 ms have passed they may go again.
  ASSERT_TRUE(w.Handle(Sack(10, {12, 13, 14}), t0 + milliseconds(32)));
  EXPECT_EQ(Seqs(before), (std::vector<uint32_t>{11, 10}));
  EXPECT_EQ(stats.resends, 4u);
}

TEST_F(DataWindowTest, RetransmissionTimeOutFollowsTheRoundTrip) {
  {
    FakeBody body(3 * kChunkSize);
    auto w = Make(body);
    EXPECT_EQ(w.rto(), milliseconds(150));
    ASSERT_TRUE(w.Fill(t0));
    ASSERT_TRUE(w.Handle(Sack(1), t0 + milliseconds(10)));
    EXPECT_EQ(w.srtt(), milliseconds(10));
    // 2.5 times 10 ms is 25 ms, raised to the floor.
    EXPECT_EQ(w.rto(), milliseconds(60));
  }
  {
    FakeBody body(3 * kChunkSize);
    auto w = Make(body);
    ASSERT_TRUE(w.Fill(t0));
    ASSERT_TRUE(w.Handle(Sack(1), t0 + milliseconds(300)));
    // 2.5 times 300 ms is 750 ms, lowered to the ceiling.
    EXPECT_EQ(w.rto(), milliseconds(500));
  }
  {
    // A resent chunk gives no sample.
    FakeBody body(3 * kChunkSize);
    auto w = Make(body);
    ASSERT_TRUE(w.Fill(t0));
    // Without a sample the time-out is 150 ms, and a chunk is due at exactly that age.
    ASSERT_TRUE(w.Tick(t0 + milliseconds(150)));
    EXPECT_EQ(stats.timeoutResends, 3u);
    ASSERT_TRUE(w.Handle(Sack(1), t0 + milliseconds(160)));
    EXPECT_EQ(w.srtt(), Duration::zero());
  }
}

TEST_F(DataWindowTest, TimeOutResendsCutTheWindowOncePerTimeOut) {
  FakeBody body(200 * kChunkSize);
  auto w = Make(body);
  // Half the window at 0 ms, half at 20 ms.
  ASSERT_TRUE(w.Handle(Sack(0, {}, 32), t0));
  ASSERT_TRUE(w.Fill(t0));
  ASSERT_TRUE(w.Handle(Sack(0, {}, 256), t0 + milliseconds(20)));
  ASSERT_TRUE(w.Fill(t0 + milliseconds(20)));
  ASSERT_EQ(w.nextSeq(), 64u);
  // The first 32 chunks are 150 ms old and due, the other 32 only 130 ms. The cut takes the window
  // from 64 to 48.
  ASSERT_TRUE(w.Tick(t0 + milliseconds(150)));
  EXPECT_EQ(stats.timeoutResends, 32u);
  EXPECT_EQ(w.cwnd(), 48);
  // Now the second half is due, but the last cut is 20 ms old, less than one time-out, so the
  // window stays.
  ASSERT_TRUE(w.Tick(t0 + milliseconds(170)));
  EXPECT_EQ(stats.timeoutResends, 64u);
  EXPECT_EQ(w.cwnd(), 48);
  // Later time-outs cut again, down to the floor.
  MonoTime t = t0 + milliseconds(320);
  // Steps of 160 ms exceed the 150 ms time-out, so each tick resends and may cut: 48, 36, then 32,
  // where it stays.
  for (int i = 0; i < 6; ++i, t += milliseconds(160)) ASSERT_TRUE(w.Tick(t));
  EXPECT_EQ(w.cwnd(), 32);
}

TEST_F(DataWindowTest, APausedTaskNeverStalls) {
  FakeClock registryClock;
  Executor executor(2);
  transfer::Registry registry(registryClock, executor);
  auto task =
      registry.BeginForPeer("b", 0, 1, "a.bin", "Phone", 10 * kChunkSize, true, "phone", "me");
  ASSERT_TRUE(task.Control("paused"));
  ASSERT_TRUE(task.Held());
  FakeBody body(10 * kChunkSize);
  auto w = Make(body, seconds(15), task);
  ASSERT_TRUE(w.Fill(t0));
  size_t before = sent.size();
  // A minute of ticks is four times the stall limit and far past the retransmission time-out, yet
  // a held task neither fails nor resends.
  for (MonoTime t = t0 + seconds(1); t <= t0 + seconds(60); t += seconds(1)) {
    ASSERT_TRUE(w.Tick(t));
  }
  EXPECT_EQ(sent.size(), before);
  ASSERT_TRUE(task.Control("running"));
  // The last paused tick moved the stall timer to 60 s, so only one second counts here.
  EXPECT_TRUE(w.Tick(t0 + seconds(61)));
}

TEST_F(DataWindowTest, SilenceFailsTheItemByWhatWasAcknowledged) {
  {
    FakeBody body(10 * kChunkSize);
    auto w = Make(body, milliseconds(300));
    ASSERT_TRUE(w.Fill(t0));
    // Exactly at the limit the item still lives; it fails one millisecond later.
    ASSERT_TRUE(w.Tick(t0 + milliseconds(300)));
    auto st = w.Tick(t0 + milliseconds(301));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrFirstDataAckTimeout));
  }
  {
    FakeBody body(10 * kChunkSize);
    auto w = Make(body, milliseconds(300));
    ASSERT_TRUE(w.Fill(t0));
    // Progress at 100 ms moves the end of the limit to 400 ms, and with chunk 0 acknowledged the
    // failure is a stall, not a missing first acknowledgement.
    ASSERT_TRUE(w.Handle(Sack(1), t0 + milliseconds(100)));
    ASSERT_TRUE(w.Tick(t0 + milliseconds(400)));
    auto st = w.Tick(t0 + milliseconds(401));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "p2p transfer stalled (inactivity timeout)");
  }
}

TEST_F(DataWindowTest, ABodyThatFailsSendsWhatItReadFirst) {
  // The 3,000 bytes arrive in reads of 700, 700, 700, 700 and 200, and the sixth read fails. They
  // make two whole chunks and one of 600 bytes, which may go out short because the body has
  // failed.
  FakeBody body(10 * kChunkSize, 3000);
  auto w = Make(body);
  auto st = w.Fill(t0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read file chunk: disk gone");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].payload, 1200u);
  EXPECT_EQ(sent[1].payload, 1200u);
  EXPECT_EQ(sent[2].payload, 600u);
  EXPECT_EQ(Seqs(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(DataWindowTest, TheGuardIsAskedOnEveryTick) {
  FakeBody body(2 * kChunkSize);
  bool allowed = true;
  auto w = Make(body, seconds(15), {},
                [&]() -> Status { return allowed ? Ok() : Status(Fail("peer withdrawn")); });
  ASSERT_TRUE(w.Fill(t0));
  ASSERT_TRUE(w.Tick(t0 + milliseconds(10)));
  allowed = false;
  auto st = w.Tick(t0 + milliseconds(20));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "peer withdrawn");
}

TEST_F(DataWindowTest, AnExhaustedCounterFailsTheItemInsteadOfRepeatingANonce) {
  // Leaves a single counter value, 0xFFFFFFFF. Chunk 0 uses it and sealing chunk 1 fails.
  counter = FrameNonceCounter::StartingAfter(0xFFFFFFFE);
  FakeBody body(3 * kChunkSize);
  auto w = Make(body);
  auto st = w.Fill(t0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNonceCounterExhausted));
  // The frame queued before the error still leaves, as Fill flushes on each way out.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.NonceCounter, 0xFFFFFFFFu);
}

TEST_F(DataWindowTest, ProbesAreAnsweredThreeTimes) {
  FakeBody body(0);
  auto w = Make(body);
  std::vector<Bytes> raw;
  // Replaces the fixture's hook, which expects sealed frames and would fail on the punch packets
  // sent here. The bytes are copied because the span is only lent for the call.
  link.send = [&](std::span<const uint8_t> d, const udpEndpoint&) {
    raw.emplace_back(d.begin(), d.end());
    return true;
  };
  auto probe = BuildPunchPacket(key, kSession, PUNCH_PROBE, RoleResponder);
  ASSERT_TRUE(w.Handle({Bytes(probe.begin(), probe.end()), link.peer}, t0));
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0], Bytes(link.ack.begin(), link.ack.end()));
  // An empty body is complete at once, with no chunk.
  ASSERT_TRUE(w.Fill(t0));
  EXPECT_TRUE(w.Complete());
  auto r = w.Outcome();
  EXPECT_EQ(r.total, 0u);
  EXPECT_EQ(r.chunks, 0u);
  EXPECT_EQ(r.digest, Sha256(std::string_view()));
}

TEST_F(DataWindowTest, ThePhaseRunsOnTheQueue) {
  PacketQueue queue;
  link.queue = &queue;
  Context ctx = WithClock(Context::Background(), clock);
  FakeBody body(5 * kChunkSize + 1);
  // runDataPhase blocks until the item ends, so it runs on another thread while the test feeds the
  // queue.
  auto phase = std::async(std::launch::async, [&] {
    return runDataPhase(ctx, {.link = &link, .fileIdx = 3, .body = &body});
  });
  // The ticker is made after the first Fill, so a pending timer means that the chunks are out. The
  // clock is not advanced, so the queue alone moves the phase.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // 6,001 bytes make five whole chunks and one of a single byte, so Next 6 acknowledges
  // everything.
  ASSERT_TRUE(queue.Push(Sack(6)));
  auto got = phase.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->total, 5 * kChunkSize + 1);
  EXPECT_EQ(got->chunks, 6u);

  FakeBody more(5 * kChunkSize);
  auto closed = std::async(std::launch::async, [&] {
    return runDataPhase(ctx, {.link = &link, .fileIdx = 3, .body = &more});
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Closed with five chunks unacknowledged and nothing queued, so the phase ends with the socket
  // error rather than wait for the stall limit.
  queue.Close();
  auto err = closed.get();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "p2p socket closed during transfer");
}

}  // namespace
}  // namespace murvane::p2p::internal
