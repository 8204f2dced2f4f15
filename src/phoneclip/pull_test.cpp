/*
 * Runs the pull engine end to end against a scripted phone and a scripted relay, and checks the
 * result, the requests that were sent and the trace lines. A test scripts an endpoint's reply,
 * adjusts the paired world's configuration or source entry, pulls synchronously and then reads the
 * endpoint's log. The reply scripts share variables with the test body, so those are guarded by
 * mutexes, atomics or latches. Deadline tests put a fake clock in the context and advance it from
 * the script or the probe, which makes long limits pass in little real time. One table calls the
 * result's validity check directly, with no network.
 */
#include "phoneclip/pull.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "config/peer_groups.h"
#include "core/deferred.h"
#include "lan/pull_ticket.h"
#include "phoneclip/messages.h"
#include "phoneclip/pull_test_util.h"
#include "phoneclip/test_util.h"

namespace murvane::phoneclip {
namespace {

using testing::Lines;
using testing::Reply;
using testing::SeenRequest;
using testing::SourceConn;
using testing::TextReply;

// Folds success and failure into one string so that a table can compare both with a single
// expectation: a text body "hi" gives "ok:text:hi", an error gives its message alone. The body is
// cut at 40 characters, which keeps a huge body out of a failure report.
std::string Outcome(const tl::expected<PullResult, Error>& r) {
  return r ? "ok:" + r->Kind + ":" + r->Body.substr(0, 40) : r.error().message();
}

// The request's pull header names and values, in order.
std::vector<std::string> PullHeaders(const SeenRequest& r) {
  std::vector<std::string> out;
  for (const auto& f : r.headers.fields()) {
    std::string n = f.name;
    // These three belong to the HTTP transport and not to the pull protocol, so the exact lists in
    // the tests leave them out.
    if (n == "Host" || n == "Content-Length" || n == "User-Agent") {
      continue;
    }
    // The pull id and the remaining time differ from run to run, so their values become "*". Their
    // presence and position are still compared, because the expected lists are matched in order.
    out.push_back(n + "=" +
                  (n == "X-Murvane-Pull-Id" || n == "X-Murvane-Pull-Timeout-Ms" ? std::string("*")
                                                                                : f.value));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so changes to the world, the trace or the
// recorder do not carry over from one test to the next.
class PullTest : public ::testing::Test {
 protected:
  testing::PairedWorld w;
  Lines trace;

  // Lends a trace and, unless stage is false, the recorder as the receiver for files. The
  // callbacks point into fixture members, so the options must not outlive the test.
  LiveOptions Options(bool stage = true) {
    LiveOptions o;
    o.Trace = NewTrace(1, "P", trace.sink());
    if (stage) {
      o.Stage = recorder.fn();
    }
    return o;
  }
  // Passes the configuration twice, as the engine expects: a function that reads it anew for the
  // re-checks, and a snapshot taken now as the state at the start. Without a context argument the
  // pull runs on the real clock.
  tl::expected<PullResult, Error> Pull(const LiveOptions& o,
                                       const Context& ctx = Context::Background()) {
    Puller p(w.net);
    return p.PullLive(ctx, w.CurrentFn(), w.Current(), w.source, o);
  }
  testing::Recorder recorder;
};

TEST_F(PullTest, ConsentPullOverTheLANTakesThePromptAndTheReverseCheck) {
  std::vector<std::string> states;
  std::mutex statesMu;
  std::string checks;
  // The script plays the whole phone side in order: it announces the prompt, makes the reverse
  // checks against the registered ticket, and then answers. The checks come before the final reply
  // because the ticket belongs to a pull that is still waiting.
  w.phone.Handle("/api/v1/lan/clipboard", [&](const SeenRequest& r, SourceConn& c) {
    c.Write(
        "HTTP/1.1 102 Processing\r\nX-Murvane-Pull-State: pending\r\nX-Murvane-From-Id: "
        "P\r\nX-Murvane-To-Id: win-self\r\nX-Murvane-Pull-Hint: open\r\n\r\n");
    // Looks the ticket up by the id the request carried. If none is registered, checks stays empty
    // and the later comparison with "101" fails, so a lost ticket is noticed without a null access
    // here.
    auto ticket = lan::findPullTicket(std::string(*r.headers.Get("X-Murvane-Pull-Id")));
    if (ticket) {
      config::Config now = w.Current();
      // The same pending call is made twice on purpose: the first is accepted, the repeat is
      // refused, and the refusal must not spoil the confirm that follows. That gives "1", "0",
      // "1".
      checks += ticket->accept(lan::PullTicket::Call::kPending, now, nullptr) ? "1" : "0";
      checks += ticket->accept(lan::PullTicket::Call::kPending, now, nullptr) ? "1" : "0";
      checks += ticket->accept(lan::PullTicket::Call::kConfirm, now, nullptr) ? "1" : "0";
    }
    c.Write(TextReply("hello from P"));
  });
  LiveOptions o = Options();
  o.ProgressState = [&](const std::string& s) {
    std::lock_guard lock(statesMu);
    states.push_back(s);
  };
  auto r = Pull(o);
  ASSERT_TRUE(r) << r.error().message() << "\n" << trace.All();
  EXPECT_EQ(r->Kind, "text");
  EXPECT_EQ(r->Body, "hello from P");
  EXPECT_EQ(r->Via, kViaLAN);
  EXPECT_EQ(checks, "101") << "pending, a second pending refused, confirm";
  EXPECT_EQ(states, (std::vector<std::string>{"sent", "open"}));

  auto log = w.phone.Log();
  ASSERT_EQ(log.back().target, "/api/v1/lan/clipboard");
  // The newest log entry is used because the pinned ping may have reached the phone before the
  // clipboard request.
  const SeenRequest& req = log.back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(PullHeaders(req),
            (std::vector<std::string>{"Authorization=Bearer tok-123", "X-Murvane-From-Id=win-self",
                                      "X-Murvane-To-Id=P", "Cache-Control=no-store",
                                      "X-Murvane-Consent-Ms=30000", "X-Murvane-Pull-Hints=1",
                                      "Accept-Encoding=identity", "X-Murvane-Pull-Timeout-Ms=*",
                                      "X-Murvane-Accept-File=1", "X-Murvane-Pull-Id=*"}));
  // This test runs on the real clock, so the remaining time can only be bounded: at least 1 ms and
  // no more than the 15 s end deadline.
  int ms = std::stoi(std::string(*req.headers.Get("X-Murvane-Pull-Timeout-Ms")));
  EXPECT_GE(ms, 1);
  EXPECT_LE(ms, 15000);
  EXPECT_TRUE(std::regex_match(std::string(*req.headers.Get("X-Murvane-Pull-Id")),
                               std::regex("[0-9a-f]{32}")));
  for (const char* part : {"stage=prompt result=open", "stage=reverse_check result=verified",
                           "stage=headers result=200", "stage=body result=verified",
                           "stage=pinned_ping result=verified"}) {
    EXPECT_TRUE(trace.Has(part)) << part << "\n" << trace.All();
  }
  // The space after the digest makes the match stop at the end of the field, so a longer value
  // that merely begins with the digest would not pass.
  EXPECT_TRUE(trace.Has("target=" + digest("P") + " ")) << trace.All();
  EXPECT_FALSE(trace.Has(" P ")) << "no device id in clear";
}

TEST_F(PullTest, AnswersTable) {
  std::string answer;
  std::mutex answerMu;
  w.phone.Handle("/api/v1/lan/clipboard", [&](const SeenRequest&, SourceConn& c) {
    // The lock is held through the write, so the table loop cannot replace the answer while an
    // earlier one is still being sent, for example the body of more than 25 MiB that the pull
    // refuses.
    std::lock_guard lock(answerMu);
    c.Write(answer);
  });
  // Ends after a header line without the blank line that closes the block, so a case can append a
  // hint header first. Each use must therefore supply the final "\r\n\r\n" itself.
  const std::string interim =
      "HTTP/1.1 102 Processing\r\nX-Murvane-Pull-State: pending\r\nX-Murvane-From-Id: "
      "P\r\nX-Murvane-To-Id: win-self\r\n";
  // Builds a 200 answer with the right source and destination, so that the kind, the extra headers
  // or the body decide the case.
  auto kinded = [](const std::string& kind, std::vector<std::pair<std::string, std::string>> more,
                   const std::string& body) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"X-Murvane-From-Id", "P"}, {"X-Murvane-To-Id", "win-self"}, {"X-Murvane-Kind", kind}};
    h.insert(h.end(), more.begin(), more.end());
    return Reply(200, h, body);
  };
  // Leaves out the destination header. The table uses this same answer twice: on its own it is
  // accepted, but after a prompt that named a destination it counts as a changed pairing.
  const std::string noTo = Reply(
      200,
      {{"X-Murvane-From-Id", "P"}, {"X-Murvane-Kind", "text"}, {"X-Murvane-Mime", "text/plain"}},
      "no destination");
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
    std::vector<std::string> states{};
  };
  // Each row holds a raw answer, the expected outcome and sometimes the progress states. The large
  // body is 25 * 1024 * 1024 + 1 = 26214401 bytes, one over the limit. An unknown or doubled hint
  // does not fail the pull, it only reports "pending" in place of "open", and a repeated "open" is
  // reported once. An interim answer with a wrong source or without its state does fail it, even
  // though a valid text answer follows.
  std::vector<Case> cases = {
      {"text", TextReply("hi"), "ok:text:hi"},
      {"latin1", kinded("text", {{"X-Murvane-Mime", "text/plain; charset=latin1"}}, "hi"),
       std::string(msg::kBadFormat)},
      {"pairing link", TextReply("MURVANE://PAIR?x"), std::string(msg::kBadText)},
      {"not sent", kinded("error", {{"X-Murvane-Message", "本次未发送"}}, ""),
       std::string(msg::kNotSent)},
      {"empty", kinded("empty", {}, ""), std::string(msg::kEmpty)},
      {"over 25 MiB", TextReply(std::string(26214401, 'a')), std::string(msg::kTooLarge)},
      {"409", Reply(409, {}, ""), std::string(msg::kBusy)},
      {"404", Reply(404, {}, ""), std::string(msg::kUnsupported)},
      {"405", Reply(405, {}, ""), std::string(msg::kUnsupported)},
      {"302 is not followed", Reply(302, {{"Location", "/elsewhere"}}, ""),
       std::string(msg::kRefused)},
      {"504", Reply(504, {}, ""), ErrDeadlineExceeded.message()},
      {"another source", TextReply("hi", "Q"), std::string(msg::kChanged)},
      {"two sources", Reply(200, {{"X-Murvane-From-Id", "P"}, {"X-Murvane-From-Id", "P"}}, ""),
       std::string(msg::kChanged)},
      {"no destination, no prompt", noTo, "ok:text:no destination"},
      {"no destination after a prompt", interim + "X-Murvane-Pull-Hint: confirm\r\n\r\n" + noTo,
       std::string(msg::kChanged)},
      {"another destination",
       Reply(200, {{"X-Murvane-From-Id", "P"}, {"X-Murvane-To-Id", "win-other"}}, ""),
       std::string(msg::kChanged)},
      {"odd hint",
       interim + "X-Murvane-Pull-Hint: weird\r\n\r\n" + TextReply("a"),
       "ok:text:a",
       {"sent", "pending"}},
      {"two hints",
       interim + "X-Murvane-Pull-Hint: open\r\nX-Murvane-Pull-Hint: open\r\n\r\n" + TextReply("a"),
       "ok:text:a",
       {"sent", "pending"}},
      {"open twice",
       interim + "X-Murvane-Pull-Hint: open\r\n\r\n" + interim +
           "X-Murvane-Pull-Hint: open\r\n\r\n" + TextReply("a"),
       "ok:text:a",
       {"sent", "open"}},
      {"interim from another source",
       "HTTP/1.1 102 Processing\r\nX-Murvane-Pull-State: pending\r\nX-Murvane-From-Id: "
       "Q\r\nX-Murvane-To-Id: win-self\r\n\r\n" +
           TextReply("a"),
       std::string(msg::kChanged)},
      {"interim without its state",
       "HTTP/1.1 102 Processing\r\nX-Murvane-From-Id: P\r\nX-Murvane-To-Id: win-self\r\n\r\n" +
           TextReply("a"),
       std::string(msg::kChanged)},
      {"other interim codes are ignored",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + TextReply("a"), "ok:text:a"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(answerMu);
      answer = c.answer;
    }
    std::vector<std::string> states;
    std::mutex statesMu;
    LiveOptions o = Options();
    o.ProgressState = [&](const std::string& s) {
      std::lock_guard lock(statesMu);
      states.push_back(s);
    };
    EXPECT_EQ(Outcome(Pull(o)), c.want) << c.name;
    // An empty list means that the row makes no claim about progress, not that no state was
    // reported.
    if (!c.states.empty()) {
      EXPECT_EQ(states, c.states) << c.name;
    }
  }
  for (const auto& r : w.phone.Log()) {
    EXPECT_NE(r.target, "/elsewhere") << "a redirect is never followed";
  }
}

TEST_F(PullTest, UnsupportedSourcesAndMissingPins) {
  w.phone.AnswerPing("P", R"(,"clipboard_pull_supported":false)");
  EXPECT_TRUE(Pull(Options()).error().Is(ErrUnsupported));
  EXPECT_TRUE(trace.Has("stage=capability result=unsupported"));

  // A desktop source whose certificate is not the pinned one: the relay is
  // not for desktops.
  w.source.platform = "windows";
  // The pin is set both in the source entry and in the stored route so that the two agree and the
  // certificate presented by the source is what fails to match. A separate trace keeps this pull's
  // lines apart from the first one's.
  w.source.lan_cert_fp = std::string(64, 'a');
  w.Change([](config::Config& c) { c.Routes["P"].Fingerprint = std::string(64, 'a'); });
  Lines second;
  LiveOptions o = Options();
  o.Trace = NewTrace(2, "P", second.sink());
  auto r = Pull(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrLANFailed)) << r.error().message();
  EXPECT_TRUE(second.Has("stage=pinned_ping result=tls_or_pin")) << second.All();

  // With no pin in either place the pull ends with the same shared error as a wrong pin. Only the
  // trace tells the two apart: "missing_pin" here, "tls_or_pin" above.
  w.source.lan_cert_fp.clear();
  w.Change([](config::Config& c) { c.Routes["P"].Fingerprint.clear(); });
  Lines third;
  o.Trace = NewTrace(3, "P", third.sink());
  EXPECT_TRUE(Pull(o).error().Is(ErrLANFailed));
  EXPECT_TRUE(third.Has("stage=pinned_ping result=missing_pin")) << third.All();
}

TEST_F(PullTest, EligibilityTable) {
  struct Case {
    std::string name;
    std::function<void(config::Config&, protocol::DeviceInfo&)> change;
    bool withOptions;
  };
  // Each row spoils one condition. A Windows source is refused only in the form without options,
  // as later tests pull from one with options. The id " P" shows that a padded id is refused and
  // not trimmed to "P".
  std::vector<Case> cases = {
      {"windows without options", [](auto&, auto& d) { d.platform = "windows"; }, false},
      {"linux", [](auto&, auto& d) { d.platform = "linux"; }, true},
      {"self", [](auto&, auto& d) { d.device_id = "win-self"; }, true},
      {"spaces", [](auto&, auto& d) { d.device_id = " P"; }, true},
      {"hidden", [](auto& c, auto&) { c.HiddenDeviceIDs = {"P"}; }, true},
      {"removed", [](auto& c, auto&) { c.WindowsPeers["P"].Removed = true; }, true},
      {"in conflict", [](auto& c, auto&) { c.Routes["P"].Conflict = 5; }, true},
      {"no token", [](auto& c, auto&) { c.Token.clear(); }, true},
  };
  for (const auto& c : cases) {
    // The changes go into copies, so rows do not affect each other and the world's own
    // configuration stays eligible. The refusal has to come from the snapshot and source entry
    // passed to pull.
    config::Config cfg = w.Current();
    protocol::DeviceInfo d = w.source;
    c.change(cfg, d);
    Puller p(w.net);
    LiveOptions o;
    auto r = p.pull(Context::Background(), w.CurrentFn(), c.withOptions ? &o : nullptr, cfg, d);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), msg::kNotEligible) << c.name;
  }
  EXPECT_EQ(w.phone.Log().size(), 0u) << "nothing is sent for a refused source";
}

TEST(PullValidTest, Table) {
  config::Config start;
  start.DeviceID = "win-self";
  start.Token = "tok";
  start.ServerURL = "https://relay.example";
  start.GroupGeneration = 2;
  start.WindowsPeers["P"].Version = 7;
  start.Routes["P"].Mask = 5;
  start.Routes["P"].Address = "192.168.1.5:18443";
  start.Routes["P"].Fingerprint = "ab";
  PullResult r;
  // Fills the snapshot by hand from the starting configuration, the way a finished pull would hold
  // it. Via keeps its default, the LAN, so rows are judged for that channel unless they change it.
  r.peer = "P";
  r.device = start.DeviceID;
  r.server = start.ServerURL;
  r.generation = start.GroupGeneration;
  r.group = Sha256(start.Token);
  r.route = start.Routes["P"];
  r.allowed = config::Allowed(start, "P");
  r.peerVersion = 7;
  struct Case {
    std::string name;
    std::function<void(config::Config&, PullResult&)> change;
    bool want;
  };
  // Mask 5 is LAN (1) plus relay (4). Going to 7 keeps the result valid, so the mask must not be
  // compared as a whole: what counts is that the channel used is still allowed. Mask 4 therefore
  // ends a LAN result and mask 1 a relay result. The server row differs only by a trailing slash,
  // which shows that the address is compared exactly.
  std::vector<Case> cases = {
      {"unchanged", [](auto&, auto&) {}, true},
      {"peer-to-peer bit added", [](auto& c, auto&) { c.Routes["P"].Mask = 7; }, true},
      {"LAN bit removed", [](auto& c, auto&) { c.Routes["P"].Mask = 4; }, false},
      {"relay bit removed over the relay",
       [](auto& c, auto& p) {
         c.Routes["P"].Mask = 1;
         p.Via = kViaRelay;
       },
       false},
      {"token", [](auto& c, auto&) { c.Token = "other"; }, false},
      {"server", [](auto& c, auto&) { c.ServerURL = "https://relay.example/"; }, false},
      {"generation", [](auto& c, auto&) { c.GroupGeneration = 3; }, false},
      {"device id", [](auto& c, auto&) { c.DeviceID = "win-2"; }, false},
      {"hidden", [](auto& c, auto&) { c.HiddenDeviceIDs = {"P"}; }, false},
      {"conflict", [](auto& c, auto&) { c.Routes["P"].Conflict = 1; }, false},
      {"removed", [](auto& c, auto&) { c.WindowsPeers["P"].Removed = true; }, false},
      {"peer version", [](auto& c, auto&) { c.WindowsPeers["P"].Version = 8; }, false},
      {"address", [](auto& c, auto&) { c.Routes["P"].Address = "192.168.1.6:18443"; }, false},
      {"fingerprint", [](auto& c, auto&) { c.Routes["P"].Fingerprint = "cd"; }, false},
      {"no source", [](auto&, auto& p) { p.peer.clear(); }, false},
      {"channel 2", [](auto&, auto& p) { p.Via = 2; }, false},
  };
  for (const auto& c : cases) {
    config::Config now = start;
    PullResult res = r;
    c.change(now, res);
    EXPECT_EQ(res.Valid(now), c.want) << c.name;
  }
}

// The relay answers from a scripted endpoint; this PC's LAN is off for P.
class RelayPullTest : public PullTest {
 protected:
  // Removes the LAN addresses and leaves mask 4, the relay bit, so pulls in these tests have no
  // direct path to take.
  void SetUp() override {
    w.source.lan_addrs.reset();
    w.Change([](config::Config& c) { c.Routes["P"].Mask = 4; });
  }
};

TEST_F(RelayPullTest, RequestOrderBodyAndStatuses) {
  // Atomic because the test body sets it between pulls while the endpoint's script reads it.
  std::atomic<int> status{200};
  w.relay.Handle("/api/v1/clipboard/pull", [&](const SeenRequest&, SourceConn& c) {
    if (status == 200) {
      c.Write(TextReply("from the relay"));
    } else {
      c.Write(Reply(status, {}, ""));
    }
  });
  auto r = Pull(Options(false));
  ASSERT_TRUE(r) << r.error().message() << "\n" << trace.All();
  EXPECT_EQ(r->Via, kViaRelay);
  EXPECT_EQ(r->Body, "from the relay");
  auto log = w.relay.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  // The body names the requesting PC as "from" and the phone as "to". In the answer the roles are
  // reversed: there the phone is the source.
  EXPECT_EQ(log[0].body, R"({"from_device_id":"win-self","to_device_id":"P"})");
  EXPECT_EQ(
      PullHeaders(log[0]),
      (std::vector<std::string>{"Content-Type=application/json", "Authorization=Bearer tok-123",
                                "X-Murvane-From-Id=win-self", "X-Murvane-To-Id=P",
                                "Cache-Control=no-store", "X-Murvane-Consent-Ms=30000",
                                "X-Murvane-Pull-Hints=1", "Accept-Encoding=identity"}));
  EXPECT_TRUE(trace.Has("via=relay stage=request result=start"));
  // The same statuses that mean an unsupported phone over the LAN give a different message here,
  // since it is the relay that lacks the pull endpoint.
  for (int s : {404, 405}) {
    status = s;
    EXPECT_EQ(Outcome(Pull(Options(false))), msg::kRelayUnsupported) << s;
  }
  // Relay pulls are for online phones that are not LAN-only.
  w.source.online = false;
  EXPECT_TRUE(Pull(Options(false)).error().Is(ErrLANFailed));
}

TEST_F(RelayPullTest, TheWaitingWatcherCancelsWithItsError) {
  auto released = std::make_shared<Latch>();  // the script may outlive the test body
  w.relay.Handle("/api/v1/clipboard/pull", [released](const SeenRequest&, SourceConn& c) {
    (void)released->WaitFor(std::chrono::seconds(10));
    c.Write(TextReply("too late"));
  });
  std::atomic<int> polls{0};
  LiveOptions o = Options(false);
  // Allows two polls and fails on the third. The pull must return this very error and not a
  // general cancellation, and the count must stay at 3, so the watcher has to stop after its first
  // failure.
  o.Waiting = [&]() -> Status {
    if (++polls < 3) {
      return Ok();
    }
    return Fail("本机剪贴板已有新内容，未覆盖");
  };
  auto r = Pull(o);
  // Wakes the script, which would otherwise sit out its 10 s wait after the pull has already
  // ended.
  released->Fire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "本机剪贴板已有新内容，未覆盖");
  EXPECT_EQ(polls.load(), 3);
  EXPECT_TRUE(trace.Has("stage=headers result=cancelled")) << trace.All();
}

// Probes answered on a fake clock: the engine decides by the probe's time.
TEST_F(PullTest, AProbeThatAnswersAfterItsDeadlineIsDiscarded) {
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  w.relay.Handle("/api/v1/clipboard/pull",
                 [&](const SeenRequest&, SourceConn& c) { c.Write(TextReply("relayed")); });
  // One value on each side of the 1 s probe limit: after 999 ms the LAN address is used and the
  // body is "direct", after 1001 ms the address is dropped and the pull goes on through the relay.
  for (auto late : {std::chrono::milliseconds(999), std::chrono::milliseconds(1001)}) {
    Network n = w.net;
    auto real = w.net.probeLive;
    n.probeLive = [&, real, late](const Context& pctx, const config::Config& cfg,
                                  const protocol::DeviceInfo& d) {
      // The real probe gets a plain context, so the fake clock cannot cut it short and it does
      // find the phone. The clock is moved only afterwards, so the late result is a good one that
      // the engine must discard by time alone.
      LANProbe found = real(Context::Background(), cfg, d);
      clock.Advance(late);
      (void)pctx;
      return found;
    };
    w.phone.Handle("/api/v1/lan/clipboard",
                   [&](const SeenRequest&, SourceConn& c) { c.Write(TextReply("direct")); });
    Puller p(n);
    LiveOptions o = Options(false);
    auto r = p.PullLive(ctx, w.CurrentFn(), w.Current(), w.source, o);
    ASSERT_TRUE(r) << r.error().message() << "\n" << trace.All();
    EXPECT_EQ(r->Body, late.count() < 1000 ? "direct" : "relayed") << late.count();
  }
  EXPECT_TRUE(trace.Has("stage=pinned_ping result=timeout")) << trace.All();
}

TEST_F(PullTest, AContextDeadlineUnder40SecondsTurnsConsentOff) {
  FakeClock clock;
  w.phone.Handle("/api/v1/lan/clipboard",
                 [&](const SeenRequest&, SourceConn& c) { c.Write(TextReply("a")); });
  // The two values lie around the 40 s consent floor. With 39 s left the consent header is absent
  // and the end deadline is 15 s. With 41 s it is present, and the 43 s consent deadline is cut to
  // the context's 41 s. The timeout header is 15000 in both cases, so it does not follow the
  // longer deadline.
  for (int seconds : {39, 41}) {
    auto [ctx, cancel] = WithDeadline(WithClock(Context::Background(), clock),
                                      clock.Monotonic() + std::chrono::seconds(seconds));
    Lines lines;
    LiveOptions o = Options();
    // The trace takes the fake clock too. As nothing advances it, elapsed_ms is exactly 0 and
    // left_ms can be matched to the millisecond.
    o.Trace = NewTrace(9, "P", lines.sink(), clock);
    ASSERT_TRUE(Pull(o, ctx)) << seconds;
    cancel();
    const SeenRequest req = w.phone.Log().back();
    EXPECT_EQ(req.headers.Get("X-Murvane-Consent-Ms").has_value(), seconds == 41) << seconds;
    EXPECT_EQ(req.headers.Get("X-Murvane-Pull-Timeout-Ms"), "15000") << seconds;
    // The end deadline: 15 s without consent, the context's 41 s with it.
    EXPECT_TRUE(lines.Has(seconds == 39 ? "stage=request result=start elapsed_ms=0 left_ms=15000"
                                        : "stage=request result=start elapsed_ms=0 left_ms=41000"))
        << lines.All();
  }
}

// A desktop's files stream without the 15 s end deadline once their
// headers came in time: 40 MiB over 20 s of the pull's clock.
TEST_F(PullTest, ADesktopFilesAnswerStreamsPastTheEndDeadline) {
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  w.source.platform = "windows";
  constexpr size_t kChunk = 2 * 1024 * 1024;
  constexpr int kChunks = 20;
  w.phone.Handle("/api/v1/lan/clipboard", [&](const SeenRequest&, SourceConn& c) {
    const std::string mime = "multipart/mixed; boundary=b1";
    // The part header and the closing boundary are built first because the outer Content-Length
    // counts them along with the 41943040 file bytes. The line break that starts the tail belongs
    // to the multipart delimiter, not to the file.
    std::string head = "--b1\r\nX-Murvane-Filename: big.bin\r\nContent-Length: " +
                       std::to_string(kChunk * kChunks) + "\r\n\r\n";
    std::string tail = "\r\n--b1--\r\n";
    c.Write(
        "HTTP/1.1 200 OK\r\nX-Murvane-From-Id: P\r\nX-Murvane-To-Id: win-self\r\n"
        "X-Murvane-Kind: files\r\nX-Murvane-Mime: " +
        mime + "\r\nContent-Type: " + mime + "\r\nX-Murvane-File-Count: 1\r\nContent-Length: " +
        std::to_string(head.size() + kChunk * kChunks + tail.size()) + "\r\n\r\n" + head);
    const std::string chunk(kChunk, 'z');
    for (int i = 0; i < kChunks; ++i) {
      // A failed write means that the pull has hung up, so the script stops there and the clock is
      // not moved further. Otherwise each chunk costs 1 s, which passes the 15 s deadline while
      // staying far below the 45 s idle limit.
      if (!c.Write(chunk)) {
        return;
      }
      clock.Advance(std::chrono::seconds(1));
    }
    c.Write(tail);
  });
  int64_t got = 0;
  LiveOptions o = Options();
  // Replaces the recorder with a reader that drains the stream and keeps nothing but the count. A
  // read of 0 bytes is the end, and a total that differs from the announced size fails the pull.
  o.Stage = [&](const std::string&, int64_t size, Reader& r) -> Status {
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = r.Read(buf);
      if (!n) {
        return Fail(n.error());
      }
      if (*n == 0) {
        break;
      }
      got += static_cast<int64_t>(*n);
    }
    return got == size ? Ok() : Fail("short");
  };
  auto r = Pull(o, ctx);
  ASSERT_TRUE(r) << r.error().message() << "\n" << trace.All();
  EXPECT_EQ(r->Kind, "files");
  EXPECT_EQ(got, static_cast<int64_t>(kChunk) * kChunks);
  const SeenRequest req = w.phone.Log().back();
  EXPECT_EQ(req.headers.Get("X-Murvane-Accept-Files"), "1");
  EXPECT_FALSE(req.headers.Get("X-Murvane-Consent-Ms")) << "no consent from a desktop";
}

// A text answer keeps the end deadline: a trickling source cannot hold it.
TEST_F(PullTest, ATricklingTextAnswerEndsAtTheEndDeadline) {
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  w.source.platform = "windows";
  // The script uses the test's local clock by reference, so the test must not return before the
  // script has finished with it. The latch itself is shared, so it outlives whichever side ends
  // first.
  auto scriptDone = std::make_shared<Latch>();
  w.phone.Handle("/api/v1/lan/clipboard", [&, scriptDone](const SeenRequest&, SourceConn& c) {
    // Fires on every way out of the script, including the early return after a failed write.
    Deferred done([scriptDone] { scriptDone->Fire(); });
    c.Write(
        "HTTP/1.1 200 OK\r\nX-Murvane-From-Id: P\r\nX-Murvane-To-Id: win-self\r\n"
        "X-Murvane-Kind: text\r\nX-Murvane-Mime: text/plain\r\nContent-Length: 100\r\n\r\n");
    // The answer announces 100 bytes but at most 30 are sent, so the body cannot complete. A byte
    // arrives each fake second, so the 45 s idle timer has no cause to fire and the 15 s end
    // deadline must be what stops the pull.
    for (int i = 0; i < 30; ++i) {
      // A little real time for the client to take each byte before the
      // pull's clock moves on.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!c.Write("a")) {
        return;
      }
      clock.Advance(std::chrono::seconds(1));
    }
  });
  auto r = Pull(Options(), ctx);
  EXPECT_TRUE(scriptDone->WaitFor(std::chrono::seconds(10)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(trace.Has("stage=body result=interrupted")) << trace.All();
}

}  // namespace
}  // namespace murvane::phoneclip

namespace murvane::phoneclip {
namespace {

// Without its end deadline a files answer is still bounded: 45 s without
// a byte end it.
TEST_F(PullTest, AStalledFilesAnswerEndsAfterTheIdleTime) {
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  w.source.platform = "windows";
  auto release = std::make_shared<Latch>();
  auto scriptDone = std::make_shared<Latch>();
  w.phone.Handle("/api/v1/lan/clipboard",
                 [&, release, scriptDone](const SeenRequest&, SourceConn& c) {
                   const std::string mime = "multipart/mixed; boundary=b1";
                   c.Write(
                       "HTTP/1.1 200 OK\r\nX-Murvane-From-Id: P\r\nX-Murvane-To-Id: win-self\r\n"
                       "X-Murvane-Kind: files\r\nX-Murvane-Mime: " +
                       mime + "\r\nContent-Type: " + mime +
                       "\r\nX-Murvane-File-Count: 1\r\n\r\n--b1\r\nX-Murvane-Filename: a\r\n"
                       "Content-Length: 100\r\n\r\n0123456789");
                   // Sends nothing after the first 10 of 100 bytes and moves the clock up to 50 s,
                   // past the 45 s idle limit. The short real sleep lets the pull's timers react
                   // between steps, and the loop ends early once the pull has returned.
                   for (int s = 0; s < 50 && !release->Fired(); ++s) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     clock.Advance(std::chrono::seconds(1));
                   }
                   // Fired after the last use of the clock, so the test can then let its locals
                   // go.
                   scriptDone->Fire();
                   c.Close();
                 });
  auto r = Pull(Options(), ctx);
  release->Fire();
  EXPECT_TRUE(scriptDone->WaitFor(std::chrono::seconds(10)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(trace.Has("stage=body result=interrupted")) << trace.All();
  EXPECT_TRUE(trace.Has("stage=headers result=200")) << "the headers came in time";
}

}  // namespace
}  // namespace murvane::phoneclip
