// Items sent through the real murvane-relay (127.0.0.1, TLS, its own
// certificate trusted) land on this PC: device A is the sender's engine in
// the test process, device B a relay client in the test process with a real
// receive store and staging in a temporary folder (relay/receiving_client.h).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fault_proxy/fault_proxy.h"
#include "net/tls.h"
#include "p2p/send.h"
#include "relay/receiving_client.h"
#include "relay/relay_fixture.h"
#include "relay/relay_process.h"
#include "sender/files.h"
#include "sender/sender.h"

namespace murvane::e2e {
namespace {

class RelayReceiveE2E : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    target_.device_id = "pc-b";
    target_.name = "Home PC";
  }
  std::unique_ptr<DeviceB> MakeB(const std::string& server = "") {
    return std::make_unique<DeviceB>(relay_.dir() / "b", server.empty() ? server_ : server,
                                     relay_.Token(), roots_);
  }
  // B's task of the item, once it has at least bytes.
  std::optional<transfer::View> BTaskAt(DeviceB& b, int64_t bytes) {
    for (const auto& v : b.registry.Snapshot()) {
      if (!v.Sending && v.Bytes >= bytes) {
        return v;
      }
    }
    return std::nullopt;
  }
};

TEST_F(RelayReceiveE2E, AChunkedFileLandsWhileBothAreOnline) {
  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(b->Online());
  target_.online = true;
  const std::string bytes = Pattern(1572865);
  auto sent = SendFile(File("four.bin", bytes));
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  EXPECT_EQ(sent.result.Mode, "stream");
  ASSERT_TRUE(Eventually([&] { return b->Received().count("four.bin") == 1; }, 60s));
  EXPECT_TRUE(b->Received()["four.bin"] == bytes);
  EXPECT_EQ(b->RelayTemps(), 0);
  for (const auto& l : b->Logs()) {
    EXPECT_EQ(l.rfind("relay v2 ", 0), std::string::npos) << l;
  }
}

TEST_F(RelayReceiveE2E, AStoredFileLandsOnceBConnects) {
  // B is known to the relay from an earlier session, and gone now.
  ASSERT_TRUE(KnownAndGone(relay_, MakeB()));
  target_.online = false;
  const std::string bytes = Pattern(700000, 3);
  auto sent = SendFile(File("stored.bin", bytes));
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  EXPECT_EQ(sent.result.Mode, "offline");
  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(Eventually([&] { return b->Received().count("stored.bin") == 1; }, 60s));
  EXPECT_TRUE(b->Received()["stored.bin"] == bytes);
  // Acknowledged: a later session of B is offered nothing more.
  b.reset();
  auto again = MakeB();
  again->Start();
  ASSERT_TRUE(again->Online());
  EXPECT_EQ(again->Received().size(), 1u);
}

TEST_F(RelayReceiveE2E, TextAndAnEmptyFileGoByTheSingleBody) {
  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(b->Online());
  target_.online = true;
  uint32_t before = b->memory->Sequence();
  auto text = A()->SendText(Context::Background(), target_, "hello relay", "share");
  ASSERT_TRUE(text.ok()) << text.err->message();
  auto empty = SendFile(File("empty.bin", ""));
  ASSERT_TRUE(empty.ok()) << empty.err->message();
  ASSERT_TRUE(Eventually([&] { return b->Received().count("empty.bin") == 1; }, 30s));
  EXPECT_EQ(b->Received()["empty.bin"], "");
  EXPECT_TRUE(Eventually([&] { return b->memory->Sequence() != before; }));
}

TEST_F(RelayReceiveE2E, AKilledRelayRestartedOnItsPortLetsTheDownloadFinishOnce) {
  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(b->Online());
  target_.online = true;
  const std::string bytes = Pattern(40 * 524288, 11);
  sender::PushOutcome sent;
  std::thread a([&] { sent = SendFile(File("forty.bin", bytes)); });
  // Kill the relay once B has written a part of the item.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& v : b->registry.Snapshot()) {
          if (v.Bytes >= 12 * 524288) {
            return true;
          }
        }
        return false;
      },
      60s));
  relay_.Kill();
  ASSERT_TRUE(relay_.Restart());
  ASSERT_TRUE(relay_.WaitListening());
  a.join();
  ASSERT_TRUE(Eventually([&] { return b->Received().count("forty.bin") == 1; }, 120s));
  EXPECT_TRUE(b->Received()["forty.bin"] == bytes);
  EXPECT_EQ(b->Received().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return b->RelayTemps() == 0; }));
  EXPECT_TRUE(sent.ok()) << sent.err->message();
  // The outage was ridden out inside the round: no round failed.
  for (const auto& l : b->Logs()) {
    EXPECT_EQ(l.rfind("relay v2 ", 0), std::string::npos) << l;
  }
}

TEST_F(RelayReceiveE2E, APauseOnBStopsTheChunksAndReachesTheSender) {
  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(b->Online());
  target_.online = true;
  const std::string bytes = Pattern(40 * 524288, 5);
  const std::string path = File("paused.bin", bytes);
  std::mutex mu;
  transfer::Task taskA;
  auto s = AKeepingTask(mu, taskA);
  sender::PushOutcome sent;
  std::thread a([&] { sent = SendFileBy(*s, path); });
  std::optional<transfer::View> running;
  ASSERT_TRUE(Eventually([&] { return (running = BTaskAt(*b, 4 * 524288)).has_value(); }, 60s));
  ASSERT_TRUE(b->registry.Apply({running->ID}, "paused", false));
  // The sender hears of the pause through the relay's control exchange.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return taskA && taskA.View().RemotePaused;
      },
      30s));
  // While paused, B's progress stands.
  auto held = BTaskAt(*b, 0);
  ASSERT_TRUE(held);
  EXPECT_LT(held->Bytes, int64_t(bytes.size()));
  EXPECT_TRUE(b->Received().empty());
  ASSERT_TRUE(b->registry.Apply({running->ID}, "running", false));
  a.join();
  EXPECT_TRUE(sent.ok()) << sent.err->message();
  ASSERT_TRUE(Eventually([&] { return b->Received().count("paused.bin") == 1; }, 60s));
  EXPECT_TRUE(b->Received()["paused.bin"] == bytes);
}

TEST_F(RelayReceiveE2E, ACutSessionDoesNotEndAChunkedDownload) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = relay_.port()});
  ASSERT_TRUE(proxy);
  auto b = MakeB("https://" + (*proxy)->Address());
  b->Start();
  ASSERT_TRUE(b->Online());
  target_.online = true;
  const std::string bytes = Pattern(40 * 524288, 13);
  sender::PushOutcome sent;
  std::thread a([&] { sent = SendFile(File("cut.bin", bytes)); });
  ASSERT_TRUE(Eventually([&] { return BTaskAt(*b, 8 * 524288).has_value(); }, 60s));
  size_t before = (*proxy)->Connections();
  // Every connection of B is reset, its session among them.
  (*proxy)->Reset();
  (*proxy)->Pass();
  a.join();
  EXPECT_TRUE(sent.ok()) << sent.err->message();
  ASSERT_TRUE(Eventually([&] { return b->Received().count("cut.bin") == 1; }, 90s));
  EXPECT_TRUE(b->Received()["cut.bin"] == bytes);
  EXPECT_GT((*proxy)->Connections(), before);
  EXPECT_TRUE(Eventually([&] { return b->RelayTemps() == 0; }));
}

// A receiver that restarts in the middle of a chunked item starts it from
// nothing, while the relay counts the chunks it acknowledged before: the
// item cannot be resumed and has to be sent again.
TEST_F(RelayReceiveE2E, AReceiverRestartedMidItemAsksForItAgain) {
  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(b->Online());
  target_.online = true;
  const std::string bytes = Pattern(40 * 524288, 17);
  const std::string path = File("again.bin", bytes);
  auto sending = WithCancel(Context::Background());
  Context ctx = sending.first;
  CancelFunc cancel = sending.second;
  std::thread a([&, c = ctx] { (void)SendFile(path, c); });
  ASSERT_TRUE(Eventually([&] { return BTaskAt(*b, 2 * 524288).has_value(); }, 60s));
  b.reset();
  auto restarted = MakeB();
  restarted->Start();
  std::optional<transfer::View> failed;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& v : restarted->registry.Snapshot()) {
          if (v.State == "failed") {
            failed = v;
          }
        }
        return failed.has_value();
      },
      60s));
  EXPECT_EQ(failed->Note, "中转会话无效，请重新发送：本地断点与中转回执不符");
  EXPECT_FALSE(failed->Retryable);
  EXPECT_TRUE(restarted->Received().empty());
  cancel();
  a.join();
  // Sent again, it lands once.
  auto resent = SendFile(path);
  EXPECT_TRUE(resent.ok()) << resent.err->message();
  ASSERT_TRUE(Eventually([&] { return restarted->Received().count("again.bin") == 1; }, 60s));
  EXPECT_TRUE(restarted->Received()["again.bin"] == bytes);
  EXPECT_EQ(restarted->Received().size(), 1u);
}

}  // namespace
}  // namespace murvane::e2e
