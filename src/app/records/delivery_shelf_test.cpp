/*
 * These tests run a shelf over a temporary folder and compare what it holds in memory with what
 * reaches the disk. The disk side is read in two ways: by opening a second shelf on the same
 * folder, or by unsealing the record file itself. A typical test stores a record under the shelf's
 * lock, claims it, changes items through mark or cancelBatch, and then looks at both sides. The
 * claim has to come first, because item changes on an unclaimed record are refused.
 */
#include "app/records/delivery_shelf.h"

#include <sys/stat.h>

#include "app/errors.h"
#include "app/records/records_test_util.h"
#include "config/peer_groups.h"
#include "config/routes.h"

namespace murvane::app {
namespace {

using testing::RecordsTest;

class DeliveryShelfTest : public RecordsTest {
 protected:
  fs::path Dir() { return app_ / "lan-outbox"; }
  // Each call builds a new shelf from the files, so Open()->get(id) shows what a restart would
  // find while an earlier shelf is still alive. With drafts left null, a record's DraftID is not
  // held against it.
  std::unique_ptr<deliveryShelf> Open(const config::Config& c = Paired(),
                                      draftShelf* drafts = nullptr) {
    return openDeliveryShelf(Dir(), drafts, c, *sealer_);
  }
  // Builds a record that fits the Paired() configuration, with one item per given state.
  // AllowPartial is set on every item, even unsent ones, so that a test can see when a change
  // clears it. Epoch is not set and stays 0.
  static delivery Record(const std::string& id, std::vector<std::string> states) {
    config::Config c = Paired();
    delivery d;
    d.ID = id;
    d.Target = "Phone · 456789";
    d.Certificate = "ab:cd";  // the pin differs only in letter case
    d.Scope.Group = config::WindowsGroupKey(c);
    d.Scope.Peer = kPeer;
    d.Scope.Server = c.ServerURL;
    d.Scope.Pin = "AB:CD";
    d.Scope.PeerVersion = 3;
    d.Scope.Mask = config::Allowed(c, kPeer);
    for (size_t i = 0; i < states.size(); ++i) {
      deliveryFile f;
      f.Path = "/data/f" + std::to_string(i);
      f.Identity.Size = 10000;
      f.Identity.Digest = std::string(64, 'a');
      f.State = states[i];
      f.AllowPartial = true;
      d.Items.push_back(f);
    }
    return d;
  }
  // The lock covers the write alone and is dropped on return. The shelf's mutex is not recursive,
  // so a test must not still hold it when it calls a method that locks for itself.
  Status Put(deliveryShelf& shelf, const delivery& d) {
    auto lock = shelf.lock();
    return shelf.write(d, lock);
  }
  // The record file's plaintext JSON.
  std::string Plain(const std::string& id) {
    // Reads the record file only, not the journal beside it, so an item change that has merely
    // been appended there does not show up in this text.
    auto data = ReadFile(Dir() / (id + ".lan"));
    if (!data) return "<missing>";
    auto plain = sealer_->draftCrypt(AsBytes(*data), false);
    return plain ? std::string(plain->begin(), plain->end()) : "<sealed elsewhere>";
  }
  // Tells whether a record file was replaced: a new file renamed over the old one brings its own
  // inode number. A failed stat gives 0.
  static ino_t Inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  const std::string id_ = "b_" + std::string(32, 'a');
};

TEST_F(DeliveryShelfTest, RecordsAreSealedAndReloaded) {
  auto shelf = Open();
  ASSERT_TRUE(Put(*shelf, Record(id_, {"unsent", "pending"})));
  fs::path file = Dir() / (id_ + ".lan");
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Count(Dir()), 1u);
  // The raw bytes must not show an item's state, though item 1 is pending.
  EXPECT_EQ(Read(file).find("pending"), std::string::npos);
  std::string json = Plain(id_);
  EXPECT_EQ(json.find("ExitPaused"), std::string::npos);
  EXPECT_EQ(json.find("ExitBytes"), std::string::npos);
  EXPECT_EQ(json.find("Feedback"), std::string::npos);
  EXPECT_EQ(json.find("\"Partial\""), std::string::npos);
  // rfind with position 0 is a starts-with test. It fixes the key order and shows two different
  // treatments of empty values: NoticeID, which would come first, is left out, while DraftID is
  // written as an empty string.
  EXPECT_EQ(json.rfind("{\"ID\":\"" + id_ + "\",\"DraftID\":\"\",\"Target\":", 0), 0u) << json;

  auto again = Open();
  auto d = again->get(id_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Items.size(), 2u);
  EXPECT_EQ(d->Items[1].State, "pending");
  EXPECT_TRUE(d->Items[1].AllowPartial);
  EXPECT_EQ(d->Scope.Pin, "AB:CD");
}

TEST_F(DeliveryShelfTest, OpeningPassesOverForeignFilesAndDropsInvalidRecords) {
  fs::create_directories(Dir());
  const std::string other = "b_" + std::string(32, 'B');  // upper-case hex is accepted
  const std::string mismatched = "b_" + std::string(32, 'c');
  const std::string empty = "b_" + std::string(32, 'd');
  const std::string invalid = "b_" + std::string(32, 'e');
  const std::string drafted = "b_" + std::string(32, 'f');
  {
    auto shelf = Open();
    ASSERT_TRUE(Put(*shelf, Record(other, {"unsent"})));
    ASSERT_TRUE(Put(*shelf, Record(id_, {"unsent"})));
    // write accepts this record without items, and the next one without a certificate; both are
    // sorted out only when a shelf is opened.
    ASSERT_TRUE(Put(*shelf, Record(empty, {})));
    auto bad = Record(invalid, {"unsent"});
    bad.Certificate.clear();
    ASSERT_TRUE(Put(*shelf, bad));
    auto d = Record(drafted, {"unsent"});
    d.DraftID = "will be set";
    ASSERT_TRUE(Put(*shelf, d));
  }
  // The copy unseals properly, but the ID inside is still that of id_ and does not match the new
  // file name.
  fs::copy_file(Dir() / (id_ + ".lan"), Dir() / (mismatched + ".lan"));
  Write(Dir() / ("b_" + std::string(32, '1') + ".lan"), "not sealed");
  // Here the content is good and the name is not: "short" is not 32 hex digits.
  Write(Dir() / "b_short.lan", Read(Dir() / (id_ + ".lan")));
  fs::create_directory(Dir() / ("b_" + std::string(32, '2') + ".lan"));

  // A draft that still exists: its record never started and goes.
  auto drafts = openDraftShelf(app_ / "unsent", Paired(), *sealer_, clock_);
  draftSource src;
  src.auth = Paired();
  src.peer = kPeer;
  src.content.Kind = "text";
  src.content.Text = "x";
  std::string draftID;
  ASSERT_TRUE(drafts->saveAs(
      src, [] { return Paired(); }, &draftID));
  {
    // Opened without drafts, so the placeholder DraftID does not cost the record its place and it
    // can be given the real one.
    auto shelf = Open();
    auto d = *shelf->get(drafted);
    d.DraftID = draftID;
    ASSERT_TRUE(Put(*shelf, d));
  }

  auto shelf = Open(Paired(), drafts.get());
  EXPECT_TRUE(shelf->get(id_));
  EXPECT_TRUE(shelf->get(other));
  EXPECT_FALSE(shelf->get(mismatched));
  EXPECT_FALSE(shelf->get(empty));
  EXPECT_FALSE(shelf->get(invalid));
  EXPECT_FALSE(shelf->get(drafted));
  // Being left out of the index does not mean being deleted. Files that are mismatched, empty,
  // unsealable or badly named stay on disk; only the record that fails validation and the one
  // whose draft still exists are removed.
  EXPECT_TRUE(fs::exists(Dir() / (mismatched + ".lan")));
  EXPECT_TRUE(fs::exists(Dir() / (empty + ".lan")));
  EXPECT_FALSE(fs::exists(Dir() / (invalid + ".lan")));
  EXPECT_FALSE(fs::exists(Dir() / (drafted + ".lan")));
  EXPECT_TRUE(drafts->holds(draftID));
  EXPECT_TRUE(fs::exists(Dir() / ("b_" + std::string(32, '1') + ".lan")));
  EXPECT_TRUE(fs::exists(Dir() / "b_short.lan"));

  // A new receipt epoch drops every record.
  config::Config next = Paired();
  // The stored records carry epoch 0, so 9 matches none of them.
  next.ReceiptEpoch = 9;
  shelf->changed(next);
  EXPECT_TRUE(shelf->records().empty());
  EXPECT_FALSE(fs::exists(Dir() / (id_ + ".lan")));
}

TEST_F(DeliveryShelfTest, MarkMovesItemsOnlyForward) {
  auto shelf = Open();
  ASSERT_TRUE(Put(*shelf, Record(id_, {"unsent", "pending", "delivered", "pending"})));
  EXPECT_TRUE(shelf->mark(id_, 0, "pending").error().Is(errScopeChanged));  // not claimed
  ASSERT_TRUE(shelf->claim(id_));
  EXPECT_FALSE(shelf->claim(id_));
  struct Case {
    size_t index;
    const char* state;
    const Error* error;  // nullptr: succeeds
    const char* after;
    bool allowPartial;
  };
  // The rows share one record and run in order, so each starts from what the previous ones left.
  // Item 0 is refused twice, stays "unsent", and can therefore still become "pending" in the last
  // row. Cancelling item 1 succeeds but leaves it "pending", since its arrival is unknown; only
  // AllowPartial goes. Cancelling the delivered item 2 succeeds and changes nothing. Index 9 lies
  // past the four items, so its last two columns are not checked.
  const Case cases[] = {
      {9, "pending", &errScopeChanged, "", false},
      {0, "unsent", &errLedgerWrite, "unsent", true},
      {0, "delivered", &errCheckHome, "unsent", true},
      {1, "pending", &errCheckHome, "pending", true},
      {2, "cancelled", nullptr, "delivered", true},
      {1, "cancelled", nullptr, "pending", false},  // check-only from now on
      {1, "cancelled", nullptr, "pending", false},
      {3, "delivered", nullptr, "delivered", true},
      {0, "pending", nullptr, "pending", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " -> " + c.state);
    shelf->partialHint(id_, 1, 512);
    auto st = shelf->mark(id_, c.index, c.state);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.error));
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    if (c.index < 4) {
      auto d = shelf->get(id_);
      EXPECT_EQ(d->Items[c.index].State, c.after);
      EXPECT_EQ(d->Items[c.index].AllowPartial, c.allowPartial);
    }
  }
  // The first shelf still holds its claim here, so these states were stored by the marks
  // themselves and did not wait for a release.
  auto d = Open()->get(id_);  // as written
  EXPECT_EQ(d->Items[0].State, "pending");
  EXPECT_FALSE(d->Items[1].AllowPartial);
  EXPECT_EQ(d->Items[3].State, "delivered");
}

// A confirmation kept back is seen at once in memory, reaches the disk
// with the next item's start (one journal write for both) or at the end
// of the claim, and a shelf opened before then finds the item pending.
TEST_F(DeliveryShelfTest, KeptBackConfirmationIsWrittenWithTheNextChange) {
  auto shelf = Open();
  ASSERT_TRUE(Put(*shelf, Record(id_, {"unsent", "unsent", "unsent"})));
  ASSERT_TRUE(shelf->claim(id_));
  EXPECT_TRUE(shelf->markDeliveredWithNext(id_, 0).error().Is(errCheckHome)) << "never started";
  ASSERT_TRUE(shelf->mark(id_, 0, "pending"));
  ASSERT_TRUE(shelf->markDeliveredWithNext(id_, 0));
  EXPECT_EQ(shelf->get(id_)->Items[0].State, "delivered");
  EXPECT_EQ(Open()->get(id_)->Items[0].State, "pending") << "kept back until the next change";

  ASSERT_TRUE(shelf->mark(id_, 1, "pending"));
  auto both = Open()->get(id_);
  EXPECT_EQ(both->Items[0].State, "delivered");
  EXPECT_EQ(both->Items[1].State, "pending");

  // No further item is started after this, which leaves release as the step that has to write the
  // confirmation.
  ASSERT_TRUE(shelf->markDeliveredWithNext(id_, 1));
  EXPECT_EQ(Open()->get(id_)->Items[1].State, "pending");
  shelf->release(id_);
  EXPECT_EQ(Open()->get(id_)->Items[1].State, "delivered") << "written at the claim's end";
  EXPECT_TRUE(shelf->markDeliveredWithNext(id_, 1).error().Is(errScopeChanged)) << "not claimed";
}

TEST_F(DeliveryShelfTest, PartialHintsLiveInMemoryOnly) {
  auto shelf = Open();
  ASSERT_TRUE(Put(*shelf, Record(id_, {"unsent", "pending"})));
  ASSERT_TRUE(shelf->claim(id_));
  shelf->partialHint(id_, 0, 100);  // unsent: nothing
  EXPECT_FALSE(shelf->get(id_)->Items[0].Partial);
  auto before = *shelf->get(id_);
  shelf->partialHint(id_, 1, 100);
  EXPECT_EQ(shelf->get(id_)->Items[1].Partial, 100);
  EXPECT_TRUE(shelf->get(id_)->hasPartial());
  EXPECT_FALSE(before.Items[1].Partial);  // the earlier copy is unchanged
  EXPECT_EQ(Plain(id_).find("\"Partial\""), std::string::npos);
  // The item stays "pending" after this; what the cancel takes away is the breakpoint.
  ASSERT_TRUE(shelf->mark(id_, 1, "cancelled"));
  EXPECT_FALSE(shelf->get(id_)->Items[1].Partial);
}

TEST_F(DeliveryShelfTest, CancelBatchWritesOnceAndHoldsWhenTheWriteFails) {
  auto shelf = Open();
  ASSERT_TRUE(Put(*shelf, Record(id_, {"unsent", "pending"})));
  ASSERT_TRUE(shelf->claim(id_));
  ASSERT_TRUE(shelf->cancelBatch(id_));
  fs::path file = Dir() / (id_ + ".lan");
  // Taken after the first cancel, so that only a rewrite by the second one could change it.
  ino_t first = Inode(file);
  ASSERT_TRUE(shelf->cancelBatch(id_));
  EXPECT_EQ(Inode(file), first);  // not written again
  auto d = shelf->get(id_);
  EXPECT_EQ(d->Items[0].State, "cancelled");
  // Only the unsent item becomes "cancelled". The pending one may already have arrived, so it
  // keeps its state and loses the permission to continue partially.
  EXPECT_EQ(d->Items[1].State, "pending");
  EXPECT_FALSE(d->Items[1].AllowPartial);
  EXPECT_TRUE(shelf->requireGap(id_).error().Is(errScopeChanged));

  const std::string full = "b_" + std::string(32, '9');
  ASSERT_TRUE(Put(*shelf, Record(full, {"unsent"})));
  ASSERT_TRUE(shelf->claim(full));
  sealer_->failSeal = true;  // the disk is "full"
  auto st = shelf->cancelBatch(full);
  sealer_->failSeal = false;
  ASSERT_FALSE(st);
  // The text says that the local delivery record could not be updated, that sending has stopped,
  // and that the whole batch should not be sent again.
  EXPECT_EQ(st.error().message(), "无法更新本机交付记录，已停止发送。请勿整批重发");
  // The cancellation holds in memory although it could not be stored, and so the mark that follows
  // is refused and the unsent item cannot start.
  EXPECT_TRUE(shelf->get(full)->BatchCancelled);
  EXPECT_TRUE(shelf->mark(full, 0, "pending").error().Is(errCheckHome));
  EXPECT_EQ(Count(Dir()), 2u);  // no temporary left behind
}

TEST_F(DeliveryShelfTest, TheExitHoldRecordsTheBytesInFlight) {
  auto shelf = Open();
  const std::string idle = "b_" + std::string(32, '7');
  ASSERT_TRUE(Put(*shelf, Record(id_, {"unsent", "unsent"})));
  ASSERT_TRUE(Put(*shelf, Record(idle, {"unsent"})));
  ASSERT_TRUE(shelf->claim(id_));
  auto copy = *shelf->get(id_);
  ASSERT_TRUE(shelf->mark(id_, 0, "pending"));
  EXPECT_EQ(copy.Items[0].State, "unsent");  // a copy taken before mark

  transfer::View inFlight;
  inFlight.Batch = id_;
  inFlight.Index = 0;
  inFlight.Size = 10000;
  inFlight.Bytes = 4096;
  inFlight.Sending = true;
  transfer::View other = inFlight;
  // The idle record gets a view with bytes in flight too, so that only its missing claim can keep
  // it from being paused.
  other.Batch = idle;
  ASSERT_TRUE(shelf->holdForExit({inFlight, other}));
  EXPECT_TRUE(shelf->closing());
  EXPECT_TRUE(shelf->mark(id_, 1, "pending").error().Is(errCheckHome));
  EXPECT_TRUE(shelf->resumeAfterExit(id_).error().Is(errScopeChanged));
  // This record exists and nobody has claimed it; the claim fails because the hold has closed the
  // shelf.
  EXPECT_FALSE(shelf->claim(idle));

  std::string json = Plain(id_);
  EXPECT_NE(json.find("\"ExitPaused\":true"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ExitBytes\":4096"), std::string::npos) << json;
  EXPECT_EQ(Plain(idle).find("ExitPaused"), std::string::npos);  // not claimed: untouched

  auto reopened = Open();
  auto d = reopened->get(id_);
  EXPECT_TRUE(d->ExitPaused);
  EXPECT_EQ(d->Items[0].ExitBytes, 4096);
  // The first shelf never released its claim, yet this one succeeds: claims live in a shelf's
  // memory and are not stored with the record.
  ASSERT_TRUE(reopened->claim(id_));
  ASSERT_TRUE(reopened->resumeAfterExit(id_));
  // One search covers both keys: ExitPaused is back to false and ExitBytes to 0, and at those
  // values they are omitted.
  EXPECT_EQ(Plain(id_).find("Exit"), std::string::npos);
}

}  // namespace
}  // namespace murvane::app
