// The sender's relay sends against the real murvane-relay on 127.0.0.1 over
// TLS (its own certificate trusted), with a receiving stand-in that holds
// the target's device session, pulls and commits v1 items and pulls and
// acknowledges v2 chunks.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "config/store.h"
#include "net/tls.h"
#include "p2p/send.h"
#include "relay/receiving_device.h"
#include "relay/relay_fixture.h"
#include "relay/relay_process.h"
#include "sender/direct_send.h"
#include "sender/files.h"
#include "sender/presence.h"
#include "sender/sender.h"
#include "sender/storage_grant.h"

namespace murvane::e2e {
namespace {

// Each case sends from device A to the id "phone-b", and the ReceivingDevice objects open their
// session under that same id, so the two strings must stay equal. Whether the target counts as
// online is left to the case: it sets target_.online itself before it sends.
class RelaySendE2E : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    target_.device_id = "phone-b";
    target_.name = "Phone";
  }
};

TEST_F(RelaySendE2E, AFileToAnOnlineTargetGoesByTheChunkedUpload) {
  ReceivingDevice phone(relay_, "phone-b");
  ASSERT_TRUE(phone.ok());
  target_.online = true;
  // 524289 is one byte more than a 524288-byte chunk, so the item needs a full chunk and a second
  // one holding a single byte.
  const std::string bytes = Pattern(524289);
  auto sent = SendFile(File("two-chunks.bin", bytes));
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  EXPECT_EQ(sent.result.Mode, "stream");
  EXPECT_EQ(sent.result.Bytes, 524289);
  ASSERT_TRUE(Eventually([&] { return phone.Item("two-chunks.bin").has_value(); }));
  auto got = phone.Item("two-chunks.bin");
  // The second member tells which interface delivered the item: 2 for chunks, 1 for the single
  // push.
  EXPECT_EQ(got->second, 2) << "the chunked interface";
  EXPECT_TRUE(got->first == bytes);
}

TEST_F(RelaySendE2E, NoChunkGoesMoreThanSixteenAheadOfTheReceiver) {
  ReceivingDevice phone(relay_, "phone-b");
  ASSERT_TRUE(phone.ok());
  // The receiver stops confirming after 20 chunks, which makes the sender's stopping point
  // predictable.
  phone.AckLimit(20);
  target_.online = true;
  cfgA_.RelayMaxThreads = 12;
  // 32 MiB is 64 chunks, well beyond the 36 that may be sent here, so it is the window and not the
  // end of the file that halts the upload.
  const std::string path = File("big.bin", Pattern(32 << 20, 9));
  std::mutex mu;
  transfer::Task task;
  auto s = AKeepingTask(mu, task);
  auto [ctx, cancel] = WithCancel(Context::Background());
  sender::PushOutcome sent;
  std::thread t([&, c = ctx] { sent = SendFileBy(*s, path, c); });
  // The receiver confirmed 20 chunks; the sender fills its window and waits.
  EXPECT_TRUE(Eventually(
      [&] {
        // The task is filled in while the send runs on the other thread, so it is read under mu
        // and may still be empty at first. Bytes counts confirmed chunks, not uploaded ones: it
        // stands at 20 * 524288 = 10485760 although later chunks are already at the relay. The
        // note says that the sender is waiting for the receiver's confirmation.
        std::lock_guard lock(mu);
        return task && task.View().Bytes == 20 * 524288 && task.View().Note == "等待接收端确认";
      },
      60s));
  // The chunk the receiver may take next is in; none past the window is.
  const std::string id = phone.ChunkedID();
  ASSERT_FALSE(id.empty());
  // Asks the relay for chunk n as a receiver would. 200 means that the relay has the chunk, 204
  // that it has not been given it.
  auto probe = [&](int n) {
    return relay_
        .Call("GET", "/api/v2/relay/" + id + "/chunk/" + std::to_string(n), "",
              {{"X-Murvane-Pull-Id", "pull-" + id}})
        .status;
  };
  // Chunks count from 0, so the 20 confirmed ones are 0 to 19. Sixteen more may be under way, 20
  // to 35, which makes 36 the first chunk past the window.
  EXPECT_EQ(probe(35), 200);
  EXPECT_EQ(probe(36), 204) << "chunk 36 was never sent";
  {
    // Fetching a chunk does not confirm it, so the probes must leave the progress where it was.
    std::lock_guard lock(mu);
    EXPECT_EQ(task.View().Bytes, 20 * 524288);
  }
  // No further confirmation will come, so the send has to be cancelled before the join or the join
  // would wait on it. After the join, sent can be read without a lock.
  cancel();
  t.join();
  EXPECT_FALSE(sent.ok());
}

TEST_F(RelaySendE2E, TextEmptyAndOfflineItemsGoByTheSinglePush) {
  {
    // The inner scope ends this session at its closing brace, which is what turns the target
    // offline for the second half.
    ReceivingDevice phone(relay_, "phone-b");
    ASSERT_TRUE(phone.ok());
    target_.online = true;
    auto text = A()->SendText(Context::Background(), target_, "hello relay", "share");
    ASSERT_TRUE(text.ok()) << text.err->message();
    EXPECT_EQ(text.result.Mode, "stream");
    auto empty = SendFile(File("empty.bin", ""));
    ASSERT_TRUE(empty.ok()) << empty.err->message();
    ASSERT_TRUE(Eventually([&] { return phone.Item("empty.bin").has_value(); }));
    EXPECT_EQ(phone.Item("empty.bin")->second, 1);
    ASSERT_TRUE(Eventually([&] { return phone.Item("clipboard.txt").has_value(); }));
    EXPECT_EQ(phone.Item("clipboard.txt")->first, "hello relay");
  }
  // The relay has to have noticed the end of the session before the offline send starts.
  ASSERT_TRUE(Eventually([&] { return relay_.ListsOffline("phone-b"); }));
  target_.online = false;
  // 1500000 bytes would fill three chunks, so size does not explain the single push expected
  // below; the offline target does.
  const std::string bytes = Pattern(1500000, 3);
  auto offline = SendFile(File("offline.bin", bytes));
  ASSERT_TRUE(offline.ok()) << offline.err->message();
  EXPECT_EQ(offline.result.Mode, "offline");
  // This session opens only after the send has returned, so the item it receives was stored by the
  // relay in the meantime.
  ReceivingDevice later(relay_, "phone-b");
  ASSERT_TRUE(Eventually([&] { return later.Item("offline.bin").has_value(); }));
  EXPECT_TRUE(later.Item("offline.bin")->first == bytes);
  EXPECT_EQ(later.Item("offline.bin")->second, 1);
}

TEST_F(RelaySendE2E, PinnedPresenceFollowsTheSession) {
  // Builds a new client for each question, so an answer does not depend on a client used earlier.
  // The result is either an error or a yes or no.
  auto ask = [&] {
    auto p = sender::NewPresenceClient(cfgA_, {.RelayRoots = roots_});
    return p->CheckPinnedPresence(Context::Background(), "phone-b", "");
  };
  {
    ReceivingDevice phone(relay_, "phone-b");
    ASSERT_TRUE(phone.ok());
    auto online = ask();
    ASSERT_TRUE(online) << online.error().message();
    EXPECT_TRUE(*online);
  }
  // Polled because the relay may learn of the closed session a little later. A failed query does
  // not count as offline: the result must hold a value, and that value must be false.
  ASSERT_TRUE(Eventually([&] {
    auto online = ask();
    return online && !*online;
  }));
}

// With this build's tunnel: the offer reaches the relay, the target's
// session does not answer it, and the batch moves on to the relay.
TEST_F(RelaySendE2E, TunnelSetUpFailuresReachTheRelay) {
  ReceivingDevice phone(relay_, "phone-b");
  ASSERT_TRUE(phone.ok());
  target_.online = true;
  config::Store store(relay_.dir() / "config.json", cfgA_);
  sender::Options o = OptionsA(/*ownTunnel=*/true);
  auto plain = sender::New([&] { return store.Network(); }, &store, o);
  const std::string one = Pattern(700000, 4);
  auto sent = SendFileBy(*plain, File("plain.bin", one));
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  ASSERT_TRUE(Eventually([&] { return phone.Item("plain.bin").has_value(); }));
  EXPECT_TRUE(phone.Item("plain.bin")->first == one);

  auto direct = sender::NewDirectSender(&store, "phone-b", {}, false, store.Network(), o);
  std::mutex logMu;
  std::vector<std::string> logs;
  // Lines may be logged from other threads than the test's, hence the lock, which the scan at the
  // end takes too.
  direct->P2PLogf = [&](const std::string& line) {
    std::lock_guard lock(logMu);
    logs.push_back(line);
  };
  // The online sender is built when the direct sender calls this function, not here.
  direct->UseOnlineFallback([&](const Context&) {
    return sender::NewOnlineSender([&] { return store.Network(); }, "phone-b", store.Network(), o);
  });
  const std::string two = Pattern(600000, 5);
  auto viaRelay = SendFileBy(*direct, File("direct.bin", two));
  ASSERT_TRUE(viaRelay.ok()) << viaRelay.err->message();
  EXPECT_EQ(viaRelay.result.Mode, "stream");
  ASSERT_TRUE(Eventually([&] { return phone.Item("direct.bin").has_value(); }));
  EXPECT_TRUE(phone.Item("direct.bin")->first == two);
  EXPECT_EQ(phone.Item("direct.bin")->second, 2) << "an online sender uses the chunked upload";
  bool fellBack = false;
  std::lock_guard lock(logMu);
  for (const auto& l : logs) {
    // The item's arrival would not by itself show that the direct route was tried first; this log
    // line does.
    fellBack = fellBack || l.find("stage=fallback online_only=true") != std::string::npos;
  }
  EXPECT_TRUE(fellBack);
}

}  // namespace
}  // namespace murvane::e2e
