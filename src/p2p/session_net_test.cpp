// Sessions over harder paths: the punch against a responder that stays
// silent, only probes, or acks from elsewhere; 16 MiB through a lossy,
// reordering shim; a responder killed mid-item; and public-looking
// candidates inside a network namespace that has loopback only.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "p2p/errors.h"
#include "p2p/frame.h"
#include "p2p/session_test_env.h"
#include "p2p/test_support.h"
#include "protocol/records.h"
#include "udp_shim/udp_shim.h"

namespace murvane::p2p {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Slack;
using Steady = std::chrono::steady_clock;

// Sends over real sockets in real time and measures how long the punch and the stall detection
// take, mostly from the elapsed times in the trace. The upper bounds add Slack() for slow
// machines, while the lower ones show that a limit was really waited for. The responder is a
// scripted peer in this process, a child process that can be killed, or nothing but a canned offer
// answer inside a network namespace. In each case the relay's offer route decides which of them
// the session talks to, so it is set before the send.
class SessionNetTest : public testing::SessionEnvTest {
 protected:
  // Takes an item with an empty body and replaces its size, task and opener, which must agree on
  // n. The opener captures just the number, so even the 1 GiB item below needs no buffer of that
  // size.
  SendItem Pattern(uint64_t n) {
    SendItem item = Item(0, 1, "file", "big.bin", "");
    item.Size = static_cast<int64_t>(n);
    item.Task = registry.BeginForPeer(item.BatchID, 0, 1, "big.bin", "Phone",
                                      static_cast<int64_t>(n), true, "phone", "me");
    item.Open = [n]() -> Result<std::unique_ptr<BodyReader>> {
      return std::unique_ptr<BodyReader>(std::make_unique<testing::PatternBody>(n));
    };
    return item;
  }
};

// With no probe heard, the error is the plain punch time-out and not the narrower
// ErrProbeUnconfirmed. The time-out enters the retry history, and no control request reaches the
// relay.
TEST_F(SessionNetTest, ASilentResponderTimesThePunchOutAfterItsBudget) {
  p2ppeer::Script script;
  script.punch = p2ppeer::PunchMode::Silent;
  peer->SetScript(script);
  auto o = Options({Item(0, 1, "file", "a", "abc")});
  auto sent = Send(o);
  ASSERT_TRUE(sent.Err);
  EXPECT_TRUE(sent.Err->Is(ErrPunchTimeout));
  EXPECT_FALSE(sent.Err->Is(ErrProbeUnconfirmed));
  // The task still runs (the sender settles it) and shows the last step.
  EXPECT_EQ(o.Items[0].Task.View().Note, "正在建立 P2P 直连");
  EXPECT_EQ(o.Items[0].Task.State(), "running");
  // Loopback on both sides: no public family in common.
  EXPECT_EQ(FailureReason(sent.Err), "UDP 打洞超时，双方缺少可配对的公网地址");
  // The default punch budget is 2000 ms, so the span from the punch to the end line must be about
  // that long.
  int64_t took = ElapsedAt("end") - ElapsedAt("punch");
  EXPECT_GE(took, 1995);
  EXPECT_LE(took, 2100 + Slack().count());
  EXPECT_EQ(history.size(), 1u);
  EXPECT_EQ(relay->Count("/api/v1/relay/control"), 0u);
}

// Probes arrive but no ack does, which gives an error that is both ErrProbeUnconfirmed and
// ErrPunchTimeout. All nine extra sockets get the three acks a valid probe earns, but just the
// first eight new sources are probed in return. A 2 s punch at 80 ms has room for about 25 probes,
// so 15 leaves a margin.
TEST_F(SessionNetTest, ProbesWithoutAnAckAndNewSourcesBeyondEight) {
  p2ppeer::Script script;
  script.punch = p2ppeer::PunchMode::ProbeOnly;
  script.extraProbeSockets = 9;
  peer->SetScript(script);
  auto sent = Send(Options({Item(0, 1, "file", "a", "abc")}));
  ASSERT_TRUE(sent.Err);
  EXPECT_TRUE(sent.Err->Is(ErrProbeUnconfirmed));
  EXPECT_TRUE(sent.Err->Is(ErrPunchTimeout));
  EXPECT_EQ(FailureReason(sent.Err), "已收到 UDP 探测，等待双向确认超时");
  EXPECT_NE(Line("end").find("result=已收到 UDP 探测，等待双向确认超时"), std::string::npos);
  auto s = peer->Sessions().at(0);
  ASSERT_EQ(s.extra.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.extra[i].acks, 3);
    if (i < 8) {
      // Probed at once, then on every tick: about 2 s / 80 ms.
      EXPECT_GE(s.extra[i].probes, 15);
    } else {
      EXPECT_EQ(s.extra[i].probes, 0);
    }
  }
  EXPECT_GT(s.initiatorProbes, 15);
}

TEST_F(SessionNetTest, AnAckFromAnAddressThatWasNoCandidateOpensThePath) {
  uint16_t dead = 0;
  {
    // Binds a socket to learn a free port and closes it at the end of the block, so that the one
    // candidate in the answer leads to nobody. The path can then open only through the source
    // address of the ack that comes unasked.
    auto gone = std::move(*bindTunedUDP());
    dead = gone->localPort();
  }
  p2ppeer::Script script;
  script.punch = p2ppeer::PunchMode::Silent;
  script.answerCandidates = {"127.0.0.1:" + std::to_string(dead)};
  script.unsolicitedAckAfter = milliseconds(30);
  peer->SetScript(script);
  auto sent = Send(Options({Item(0, 1, "file", "a", "abc")}));
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_LT(ElapsedAt("punch_ok") - ElapsedAt("punch"), 1000);
  EXPECT_EQ(peer->Sessions().at(0).items.at(0).content, "abc");
}

// The echo arrives after 10 ms and the real ack after 400 ms. A punch that took at least 350 ms
// shows that the echo did not open the path.
TEST_F(SessionNetTest, AnEchoOfTheInitiatorsOwnAckIsIgnored) {
  p2ppeer::Script script;
  script.punch = p2ppeer::PunchMode::Silent;
  script.echoAckAfter = milliseconds(10);
  script.unsolicitedAckAfter = milliseconds(400);
  peer->SetScript(script);
  auto sent = Send(Options({Item(0, 1, "file", "a", "abc")}));
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_GE(ElapsedAt("punch_ok") - ElapsedAt("punch"), 350);
}

TEST_F(SessionNetTest, ASetUpDeadlineEndsThePunch) {
  p2ppeer::Script script;
  script.punch = p2ppeer::PunchMode::Silent;
  peer->SetScript(script);
  auto o = Options({Item(0, 1, "file", "a", "abc")});
  // 700 ms is well inside the 2000 ms punch budget, so this deadline must end the wait first, with
  // its own error and result=timeout in place of the punch wording.
  o.SetupDeadline = SystemClock().Monotonic() + milliseconds(700);
  auto sent = Send(o);
  ASSERT_TRUE(sent.Err);
  EXPECT_TRUE(sent.Err->Is(ErrDeadlineExceeded));
  EXPECT_NE(Line("end").find("result=timeout"), std::string::npos);
  EXPECT_LT(ElapsedAt("end"), 700 + Slack().count() + 100);
}

TEST_F(SessionNetTest, SixteenMiBThroughALossyShimArriveIntact) {
  udpshim::Impairment bad{.drop = 0.05,
                          .duplicate = 0.02,
                          .reorder = 4,
                          .delay = milliseconds(20),
                          .jitter = milliseconds(10)};
  auto shim = udpshim::Shim::Start({.seed = 27, .impair = bad});
  ASSERT_TRUE(shim) << shim.error().message();
  // The fixture's peer is replaced by one that offers just the shim's address. The offer route has
  // to be set again, as the old one was made for the peer destroyed here.
  peer.reset();
  peer = p2ppeer::Peer::Start({.token = testing::kToken,
                               .script = {.keepContent = 0},
                               .extraCandidates = {(*shim)->Candidate(udpshim::Side::Responder)},
                               .loopbackCandidate = false});
  relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::HandlerOf(*peer)));
  constexpr uint64_t kSize = 16 * 1024 * 1024;
  auto o = Options({Pattern(kSize)});
  // Loopback is off on this side too: a direct candidate would let the data bypass the shim.
  o.IncludeLoopback = false;
  o.ExtraCandidates = {(*shim)->Candidate(udpshim::Side::Initiator)};
  o.InactivityTimeout = seconds(20);
  auto sent = Send(o);
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_EQ(sent.Result.Bytes, static_cast<int64_t>(kSize));
  auto s = peer->Sessions().at(0);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_TRUE(s.items[0].verified);
  EXPECT_EQ(s.items[0].bytes, kSize);
  EXPECT_EQ(s.items[0].digestHex, testing::PatternBody::Digest(kSize));
  EXPECT_GT(stats.resends, 0u);
  EXPECT_LE(stats.maxInflight, 256u);
  EXPECT_GT(s.items[0].duplicates, 0u);
  // These counts prove that the shim did its damage; without them the test could pass over an
  // undisturbed path.
  auto toPeer = (*shim)->StatsTo(udpshim::Side::Responder);
  EXPECT_GT(toPeer.dropped, 0u);
  EXPECT_GT(toPeer.duplicated, 0u);
  EXPECT_GT(toPeer.reordered, 0u);
  std::printf("16 MiB: %llu DATA frames, %llu resent (%llu on time-out), shim dropped %llu\n",
              static_cast<unsigned long long>(stats.dataFrames),
              static_cast<unsigned long long>(stats.resends),
              static_cast<unsigned long long>(stats.timeoutResends),
              static_cast<unsigned long long>(toPeer.dropped));
}

TEST_F(SessionNetTest, AResponderKilledMidItemStallsTheItem) {
  const std::string control = (dir.path() / "peer.sock").string();
  int out[2];
  int in[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(in), 0);
  // A separate process, so that SIGKILL can stop the responder with no goodbye. Between fork and
  // exec the child keeps to calls that are allowed in a copy of a threaded process, and leaves by
  // _exit so that the parent's exit handlers do not run in it.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(P2P_PEER_BINARY, P2P_PEER_BINARY, "--token", testing::kToken, "--control",
            control.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(in[0]);
  ::close(out[1]);
  // The read blocks until the child reports ready, or returns 0 if it dies first, since the parent
  // has closed its own write end. One byte stays unread to keep the terminator.
  char ready[16] = {};
  ASSERT_GT(::read(out[0], ready, sizeof ready - 1), 0);
  EXPECT_EQ(std::string(ready), "ready\n");
  relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::ControlHandler(control)));

  auto o = Options({Pattern(uint64_t{1} << 30)});
  o.InactivityTimeout = seconds(1);
  auto pending = std::async(std::launch::async, [&] { return Send(o); });
  // Waiting for the first acknowledged data puts the kill inside the item; 1 GiB keeps it from
  // finishing before that.
  ASSERT_TRUE(testing::Eventually([&] { return HasStage("first_data_ack"); }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto killed = Steady::now();
  ::waitpid(pid, nullptr, 0);
  ::close(in[1]);
  ::close(out[0]);
  auto sent = pending.get();
  auto after = Steady::now() - killed;
  ASSERT_TRUE(sent.Err);
  EXPECT_EQ(sent.Err->message(),
            "P2P 直连后传输中断 (file 0): p2p transfer stalled (inactivity timeout)");
  EXPECT_EQ(FailureReason(sent.Err), "P2P 直连后传输中断");
  // The lower bound is under the 1 s limit because the last activity may come shortly before the
  // kill: an ack 50 ms earlier ends the send after 950 ms.
  EXPECT_GE(after, milliseconds(900));
  EXPECT_LE(after, milliseconds(1500) + Slack());
  EXPECT_EQ(o.Items[0].Task.State(), "running");
}

// Runs fn on a thread in a network namespace of its own with only loopback
// up: everything it opens lives there, and traffic to any other address
// has no route.
bool InLoopbackOnlyNetns(const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    // unshare moves just the calling thread, hence a thread of its own; threads that fn starts
    // inherit the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return;
    // Loopback starts out down in a new namespace. The flags were read first so that the others
    // are kept.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    bool up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    if (!up) return;
    // Set before fn runs, so false means that the set-up failed, not fn. The join orders this
    // write before the read below.
    entered = true;
    fn();
  });
  t.join();
  return entered;
}

TEST(SessionNetnsTest, PublicFamiliesWordThePunchTimeOut) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a network namespace";
  }
  struct Case {
    std::string name;
    std::string local;
    std::string peer;
    std::string reason;
    std::string localLine;
  };
  // The reason depends on the public families both sides have. Private IPv4 against public IPv6
  // shares none and gets the longer text; public IPv4 on both sides gets the bare time-out.
  const std::vector<Case> cases = {
      {"private IPv4 against public IPv6", "10.0.0.2:4000", "[2001:db8::5]:4000",
       "UDP 打洞超时，双方缺少可配对的公网地址", "v4=1 v6=0 public_v4=false public_v6=false"},
      {"public IPv4 on both sides", "203.0.113.5:4000", "203.0.113.9:4000", "UDP 打洞超时",
       "v4=1 v6=0 public_v4=true public_v6=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = InLoopbackOnlyNetns([&] {
      // Relay, store and client are made in here and not in a fixture, because a socket belongs to
      // the namespace it was opened in.
      auto relay = standin::Server::Start({});
      ASSERT_TRUE(relay);
      auto roots = net::RootStore::FromPem((*relay)->identity().caPEM);
      std::string peerCandidate = c.peer;
      (*relay)->Route("/api/v1/p2p/offer", [peerCandidate](const standin::Recorded& r) {
        auto offer = protocol::DecodeRecord<protocol::P2POfferRequest>(r.body);
        protocol::P2POfferResponse ok{.ok = true,
                                      .session_id = offer ? offer->session_id : "",
                                      .candidates = {peerCandidate},
                                      .code = "",
                                      .error = ""};
        return standin::Answer{.body = protocol::EncodeRecord(ok)};
      });
      config::testing::TempDir dir;
      config::Config cfg;
      cfg.Token = testing::kToken;
      cfg.DeviceID = "me";
      cfg.ServerURL = "https://127.0.0.1:" + std::to_string((*relay)->Port());
      config::Store store(dir.path() / "config.json", cfg);
      net::DirectClient direct;
      std::vector<std::string> lines;
      SendOptions o;
      o.Store = &store;
      o.ServerURL = cfg.ServerURL;
      o.Token = cfg.Token;
      o.DeviceID = "me";
      o.TargetID = "phone";
      o.Client = {&direct, {.roots = *roots}};
      o.STUNServers = std::vector<std::string>{};
      o.ExtraCandidates = {c.local};
      o.PunchTimeout = milliseconds(300);
      o.Logf = [&](const std::string& l) { lines.push_back(l); };
      SendItem item;
      item.BatchID = "b_1";
      item.BatchTotal = 1;
      item.Kind = "file";
      o.Items = {item};
      retryHistory history;
      internal::SessionEnv env;
      env.sources = testing::NoSources();
      // A history of its own keeps this time-out out of the default one, which a null pointer
      // would select.
      env.history = &history;
      auto sent = internal::SendBatchIn(Context::Background(), o, env);
      ASSERT_TRUE(sent.Err);
      EXPECT_TRUE(sent.Err->Is(ErrPunchTimeout));
      EXPECT_EQ(FailureReason(sent.Err), c.reason);
      // Without this flag the loop would pass when no local line was logged at all.
      bool sawLocal = false;
      for (const auto& l : lines) {
        if (l.find(" stage=local ") != std::string::npos) {
          sawLocal = true;
          EXPECT_NE(l.find(c.localLine), std::string::npos) << l;
        }
      }
      EXPECT_TRUE(sawLocal);
    });
    ASSERT_TRUE(ran) << "could not make a network namespace";
  }
}

}  // namespace
}  // namespace murvane::p2p
