// The trace's lines, byte for byte, and its end results.
#include "p2p/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "p2p/diagnostics.h"
#include "p2p/errors.h"

namespace murvane::p2p {
namespace {

namespace ip = boost::asio::ip;

TEST(SessionTraceTest, LinesHaveOneShape) {
  FakeClock clock;
  std::vector<std::string> lines;
  auto trace = newSessionTrace([&](const std::string& l) { lines.push_back(l); }, clock, "send",
                               "p2p_0011223344556677", "b_000000000001");
  const std::string head = "p2p role=send session=" + DiagnosticID("p2p_0011223344556677") +
                           " batch=" + DiagnosticID("b_000000000001");
  trace.event("budgets", "retry=false stun_ms=600 offer_ms=3000 punch_ms=2000");
  clock.Advance(std::chrono::microseconds(1500700));
  trace.event("gather");
  trace.candidates("local", {"10.0.0.2:1", "[2001:db8::5]:2", "203.0.113.5:3",
                             "[::ffff:10.0.0.9]:4", "host:5", "[fe80::1]:6"});
  trace.connected({ip::make_address("::ffff:127.0.0.1"), 9});
  trace.connected({ip::make_address("::1"), 9});
  ++trace.confirmed;
  ++trace.confirmed;
  trace.event("receipt", "item=1");
  trace.finish(std::nullopt);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(
      lines[0],
      head + " stage=budgets elapsed_ms=0 retry=false stun_ms=600 offer_ms=3000 punch_ms=2000");
  EXPECT_EQ(lines[1], head + " stage=gather elapsed_ms=1500 ");
  EXPECT_EQ(lines[2],
            head + " stage=local elapsed_ms=1500 v4=3 v6=1 public_v4=true public_v6=true");
  EXPECT_EQ(lines[3], head + " stage=punch_ok elapsed_ms=1500 family=v4");
  EXPECT_EQ(lines[4], head + " stage=punch_ok elapsed_ms=1500 family=v6");
  EXPECT_EQ(lines[6], head + " stage=end elapsed_ms=1500 last=receipt receipts=2 result=ok");
}

TEST(SessionTraceTest, WithoutALogFunctionNothingHappens) {
  sessionTrace absent;
  absent.event("gather");
  absent.candidates("local", {"1.2.3.4:5"});
  absent.finish(ErrPunchTimeout);
  EXPECT_EQ(absent.stage(), "setup");
  FakeClock clock;
  auto quiet = newSessionTrace(nullptr, clock, "receive", "p2p_x", "");
  quiet.event("punch");
  quiet.finish(std::nullopt);
}

TEST(SessionTraceTest, ResponderStartsWithoutBatch) {
  FakeClock clock;
  std::vector<std::string> lines;
  auto trace = newSessionTrace([&](const std::string& l) { lines.push_back(l); }, clock, "receive",
                               "p2p_x", "");
  trace.event("peer");
  trace.setBatch("b_1");
  trace.event("file_start", "item=0");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" batch=- "), std::string::npos);
  EXPECT_NE(lines[1].find(" batch=" + DiagnosticID("b_1") + " "), std::string::npos);
}

TEST(SessionTraceTest, EndResults) {
  struct Case {
    std::string name;
    std::optional<Error> err;
    bool failed;
    int confirmed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ok", std::nullopt, false, 2, "ok"},
      {"nothing confirmed", std::nullopt, false, 0, "no_receipt"},
      {"receiver failed an item", std::nullopt, true, 1, "receive_failed"},
      {"cancelled", Error::Wrap("send", ErrContextCanceled), false, 0, "cancelled"},
      {"deadline", ErrDeadlineExceeded, false, 0, "timeout"},
      {"signal time-out joined with a deadline", Error::Join(ErrSignalTimeout, ErrDeadlineExceeded),
       false, 0, "P2P 信令应答超时"},
      {"unconfirmed wins over cancellation",
       Error::WithCause("x", Error::Join(ErrDeliveryUnconfirmed, ErrContextCanceled)), false, 0,
       "P2P 最终回执未确认，请先核对收件"},
      {"a reason", Error::Join(ErrProbeUnconfirmed, ErrPunchTimeout), false, 0,
       "已收到 UDP 探测，等待双向确认超时"},
      {"anything else", Error("boom"), false, 0, "P2P 直连失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(traceResult(c.err, c.failed, c.confirmed), c.want);
  }
}

}  // namespace
}  // namespace murvane::p2p
