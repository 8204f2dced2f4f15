// The responder's session on real sockets on 127.0.0.1: its start checks,
// the answer, the punch and the frame loop's timers, against a scripted
// initiator on the codec (a fake clock where a timer decides).
#include "p2p/offer_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "p2p/errors.h"
#include "p2p/responder_internal.h"
#include "p2p/responder_test_env.h"
#include "p2p/stun.h"
#include "p2p/test_support.h"

namespace murvane::p2p {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::milliseconds;
using testing::FileEndOf;
using testing::StartMeta;

CandidateSources NoSources() {
  return {[] { return std::vector<std::string>{}; },
          [](uint16_t) { return std::vector<std::string>{}; },
          [](int, const std::string&) { return std::vector<ip::address>{}; }};
}

// The initiator's side: its own socket, reader and codec.
class ScriptedInitiator {
 public:
  ScriptedInitiator() {
    sock_ = *bindTunedUDP();
    reader_ = startUDPReader(sock_);
  }
  ~ScriptedInitiator() { reader_.stop(); }

  std::string Candidate() const { return "127.0.0.1:" + std::to_string(sock_->localPort()); }

  void Probe(const udpEndpoint& to) {
    auto p = BuildPunchPacket(codec.key, testing::kRespSession, PUNCH_PROBE, RoleInitiator);
    (void)sock_->SendTo(p, to);
  }
  void Send(const udpEndpoint& to, uint8_t type, uint16_t idx, uint32_t seq,
            std::span<const uint8_t> payload) {
    (void)sock_->SendTo(codec.Seal(type, idx, seq, payload), to);
  }
  void Start(const udpEndpoint& to, uint16_t idx, const FileStartMeta& m) {
    Send(to, FILE_START, idx, 0, AsBytes(EncodeFileStart(m, std::nullopt, false)));
  }

  // The next frame of the responder of this type, counting the punch acks
  // that come on the way.
  std::optional<Frame> Next(uint8_t type, milliseconds limit = milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ready = WaitAny({reader_.queue.get()}, milliseconds(50));
      if (!ready) continue;
      while (auto p = reader_.queue->TryPop()) {
        PunchCheck c = VerifyPunchPacket(codec.key, testing::kRespSession, p->data);
        if (c.ok) {
          if (c.kind == PUNCH_ACK) ++acks;
          if (c.kind == PUNCH_PROBE) ++probes;
          continue;
        }
        auto f = OpenFrame(codec.responder, p->data);
        if (f && f->Role == RoleResponder && f->Type == type) return std::move(*f);
      }
    }
    return std::nullopt;
  }

  testing::codecPair codec;
  int acks = 0;
  int probes = 0;

 private:
  std::shared_ptr<UDPSocket> sock_;
  UDPReader reader_;
};

class HandleOfferTest : public ::testing::Test, public testing::ReceiverWorld {
 protected:
  void SetUp() override {
    env.sources = NoSources();
    env.registry = &registry;
    env.control = transfer::ControlClient{};  // no task sync
    env.memo = &memo;
    env.socketCalls = SystemSocketCalls();
    auto open = env.socketCalls.socket;
    env.socketCalls.socket = [this, open](int d, int t, int p) {
      ++sockets;
      return open(d, t, p);
    };
    options = Options();
    options.STUNServers = std::vector<std::string>{};
    options.IncludeLoopback = true;
    options.RemoteCandidates = {initiator.Candidate()};
    options.SendAnswer = [this](const std::string& id, const std::vector<std::string>& c) {
      std::lock_guard lock(mu_);
      ++answers;
      answeredID = id;
      answered = c;
      answeredCv.notify_all();
      return Status(Ok());
    };
    options.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines.push_back(l);
    };
  }

  std::future<Status> Run(const Context& c) {
    return std::async(std::launch::async,
                      [this, c] { return internal::HandleOfferIn(c, options, env); });
  }
  // The responder's loopback address from its answer.
  udpEndpoint Responder() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(answeredCv.wait_for(lock, std::chrono::seconds(10), [&] { return answers > 0; }));
    for (const auto& c : answered) {
      if (c.rfind("127.0.0.1:", 0) == 0) {
        return {ip::address_v4::loopback(), static_cast<uint16_t>(std::stoi(c.substr(10)))};
      }
    }
    ADD_FAILURE() << "no loopback candidate";
    return {};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines;
  }
  std::string Line(const std::string& stage) {
    for (const auto& l : Lines()) {
      if (l.find(" stage=" + stage + " ") != std::string::npos) return l;
    }
    return "";
  }
  int64_t Elapsed(const std::string& stage) {
    std::string l = Line(stage);
    size_t at = l.find("elapsed_ms=");
    return at == std::string::npos ? -1 : std::stoll(l.substr(at + 11));
  }
  static Status Get(std::future<Status>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }
  // Completes one empty item so that the session has finished work.
  void FinishOneItem(const udpEndpoint& to) {
    initiator.Start(to, 0, StartMeta(0, 2, "file", "zero.bin", 0));
    ASSERT_TRUE(initiator.Next(FILE_START_ACK));
    initiator.Send(to, FILE_END, 0, 0, FileEndOf(""));
    ASSERT_TRUE(initiator.Next(FILE_END_ACK));
  }

  internal::ResponderEnv env;
  internal::sessionMemo memo;
  OfferOptions options;
  ScriptedInitiator initiator;
  std::atomic<int> sockets{0};
  std::mutex mu_;
  std::condition_variable answeredCv;
  int answers = 0;
  std::string answeredID;
  std::vector<std::string> answered;
  std::vector<std::string> lines;
};

TEST_F(HandleOfferTest, StartChecksOpenNoSocket) {
  struct Case {
    const char* want;
    std::function<void(OfferOptions&)> change;
  };
  std::vector<Case> cases = {
      {"p2p responder: missing session_id or token", [](OfferOptions& o) { o.Token = "  "; }},
      {"p2p responder: missing session_id or token", [](OfferOptions& o) { o.SessionID = ""; }},
      {"p2p responder: missing SendAnswer callback", [](OfferOptions& o) { o.SendAnswer = {}; }},
      {"p2p responder: missing Ingestor", [](OfferOptions& o) { o.Ingestor = nullptr; }},
      {"p2p responder: missing GetConfig", [](OfferOptions& o) { o.GetConfig = {}; }},
      {"对方当前未开启公网直连", [](OfferOptions& o) { o.FromDeviceID = "me"; }},
      {"对方当前未开启公网直连", [](OfferOptions& o) { *o.GroupGeneration += 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    OfferOptions saved = options;
    c.change(options);
    {
      std::lock_guard lock(mu_);
      lines.clear();
    }
    auto st = internal::HandleOfferIn(Context::Background(), options, env);
    options = saved;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_NE(Line("peer"), "");
    EXPECT_NE(Line("end"), "");
  }
  EXPECT_EQ(sockets.load(), 0);
  EXPECT_EQ(answers, 0);
}

// A store that takes text only: the tunnel needs the file capabilities too.
class TextOnlyStore final : public receiver::TransferIngestor {
 public:
  receiver::IngestResult Ingest(protocol::TransferMeta, receiver::Reader&) override { return {}; }
};

TEST_F(HandleOfferTest, AStoreWithoutFileCapabilitiesCountsAsMissing) {
  options.Ingestor = std::make_shared<TextOnlyStore>();
  auto st = internal::HandleOfferIn(Context::Background(), options, env);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrMissingIngestor));
}

TEST_F(HandleOfferTest, AFailingAnswerEndsTheSession) {
  options.SendAnswer = [](const std::string&, const std::vector<std::string>&) {
    return Status(Fail("session closed"));
  };
  auto st = internal::HandleOfferIn(Context::Background(), options, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "P2P 信令应答发送失败: session closed");
  EXPECT_TRUE(st.error().Is(ErrAnswerSendFailed));
}

TEST_F(HandleOfferTest, WithoutLocalCandidatesTheEmptyAnswerStillGoesOut) {
  options.IncludeLoopback = false;
  auto st = internal::HandleOfferIn(Context::Background(), options, env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "未获取到本机 UDP 候选地址");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(answered.empty());
  EXPECT_EQ(answeredID, testing::kRespSession);
  EXPECT_NE(Line("answer_sent"), "");
}

TEST_F(HandleOfferTest, TheSameOfferTwiceRunsOneSession) {
  options.IncludeLoopback = false;  // the first ends right after its answer
  auto first = internal::HandleOfferIn(Context::Background(), options, env);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrNoLocalCandidates));
  int opened = sockets.load();
  auto second = internal::HandleOfferIn(Context::Background(), options, env);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "p2p responder: duplicate session_id");
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(sockets.load(), opened);
}

TEST(SessionMemoTest, IdsExpireAfterTenMinutesAndTheOldestGoFirst) {
  internal::sessionMemo memo;
  MonoTime t0{};
  EXPECT_TRUE(memo.Take("a", t0));
  EXPECT_FALSE(memo.Take("a", t0 + std::chrono::minutes(9)));
  EXPECT_TRUE(memo.Take("a", t0 + std::chrono::minutes(10)));
  internal::sessionMemo full;
  for (size_t i = 0; i < internal::sessionMemo::kCapacity; ++i) {
    ASSERT_TRUE(full.Take("id" + std::to_string(i), t0));
  }
  EXPECT_TRUE(full.Take("one more", t0));
  EXPECT_TRUE(full.Take("id0", t0));  // the oldest was dropped
  EXPECT_FALSE(full.Take("id1023", t0));
}

class HandleOfferClockTest : public HandleOfferTest {
 protected:
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
};

TEST_F(HandleOfferClockTest, ASilentInitiatorEndsThePunchAfterItsBudgetAndGrace) {
  struct Case {
    std::vector<std::string> local, remote;
    const char* reason;
  };
  // Nothing is sent to the public addresses: every datagram goes nowhere.
  env.send = [](std::span<const uint8_t>, const udpEndpoint&) { return true; };
  std::vector<Case> cases = {
      {{"203.0.113.5:4000"}, {"198.51.100.7:5000"}, "UDP 打洞超时"},
      {{"10.0.0.2:4000"}, {"198.51.100.7:5000"}, "UDP 打洞超时，双方缺少可配对的公网地址"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    options.SessionID = "p2p_punch_timeout_" + std::to_string(++round);
    {
      std::lock_guard lock(mu_);
      lines.clear();
    }
    options.IncludeLoopback = false;
    options.ExtraCandidates = c.local;
    options.RemoteCandidates = c.remote;
    auto done = Run(ctx);
    // The probe ticker and the deadline.
    ASSERT_TRUE(clock.WaitForTimers(2));
    clock.Advance(milliseconds(3499));
    EXPECT_EQ(done.wait_for(milliseconds(50)), std::future_status::timeout);
    clock.Advance(milliseconds(1));
    auto st = Get(done);
    ASSERT_FALSE(st);
    EXPECT_EQ(FailureReason(st.error()), c.reason);
    EXPECT_EQ(Elapsed("end") - Elapsed("punch"), 3500);
  }
}

TEST_F(HandleOfferTest, AFileStartBeforeAnyProbeCompletesThePunch) {
  auto done = Run(Context::Background());
  udpEndpoint to = Responder();
  initiator.Start(to, 0, StartMeta(0, 1, "file", "first.bin", 5));
  auto ack = initiator.Next(FILE_START_ACK);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->FileIdx, 0);
  initiator.Send(to, DATA, 0, 0, AsBytes(std::string_view("hello")));
  initiator.Send(to, FILE_END, 0, 1, FileEndOf("hello"));
  ASSERT_TRUE(initiator.Next(FILE_END_ACK));
  initiator.Send(to, CLOSE, 0, 0, {});
  auto st = Get(done);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_NE(Line("punch_ok").find("family=v4"), std::string::npos);
  EXPECT_NE(Line("end").find("receipts=1 result=ok"), std::string::npos) << Line("end");
  EXPECT_EQ(ReadReceived("first.bin"), "hello");
}

TEST_F(HandleOfferTest, ACloseWithAnItemOpenEndsCleanlyButShowsTheFailure) {
  auto done = Run(Context::Background());
  udpEndpoint to = Responder();
  initiator.Start(to, 0, StartMeta(0, 1, "file", "cut.bin", 5000));
  ASSERT_TRUE(initiator.Next(FILE_START_ACK));
  initiator.Send(to, DATA, 0, 0, AsBytes(std::string(1200, 'x')));
  initiator.Send(to, CLOSE, 0, 0, {});
  auto st = Get(done);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_NE(Line("end").find("result=receive_failed"), std::string::npos) << Line("end");
  EXPECT_EQ(PartFiles(), 0);
  EXPECT_EQ(registry.Snapshot().at(0).State, "failed");
}

TEST_F(HandleOfferTest, RepliesFollowTheLastSource) {
  auto done = Run(Context::Background());
  udpEndpoint to = Responder();
  initiator.Probe(to);
  initiator.Start(to, 0, StartMeta(0, 1, "file", "moved.bin", 5));
  ASSERT_TRUE(initiator.Next(FILE_START_ACK));
  // The initiator's path changes: the repeated start comes from elsewhere.
  ScriptedInitiator moved;
  moved.codec.counter = FrameNonceCounter::StartingAfter(1000);
  moved.Start(to, 0, StartMeta(0, 1, "file", "moved.bin", 5));
  ASSERT_TRUE(moved.Next(FILE_START_ACK));
  moved.Send(to, DATA, 0, 0, AsBytes(std::string_view("hello")));
  moved.Send(to, FILE_END, 0, 1, FileEndOf("hello"));
  ASSERT_TRUE(moved.Next(FILE_END_ACK));
  EXPECT_FALSE(initiator.Next(FILE_END_ACK, milliseconds(200)));
  moved.Send(to, CLOSE, 0, 0, {});
  EXPECT_TRUE(Get(done));
}

TEST_F(HandleOfferClockTest, AProbeInTheFrameLoopIsAnsweredButIsNoActivity) {
  options.InactivityTimeout = std::chrono::seconds(1);
  auto done = Run(ctx);
  udpEndpoint to = Responder();
  FinishOneItem(to);
  clock.Advance(milliseconds(600));
  int before = initiator.acks;
  initiator.Probe(to);
  ASSERT_TRUE(testing::Eventually([&] {
    (void)initiator.Next(FILE_END_ACK, milliseconds(20));
    return initiator.acks >= before + 3;
  }));
  EXPECT_EQ(initiator.acks, before + 3);
  // Were the probe activity, the session would live until 1.6 s.
  clock.Advance(milliseconds(415));
  auto st = Get(done);
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(HandleOfferClockTest, ALostCloseEndsCleanlyAtTheFirstTickPastTheLimit) {
  options.InactivityTimeout = std::chrono::seconds(1);
  auto done = Run(ctx);
  udpEndpoint to = Responder();
  FinishOneItem(to);
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(done.wait_for(milliseconds(100)), std::future_status::timeout);
  clock.Advance(milliseconds(15));
  auto st = Get(done);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_NE(Line("end").find("receipts=1 result=ok"), std::string::npos) << Line("end");
}

TEST_F(HandleOfferClockTest, SilenceWithAnItemOpenIsAnInterruption) {
  options.InactivityTimeout = std::chrono::seconds(1);
  auto done = Run(ctx);
  udpEndpoint to = Responder();
  initiator.Start(to, 0, StartMeta(0, 1, "file", "open.bin", 5000));
  ASSERT_TRUE(initiator.Next(FILE_START_ACK));
  initiator.Send(to, DATA, 0, 0, AsBytes(std::string(1200, 'x')));
  // Taken in the frame loop, so its ticker runs.
  ASSERT_TRUE(testing::Eventually([&] {
    auto views = registry.Snapshot();
    return views.size() == 1 && views[0].Bytes == 1200;
  }));
  clock.Advance(milliseconds(1015));
  auto st = Get(done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "P2P 直连后传输中断: inactivity timeout");
  EXPECT_TRUE(st.error().Is(ErrTransferInterrupted));
  EXPECT_EQ(PartFiles(), 0);
  EXPECT_NE(Line("end").find("result=P2P 直连后传输中断"), std::string::npos) << Line("end");
}

TEST_F(HandleOfferClockTest, APausedItemNeverTimesOutAndACancelEndsWithinATick) {
  options.InactivityTimeout = std::chrono::seconds(1);
  auto done = Run(ctx);
  udpEndpoint to = Responder();
  initiator.Start(to, 0, StartMeta(0, 1, "file", "held.bin", 5000));
  ASSERT_TRUE(initiator.Next(FILE_START_ACK));
  // The frame loop's ticker.
  ASSERT_TRUE(clock.WaitForTimers(1));
  ASSERT_TRUE(testing::Eventually([&] { return registry.Snapshot().size() == 1; }));
  std::string id = registry.Snapshot()[0].ID;
  ASSERT_TRUE(registry.Apply({id}, "paused", false));
  for (int i = 0; i < 20; ++i) {
    clock.Advance(milliseconds(150));
    EXPECT_EQ(done.wait_for(milliseconds(5)), std::future_status::timeout);
  }
  ASSERT_TRUE(registry.Apply({id}, "cancelled", false));
  clock.Advance(milliseconds(15));
  auto st = Get(done);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "传输已取消");
  EXPECT_EQ(PartFiles(), 0);
}

TEST_F(HandleOfferTest, ACancelledContextEndsTheSession) {
  auto [c, cancel] = WithCancel(Context::Background());
  auto done = Run(c);
  (void)Responder();
  cancel();
  auto st = Get(done);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrContextCanceled));
  EXPECT_NE(Line("end").find("result=cancelled"), std::string::npos);
}

}  // namespace
}  // namespace murvane::p2p
