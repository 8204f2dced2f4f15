/*
 * Feeds scripted receiver answers to the receipt lookup and checks the shelf's states and hints,
 * the error returned and which items were asked. `Script` plays the receiver and logs each index,
 * while the fixture writes and claims a record, since the shelf refuses changes to an unclaimed
 * one. The polling tests run the lookup on a second thread and drive its waits with a fake clock,
 * so no real time has to pass for them.
 */
#include "app/records/receipt_lookup.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/records/delivery_test_util.h"

namespace murvane::app {
namespace {

using namespace std::chrono_literals;
using testing::RecordID;
using testing::RecordOf;
using testing::RecordsTest;

sender::LANReceiptAnswer Delivered() { return {.delivered = true}; }
sender::LANReceiptAnswer Breakpoint(int64_t bytes) {
  sender::LANPartial p;
  p.ReceivedBytes = bytes;
  return {.partial = p};
}
sender::LANReceiptAnswer Cancelled() { return {.cancelled = true}; }
sender::LANReceiptAnswer Failed(const Error& e) { return {.err = e}; }
sender::LANReceiptAnswer Nothing() { return {}; }

// A receiver's scripted answers per item, in order; the last one repeats.
class Script {
 public:
  explicit Script(std::map<size_t, std::deque<sender::LANReceiptAnswer>> answers)
      : answers_(std::move(answers)) {}
  // The returned query refers to this Script, which must therefore outlive the lookup.
  itemReceiptQuery query() {
    return [this](const Context&, size_t index, const deliveryFile&) {
      // The polling tests call the query from another thread, so the log and the queues are
      // guarded.
      std::lock_guard lock(mu_);
      asked_.push_back(index);
      // An item without a script gets an empty queue here and so answers nothing.
      auto& q = answers_[index];
      if (q.empty()) {
        return Nothing();
      }
      auto a = q.front();
      if (q.size() > 1) {
        q.pop_front();
      }
      return a;
    };
  }
  std::vector<size_t> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::map<size_t, std::deque<sender::LANReceiptAnswer>> answers_;
  std::vector<size_t> asked_;
};

class ReceiptLookupTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    shelf_ = openDeliveryShelf(app_ / "lan-outbox", nullptr, Paired(), *sealer_);
  }
  // Writes and claims a record of items in these states.
  delivery Claimed(const std::vector<std::string>& states) {
    std::vector<testing::itemSpec> items;
    for (size_t i = 0; i < states.size(); ++i) {
      items.push_back({"/x/f" + std::to_string(i), states[i], 1 << 21});
    }
    delivery d = RecordOf(RecordID('a'), items);
    // The write and the claim share one hold of the shelf's lock. It ends when this function
    // returns, before the lookup makes its own changes.
    auto held = shelf_->lock();
    EXPECT_TRUE(shelf_->write(d, held));
    EXPECT_TRUE(shelf_->claimLocked(d.ID, held));
    // This copy does not follow later changes, so the tests read states and hints back from the
    // shelf.
    return d;
  }
  std::vector<std::string> States() {
    std::vector<std::string> out;
    auto d = shelf_->get(RecordID('a'));
    for (const auto& item : d->Items) {
      out.push_back(item.State);
    }
    return out;
  }
  std::optional<int64_t> Hint(size_t i) { return shelf_->get(RecordID('a'))->Items[i].Partial; }
  std::unique_ptr<deliveryShelf> shelf_;
};

TEST_F(ReceiptLookupTest, NoPendingItemMeansNoQuery) {
  delivery d = Claimed({"delivered", "unsent"});
  Script s({});
  EXPECT_TRUE(lookupReceipts(Context::Background(), s.query(), -1, d, *shelf_, nullptr));
  EXPECT_TRUE(s.asked().empty());
}

TEST_F(ReceiptLookupTest, AnswersBecomeStatesAndHints) {
  delivery d = Claimed({"pending", "pending", "pending"});
  Script s(
      {{0, {Delivered()}}, {1, {Breakpoint(1048576)}}, {2, {Failed(Error("connection refused"))}}});
  auto st = lookupReceipts(Context::Background(), s.query(), -1, d, *shelf_, nullptr);
  ASSERT_FALSE(st);
  // Item 1 is merely open and item 2 failed; the failure decides the error.
  EXPECT_TRUE(st.error().Is(errDeliveryPeerUnreachable));
  EXPECT_EQ(st.error().message(), "原设备暂不可达或无法核对，未安排稍后重发");
  EXPECT_EQ(States(), (std::vector<std::string>{"delivered", "pending", "pending"}));
  EXPECT_EQ(Hint(1), std::optional<int64_t>(1048576));
  EXPECT_EQ(Hint(2), std::nullopt);

  // What is only unresolved is left for the user to check.
  shelf_->partialHint(d.ID, 2, 7);
  // Item 2 was just given a hint of 7, so that clearing it can be seen.
  Script quiet({{1, {Nothing()}}, {2, {Nothing()}}});
  // The record is read again because d still calls item 0 pending; the fresh copy has it as
  // delivered, and it is not asked.
  auto again = lookupReceipts(Context::Background(), quiet.query(), -1, *shelf_->get(d.ID), *shelf_,
                              nullptr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(errCheckHome));
  EXPECT_EQ(Hint(2), std::nullopt) << "a query without a breakpoint clears the old one";
}

TEST_F(ReceiptLookupTest, AReceiverCancelStopsUnsentItemsAndTheRestIsStillAsked) {
  delivery d = Claimed({"pending", "unsent", "pending"});
  Script s({{0, {Cancelled()}}, {2, {Delivered()}}});
  auto st = lookupReceipts(Context::Background(), s.query(), -1, d, *shelf_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errPeerCancelled));
  // Item 1 is unsent, so it is not asked, while item 2 is asked despite the cancel before it.
  EXPECT_EQ(s.asked(), (std::vector<size_t>{0, 2}));
  // Cancelling the batch changes the unsent item only. The pending one that reported the cancel
  // stays pending.
  EXPECT_EQ(States(), (std::vector<std::string>{"pending", "cancelled", "delivered"}));
  EXPECT_TRUE(shelf_->get(d.ID)->BatchCancelled);
}

TEST_F(ReceiptLookupTest, EarlyEnds) {
  {
    delivery d = Claimed({"pending", "pending", "pending"});
    // The error is wrapped to show that the lookup recognises it by Is and not by its text.
    Script s({{0, {Delivered()}}, {1, {Failed(Error::Wrap("receipt", errCancelUnknown))}}});
    auto st = lookupReceipts(Context::Background(), s.query(), -1, d, *shelf_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errCancelUnknown));
    EXPECT_EQ(s.asked(), (std::vector<size_t>{0, 1})) << "the third item is never asked";
  }
  {
    auto held = shelf_->lock();
    // The record is removed and its claim released so that the next block can write and claim the
    // same ID again.
    ASSERT_TRUE(shelf_->remove(RecordID('a'), held));
  }
  shelf_->release(RecordID('a'));
  {
    // A confirmation beside an error: recorded, then the error ends it.
    delivery d = Claimed({"pending", "pending"});
    sender::LANReceiptAnswer both = Delivered();
    both.err = errCancelUnknown;
    Script s({{0, {both}}});
    auto st = lookupReceipts(Context::Background(), s.query(), -1, d, *shelf_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errCancelUnknown));
    EXPECT_EQ(States(), (std::vector<std::string>{"delivered", "pending"}));
    EXPECT_EQ(s.asked(), (std::vector<size_t>{0}));
  }
  {
    // A record that lost its claim cannot be changed.
    shelf_->release(RecordID('a'));
    // Item 0 is already delivered, so the answer for item 1 is the first one the shelf has to
    // record, and it refuses.
    Script s({{1, {Delivered()}}});
    auto st = lookupReceipts(Context::Background(), s.query(), -1, *shelf_->get(RecordID('a')),
                             *shelf_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errScopeChanged));
  }
}

// The resume item that answered nothing is polled on the context's clock.
class ResumePollTest : public ReceiptLookupTest {
 protected:
  // Runs the lookup of one pending resume item with budget left, advancing
  // the fake clock by each wait in turn; returns the number of queries.
  size_t Poll(Duration budget, const std::vector<Duration>& waits, Status* out) {
    delivery d = Claimed({"pending"});
    Script s({{0, {Nothing()}}});
    // The clock is set before the timeout is added, so that the deadline is measured in fake time
    // as well.
    Context base = WithClock(Context::Background(), clock_);
    auto [ctx, cancel] = WithTimeout(base, budget);
    // The lookup blocks in its waits until the clock moves, so it needs a thread of its own while
    // this one advances the time.
    std::thread run(
        [&, ctx = ctx] { *out = lookupReceipts(ctx, s.query(), 0, d, *shelf_, nullptr); });
    for (Duration w : waits) {
      // The deadline's timer and the wait's.
      EXPECT_TRUE(clock_.WaitForTimers(2));
      // Advancing before the wait's timer exists would use up the time early and leave the lookup
      // asleep.
      clock_.Advance(w);
    }
    run.join();
    cancel();
    return s.asked().size();
  }
};

TEST_F(ResumePollTest, FourSecondsAllowAtMostFourMoreQueries) {
  Status st;
  // The first query plus four polls. The time left before each wait is 4000, 3750, 3250 and 2250
  // ms, and the last wait needs 1750.
  EXPECT_EQ(Poll(4s, {250ms, 500ms, 1000ms, 1500ms}, &st), 5u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errCheckHome));
}

TEST_F(ResumePollTest, SixHundredMillisecondsAllowOneQuery) {
  Status st;
  // The first query plus one poll: after 250 ms only 350 remain, and the next round needs 750. The
  // context is still live, so the item is just left open.
  EXPECT_EQ(Poll(600ms, {250ms}, &st), 2u);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errCheckHome));
}

TEST(AwaitResumeReceipt, ReturnsTheFirstAnswerThatSaysSomething) {
  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  int asked = 0;
  sender::LANReceiptAnswer got;
  std::thread run([&] {
    got = awaitResumeReceipt(
        ctx, [&](const Context&) { return ++asked == 2 ? Breakpoint(4096) : Nothing(); });
  });
  for (Duration w : {250ms, 500ms}) {
    // This context has no deadline, so the wait's timer is the only one.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(w);
  }
  run.join();
  // The breakpoint comes after 250 + 500 ms and ends the polling; the longer waits are never
  // started.
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(got.partial);
  EXPECT_EQ(got.partial->ReceivedBytes, 4096);
}

}  // namespace
}  // namespace murvane::app
