// Record writes whose folder flush fails after the file got its name: a
// file system that refuses to flush a folder (EINVAL) and one that fails to
// (EIO). The record is in place either way, so memory, index and disk must
// agree that it was written: the history journal with its text store, the
// delivery shelf, the draft shelf and the notice links.
#include <cerrno>

#include "app/notices/notice_test_util.h"
#include "app/records/delivery_shelf.h"
#include "app/records/delivery_test_util.h"
#include "app/records/draft_shelf.h"
#include "app/records/history_journal.h"
#include "app/records/records_test_util.h"
#include "core/files.h"

namespace murvane::app {
namespace {

using testing::NoticeTest;

// Every folder flush of the test fails with err until the end of the scope.
class FolderFlushFails {
 public:
  explicit FolderFlushFails(int err) {
    SetFolderSyncFaultForTesting([this, err](const std::filesystem::path&) {
      ++calls;
      return err;
    });
  }
  ~FolderFlushFails() { SetFolderSyncFaultForTesting({}); }
  FolderFlushFails(const FolderFlushFails&) = delete;
  FolderFlushFails& operator=(const FolderFlushFails&) = delete;
  std::atomic<int> calls{0};
};

class RecordsFlushTest : public NoticeTest {
 protected:
  static constexpr int kErrors[] = {EINVAL, EIO};
};

TEST_F(RecordsFlushTest, TheHistoryKeepsWhatItWroteAndItsTexts) {
  for (int err : kErrors) {
    SCOPED_TRACE(err);
    fs::remove_all(app_ / "history.json");
    fs::remove_all(app_ / "history.json.texts");
    auto j = openHistoryWithDays(app_, 7, journalDeps{*sealer_, *registry_, clock_});
    {
      FolderFlushFails failing(err);
      transfer::View v;
      v.Batch = "b_1";
      v.Name = "a.txt";
      v.Route = "lan";
      v.Total = 2;
      v.Sending = true;
      j->sent(v);
      receiver::DeliveryEvent text;
      text.BatchID = "b_text";
      text.FromDeviceName = "Phone";
      text.Mode = "lan";
      text.HistoryText = "剪贴板里的一段话";
      j->received(text);
      v.Index = 1;
      v.Name = "b.txt";
      j->sent(v);  // a later write keeps the earlier entries
      EXPECT_GE(failing.calls.load(), 4) << "every write flushed its folder";
    }
    auto entries = j->snapshot().entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(j->status().second, "") << "nothing is reported unsaved";
    const std::string textID = entries[1].TextID;
    ASSERT_FALSE(textID.empty());
    EXPECT_TRUE(fs::exists(app_ / "history.json.texts" / textID))
        << "the text stays with its entry";

    auto again = openHistoryWithDays(app_, 7, journalDeps{*sealer_, *registry_, clock_});
    auto back = again->snapshot().entries;
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].Name, "a.txt");
    EXPECT_EQ(back[1].TextID, textID);
    EXPECT_EQ(back[2].Name, "b.txt");
    EXPECT_TRUE(fs::exists(app_ / "history.json.texts" / textID)) << "no orphan sweep took it";
  }
}

TEST_F(RecordsFlushTest, TheDeliveryShelfIndexesWhatIsOnDisk) {
  const fs::path dir = app_ / "lan-outbox";
  for (int err : kErrors) {
    SCOPED_TRACE(err);
    const std::string id = testing::RecordID(err == EIO ? 'e' : 'f');
    auto shelf = openDeliveryShelf(dir, nullptr, Paired(), *sealer_);
    {
      FolderFlushFails failing(err);
      delivery d = testing::RecordOf(id, {{"/data/a", "unsent"}, {"/data/b", "unsent"}});
      {
        auto held = shelf->lock();
        ASSERT_TRUE(shelf->write(d, held));
      }
      ASSERT_TRUE(shelf->claim(id));
      ASSERT_TRUE(shelf->mark(id, 0, kItemPending)) << "the tracked send goes on";
      ASSERT_TRUE(shelf->mark(id, 0, kItemDelivered));
      shelf->release(id);
      EXPECT_GE(failing.calls.load(), 3);
    }
    auto inMemory = shelf->get(id);
    ASSERT_TRUE(inMemory);
    EXPECT_EQ(inMemory->Items[0].State, kItemDelivered);
    auto reopened = openDeliveryShelf(dir, nullptr, Paired(), *sealer_);
    auto onDisk = reopened->get(id);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->Items[0].State, kItemDelivered);
    EXPECT_EQ(onDisk->Items[1].State, kItemUnsent);
  }
}

TEST_F(RecordsFlushTest, DraftsAndNoticeLinksAreSaved) {
  for (int err : kErrors) {
    SCOPED_TRACE(err);
    auto drafts = openDraftShelf(app_ / "unsent", Paired(), *sealer_, clock_);
    auto hub = OpenHub();
    std::string id, token;
    {
      FolderFlushFails failing(err);
      draftSource s;
      s.auth = Paired();
      s.peer = kPeer;
      s.content.Kind = "text";
      s.content.Text = "a draft";
      s.summary = "剪贴板文本";
      ASSERT_TRUE(drafts->saveAs(
          s, [] { return Paired(); }, &id));
      auto held = hub->lock();
      token = hub->remember({Ref()}, sceneFailure, Now(), held);
    }
    EXPECT_TRUE(drafts->holds(id));
    EXPECT_TRUE(openDraftShelf(app_ / "unsent", Paired(), *sealer_, clock_)->holds(id));
    ASSERT_FALSE(token.empty()) << "the link was saved, so the toast can open it";
    EXPECT_TRUE(OpenHub()->find(token, Settings()));
  }
}

}  // namespace
}  // namespace murvane::app
