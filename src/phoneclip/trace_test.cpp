/*
 * Runs a trace against a fake clock and a sink that collects its lines, and compares whole lines,
 * so a change of field order or spelling fails here. Steps write the lines, while binds change the
 * fields that later steps show. The remaining tests cover missing traces, the digest and the probe
 * progress.
 */
#include "phoneclip/trace.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/clock.h"

namespace murvane::phoneclip {
namespace {

// The returned sink keeps a pointer to this object, so it must stay in place for as long as the
// trace may write.
struct Lines {
  std::vector<std::string> lines;
  Trace::WriteFunc sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

TEST(TraceTest, LinesCarryTheirFieldsInTheOneForm) {
  FakeClock clock;
  Lines out;
  auto t = NewTrace(1700000000123456789, "android-1", out.sink(), clock);
  // A default MonoTime stands for no deadline and gives left_ms=-1.
  Step(t, "selection", "bound", MonoTime{}, false);
  clock.Advance(std::chrono::milliseconds(250));
  Bind(t, "lan", "0123456789abcdef0123456789abcdef");
  Step(t, "pinned_ping", "verified", clock.Monotonic() + std::chrono::milliseconds(750), false);
  clock.Advance(std::chrono::milliseconds(5));
  // The deadline passed 1 ms ago, which reads as 0 and not as -1, and the true flag makes
  // headers/transport the remembered first failure.
  Step(t, "headers", "transport", clock.Monotonic() - std::chrono::milliseconds(1), true);
  Step(t, "receive", "failed", MonoTime{}, true);
  Bind(t, "relay", "");

  const std::string target = digest("android-1");
  const std::string request = digest("0123456789abcdef0123456789abcdef");
  ASSERT_EQ(target.size(), 12u);
  // Four steps wrote lines; the two binds wrote none.
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(out.lines[0],
            "pull op=1700000000123456789 request=- target=" + target +
                " via=- stage=selection result=bound elapsed_ms=0 left_ms=-1 first=-");
  EXPECT_EQ(out.lines[1], "pull op=1700000000123456789 request=" + request + " target=" + target +
                              " via=lan stage=pinned_ping result=verified elapsed_ms=250 "
                              "left_ms=750 first=-");
  EXPECT_EQ(out.lines[2], "pull op=1700000000123456789 request=" + request + " target=" + target +
                              " via=lan stage=headers result=transport elapsed_ms=255 left_ms=0 "
                              "first=headers/transport");
  EXPECT_EQ(out.lines[3], "pull op=1700000000123456789 request=" + request + " target=" + target +
                              " via=lan stage=receive result=failed elapsed_ms=255 left_ms=-1 "
                              "first=headers/transport")
      << "a later failure keeps the first";
  EXPECT_EQ(t->via(), "relay") << "a second bind changes the channel only";
  Step(t, "x", "y", MonoTime{}, false);
  EXPECT_NE(out.lines.back().find(" request=" + request + " "), std::string::npos)
      << "an empty request keeps the ticket digest";
  // The target shows as its digest and not in clear.
  EXPECT_EQ(out.lines.back().find("android-1"), std::string::npos);
}

TEST(TraceTest, AbsentTracesAndTracesWithoutWriterDoNothing) {
  TracePtr none;
  Step(none, "a", "b", MonoTime{}, true);
  Bind(none, "lan", "x");
  auto silent = NewTrace(1, "d", nullptr);
  Step(silent, "a", "b", MonoTime{}, true);
  EXPECT_EQ(silent->first(), "-") << "nothing was written, nothing recorded";
}

// Six bytes make twelve hex digits.
TEST(TraceTest, DigestIsTheFirstSixBytesOfTheHash) {
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(digest("abc"), "ba7816bf8f01");
}

TEST(TraceTest, ProbeProgressOnlyRises) {
  auto p = std::make_shared<probeProgress>();
  EXPECT_EQ(p->reason(), "no_local_endpoint");
  p->advance(4);
  // Going back from 4 to 2 must leave the reason of 4 in place.
  p->advance(2);
  EXPECT_EQ(p->reason(), "ping_identity");
  auto q = std::make_shared<probeProgress>();
  q->advance(1);
  EXPECT_EQ(q->reason(), "connect");
  q->advance(2);
  EXPECT_EQ(q->reason(), "tls_or_pin");
  q->advance(3);
  EXPECT_EQ(q->reason(), "ping_response");
}

}  // namespace
}  // namespace murvane::phoneclip
