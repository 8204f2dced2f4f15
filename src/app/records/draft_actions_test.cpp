// The desktop window's draft commands over a real draft shelf in a
// temporary folder.
#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/records/draft_shelf.h"
#include "app/records/records_test_util.h"
#include "app/send/draft_selection.h"
#include "app/send/send_flow.h"
#include "app/send/send_flow_test_util.h"
#include "clipboard/file_approval.h"
#include "config/store.h"
#include "core/signals.h"

namespace murvane::app {
namespace {

using testing::RecordsTest;

// Spelled out instead of taken from the error, so a change of the wording fails these tests.
constexpr const char* kExpired = "原任务已过期、取消或设备设置已变化，请重新选择";

class DraftActionsTest : public RecordsTest {
 protected:
  // The server address is cleared before the store is built, so the shelf and each later Network()
  // call see the same settings and the saved drafts stay valid.
  void SetUp() override {
    RecordsTest::SetUp();
    config::Config c = Paired();
    c.ServerURL.clear();
    store_ = std::make_unique<config::Store>(app_ / "config.json", c);
    drafts_ = openDraftShelf(app_ / "unsent", store_->Network(), *sealer_, SystemClock());
    flow_.store = store_.get();
    flow_.drafts = drafts_.get();
    flow_.senderOptions.Registry = registry_.get();
    fs::create_directories(root_ / "src");
    file_ = (root_ / "src" / "a.txt").string();
    Write(file_, "draft content");
  }
  void TearDown() override {
    setDraftIdentityHookForTesting(nullptr);
    // Fired before the wait below, as a restore still held in the hook would otherwise keep its
    // task for up to 20 seconds.
    release_.Fire();
    cancelRoot_();
    flow_.waitRequests();
    RecordsTest::TearDown();
  }
  // Each call makes a new draft with its own random id, even for the same file, so two calls give
  // two entries.
  std::string Save() {
    sendSelection r;
    r.auth = store_->Network();
    r.peer = kPeer;
    r.content.Kind = "files";
    r.content.Files = {file_};
    auto approved = clipboard::ApproveFiles(r.content.Files);
    EXPECT_TRUE(approved);
    r.approved = *approved;
    std::string id;
    auto st = drafts_->saveAs(
        draftSourceOf(r), [this] { return store_->Network(); }, &id);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return id;
  }
  // Restores stop in the file check until release_ fires.
  void HoldRestores() {
    // saveAs runs the same file check, so Save must be called before this; a later Save would stop
    // in the hook too.
    setDraftIdentityHookForTesting([this](const std::string&) {
      entered_.Fire();
      (void)release_.WaitFor(std::chrono::seconds(20));
    });
  }
  std::string Restoring() {
    // The restore task clears the field under this lock, so the test has to take it as well.
    std::lock_guard lock(flow_.mu);
    return flow_.restoring;
  }
  static std::string Text(const Status& st) { return st ? "ok" : st.error().message(); }

  std::unique_ptr<config::Store> store_;
  std::unique_ptr<draftShelf> drafts_;
  windowsSends flow_;
  std::string file_;
  Latch entered_, release_;
  std::pair<Context, CancelFunc> ctx_ = WithCancel(Context::Background());
  CancelFunc cancelRoot_ = ctx_.second;
};

TEST_F(DraftActionsTest, ARestoreHoldsItsDraftUntilItEnds) {
  const std::string id = Save();
  const std::string other = Save();
  HoldRestores();
  ASSERT_TRUE(flow_.draftAction(ctx_.first, id, true));
  EXPECT_EQ(Restoring(), id);
  ASSERT_TRUE(entered_.WaitFor(std::chrono::seconds(10)));

  // The id being restored is refused before send is looked at, so sending and discarding it give
  // the same error. Another draft passes that test and meets the one for a running restore.
  EXPECT_EQ(Text(flow_.draftAction(ctx_.first, id, true)), kExpired);
  EXPECT_EQ(Text(flow_.draftAction(ctx_.first, id, false)), kExpired);
  EXPECT_EQ(Text(flow_.draftAction(ctx_.first, other, true)), "请先完成或取消当前发送等待");
  auto listed = flow_.draftsList();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, other);

  release_.Fire();
  // The task clears the id as its last step, after dispatch has returned, so an empty value means
  // the restore is over.
  ASSERT_TRUE(testing::WaitFor([&] { return Restoring().empty(); }, std::chrono::seconds(30)));
  cancelRoot_();
  flow_.waitRequests();
}

TEST_F(DraftActionsTest, RefusalsAndTheDiscard) {
  windowsSends bare;
  EXPECT_EQ(Text(bare.draftAction(ctx_.first, "x", true)), kExpired) << "no shelf";
  EXPECT_TRUE(bare.draftsList().empty());

  const std::string id = Save();
  EXPECT_EQ(Text(flow_.draftAction(ctx_.first, "", false)), kExpired);
  sendSelection waiting;
  {
    std::lock_guard lock(flow_.mu);
    // Only the address matters: a pending selection that is not null is enough to refuse a send.
    flow_.pending = &waiting;
  }
  EXPECT_EQ(Text(flow_.draftAction(ctx_.first, id, true)), "请先完成或取消当前发送等待");
  // The refusal comes before the id is noted as restoring, so nothing has to be undone.
  EXPECT_EQ(Restoring(), "");
  {
    std::lock_guard lock(flow_.mu);
    flow_.pending = nullptr;
    flow_.exiting = true;
  }
  // With exiting set, both commands are refused before the shelf is asked, so the draft is still
  // there for the discard below.
  EXPECT_EQ(Text(flow_.draftAction(ctx_.first, id, true)), kExpired);
  EXPECT_EQ(Text(flow_.draftAction(ctx_.first, id, false)), kExpired);
  {
    std::lock_guard lock(flow_.mu);
    flow_.exiting = false;
  }
  ASSERT_TRUE(flow_.draftAction(ctx_.first, id, false));
  EXPECT_FALSE(fs::exists(drafts_->path(id)));
  // The first discard took the id out of the index, so a second one finds nothing.
  EXPECT_EQ(Text(flow_.draftAction(ctx_.first, id, false)), kExpired);
}

TEST_F(DraftActionsTest, ListingDeletesDraftsTheSettingsNoLongerAllow) {
  const std::string id = Save();
  ASSERT_EQ(flow_.draftsList().size(), 1u);
  // The draft keeps the peer version it was saved under; once the settings name another, valid()
  // fails and the next listing removes the file.
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.WindowsPeers[kPeer].Version = 4; }));
  EXPECT_TRUE(flow_.draftsList().empty());
  EXPECT_FALSE(fs::exists(drafts_->path(id)));
}

}  // namespace
}  // namespace murvane::app
