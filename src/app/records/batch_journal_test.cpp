/*
 * Drives a delivery shelf through item changes and checks what ends up in the sealed record file
 * and in the journal beside it. The tests write and claim a record, mark items, then open a second
 * shelf on the same folder, so the states compared come from disk and not from the first shelf's
 * memory. Between the two they cut or replace the files, make sealing fail or lower the journal's
 * bound. A changed inode number of the record file tells a rewrite of the whole record from an
 * append to the journal.
 */
#include "app/records/batch_journal.h"

#include <sys/stat.h>

#include "app/errors.h"
#include "app/records/delivery_shelf.h"
#include "app/records/delivery_test_util.h"
#include "app/records/records_test_util.h"
#include "config/peer_groups.h"
#include "core/deferred.h"

namespace murvane::app {
namespace {

using testing::RecordID;
using testing::RecordOf;
using testing::RecordsTest;

class BatchJournalTest : public RecordsTest {
 protected:
  fs::path Dir() { return app_ / "lan-outbox"; }
  fs::path RecordFile(const std::string& id) { return Dir() / (id + ".lan"); }
  fs::path Journal(const std::string& id) { return Dir() / (id + ".journal"); }
  // Each call makes a new shelf on the same folder, with nothing carried over in memory from a
  // shelf that is still open.
  std::unique_ptr<deliveryShelf> Open() {
    return openDeliveryShelf(Dir(), nullptr, Paired(), *sealer_);
  }
  void Put(deliveryShelf& shelf, const delivery& d) {
    // The write takes the shelf's lock as an argument, so the lock is held until the helper
    // returns.
    auto lock = shelf.lock();
    ASSERT_TRUE(shelf.write(d, lock));
  }
  // A claimed record of the given item states on a new shelf.
  std::unique_ptr<deliveryShelf> Claimed(const std::string& id,
                                         const std::vector<std::string>& states) {
    auto shelf = Open();
    std::vector<testing::itemSpec> items;
    for (size_t i = 0; i < states.size(); ++i) {
      items.push_back({"/data/f" + std::to_string(i), states[i]});
    }
    Put(*shelf, RecordOf(id, items));
    // An ASSERT can only stand in a function that returns void, so a failed claim is reported here
    // with EXPECT and the shelf is still returned.
    EXPECT_TRUE(shelf->claim(id));
    return shelf;
  }
  // A missing record gives an empty list, so a comparison with the expected states fails instead
  // of dereferencing an empty optional.
  static std::vector<std::string> States(const std::optional<delivery>& d) {
    std::vector<std::string> out;
    if (d) {
      for (const auto& item : d->Items) out.push_back(item.State);
    }
    return out;
  }
  // Unseals the record file alone, without its journal, so a change that is only journaled does
  // not show in the text. The markers in angle brackets make a failure message say whether the
  // file was absent or did not unseal.
  std::string Plain(const std::string& id) {
    auto data = ReadFile(RecordFile(id));
    if (!data) return "<missing>";
    auto plain = sealer_->draftCrypt(AsBytes(*data), false);
    return plain ? std::string(plain->begin(), plain->end()) : "<sealed elsewhere>";
  }
  // A rewritten record is a new file put in the old one's place, so its inode number differs. 0
  // stands for a file that cannot be examined.
  static ino_t Inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  const std::string id_ = RecordID('a');
};

TEST_F(BatchJournalTest, ItemChangesAreJournaledAndFoldedWhenTheClaimEnds) {
  auto shelf = Claimed(id_, {"unsent", "unsent", "unsent"});
  // Taken after the record's first write, so that any later difference comes from the marks.
  const ino_t written = Inode(RecordFile(id_));
  ASSERT_TRUE(shelf->mark(id_, 0, "pending"));
  ASSERT_TRUE(shelf->mark(id_, 0, "delivered"));
  ASSERT_TRUE(shelf->mark(id_, 1, "pending"));
  ASSERT_TRUE(shelf->mark(id_, 1, "cancelled"));  // check-only from now on
  EXPECT_EQ(Inode(RecordFile(id_)), written) << "the record itself is not rewritten";
  EXPECT_EQ(Plain(id_).find("pending"), std::string::npos);
  ASSERT_TRUE(fs::exists(Journal(id_)));
  EXPECT_EQ(Mode(Journal(id_)), 0600u);
  EXPECT_EQ(Read(Journal(id_)).find("pending"), std::string::npos) << "sealed";

  auto reopened = Open();
  auto d = reopened->get(id_);
  // Cancelling item 1 after it was pending does not make it "cancelled": it stays "pending" and
  // only loses AllowPartial. Item 2 was never marked and keeps both of its stored values.
  EXPECT_EQ(States(d), (std::vector<std::string>{"delivered", "pending", "unsent"}));
  EXPECT_FALSE(d->Items[1].AllowPartial);
  EXPECT_TRUE(d->Items[2].AllowPartial);

  // The batch's end leaves the record alone, holding every change.
  shelf->release(id_);
  EXPECT_FALSE(fs::exists(Journal(id_)));
  // Only the record file is left: the journal was folded into it and no temporary file stayed
  // behind.
  EXPECT_EQ(Count(Dir()), 1u);
  EXPECT_NE(Plain(id_).find("\"State\":\"delivered\""), std::string::npos) << Plain(id_);
  EXPECT_EQ(States(Open()->get(id_)), (std::vector<std::string>{"delivered", "pending", "unsent"}));

  // So does the end of a user action, and the removal takes both files.
  ASSERT_TRUE(shelf->claim(id_));
  ASSERT_TRUE(shelf->mark(id_, 2, "pending"));
  ASSERT_TRUE(fs::exists(Journal(id_)));
  (void)shelf->completeAction(id_, true, std::nullopt);
  EXPECT_FALSE(fs::exists(Journal(id_)));
  EXPECT_EQ(States(Open()->get(id_)),
            (std::vector<std::string>{"delivered", "pending", "pending"}));
  ASSERT_TRUE(shelf->claim(id_));
  ASSERT_TRUE(shelf->mark(id_, 2, "delivered"));
  {
    // The block ends the lock's life right after the removal, before the folder is counted.
    auto lock = shelf->lock();
    ASSERT_TRUE(shelf->remove(id_, lock));
  }
  EXPECT_EQ(Count(Dir()), 0u);
}

TEST_F(BatchJournalTest, TheRecordIsRewrittenOnlyOnceTheJournalOutgrowsIt) {
  // The usual bound follows the record's size, so forty items make a record large enough that ten
  // changes stay well below it.
  auto shelf = Claimed(id_, std::vector<std::string>(40, "unsent"));
  const ino_t written = Inode(RecordFile(id_));
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(shelf->mark(id_, i, "pending"));
  }
  EXPECT_EQ(Inode(RecordFile(id_)), written) << "a journal far below its bound";

  setJournalBoundForTesting(400);
  // Puts the default bound back even when an ASSERT leaves the test early; otherwise the small
  // bound would reach the tests that run after this one.
  Deferred restore([] { setJournalBoundForTesting(0); });
  bool rewritten = false;
  for (size_t i = 10; i < 40 && !rewritten; ++i) {
    ASSERT_TRUE(shelf->mark(id_, i, "pending"));
    // The rewrite happens within the mark that reaches the bound, and the new record already holds
    // that change. So there is no journal until another change begins one.
    rewritten = Inode(RecordFile(id_)) != written;
    if (rewritten) {
      EXPECT_FALSE(fs::exists(Journal(id_))) << "begun again with the next change";
      EXPECT_NE(Plain(id_).find("pending"), std::string::npos);
    }
  }
  ASSERT_TRUE(rewritten);
  ASSERT_TRUE(shelf->mark(id_, 0, "delivered"));
  EXPECT_TRUE(fs::exists(Journal(id_)));
  auto d = Open()->get(id_);
  EXPECT_EQ(d->Items[0].State, "delivered");
  // The loop stops at the first rewrite, so how far the marks got depends on the frame sizes. The
  // last item is therefore compared with the live shelf, not with a fixed state.
  EXPECT_EQ(d->Items[39].State, shelf->get(id_)->Items[39].State);
  EXPECT_EQ(States(d), States(shelf->get(id_)));
}

// Each damage leaves a journal whose tail is not a whole sealed change: the
// changes before it count, it and what follows do not, and later changes
// go on from the last whole one.
TEST_F(BatchJournalTest, ATornTailIsIgnoredAndLaterChangesContinue) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::vector<std::string> read;  // the states read back
  };
  const std::vector<std::string> all = {"delivered", "pending", "unsent"};
  // The last frame holds item 1's "pending". Without it item 1 reads as "unsent", while both
  // changes of item 0 come earlier and still count.
  const std::vector<std::string> lastLost = {"delivered", "unsent", "unsent"};
  // The first three cases spoil the last change itself; the others add bytes after it, so no
  // change is lost. Lengths are little-endian: 00 00 00 40 is 0x40000000, or 1 GiB, far beyond the
  // file's end, and noise of 5a bytes likewise reads as a length of 0x5a5a5a5a. Strings with zero
  // bytes are given their size, since a plain literal would end at the first zero.
  const Case cases[] = {
      {"last byte cut", [](std::string& j) { j.pop_back(); }, lastLost},
      {"last frame cut in half", [](std::string& j) { j.resize(j.size() - 60); }, lastLost},
      {"a byte of the last frame changed", [](std::string& j) { j[j.size() - 20] ^= 0x01; },
       lastLost},
      {"half a length after the frames", [](std::string& j) { j += std::string("\x30\x00", 2); },
       all},
      {"a length beyond the end", [](std::string& j) { j += std::string("\x00\x00\x00\x40", 4); },
       all},
      {"noise after the frames", [](std::string& j) { j += std::string(200, '\x5a'); }, all},
      {"an empty frame", [](std::string& j) { j += std::string(4, '\0'); }, all},
  };
  char fill = '0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has a record of its own in the shared folder, so the damage of one does not touch
    // the next.
    const std::string id = RecordID(fill++);
    {
      auto shelf = Claimed(id, {"unsent", "unsent", "unsent"});
      ASSERT_TRUE(shelf->mark(id, 0, "pending"));
      ASSERT_TRUE(shelf->mark(id, 0, "delivered"));
      ASSERT_TRUE(shelf->mark(id, 1, "pending"));
    }  // as if the process ended here, without its release
    std::string journal = Read(Journal(id));
    c.damage(journal);
    Write(Journal(id), journal);

    auto shelf = Open();
    EXPECT_EQ(States(shelf->get(id)), c.read);
    ASSERT_TRUE(shelf->claim(id));
    ASSERT_TRUE(shelf->mark(id, 2, "pending"));
    auto expected = c.read;
    expected[2] = "pending";
    // The new frame must start where the last whole one ends. Placed after the damaged bytes it
    // would never be reached, and item 2 would still read as "unsent".
    EXPECT_EQ(States(Open()->get(id)), expected);
    ASSERT_TRUE(shelf->mark(id, 0, "cancelled"));  // a delivered item stays delivered
    ASSERT_TRUE(shelf->mark(id, 2, "delivered"));
    expected[2] = "delivered";
    EXPECT_EQ(States(Open()->get(id)), expected);
  }
}

TEST_F(BatchJournalTest, JournalsThatFollowNoRecordAreDropped) {
  // A journal of an older record file: the record was rewritten, and the
  // journal stayed behind (a crash before its removal).
  {
    auto shelf = Claimed(id_, {"unsent", "unsent"});
    ASSERT_TRUE(shelf->mark(id_, 0, "pending"));
    // These frames follow the record as it was before the cancellation, whose rewrite changes the
    // digest they are tied to.
    const std::string old = Read(Journal(id_));
    ASSERT_TRUE(shelf->cancelBatch(id_));
    EXPECT_FALSE(fs::exists(Journal(id_)));
    Write(Journal(id_), old);
    ::chmod(Journal(id_).c_str(), 0600);
  }
  // A journal whose record is gone (a crash within a removal).
  const std::string removed = RecordID('b');
  {
    auto shelf = Claimed(removed, {"unsent"});
    ASSERT_TRUE(shelf->mark(removed, 0, "pending"));
  }
  fs::remove(RecordFile(removed));
  // A journal that is there but cannot be read: its record's state is not
  // known, so the record is not loaded and both stay.
  const std::string unreadable = RecordID('c');
  { auto shelf = Claimed(unreadable, {"unsent"}); }
  // No change was marked, so the journal's path is still free. A directory there cannot be read as
  // a file whatever the user's rights, which removing read permission would not ensure for root.
  fs::create_directory(Journal(unreadable));

  auto shelf = Open();
  auto d = shelf->get(id_);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->BatchCancelled);
  // The cancellation of the batch turns the unsent item into "cancelled". The one already started
  // stays "pending" and can only be checked from then on.
  EXPECT_EQ(States(d), (std::vector<std::string>{"pending", "cancelled"}));
  EXPECT_FALSE(d->Items[0].AllowPartial);
  EXPECT_FALSE(fs::exists(Journal(id_)));
  EXPECT_FALSE(fs::exists(Journal(removed)));
  EXPECT_FALSE(shelf->get(unreadable));
  EXPECT_TRUE(fs::exists(RecordFile(unreadable)));
  EXPECT_TRUE(fs::exists(Journal(unreadable)));
}

// A failed write leaves the journal's end unknown: the next change rewrites
// the whole record, with what the process holds (a cancellation included).
TEST_F(BatchJournalTest, AfterAFailedWriteTheNextChangeRewritesTheRecord) {
  auto shelf = Claimed(id_, {"unsent", "unsent", "unsent"});
  ASSERT_TRUE(shelf->mark(id_, 0, "pending"));
  sealer_->failSeal = true;
  auto st = shelf->mark(id_, 0, "delivered");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errLedgerWrite));
  // A confirmation that could not be written is not kept in memory either, so the item still
  // counts as open. The cancellation below behaves differently and holds despite the same error.
  EXPECT_EQ(shelf->get(id_)->Items[0].State, "pending");
  EXPECT_TRUE(shelf->mark(id_, 1, "cancelled").error().Is(errLedgerWrite));
  EXPECT_EQ(shelf->get(id_)->Items[1].State, "cancelled") << "holds for the process";
  sealer_->failSeal = false;

  const ino_t before = Inode(RecordFile(id_));
  ASSERT_TRUE(shelf->mark(id_, 0, "delivered"));
  EXPECT_NE(Inode(RecordFile(id_)), before);
  EXPECT_FALSE(fs::exists(Journal(id_)));
  // Item 1 is "cancelled" on disk without a further mark of its own, because the rewrite stores
  // all that the shelf holds in memory.
  EXPECT_EQ(States(Open()->get(id_)),
            (std::vector<std::string>{"delivered", "cancelled", "unsent"}));
  ASSERT_TRUE(shelf->mark(id_, 2, "pending"));
  EXPECT_TRUE(fs::exists(Journal(id_))) << "journaled again";
  EXPECT_EQ(States(Open()->get(id_)),
            (std::vector<std::string>{"delivered", "cancelled", "pending"}));
}

// A record as the version before the journal wrote it: one sealed file.
TEST_F(BatchJournalTest, ARecordWithoutAJournalIsReadAndJournaledFromThere) {
  // Two different digests, so that the check on the second item also shows that the values were
  // not mixed up between items.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // The group key is computed from the same settings that the shelf is opened with, so the record
  // belongs to them.
  const std::string json =
      R"({"ID":")" + id_ +
      R"(","DraftID":"","Target":"Phone · …456789","Certificate":"ab:cd","Scope":{"Card":)"
      R"({"ID":"","Target":"","Summary":"","Expires":0},"Group":")" +
      config::WindowsGroupKey(Paired()) +
      R"(","Peer":"phone-123456789","Server":"https://relay.example","Pin":"AB:CD",)"
      R"("PeerVersion":3,"Disconnected":false,"Mask":1,"Content":{"Kind":"","Text":"",)"
      R"("PNGBytes":null,"Files":null,"Hash":""},"Files":null},"Epoch":0,"RequireGap":true,)"
      R"("Items":[{"Path":"/data/one","Identity":{"Volume":0,"High":0,"Low":0,"Size":10000,)"
      R"("Modified":0,"Digest":")" +
      a +
      R"("},"State":"delivered","AllowPartial":true},{"Path":"/data/two","Identity":)"
      R"({"Volume":0,"High":0,"Low":0,"Size":10000,"Modified":0,"Digest":")" +
      b + R"("},"State":"unsent","AllowPartial":true}]})";
  // The flag chooses the direction: true seals, while the fixture's Plain passes false to unseal.
  auto sealed = sealer_->draftCrypt(AsBytes(json), true);
  ASSERT_TRUE(sealed);
  // No shelf has been opened or written to yet in this test, so the folder is made by hand.
  fs::create_directories(Dir());
  Write(RecordFile(id_), std::string(sealed->begin(), sealed->end()));

  auto shelf = Open();
  auto d = shelf->get(id_);
  ASSERT_TRUE(d) << "the record is read";
  EXPECT_TRUE(d->RequireGap);
  EXPECT_EQ(States(d), (std::vector<std::string>{"delivered", "unsent"}));
  EXPECT_EQ(d->Items[1].Identity.Digest, b);
  ASSERT_TRUE(shelf->claim(id_));
  ASSERT_TRUE(shelf->mark(id_, 1, "pending"));
  EXPECT_EQ(States(Open()->get(id_)), (std::vector<std::string>{"delivered", "pending"}));
  shelf->release(id_);
  // With a start position of 0, rfind can only match at the beginning, so this tests the prefix:
  // the folded record still starts with the same fields in the same order.
  EXPECT_EQ(Plain(id_).rfind("{\"ID\":\"" + id_ + "\",\"DraftID\":\"\",\"Target\":", 0), 0u);
  EXPECT_EQ(States(Open()->get(id_)), (std::vector<std::string>{"delivered", "pending"}));
}

}  // namespace
}  // namespace murvane::app
