// Pause and exit over a real request that waits for the user's channel
// choice: the stand-in plays the relay server and the peer is offline.
#include "app/errors.h"
#include "app/records/delivery_shelf.h"
#include "app/records/draft_shelf.h"
#include "app/send/send_flow_test_util.h"

namespace murvane::app {
namespace {

using testing::Files;
using testing::FlowFixture;
using testing::kPeer;
using testing::Text;
using namespace std::chrono_literals;

class ExitWhileWaiting : public FlowFixture {
 protected:
  void SetUp() override {
    Build(5, true);
    flow_.prompt = [](windowsSends&, sendSelection&) { return Status{}; };
    sealer_ = std::make_unique<platform::KeyFileSealer>(dir_);
    drafts_ = openDraftShelf(dir_ / "unsent", store_->Network(), *sealer_);
    ledger_ = openDeliveryShelf(dir_ / "lan-outbox", drafts_.get(), store_->Network(), *sealer_);
    flow_.drafts = drafts_.get();
    flow_.ledger = ledger_.get();
  }
  void TearDown() override {
    FlowFixture::TearDown();  // ends the requests before the shelves go
    flow_.drafts = nullptr;
    flow_.ledger = nullptr;
  }
  std::unique_ptr<platform::KeyFileSealer> sealer_;
  std::unique_ptr<draftShelf> drafts_;
  std::unique_ptr<deliveryShelf> ledger_;
};

TEST_F(ExitWhileWaiting, TheWaitingRequestBecomesADraft) {
  auto a = File("a.txt", "alpha");
  auto first = Start(Files({a}));
  auto offer = WaitOffer();
  ASSERT_TRUE(offer);

  // Asked first: the request goes on waiting.
  EXPECT_TRUE(flow_.exitStatus());
  auto busy = flow_.prepareExit(false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().SameAs(errExitBusy));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(flow_.waiting());
  EXPECT_EQ(flow_.waiting()->ID, offer->ID);
  EXPECT_TRUE(drafts_->cards(store_->Network()).empty());

  // Forced: saved, then cancelled, silently.
  ASSERT_TRUE(flow_.prepareExit(true));
  auto err = Outcome(first);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrContextCanceled)) << err->message();
  EXPECT_TRUE(UnsentRows().empty());
  EXPECT_FALSE(flow_.waiting());
  auto cards = drafts_->cards(store_->Network());
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].DisplayID, offer->DisplayID);
  EXPECT_EQ(cards[0].Target, offer->Target);
  EXPECT_EQ(cards[0].Summary, "1 个文件 · a.txt");

  // Nothing starts any more.
  auto late = flow_.send(root_, kPeer, std::nullopt, store_->Network(), Text("late"));
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(late.err->SameAs(errExiting)) << late.err->message();
  EXPECT_TRUE(flow_.prepareExit(true).error().SameAs(errExiting));
  EXPECT_EQ(drafts_->cards(store_->Network()).size(), 1u);
}

}  // namespace
}  // namespace murvane::app
