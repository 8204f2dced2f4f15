// The preconditions of the user's actions on a record and the task's end
// when the record goes away under it, over a real delivery shelf.
#include <thread>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/records/delivery_cards.h"
#include "app/records/delivery_test_util.h"
#include "app/send/send_flow.h"
#include "app/send/send_flow_test_util.h"
#include "config/store.h"
#include "core/signals.h"

namespace murvane::app {
namespace {

using testing::RecordID;
using testing::RecordOf;
using testing::RecordsTest;

// The refusal text is written out here, so a changed wording makes these tests fail.
constexpr const char* kExpired = "原任务已过期、取消或设备设置已变化，请重新选择";

class DeliveryActionsTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    store_ = std::make_unique<config::Store>(app_ / "config.json", Paired());
    shelf_ = openDeliveryShelf(app_ / "lan-outbox", nullptr, store_->Network(), *sealer_);
    flow_.store = store_.get();
    flow_.ledger = shelf_.get();
    flow_.senderOptions.Registry = registry_.get();
  }
  // release_ fires first so that a discover callback still waiting on it can return. Only then can
  // waitRequests finish, and it must do so before the store and shelf that flow_ points to are
  // destroyed.
  void TearDown() override {
    release_.Fire();
    cancel_();
    flow_.waitRequests();
    RecordsTest::TearDown();
  }
  // Item paths follow the position: two states give /x/f0 and /x/f1. The result is checked with
  // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  delivery Put(char fill, const std::vector<std::string>& states) {
    std::vector<testing::itemSpec> items;
    for (size_t i = 0; i < states.size(); ++i) {
      items.push_back({"/x/f" + std::to_string(i), states[i]});
    }
    delivery d = RecordOf(RecordID(fill), items, store_->Network());
    auto held = shelf_->lock();
    EXPECT_TRUE(shelf_->write(d, held));
    return d;
  }
  // "ok" means only that the action was accepted. A check may still be running when this returns.
  std::string Act(const std::string& id, const std::string& action) {
    auto st = flow_.deliveryAction(ctx_, id, action);
    return st ? "ok" : st.error().message();
  }

  // flow_ holds raw pointers to the store and the shelf. Declared after them, it is destroyed
  // before them.
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<deliveryShelf> shelf_;
  windowsSends flow_;
  Latch entered_, release_;
  std::pair<Context, CancelFunc> root_ = WithCancel(Context::Background());
  Context ctx_ = root_.first;
  CancelFunc cancel_ = root_.second;
};

// A flow with neither store nor ledger must refuse with the same text as the cases that follow.
TEST_F(DeliveryActionsTest, EveryRefusalIsTheExpiredRecord) {
  windowsSends bare;
  EXPECT_EQ(bare.deliveryAction(ctx_, RecordID('a'), "checkLAN").error().message(), kExpired);

  delivery open = Put('a', {"delivered", "pending", "unsent"});
  delivery done = Put('b', {"delivered", "unsent"});
  delivery gap = Put('c', {"pending", "unsent"});
  delivery stopped = Put('d', {"delivered", "unsent"});
  // An epoch one higher than the store's makes valid() false. The shelf still accepts the record,
  // since write does not test validity.
  delivery foreign = RecordOf(RecordID('e'), {{"/x/a", "unsent"}}, store_->Network());
  foreign.Epoch += 1;
  {
    auto held = shelf_->lock();
    gap.RequireGap = true;
    ASSERT_TRUE(shelf_->write(gap, held));
    stopped.BatchCancelled = true;
    ASSERT_TRUE(shelf_->write(stopped, held));
    ASSERT_TRUE(shelf_->write(foreign, held));
  }
  // A breakpoint lives in memory, set by a lookup under a claim.
  ASSERT_TRUE(shelf_->claim(open.ID));
  // Index 1 is the pending item; a hint for the delivered or the unsent one would be ignored. It
  // stays in the index after the release, so continueLAN below meets a record with a breakpoint.
  shelf_->partialHint(open.ID, 1, 4096);
  EXPECT_EQ(Act(open.ID, "removeLAN"), kExpired) << "claimed";
  shelf_->release(open.ID);

  struct row {
    std::string id, action;
  };
  for (const auto& r : std::vector<row>{
           {RecordID('f'), "removeLAN"},  // no such record
           {foreign.ID, "removeLAN"},     // not valid for the settings
           {open.ID, "continueLAN"},      // it has a breakpoint: resume it instead
           {done.ID, "checkLAN"},         // nothing pending
           {done.ID, "resumeLAN"},        // no breakpoint
           {gap.ID, "continueLAN"},       // gap mode with an open item
           {stopped.ID, "continueLAN"},   // the batch is stopped
           {open.ID, "sendAgain"},        // no such action
       }) {
    EXPECT_EQ(Act(r.id, r.action), kExpired) << r.id << " " << r.action;
  }
  EXPECT_FALSE(shelf_->busy()) << "a refusal claims nothing";
  // The same record refused checkLAN and resumeLAN above, but removal needs neither a pending item
  // nor a breakpoint.
  EXPECT_EQ(Act(done.ID, "removeLAN"), "ok");
  EXPECT_FALSE(fs::exists(shelf_->path(done.ID)));

  // With no claim held this writes no record and only sets closing_, after which no claim
  // succeeds.
  ASSERT_TRUE(shelf_->holdForExit({}));
  EXPECT_EQ(Act(open.ID, "removeLAN"), kExpired) << "closing";
}

// The check is held inside discover, so the record disappears at a known moment, while it is
// claimed.
TEST_F(DeliveryActionsTest, ARecordDeletedDuringACheckEndsWithoutFeedback) {
  delivery d = Put('a', {"pending"});
  flow_.discover = [this](const Context&, const config::Config&) {
    // entered_ tells the test thread that the check has reached discovery.
    entered_.Fire();
    (void)release_.WaitFor(std::chrono::seconds(20));
    return std::vector<protocol::DeviceInfo>{};
  };
  ASSERT_EQ(Act(d.ID, "checkLAN"), "ok");
  EXPECT_TRUE(flow_.deliveries().empty()) << "a claimed record has no card";
  ASSERT_TRUE(entered_.WaitFor(std::chrono::seconds(10)));
  // A new version of the peer's state invalidates its records.
  auto next = store_->Update([](config::Config& c) { c.WindowsPeers[kPeer].Version += 1; });
  ASSERT_TRUE(next);
  // deliveryShelf::changed leaves busy_ alone, so the claim outlives its record until the check
  // ends.
  flow_.changed(store_->Network());
  EXPECT_FALSE(fs::exists(shelf_->path(d.ID)));
  release_.Fire();
  ASSERT_TRUE(testing::WaitFor([&] { return !shelf_->busy(); }, std::chrono::seconds(20)));
  // The finishing check must not put the record back: completeAction stores feedback only for a
  // claimed record that is still in the index.
  EXPECT_FALSE(shelf_->get(d.ID));
}

// A settings change, a check and pause-and-exit at once: the locks keep
// their order and every claim ends.
TEST_F(DeliveryActionsTest, ASettingsChangeACheckAndTheExitHoldTogether) {
  delivery d = Put('a', {"pending", "unsent"});
  delivery e = Put('b', {"pending"});
  flow_.discover = [](const Context&, const config::Config&) {
    return std::vector<protocol::DeviceInfo>{};
  };
  // The settings stay the same, so both records remain valid and these calls only compete for the
  // locks.
  std::thread change([&] {
    for (int i = 0; i < 20; ++i) {
      flow_.changed(store_->Network());
    }
  });
  // Both results are ignored because the exit may come first, and then a check is refused.
  std::thread check([&] {
    (void)flow_.deliveryAction(ctx_, d.ID, "checkLAN");
    (void)flow_.deliveryAction(ctx_, e.ID, "checkLAN");
  });
  std::thread exit([&] { (void)flow_.prepareExit(true); });
  change.join();
  check.join();
  exit.join();
  // Joining the threads does not end the checks they started, so the claims are tested only after
  // this wait.
  flow_.waitRequests();
  EXPECT_FALSE(shelf_->busy());
  EXPECT_TRUE(shelf_->closing());
  EXPECT_EQ(shelf_->records().size(), 2u) << "no outcome deletes a record";
}

}  // namespace
}  // namespace murvane::app
