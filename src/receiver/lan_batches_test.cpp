#include <gtest/gtest.h>

#include "receiver/test_util.h"

namespace murvane::receiver {
namespace {

using namespace std::chrono_literals;
using testing::Names;

class LANBatchTest : public testing::AggregatorFixture {
 protected:
  // Hands over item index of a batch of total as a LAN receipt file.
  protocol::TransferMeta Receipt(int64_t index, int64_t total = 3, bool lan = true) {
    auto meta = Meta("lanb", index, total);
    std::string body = "body " + std::to_string(index);
    std::string path = CachedFile(body);
    auto st = lan ? agg_->IngestLANReceiptFile(meta, path, static_cast<int64_t>(body.size()),
                                               Sha256(body), nullptr)
                  : agg_->IngestVerifiedFile(meta, path, static_cast<int64_t>(body.size()),
                                             Sha256(body), nullptr);
    EXPECT_TRUE(st) << st.error().message();
    meta.GroupGeneration = 0;
    return meta;
  }
};

TEST_F(LANBatchTest, WaitsTheLANGapAfterTheLastItem) {
  Make();
  Receipt(0);
  Advance(30s);
  Receipt(1);
  Advance(15s);
  EXPECT_TRUE(Events().empty());
  Advance(104s);
  EXPECT_TRUE(Events().empty());
  Advance(1s);  // 120 s after the second file
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Partial);
  EXPECT_EQ(events[0].WrittenAs, "files");
  EXPECT_EQ(events[0].Paths.size(), 2u);
}

TEST_F(LANBatchTest, HoldReArmsTheGap) {
  Make();
  Receipt(0);
  auto last = Receipt(1);
  Advance(100s);
  agg_->HoldLANReceiptBatch(last);
  Advance(119s);
  EXPECT_TRUE(Events().empty());
  Advance(1s);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(LANBatchTest, HoldOrEndThatDoesNotMatchChangesNothing) {
  Make();
  auto first = Receipt(0);
  auto second = Receipt(1);
  auto wrong_total = second;
  wrong_total.batch_total = 4;
  auto unbound = second;
  unbound.GroupGeneration.reset();
  for (const auto& meta : {first, wrong_total, unbound}) {
    agg_->HoldLANReceiptBatch(meta);
    agg_->EndLANReceiptBatch(meta);
  }
  Advance(120s);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);  // the usual flush, on the usual timer
  EXPECT_EQ(events[0].WrittenAs, "files");
}

TEST_F(LANBatchTest, MixedBatchUsesTheInactivityTimeout) {
  Make();
  Receipt(0);
  auto last = Receipt(1, 3, false);  // came another way
  agg_->HoldLANReceiptBatch(last);
  agg_->EndLANReceiptBatch(last);
  Advance(15s);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].WrittenAs, "files");
}

TEST_F(LANBatchTest, EndDeliversOnceAsSavedAndRemembersTheItems) {
  int duplicates = 0;
  auto o = Options();
  o.onDuplicate = [&](const protocol::TransferMeta&) { ++duplicates; };
  Make(o);
  const uint32_t before = clip_->Sequence();
  Receipt(1);
  auto last = Receipt(0);
  agg_->EndLANReceiptBatch(last);
  agg_->EndLANReceiptBatch(last);  // nothing waits any more
  Advance(1h);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const DeliveryEvent& ev = events[0];
  EXPECT_EQ(ev.WrittenAs, "saved");
  EXPECT_TRUE(ev.Partial);
  EXPECT_EQ(ev.Mode, "lan");
  EXPECT_EQ(ev.TransferIDs, (std::vector<std::string>{"lanb-0", "lanb-1"}));
  EXPECT_EQ(ev.Paths, (std::vector<std::string>{(receive_dir_ / "item0.bin").string(),
                                                (receive_dir_ / "item1.bin").string()}));
  EXPECT_EQ(FormatNotification(ev).first, "Murvane 已保存部分文件");
  EXPECT_EQ(clip_->Sequence(), before);
  // A repeat of an ended item is still recognised.
  Receipt(0);
  EXPECT_EQ(duplicates, 1);
  EXPECT_EQ(Names(receive_dir_).size(), 2u);
}

TEST_F(LANBatchTest, EndAfterAGroupChangeDropsWithoutEvent) {
  Make();
  Receipt(0);
  auto last = Receipt(1);
  config_.Update([](config::Config& c) { c.GroupGeneration = 5; });
  agg_->EndLANReceiptBatch(last);
  Advance(1h);
  EXPECT_TRUE(Events().empty());
}

TEST_F(LANBatchTest, WithoutAGapHoldsAreIgnored) {
  auto o = Options();
  o.lanBatchGap = Duration::zero();
  Make(o);
  Receipt(0);
  auto last = Receipt(1);
  Advance(10s);
  agg_->HoldLANReceiptBatch(last);
  Advance(5s);
  EXPECT_EQ(Events().size(), 1u);
}

}  // namespace
}  // namespace murvane::receiver
