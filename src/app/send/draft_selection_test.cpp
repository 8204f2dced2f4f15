#include "app/send/draft_selection.h"

#include "app/records/records_test_util.h"

namespace murvane::app {
namespace {

using testing::RecordsTest;
using namespace std::chrono_literals;

class DraftSelectionTest : public RecordsTest {};

// A file request saved through the adapter comes back from a restarted shelf
// as the same request, with its times carried across the two clocks.
TEST_F(DraftSelectionTest, AFileRequestRoundTripsThroughTheShelf) {
  fs::create_directories(root_ / "src");
  fs::path a = root_ / "src" / "a.txt";
  Write(a, "payload");

  sendSelection r;
  r.clock = &clock_;
  r.auth = Paired();
  r.peer = kPeer;
  r.noticeID = std::string(32, 'c');
  r.content.Kind = "files";
  r.content.Files = {a.string()};
  r.approved = *clipboard::ApproveFiles(r.content.Files);
  r.expires = clock_.Monotonic() + 2h;
  r.displayID = "display_" + std::string(32, 'd');
  r.offer.Target = "Phone · …456789";

  draftSource src = draftSourceOf(r);
  EXPECT_EQ(src.noticeKey, r.noticeID);
  EXPECT_EQ(src.summary, "1 个文件 · a.txt");
  ASSERT_TRUE(src.expires.has_value());
  EXPECT_EQ(*src.expires, clock_.Now() + 2h);
  // The test answers as the request does, and keeps answering without it.
  config::Config hidden = Paired();
  hidden.HiddenDeviceIDs = {kPeer};
  EXPECT_TRUE(src.valid(Paired()));
  EXPECT_FALSE(src.valid(hidden));

  auto shelf = openDraftShelf(app_ / "unsent", Paired(), *sealer_, clock_);
  std::string id;
  ASSERT_TRUE(shelf->saveAs(
      src, [] { return Paired(); }, &id));
  auto cards = shelf->cards(Paired());
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Target, "Phone · …456789");
  EXPECT_EQ(cards[0].DisplayID, r.displayID);
  EXPECT_EQ(cards[0].Expires, UnixSeconds(clock_.Now() + 2h));

  clock_.Advance(10min);
  auto again = openDraftShelf(app_ / "unsent", Paired(), *sealer_, clock_);
  auto restored = again->restore(id, Paired());
  ASSERT_TRUE(restored) << restored.error().message();
  sendSelection back;
  back.clock = &clock_;
  restoreSelection(back, *restored);
  EXPECT_EQ(back.draftID, id);
  EXPECT_EQ(back.noticeID, r.noticeID);
  EXPECT_EQ(back.peer, kPeer);
  EXPECT_EQ(back.displayID, r.displayID);
  EXPECT_EQ(back.content.Files, r.content.Files);
  ASSERT_EQ(back.approved.size(), 1u);
  EXPECT_EQ(back.approved[0].size, 7);
  EXPECT_TRUE(back.valid(Paired()));
  // Start within 15 s; the draft's own end stays where it was, to the second.
  ASSERT_TRUE(back.deadline.has_value());
  EXPECT_EQ(*back.deadline, clock_.Monotonic() + 15s);
  ASSERT_TRUE(back.expires.has_value());
  EXPECT_EQ(*back.expires, *r.expires);
  EXPECT_FALSE(back.expired());
  clock_.Advance(15s);
  EXPECT_TRUE(back.expired());
}

// Without an expiry of its own a request saved at exit lasts a day; a text
// draft without a display ID comes back under "draft_" and its ID.
TEST_F(DraftSelectionTest, ATextRequestWithoutExpiry) {
  sendSelection r;
  r.clock = &clock_;
  r.auth = Paired();
  r.peer = kPeer;
  r.content.Kind = "text";
  r.content.Text = "hello";
  draftSource src = draftSourceOf(r);
  EXPECT_FALSE(src.expires.has_value());
  EXPECT_TRUE(src.noticeKey.empty());

  auto shelf = openDraftShelf(app_ / "unsent", Paired(), *sealer_, clock_);
  std::string id;
  ASSERT_TRUE(shelf->saveAs(
      src, [] { return Paired(); }, &id));
  auto restored = shelf->restore(id, Paired());
  ASSERT_TRUE(restored);
  sendSelection back;
  back.clock = &clock_;
  restoreSelection(back, *restored);
  EXPECT_EQ(back.content.Text, "hello");
  EXPECT_EQ(back.displayID, "draft_" + id);
  ASSERT_TRUE(back.expires.has_value());
  EXPECT_EQ(*back.expires, clock_.Monotonic() + 24h);
}

}  // namespace
}  // namespace murvane::app
