/*
 * Runs the policy exchange against real stores, each with its config file in a folder of its own,
 * and checks the returned policy, the route in memory and the route on disk. Device builds such a
 * store from an edited Config and counts its change notices, so a test can tell a read from a
 * write. Time comes from a clock carried in the context: FakeClock holds it still, while HookClock
 * uses the reading of the time to slip in an event between the exchange's read and its update. The
 * expected policies show the ordering rule at work: the two counters decide which side is newer,
 * the timestamp does not.
 */
#include "config/policy_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/config_json.h"
#include "config/test_util.h"
#include "core/clock.h"
#include "core/context.h"

namespace murvane::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;

constexpr int64_t kNow = 1'700'000'000'000;

// A clock that runs a hook the first time the time is read. ExchangePolicy
// reads the time after its first look at the store and before its update,
// so the hook lands exactly in between, as a concurrent writer could.
class HookClock final : public Clock {
 public:
  // The hook runs inside call_once, so it must not read the time from this same clock: a nested
  // call on the same flag would deadlock. once_ is mutable because Now() is const.
  explicit HookClock(std::function<void()> hook) : hook_(std::move(hook)) {}
  [[nodiscard]] WallTime Now() const override {
    std::call_once(once_, [this] { hook_(); });
    return FromUnixMillis(kNow);
  }
  [[nodiscard]] MonoTime Monotonic() const override { return SystemClock().Monotonic(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return SystemClock().AfterFunc(d, std::move(fn));
  }

 private:
  std::function<void()> hook_;
  mutable std::once_flag once_;
};

// One device's store in a folder of its own.
class Device {
 public:
  // The file is written first and then opened, so the store starts from what a real load yields,
  // and the listener is added last, so changes() counts only what happens after setup. The
  // listener captures this, so a Device has to stay where it was built.
  explicit Device(const std::string& id, const std::function<void(Config&)>& edit = {}) {
    Config c;
    c.DeviceID = id;
    c.DeviceName = id;
    c.Token = "pairing-token-pairing-token-0123";
    c.ServerURL = "https://relay.example.com";
    if (edit) {
      edit(c);
    }
    EXPECT_TRUE(SaveToPath(path(), c).has_value());
    auto opened = OpenStore(path(), {});
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message());
    store_ = std::move(opened->store);
    store_->OnChange([this](Config) { ++changes_; });
  }

  Store& store() { return *store_; }
  fs::path path() const { return dir_.path() / "config.json"; }
  int changes() const { return changes_; }
  Route route(const std::string& peer) {
    // The map is copied into a local because the iterator below must not outlive the map it points
    // into.
    auto routes = store_->Get().Routes;
    auto it = routes.find(peer);
    return it == routes.end() ? Route{} : it->second;
  }
  // What a restart would load.
  Route saved_route(const std::string& peer) {
    auto decoded = unmarshalConfigWithDefaults(ReadText(path()));
    EXPECT_TRUE(decoded.has_value());
    // A peer missing from the file yields an empty Route here too, since operator[] inserts one
    // into the decoded copy; the file itself is not touched.
    return decoded ? decoded->config.Routes[peer] : Route{};
  }

 private:
  // Declared before store_, so it is ready when the constructor calls path() and is destroyed only
  // after the store.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  int changes_ = 0;
};

Context At(Clock& clock) { return WithClock(Context::Background(), clock); }

// With SendLANOnly the default mask is 1, otherwise 7. The counters and time stay 0 even though
// the clock reads kNow, because a default is not an edit. A single change notice shows that
// storing it took one write.
TEST(ExchangePolicy, UnknownPeerGetsTheDefaultRoute) {
  FakeClock clock(FromUnixMillis(kNow));
  for (bool lan_only : {true, false}) {
    SCOPED_TRACE(lan_only);
    Device a("a1", [&](Config& c) { c.SendLANOnly = lan_only; });
    auto got = ExchangePolicy(a.store(), At(clock), a.store().Get(), "b2", Policy{});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const Policy want{lan_only ? 1 : 7, 0, 0, 0, "a1"};
    EXPECT_EQ(*got, want);
    Route stored;
    stored.apply(want);
    EXPECT_EQ(a.route("b2"), stored);
    EXPECT_EQ(a.saved_route("b2"), stored);
    EXPECT_EQ(a.changes(), 1);
  }
}

// These routes already have a mask and the merge leaves them equal, so the exchange must answer
// from its first read. The older policy has counters 1,1 against the stored 2,1, so it loses
// although its time, kNow, is a minute later than the stored one.
TEST(ExchangePolicy, NothingToChangeWritesNothing) {
  FakeClock clock(FromUnixMillis(kNow));
  Route agreed = Route{};
  agreed.apply(Policy{3, 2, 1, kNow - 60000, "b2"});
  agreed.Address = "10.0.0.2:18443";
  Route legacy;
  // Only the mask is set, with no counters or source. Read as a policy this becomes 5 with
  // counters 1,0 and source a1, yet the stored route must stay exactly as it was.
  legacy.Mask = 5;
  struct Case {
    const char* name;
    Route stored;
    Policy incoming;
    Policy want;
  };
  const Case cases[] = {
      {"asking only", agreed, Policy{}, agreed.policy("a1", "b2")},
      {"the same policy", agreed, agreed.policy("a1", "b2"), agreed.policy("a1", "b2")},
      {"an older policy", agreed, Policy{7, 1, 1, kNow, "b2"}, agreed.policy("a1", "b2")},
      {"a route from before policies", legacy, Policy{}, Policy{5, 1, 0, 0, "a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device a("a1", [&](Config& cfg) { cfg.Routes["b2"] = c.stored; });
    const std::string file = ReadText(a.path());
    // Answered without an update: it does not wait for GroupLock, which a
    // delivery in progress may hold for a while.
    std::shared_lock delivering(a.store().GroupLock);
    // The call runs on another thread so that a wait for the lock shows up as a timeout instead of
    // hanging the test.
    auto pending = std::async(std::launch::async, [&] {
      return ExchangePolicy(a.store(), At(clock), a.store().Get(), "b2", c.incoming);
    });
    const bool answered = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before the result is checked: a call that did wait can then finish, and
    // pending.get() below cannot block on a lock this thread still holds.
    delivering.unlock();
    EXPECT_TRUE(answered) << "waited for GroupLock";
    auto got = pending.get();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(a.changes(), 0);
    EXPECT_EQ(ReadText(a.path()), file);
    EXPECT_EQ(a.route("b2"), c.stored);
  }
}

TEST(ExchangePolicy, IncomingPolicyIsMergedAndSaved) {
  FakeClock clock(FromUnixMillis(kNow));
  Route local;
  local.apply(Policy{7, 1, 1, kNow, "a1"});
  local.Fingerprint = "ab:cd";
  {
    Device a("a1", [&](Config& c) { c.Routes["b2"] = local; });
    const Policy newer{1, 1, 2, kNow + 5, "b2"};
    auto got = ExchangePolicy(a.store(), At(clock), a.store().Get(), "b2", newer);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, newer);
    // Built from local, not from an empty Route, so that what apply leaves alone is expected to
    // survive the merge.
    Route want = local;
    want.apply(newer);
    EXPECT_EQ(a.saved_route("b2"), want);
  }
  {
    // A concurrent policy that cannot be ordered is recorded as a conflict;
    // the local policy is what the peer is told.
    Device a("a1", [&](Config& c) { c.Routes["b2"] = local; });
    // Against the local counters 1,1 this has 0,2: behind in the first and ahead in the second, so
    // neither side includes the other. The later time does not break the tie. The policy above,
    // with 1,2, is ahead in one and behind in none, so it simply replaces the local one.
    const Policy concurrent{1, 0, 2, kNow + 500, "b2"};
    auto got = ExchangePolicy(a.store(), At(clock), a.store().Get(), "b2", concurrent);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, local.policy("a1", "b2"));
    EXPECT_EQ(a.saved_route("b2").Conflict, 1);
    EXPECT_EQ(a.saved_route("b2").OtherB, 2);
  }
}

TEST(ExchangePolicy, IgnoredInputGivesTheEmptyPolicy) {
  FakeClock clock(FromUnixMillis(kNow));
  Device a("a1");
  struct Case {
    const char* peer;
    Policy p;
  };
  // The first three cases carry the empty policy, so only the peer check can turn them down; the
  // last three name a good peer, so only the policy check can. Both give a successful result
  // holding the empty policy, not an error.
  const Case cases[] = {
      {"a1", Policy{}},                                    // self
      {"", Policy{}},                                      // no peer
      {"b2 ", Policy{}},                                   // white space at the end
      {"b2", Policy{1, 1, 0, kNow, "c3"}},                 // foreign source
      {"b2", Policy{9, 1, 0, kNow, "b2"}},                 // mask out of range
      {"b2", Policy{1, int64_t{1} << 60, 0, kNow, "b2"}},  // counter too large
  };
  for (const auto& c : cases) {
    auto got = ExchangePolicy(a.store(), At(clock), a.store().Get(), c.peer, c.p);
    ASSERT_TRUE(got.has_value()) << c.peer;
    EXPECT_EQ(*got, Policy{});
  }
  EXPECT_TRUE(a.store().Get().Routes.empty());
  EXPECT_EQ(a.changes(), 0);
}

TEST(ExchangePolicy, ErrorsAreToldApart) {
  enum class Want { kCanceled, kDeadline, kRouteChanged, kOther };
  struct Case {
    const char* name;
    // Prepares the call: may change the store or the snapshot, end the
    // context, or give it a clock, which it keeps alive in `clock`.
    std::function<Context(Device&, Config& snapshot, std::unique_ptr<Clock>& clock)> prepare;
    Want want;
  };
  auto change_fingerprint = [](Store& s) {
    auto r = s.Update([](Config& c) { c.Routes["b2"].Fingerprint = "ee:ff"; });
    ASSERT_TRUE(r.has_value());
  };
  const Case cases[] = {
      {"context cancelled before",
       [](Device&, Config&, std::unique_ptr<Clock>&) {
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         return ctx;
       },
       Want::kCanceled},
      {"deadline passed before",
       [](Device&, Config&, std::unique_ptr<Clock>& clock) {
         auto fake = std::make_unique<FakeClock>(FromUnixMillis(kNow));
         auto [ctx, cancel] =
             WithTimeout(WithClock(Context::Background(), *fake), std::chrono::seconds(1));
         fake->Advance(std::chrono::seconds(2));
         // Moving the pointer leaves the clock at the same address, so the context made from it
         // stays usable after prepare returns.
         clock = std::move(fake);
         return ctx;
       },
       Want::kDeadline},
      {"snapshot taken before the fingerprint changed",
       [=](Device& d, Config&, std::unique_ptr<Clock>&) {
         change_fingerprint(d.store());
         return Context::Background();
       },
       Want::kRouteChanged},
      {"snapshot of another group generation",
       [](Device&, Config& snapshot, std::unique_ptr<Clock>&) {
         // Only the caller's copy changes here; the store keeps its own generation, and the
         // mismatch alone must stop the exchange.
         ++snapshot.GroupGeneration;
         return Context::Background();
       },
       Want::kRouteChanged},
      {"fingerprint changes between the read and the update",
       [=](Device& d, Config&, std::unique_ptr<Clock>& clock) {
         Store* s = &d.store();
         // The first identity check has passed by the time this runs, so it is the check inside
         // the update, made on the store's own copy, that has to refuse the write.
         clock = std::make_unique<HookClock>([=] { change_fingerprint(*s); });
         return WithClock(Context::Background(), *clock);
       },
       Want::kRouteChanged},
      {"context cancelled between the read and the update",
       [](Device&, Config&, std::unique_ptr<Clock>& clock) {
         auto [ctx, cancel] = WithCancel(Context::Background());
         clock = std::make_unique<HookClock>([cancel] { cancel(); });
         return WithClock(ctx, *clock);
       },
       Want::kCanceled},
      {"save fails",
       [](Device& d, Config&, std::unique_ptr<Clock>&) {
         // A directory in the place of the temporary file makes the save fail. It is created after
         // the Device has saved its first config, so setup is not affected.
         fs::create_directory(d.path().string() + ".tmp");
         return Context::Background();
       },
       Want::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Route pinned;
    // With no mask the route has no effective policy, so asking with the empty one must go on to
    // the update. A route with a mask would be answered early, and the cases that act between read
    // and update, or fail the save, would never get that far.
    pinned.Fingerprint = "ab:cd";  // a pinned peer without a policy yet
    Device a("a1", [&](Config& cfg) { cfg.Routes["b2"] = pinned; });
    // Taken before prepare runs, so a change prepare makes to the store leaves this snapshot
    // stale.
    Config snapshot = a.store().Get();
    std::unique_ptr<Clock> clock;
    Context ctx = c.prepare(a, snapshot, clock);

    auto got = ExchangePolicy(a.store(), ctx, snapshot, "b2", Policy{});
    ASSERT_FALSE(got.has_value());
    const Error& e = got.error();
    // A changed route wraps the cancellation error, so it matches here as well; the check against
    // ErrRouteChanged() below is what separates it from a plain cancellation.
    EXPECT_EQ(e.Is(ErrContextCanceled), c.want == Want::kCanceled || c.want == Want::kRouteChanged)
        << e.message();
    EXPECT_EQ(e.Is(ErrDeadlineExceeded), c.want == Want::kDeadline) << e.message();
    EXPECT_EQ(e.Is(ErrRouteChanged()), c.want == Want::kRouteChanged) << e.message();
    if (c.want == Want::kRouteChanged) {
      EXPECT_EQ(e.message(), "context canceled");
    }
    if (c.want == Want::kOther) {
      EXPECT_THAT(e.message(), ::testing::StartsWith("write temp config: "));
    }
    // No default route was stored on any failure.
    for (const Route& r : {a.route("b2"), a.saved_route("b2")}) {
      // Compares the policy rather than the whole route, because the fingerprint is still there
      // and in two cases has become ee:ff.
      EXPECT_EQ(r.policy("a1", "b2"), Policy{});
    }
  }
}

// The exchange of the LAN endpoint, run between two real stores: the editing
// side offers its policy, the other merges it and answers, the editor merges
// the answer, and both end on the same agreed policy.
TEST(ExchangePolicy, TwoDevicesAgreeOnAnEdit) {
  FakeClock clock(FromUnixMillis(kNow));
  Context ctx = At(clock);
  Device a("a1");
  Device b("b2");

  // The first exchange sends the empty policy and so only reads the editor's own. A failed ASSERT
  // in here leaves the lambda, not the test, so the checks after each round still run.
  auto round = [&](Device& editor, const char* editor_id, Device& other, const char* other_id) {
    auto offer = ExchangePolicy(editor.store(), ctx, editor.store().Get(), other_id, Policy{});
    ASSERT_TRUE(offer.has_value());
    auto answer = ExchangePolicy(other.store(), ctx, other.store().Get(), editor_id, *offer);
    ASSERT_TRUE(answer.has_value());
    auto settled = ExchangePolicy(editor.store(), ctx, editor.store().Get(), other_id, *answer);
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(*settled, *answer);
  };

  // The edit raises the first counter, giving 3 with counters 1,0. The route stays pending until
  // the answer from b2 has been merged. Both devices then report the same counters in the same
  // order, whichever side is asked.
  ASSERT_TRUE(a.store().Update([&](Config& c) { SetRoute(c, "b2", 3, "", clock); }).has_value());
  EXPECT_TRUE(a.route("b2").Pending());
  round(a, "a1", b, "b2");
  EXPECT_FALSE(a.route("b2").Pending());
  EXPECT_EQ(a.route("b2").policy("a1", "b2"), (Policy{3, 1, 0, kNow, "a1"}));
  EXPECT_EQ(b.route("a1").policy("b2", "a1"), (Policy{3, 1, 0, kNow, "a1"}));

  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(b.store().Update([&](Config& c) { SetRoute(c, "a1", 5, "", clock); }).has_value());
  round(b, "b2", a, "a1");
  // The edit on b2 raises the second counter, from 1,0 to 1,1, so it is ahead of what a1 holds and
  // replaces it there; the minute's advance shows up as 60000 ms.
  const Policy edited{5, 1, 1, kNow + 60000, "b2"};
  EXPECT_EQ(b.route("a1").policy("b2", "a1"), edited);
  EXPECT_FALSE(b.route("a1").Pending());
  EXPECT_EQ(a.route("b2").policy("a1", "b2"), edited);
  EXPECT_EQ(Allowed(a.store().Get(), "b2"), 5);
}

TEST(PeerPolicy, AndMergePolicy) {
  Device a("a1", [](Config& c) { c.SendLANOnly = true; });
  EXPECT_EQ(PeerPolicy(a.store(), "b2"), (Policy{1, 0, 0, 0, "a1"}));
  EXPECT_EQ(PeerPolicy(a.store(), "a1"), Policy{});

  const int before = a.changes();
  EXPECT_TRUE(MergePolicy(a.store(), "c3", Policy{1, 0, 1, 5, "x"}).has_value());
  // MergePolicy drops the empty policy before any exchange, so c3 gets no default route, whereas
  // PeerPolicy above did store one for b2.
  EXPECT_TRUE(MergePolicy(a.store(), "c3", Policy{}).has_value());
  EXPECT_EQ(a.changes(), before);
  EXPECT_FALSE(a.store().Get().Routes.contains("c3"));

  ASSERT_TRUE(MergePolicy(a.store(), "b2", Policy{7, 0, 1, 5, "b2"}).has_value());
  EXPECT_EQ(a.route("b2").policy("a1", "b2"), (Policy{7, 0, 1, 5, "b2"}));

  fs::create_directory(a.path().string() + ".tmp");
  // Counters 0,2 are ahead of the stored 0,1, so this merge has to write and meets the blocked
  // save.
  auto failed = MergePolicy(a.store(), "b2", Policy{3, 0, 2, 6, "b2"});
  ASSERT_FALSE(failed.has_value());
  // d4 has no route, so even asking needs a write to store the default.
  EXPECT_EQ(PeerPolicy(a.store(), "d4"), Policy{});  // the failure reads as empty
  // Still 7 and not 3: the failed save must leave the route in memory unchanged too.
  EXPECT_EQ(a.route("b2").Mask, 7);
}

}  // namespace
}  // namespace murvane::config
