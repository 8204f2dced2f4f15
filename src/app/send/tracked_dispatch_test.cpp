// The tracked dispatch up to its first byte: the record's label and scope,
// and every refusal that must leave no record behind.
#include "app/send/tracked_dispatch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/records/delivery_shelf.h"
#include "app/records/draft_shelf.h"
#include "app/records/records_test_util.h"
#include "app/send/draft_selection.h"
#include "app/send/send_flow.h"
#include "clipboard/file_approval.h"
#include "config/store.h"

namespace murvane::app {
namespace {

using testing::RecordsTest;

// The tail is the last six characters of the id, and never the whole id: "abcdefgh" gives
// "cdefgh", "abc" gives "bc", and the one-character id "a" leaves nothing after the ellipsis.
// Length is counted in characters, not bytes, so a ten-character Chinese id also keeps its last
// six. An empty id has no tail and no ellipsis and reads "自动选择" instead.
TEST(DeliveryTarget, LabelAndIDTail) {
  struct row {
    std::string name, id, want;
  };
  for (const auto& r : std::vector<row>{
           {"abcdefghij", "abcdefghij", "设备 · …efghij"},
           {"Phone", "abc", "Phone · …bc"},
           {"", "abcdefg", "设备 · …bcdefg"},
           {"", "abcdefgh", "设备 · …cdefgh"},
           {"Tab", "", "Tab · 自动选择"},
           {"平板", "设备号一二三四五六七", "平板 · …二三四五六七"},
           {"x", "a", "x · …"},
       }) {
    protocol::DeviceInfo d;
    d.name = r.name;
    d.device_id = r.id;
    EXPECT_EQ(deliveryTarget(d), r.want) << r.name << " " << r.id;
  }
}

class TrackedStartTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    // The store comes first because both shelves are opened with its network, and the flow then
    // borrows raw pointers to all three. The fixture owns them for the length of a test.
    store_ = std::make_unique<config::Store>(app_ / "config.json", Paired());
    shelf_ = openDeliveryShelf(app_ / "lan-outbox", nullptr, store_->Network(), *sealer_);
    drafts_ = openDraftShelf(app_ / "unsent", store_->Network(), *sealer_, SystemClock());
    flow_.store = store_.get();
    flow_.ledger = shelf_.get();
    flow_.drafts = drafts_.get();
    fs::create_directories(root_ / "src");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      Write(root_ / "src" / name, std::string("content of ") + name);
      paths_.push_back((root_ / "src" / name).string());
    }
    device_.device_id = kPeer;
    device_.name = "Phone";
    device_.lan_cert_fp = "ab:cd";
  }
  void TearDown() override {
    // The hook is process-wide state, so it is cleared here lest it reach the next test.
    setDraftIdentityHookForTesting(nullptr);
    RecordsTest::TearDown();
  }
  // Files and approved run in parallel, one approval per path. The tests below break one part of
  // an otherwise valid selection to reach one refusal at a time.
  void Select(sendSelection& r) {
    r.auth = store_->Network();
    r.peer = kPeer;
    r.content.Kind = "files";
    r.content.Files = paths_;
    auto approved = clipboard::ApproveFiles(paths_);
    ASSERT_TRUE(approved);
    r.approved = *approved;
  }
  size_t Records() { return Count(app_ / "lan-outbox"); }
  sender::PushOutcome Start(sendSelection& r) {
    auto s = lanSendOnly([this] { return store_->Network(); });
    return flow_.initDelivery(Context::Background(), r, *s, device_);
  }

  std::unique_ptr<config::Store> store_;
  std::unique_ptr<deliveryShelf> shelf_;
  std::unique_ptr<draftShelf> drafts_;
  windowsSends flow_;
  std::vector<std::string> paths_;
  protocol::DeviceInfo device_;
};

TEST_F(TrackedStartTest, TheRecordCarriesTheScopeAndEveryFilesIdentity) {
  sendSelection r;
  Select(r);
  auto d = flow_.prepareDelivery(r, device_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->ID.size(), 34u);
  EXPECT_EQ(d->ID.substr(0, 2), "b_");
  EXPECT_TRUE(deliveryID(d->ID));
  EXPECT_EQ(d->Target, "Phone · …456789");
  // The fingerprint is held in two spellings: Certificate keeps the device's lower case, Scope.Pin
  // is upper case. A plain string comparison between the two would fail.
  EXPECT_EQ(d->Certificate, "ab:cd");
  EXPECT_EQ(d->Scope.Pin, "AB:CD");
  EXPECT_EQ(d->Scope.PeerVersion, 3u);
  EXPECT_TRUE(d->valid(store_->Network()));
  ASSERT_EQ(d->Items.size(), 3u);
  for (const auto& item : d->Items) {
    EXPECT_EQ(item.State, "unsent");
    EXPECT_TRUE(item.AllowPartial);
    EXPECT_EQ(item.Identity.Digest.size(), 64u);
  }
  // Preparing the same selection again draws a new id, so two sends of the same files cannot land
  // on one record name.
  EXPECT_NE(d->ID, flow_.prepareDelivery(r, device_)->ID);
}

TEST_F(TrackedStartTest, RefusalsLeaveNoRecord) {
  {
    sendSelection r;
    Select(r);
    r.approved.pop_back();  // approved information for two of three files
    auto out = Start(r);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Is(errScopeChanged));
    EXPECT_EQ(out.err->message(), "设备组、服务器或通道已更改，请重新发送");
  }
  {
    sendSelection r;
    Select(r);
    // The device to send to must be the peer the selection was made for; any other id counts as a
    // changed scope.
    protocol::DeviceInfo other = device_;
    other.device_id = "someone-else";
    auto out = flow_.initDelivery(Context::Background(), r,
                                  *lanSendOnly([this] { return store_->Network(); }), other);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Is(errScopeChanged));
  }
  {
    sendSelection r;
    Select(r);
    // One altered file out of three refuses the whole batch, the two untouched ones included.
    Write(paths_[1], "changed after approval, and longer");
    auto out = Start(r);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Is(errSourceChanged));
    EXPECT_EQ(out.err->message(), "源文件已更改或无法读取，整批未发送，请重新选择");
  }
  {
    sendSelection r;
    Select(r);
    // A program on its way out answers as a cancellation, not as a scope or source error.
    flow_.exiting = true;
    auto out = Start(r);
    flow_.exiting = false;
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err->Is(ErrContextCanceled));
  }
  // The four cases share one outbox, so this single count catches a record left by any of them.
  EXPECT_EQ(Records(), 0u);
}

TEST_F(TrackedStartTest, ADraftThatCannotBeDiscardedTakesTheRecordBackAndStays) {
  sendSelection saved;
  Select(saved);
  std::string id;
  ASSERT_TRUE(drafts_->saveAs(
      draftSourceOf(saved), [this] { return store_->Network(); }, &id));
  // A folder in the draft's place cannot be unlinked.
  fs::remove(drafts_->path(id));
  // The inner folder matters: an empty folder could still be removed by a plain remove call, a
  // non-empty one cannot.
  fs::create_directories(drafts_->path(id) / "inside");

  sendSelection r;
  Select(r);
  r.draftID = id;
  auto out = Start(r);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "无法移除本机待发副本");
  // The record must be gone from the disk and from the shelf's list in memory, while the draft is
  // still held. Otherwise the same files would appear both as a draft and as an interrupted batch.
  EXPECT_EQ(Records(), 0u);
  EXPECT_TRUE(shelf_->records().empty());
  EXPECT_TRUE(drafts_->holds(id));
  EXPECT_FALSE(r.draftable);
}

}  // namespace
}  // namespace murvane::app
