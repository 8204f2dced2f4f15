/*
 * Runs ReceiveView against real receipt files in a temporary folder, with a fake clock for
 * everything that depends on age. makeBatch works out the names and fingerprints of a batch, and
 * the fixture's claim then plays the receiving side: pending receipt first, Claim second,
 * delivered receipt last. A restart is played by building another ReceiveView over the same folder
 * and calling Load, so state passes between the two through files alone. Cards are compared whole,
 * revision included, which makes most checks sensitive to any change in what an entry holds.
 */
#include "lan/receive_view.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/routes.h"
#include "core/files.h"
#include "lan/receipt_messages.h"
#include "lan/receipt_records.h"
#include "lan/test_util.h"

namespace murvane::lan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The route, the batch metadata and the peer passed to Claim all use this one sender; a card shows
// only while they agree with the configuration.
constexpr const char* kSender = "android-1";

// The LAN route set here is what lets the cards of kSender appear:
// CardsFollowThePeerTheBatchAndItsCancelState swaps it for a relay route and the same batch shows
// nothing.
config::Config allowedConfig() {
  config::Config cfg;
  cfg.Token = "tok";
  cfg.DeviceID = "win-1";
  cfg.GroupGeneration = 4;
  config::SetRoute(cfg, kSender, config::ChannelLAN, "10.0.0.2:18443");
  return cfg;
}

// A batch of the sender with its receipt files written as the book would.
struct Batch {
  // A full path, while the locators are bare file names that claim joins to the folder. The view
  // key of the batch is derived from it with receiveBatchID.
  std::string cancelPath;
  std::vector<std::string> locators;
  std::vector<std::string> fingerprints;
};

// Computes names only and touches no file; claim creates the receipts. The tag fills the batch id,
// so two batches in one test need different tags, and total also fixes how many locators there
// are.
Batch makeBatch(const fs::path& dir, const config::Config& cfg, char tag, int64_t total) {
  Batch b;
  protocol::TransferMeta meta;
  meta.batch_id = "b_" + std::string(32, tag);
  meta.batch_total = total;
  meta.from_device_id = kSender;
  meta.to_device_id = cfg.DeviceID;
  b.cancelPath = (dir / CancelName(cfg, meta)).string();
  for (int64_t i = 0; i < total; i++) {
    // The index is the only field that changes between items, so it must be set before ReceiptName
    // for each item to get a name of its own.
    meta.batch_index = i;
    b.locators.push_back(ReceiptName(cfg, meta));
    // Takes the locator that was just pushed, so the two vectors stay parallel and item i is
    // described by entry i of both.
    b.fingerprints.push_back(ReceiptFingerprint(b.locators.back(), total, 1, std::string(64, '0')));
  }
  return b;
}

class ReceiveViewTest : public ::testing::Test {
 protected:
  // Claims item i of b with a pending receipt, then marks it delivered.
  std::shared_ptr<receiveBatch> claim(ReceiveView& view, const Batch& b, size_t i, bool deliver) {
    fs::path p = dir_.path() / b.locators[i];
    // Expects a newly created receipt, so a test may pass each index of a batch only once per
    // folder.
    EXPECT_EQ(CreatePendingReceipt(p, "pending:" + b.fingerprints[i]).result,
              PendingResult::kCreated);
    auto entry =
        view.Claim(b.cancelPath, receivePeer(kSender, cfg_),
                   static_cast<int64_t>(b.locators.size()), b.locators[i], b.fingerprints[i]);
    if (deliver) {
      EXPECT_TRUE(ReplaceReceipt(p, "delivered:" + b.fingerprints[i]));
      // Replacing the file does not reach the view, so the counter is raised by hand, as a caller
      // must after a delivery. A view built later gets the same number from Load, which counts the
      // receipts. The null test covers a refused claim.
      if (entry) {
        entry->saved.fetch_add(1);
      }
    }
    return entry;
  }

  // Reads the actual record at the path, so Load sees a cancellation that a test stored with
  // writeBatchRecord.
  ReceiveView::CancelledFunc cancelled() {
    return [](const std::string& path) { return readBatchRecord(path, kCancelPrefix); };
  }

  TempDir dir_;
  FakeClock clock_;
  config::Config cfg_ = allowedConfig();
};

TEST_F(ReceiveViewTest, PartlySavedBatchShowsOneCardThatSurvivesARestartAndCanBeDismissed) {
  ReceiveView view(dir_.path(), clock_);
  auto b = makeBatch(dir_.path(), cfg_, 'a', 3);
  ASSERT_NE(claim(view, b, 0, true), nullptr);
  ASSERT_NE(claim(view, b, 1, true), nullptr);

  // An empty Busy leaves both functions unset, which stands for no batch being busy.
  auto cards = view.Cards(cfg_, {}, nullptr);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Key, CardKey(receiveBatchID(b.cancelPath)));
  EXPECT_EQ(cards[0].Total, 3);
  EXPECT_EQ(cards[0].Saved, 2);
  // One of the three items is still missing (3 - 2 = 1), yet nothing is pending, because the third
  // item was never claimed.
  EXPECT_EQ(cards[0].Pending, 0);
  EXPECT_FALSE(cards[0].Cancelled);
  EXPECT_FALSE(cards[0].Unconfirmed);

  // Time passes before the restart so that the equality below also proves that neither the card
  // nor its revision depends on when the index was loaded.
  clock_.Advance(std::chrono::hours(1));
  ReceiveView restarted(dir_.path(), clock_);
  restarted.Load(cancelled());
  auto again = restarted.Cards(cfg_, {}, nullptr);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], cards[0]);

  auto stale = again;
  // Only the revision differs, so the refusal shows that a matching key is not enough. The
  // unchanged list is accepted right after, which also proves that the refused call altered
  // nothing.
  stale[0].Revision = std::string(32, '0');
  auto refused = restarted.Dismiss(stale, true, cfg_, {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kMsgViewChanged);
  ASSERT_TRUE(restarted.Dismiss(again, true, cfg_, {}, false));
  EXPECT_TRUE(restarted.Cards(cfg_, {}, nullptr).empty());

  ReceiveView third(dir_.path(), clock_);
  third.Load(cancelled());
  EXPECT_TRUE(third.Cards(cfg_, {}, nullptr).empty());
  // Dismissing hides the card but keeps the entry and its items, so that a later item can join the
  // same batch.
  ASSERT_EQ(third.entries().size(), 1u);
  // A dismissed batch that receives another item is shown again.
  ASSERT_NE(claim(third, b, 2, false), nullptr);
  EXPECT_EQ(third.Cards(cfg_, {}, nullptr).size(), 1u);
}

TEST_F(ReceiveViewTest, CardsFollowThePeerTheBatchAndItsCancelState) {
  ReceiveView view(dir_.path(), clock_);
  auto b = makeBatch(dir_.path(), cfg_, 'b', 3);
  ASSERT_NE(claim(view, b, 0, true), nullptr);
  const std::string batch = receiveBatchID(b.cancelPath);
  // Busy is asked with the batch's view key, not with the card's Key, which is CardKey of it.
  auto is = [&](const std::string& x) { return x == batch; };

  EXPECT_TRUE(view.Cards(cfg_, {.admitted = is, .gapHeld = nullptr}, nullptr).empty())
      << "item in flight";
  EXPECT_TRUE(view.Cards(cfg_, {.admitted = nullptr, .gapHeld = is}, nullptr).empty())
      << "live gap";

  // Works on a copy of the configuration. Cards applies the filter on each call and stores
  // nothing, so the unchanged cfg_ brings the card back.
  auto hiddenCfg = cfg_;
  hiddenCfg.HiddenDeviceIDs.push_back(kSender);
  EXPECT_TRUE(view.Cards(hiddenCfg, {}, nullptr).empty());
  EXPECT_EQ(view.Cards(cfg_, {}, nullptr).size(), 1u) << "shown again once not hidden";

  auto lanOff = cfg_;
  config::SetRoute(lanOff, kSender, config::ChannelRelay, "");
  EXPECT_TRUE(view.Cards(lanOff, {}, nullptr).empty());

  // A cancelled batch shows even while its gap is still registered.
  view.entries()[0]->stop.store(1);
  auto cards = view.Cards(cfg_, {.admitted = nullptr, .gapHeld = is}, nullptr);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].Cancelled);

  // 24 * 7 hours are exactly 604,800,000 ms, the value of kViewRecentMillis, so an entry whose age
  // equals the limit already counts as too old.
  clock_.Advance(std::chrono::hours(24 * 7));
  EXPECT_TRUE(view.Cards(cfg_, {}, nullptr).empty()) << "older than 7 days";
}

TEST_F(ReceiveViewTest, LoadKeepsOnlyWhatTheReceiptsProve) {
  auto b = makeBatch(dir_.path(), cfg_, 'c', 3);
  auto d = makeBatch(dir_.path(), cfg_, 'd', 2);
  auto e = makeBatch(dir_.path(), cfg_, 'e', 2);
  {
    // The inner scope ends this view before the files are changed, so what follows can only come
    // from the index and the receipts.
    ReceiveView view(dir_.path(), clock_);
    ASSERT_NE(claim(view, b, 0, true), nullptr);
    ASSERT_NE(claim(view, d, 0, false), nullptr);
    ASSERT_NE(claim(view, e, 0, false), nullptr);
  }
  // A receipt replaced while the program was not running drops its batch.
  ASSERT_TRUE(ReplaceReceipt(dir_.path() / d.locators[0], "pending:" + std::string(64, '9')));
  ASSERT_TRUE(writeBatchRecord(e.cancelPath, kCancelPrefix, 2));
  ReceiveView view(dir_.path(), clock_);
  view.Load(cancelled());
  // Three batches were stored and d is dropped, since its receipt no longer carries the
  // fingerprint listed for it. The other two keep their order, newest first: e, then b.
  ASSERT_EQ(view.entries().size(), 2u);
  EXPECT_EQ(view.entries()[0]->Batch, receiveBatchID(e.cancelPath));
  EXPECT_EQ(view.entries()[0]->stop.load(), 1);
  EXPECT_EQ(view.entries()[1]->Batch, receiveBatchID(b.cancelPath));
  EXPECT_EQ(view.entries()[1]->saved.load(), 1);

  // An unreadable cancel record marks the batch unconfirmed.
  ReceiveView doubtful(dir_.path(), clock_);
  // This reader fails for every path, so the record written for e is not consulted. The entries
  // stay and still show cards, because doubt about a cancellation is no reason to drop them.
  doubtful.Load([](const std::string&) -> Result<uint64_t> { return Fail(errCancelUnconfirmed); });
  ASSERT_EQ(doubtful.entries().size(), 2u);
  auto cards = doubtful.Cards(cfg_, {}, nullptr);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_TRUE(cards[0].Unconfirmed);
}

// Load returns nothing, so a bad index shows only as an empty list. The oversized case is 524,288
// spaces and two brackets, 524,290 bytes, two more than kMaxViewIndexBytes.
TEST_F(ReceiveViewTest, DamagedOrOversizedIndexStartsEmpty) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"too large", "[" + std::string(kMaxViewIndexBytes, ' ') + "]"},
      {"not a list", "{}"},
      {"wrong type", R"([{"Batch":"x","Peer":"y","Total":"3","Updated":0,"Items":[]}])"},
      {"truncated", "[{"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileAtomic(dir_.path() / kReceiveViewFile, c.content, 0600));
    ReceiveView view(dir_.path(), clock_);
    view.Load(cancelled());
    EXPECT_TRUE(view.entries().empty()) << c.name;
  }
}

TEST_F(ReceiveViewTest, LimitsOfTheView) {
  ReceiveView view(dir_.path(), clock_);
  auto big = makeBatch(dir_.path(), cfg_, 'f', 1);
  // 2048 + 1 = 2049 is the first total out of range. The refusal must come before an entry is
  // added, as the empty list below confirms.
  EXPECT_EQ(view.Claim(big.cancelPath, receivePeer(kSender, cfg_), kMaxViewTotal + 1,
                       big.locators[0], big.fingerprints[0]),
            nullptr);
  EXPECT_TRUE(view.entries().empty());

  // A batch claimed with another total or peer than it was recorded with
  // stays as it was.
  auto b = makeBatch(dir_.path(), cfg_, '1', 2);
  ASSERT_NE(claim(view, b, 0, false), nullptr);
  EXPECT_EQ(
      view.Claim(b.cancelPath, receivePeer(kSender, cfg_), 5, b.locators[1], b.fingerprints[1]),
      nullptr);
  EXPECT_EQ(view.Claim(b.cancelPath, std::string(64, '7'), 2, b.locators[1], b.fingerprints[1]),
            nullptr);
  ASSERT_EQ(view.entries().size(), 1u);
  EXPECT_EQ(view.entries()[0]->Items.size(), 1u);

  // At most 64 batches: the oldest leaves the list.
  for (int i = 0; i < 70; i++) {
    // Built by hand instead of by makeBatch, with no receipt behind it: Claim does not need the
    // file, only Load tests for it. The view key is the part after "cancel-", hence the bare hash
    // expected below.
    std::string path = (dir_.path() / ("cancel-" + Sha256Hex(std::to_string(i)))).string();
    ASSERT_NE(view.Claim(path, receivePeer(kSender, cfg_), 2, Sha256Hex("l" + std::to_string(i)),
                         std::string(64, 'a')),
              nullptr);
  }
  // The refused batch left no entry, so b and the 70 new ones make 71. The 7 oldest leave, b and
  // numbers 0 to 5, and 6 to 69 remain.
  EXPECT_EQ(view.entries().size(), kMaxViewBatches);
  EXPECT_EQ(view.entries()[0]->Batch, Sha256Hex("69"));
}

TEST_F(ReceiveViewTest, DismissAllNeedsTheExactListAndUndoesAFailedSave) {
  ReceiveView view(dir_.path(), clock_);
  auto a = makeBatch(dir_.path(), cfg_, '2', 2);
  auto b = makeBatch(dir_.path(), cfg_, '3', 2);
  ASSERT_NE(claim(view, a, 0, true), nullptr);
  ASSERT_NE(claim(view, b, 0, true), nullptr);
  auto cards = view.Cards(cfg_, {}, nullptr);
  ASSERT_EQ(cards.size(), 2u);

  // The same two cards in another order are refused, and so is a part of the list.
  std::vector<ReceiveCard> reversed{cards[1], cards[0]};
  EXPECT_FALSE(view.Dismiss(reversed, false, cfg_, {}, false));
  EXPECT_FALSE(view.Dismiss({cards[0]}, false, cfg_, {}, false));
  EXPECT_FALSE(view.Dismiss(cards, false, cfg_, {}, true)) << "book closed";

  // The folder is gone: the save fails and the dismissal is undone.
  TempDir other;
  fs::path gone = other.path() / "gone";
  fs::create_directory(gone);
  fs::copy(dir_.path(), gone, fs::copy_options::recursive);
  ReceiveView moved(gone, clock_);
  moved.Load(cancelled());
  // Equal cards, revisions included, mean that the Dismiss below passes the comparison and can
  // fail only at the save.
  ASSERT_EQ(moved.Cards(cfg_, {}, nullptr), cards);
  fs::remove_all(gone);
  auto failed = moved.Dismiss(cards, false, cfg_, {}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind(std::string(kMsgViewSaveFailed), 0), 0u);
  // Without the undo the card would vanish here and return after a restart, since the stored index
  // never learned of the dismissal.
  EXPECT_EQ(moved.Cards(cfg_, {}, nullptr), cards);

  ASSERT_TRUE(view.Dismiss(cards, false, cfg_, {}, false));
  EXPECT_TRUE(view.Cards(cfg_, {}, nullptr).empty());
  // With no card left, the empty list is the exact current list, so dismissing it succeeds.
  EXPECT_TRUE(view.Dismiss({}, false, cfg_, {}, false));
}

// The stored index, written item by item as the batches grow, a claim
// is taken back and a card dismissed, is the JSON of the view's entries
// in every one of those states.
TEST_F(ReceiveViewTest, StoredIndexIsTheJsonOfTheEntriesAsTheyGrow) {
  ReceiveView view(dir_.path(), clock_);
  Batch a = makeBatch(dir_.path(), cfg_, 'a', 4);
  Batch b = makeBatch(dir_.path(), cfg_, 'b', 3);
  // Builds the text from the entries alone, without the cached itemsText, so a stale cache shows
  // as a difference. Keys are added in stored order because the comparison is by text, and
  // Dismissed appears only when true.
  auto expected = [&] {
    OrderedJson list = OrderedJson::array();
    for (const auto& e : view.entries()) {
      OrderedJson items = OrderedJson::array();
      for (const auto& it : e->Items) {
        items.push_back({{"Locator", it.Locator}, {"Fingerprint", it.Fingerprint}});
      }
      OrderedJson o = {{"Batch", e->Batch},
                       {"Peer", e->Peer},
                       {"Total", e->Total},
                       {"Updated", e->Updated},
                       {"Items", items}};
      if (e->Dismissed) {
        o["Dismissed"] = true;
      }
      list.push_back(std::move(o));
    }
    return WriteJson(list);
  };
  EXPECT_EQ(*view.Text(), "[]");
  claim(view, a, 0, true);
  EXPECT_EQ(*view.Text(), expected());
  claim(view, b, 0, false);
  // Batch a grows again after b was added, which moves it back to the front and appends to items
  // that an earlier Text call had already put into text.
  claim(view, a, 1, false);
  EXPECT_EQ(*view.Text(), expected());
  auto entry = claim(view, a, 2, false);
  EXPECT_EQ(*view.Text(), expected());
  // The preceding Text call covered all three items of a, so the cached form has to shrink along
  // with the list.
  view.Unclaim(entry, a.locators[2]);
  ASSERT_EQ(entry->Items.size(), 2u);
  EXPECT_EQ(*view.Text(), expected());
  entry->Dismissed = true;
  EXPECT_EQ(*view.Text(), expected());
  ASSERT_TRUE(view.Save());
  EXPECT_EQ(ReadFile(dir_.path() / kReceiveViewFile).value_or(""), expected());
  ReceiveView loaded(dir_.path(), clock_);
  loaded.Load([](const std::string&) { return uint64_t{0}; });
  ASSERT_EQ(loaded.entries().size(), 2u);
  // expected() still walks the entries of view, so this compares the loaded index with the one
  // that was saved.
  EXPECT_EQ(*loaded.Text(), expected()) << "read back as written";
}

}  // namespace
}  // namespace murvane::lan
