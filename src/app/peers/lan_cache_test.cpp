// The LAN peer cache on a fake clock, with the discovery pass, the on-link
// test and the re-check probes played by the test.
#include "app/peers/lan_cache.h"

#include "app/peers/target_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace murvane::app {
namespace {

using protocol::DeviceInfo;
using namespace std::chrono_literals;

// Two certificates that compare unequal: a test that needs contradicting answers gives the same
// device id first kFP and then kOtherFP.
constexpr const char* kFP = "aaaa000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kOtherFP = "bbbb000000000000000000000000000000000000000000000000000000000002";
constexpr const char* kAddr = "10.0.0.2:18443";
// The fake on-link test accepts addresses that start with "10.0.0.", so kAddr can be re-checked
// and observed while this one is refused.
constexpr const char* kOffLinkAddr = "192.168.77.9:18443";

// Polls against real time, because what it waits for is progress of other threads and not of
// clock_. The predicate runs many times, so it must have no side effects. On a timeout the result
// is false, and callers assert on it instead of hanging.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class LANCacheTest : public ::testing::Test {
 protected:
  // Table tests call this again before each case, so it must reset whatever an earlier case left
  // in the configuration, the answer and the counters. It takes no lock, so no worker thread may
  // be running. clock_ and holdUDP_ are not reset: ages are relative to the current time, and the
  // tests that hold the UDP pass release it themselves.
  void SetUp() override {
    cfg_ = config::Config{};
    answer_ = {};
    probed_.clear();
    probeAnswer_.clear();
    udpCalls_ = 0;
    visible_ = 0;
    cfg_.DeviceID = "pc-self";
    cfg_.Token = "tok";
    cfg_.GroupGeneration = 1;
    cache_ = std::make_unique<windowsLANCache>(lanCacheOptions{
        .generation = 1,
        .current = [this] { return Current(); },
        .udp =
            [this](const Context&, const std::string& token, int port, Duration timeout) {
              EXPECT_EQ(token, "tok");
              EXPECT_EQ(port, 18444);
              EXPECT_EQ(timeout, Duration(500ms));
              // Counted before the wait, so a test can see that a pass has begun while it is still
              // held open.
              udpCalls_.fetch_add(1);
              std::unique_lock lock(mu_);
              // Waiting gives up mu_, so Current, Edit and Answer still work while a pass is held.
              // The ten-second limit lets a pass end even if a failed test never releases it.
              // answer_ is read after the wait, so the pass returns what is set at release.
              released_.wait_for(lock, 10s, [&] { return !holdUDP_; });
              return answer_;
            },
        .onLink =
            [](const std::vector<DeviceInfo>& peers) {
              std::set<std::string> out;
              for (const auto& p : peers)
                for (const auto& a : p.lan_addrs.value_or(std::vector<std::string>{}))
                  if (a.rfind("10.0.0.", 0) == 0) out.insert(a.substr(0, a.find(':')));
              return out;
            },
        .now = [this] { return clock_.Now(); },
        .onVisible = [this] { visible_.fetch_add(1); },
        .prober =
            [this](const config::Config&) {
              return [this](const Context& ctx, const DeviceInfo& d) {
                // The re-check's probes must not report back to the cache.
                const auto* obs = sender::LANObserverFrom(ctx);
                // The observer must be present but empty. The tests start from a background
                // context, so a non-null pointer shows that the re-check put an empty observer
                // there itself; a mere absence would not prove that an inherited one gets
                // replaced.
                EXPECT_TRUE(obs != nullptr && !*obs);
                std::lock_guard lock(mu_);
                probed_.push_back(d);
                // Empty unless a test sets it, which means that no address answered, so by default
                // every re-check fails and leaves the entry's age as it was.
                return probeAnswer_;
              };
            },
    });
  }

  config::Config Current() {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  // Changes only what the cache reads through its current callback; a test that wants the cache
  // told must call changed itself. fn runs under mu_, which is not recursive, so it must not call
  // Current or Answer.
  void Edit(const std::function<void(config::Config&)>& fn) {
    std::lock_guard lock(mu_);
    fn(cfg_);
  }
  int64_t Now() const { return UnixSeconds(clock_.Now()); }
  // The time stamp is fixed when this is called, so a later clock_.Advance ages the peer: one made
  // with age 0 is 20 seconds old after Advance(20s). A negative age gives a stamp in the future.
  DeviceInfo Peer(const std::string& id, int64_t age = 0, const std::string& fp = kFP,
                  std::vector<std::string> addrs = {kAddr}) const {
    DeviceInfo d;
    d.device_id = id;
    d.name = "Phone " + id;
    d.online = true;
    d.lan_addrs = std::move(addrs);
    d.lan_cert_fp = fp;
    d.last_seen = Now() - age;
    return d;
  }
  // The answer stays in place for every later pass until it is replaced, with its old time stamps.
  // Tests that move the clock set it again when they need a fresh sighting.
  void Answer(std::vector<DeviceInfo> devices, std::vector<std::string> conflicts = {}) {
    std::lock_guard lock(mu_);
    answer_ = {std::move(devices), std::move(conflicts)};
  }
  std::vector<DeviceInfo> Refresh() { return cache_->refresh(Context::Background(), Current()); }
  // Sorted so that comparisons do not depend on the order of the list. Duplicates are kept, so a
  // device returned twice fails the comparison.
  std::vector<std::string> Ids(const std::vector<DeviceInfo>& list) {
    std::vector<std::string> ids;
    for (const auto& d : list) ids.push_back(d.device_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  size_t Probes() {
    std::lock_guard lock(mu_);
    return probed_.size();
  }

  // FakeClock is advanced only from the test's own thread, and never while worker threads run.
  FakeClock clock_;
  std::mutex mu_;
  std::condition_variable released_;
  bool holdUDP_ = false;
  config::Config cfg_;
  lan::DiscoveryResult answer_;
  std::string probeAnswer_;
  std::vector<DeviceInfo> probed_;
  std::atomic<int> udpCalls_{0};
  std::atomic<int> visible_{0};
  // Declared last, so it is destroyed first: its callbacks capture this and use the mutex, the
  // clock and the counters above.
  std::unique_ptr<windowsLANCache> cache_;
};

TEST_F(LANCacheTest, AgesDecideWhatIsShownKeptAndRemoved) {
  struct Case {
    int64_t age;
    bool shown;
    bool kept;  // still cached, so due for a re-check
  };
  // The edges of both limits: 15 is the last visible age and 59 the last one cached. Age 0 is
  // cached too, but its flag is false because it is too young to be probed. A stamp five seconds
  // in the future is neither shown nor probed.
  for (Case c : {Case{0, true, false}, Case{15, true, true}, Case{16, false, true},
                 Case{59, false, true}, Case{60, false, false}, Case{-5, false, false}}) {
    SCOPED_TRACE(c.age);
    SetUp();
    Answer({Peer("phone", c.age)});
    // The device answered this very pass, so it is returned at every age in the table, even when
    // the stamp is too old or too new to be shown by snapshot.
    EXPECT_EQ(Ids(Refresh()), std::vector<std::string>{"phone"});
    // An age of 8 or more makes the kept entry due for a re-check.
    EXPECT_EQ(Probes(), c.kept ? 1u : 0u);
    EXPECT_EQ(Ids(cache_->snapshot()).size(), c.shown ? 1u : 0u);
  }
}

TEST_F(LANCacheTest, EntriesAgeOutOnTheClock) {
  Answer({Peer("phone")});
  ASSERT_EQ(Refresh().size(), 1u);
  Answer({});
  // No pass runs from here on, so snapshot itself must judge the age at each call: 15 seconds is
  // still shown, 16 is not.
  clock_.Advance(15s);
  EXPECT_EQ(cache_->snapshot().size(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(cache_->snapshot().empty());
}

TEST_F(LANCacheTest, AnotherGenerationGivesNothing) {
  Answer({Peer("phone")});
  ASSERT_EQ(Refresh().size(), 1u);
  // The cache has not been told yet and still holds generation 1. Reading the current
  // configuration is enough to make it withhold its entries, and a refresh for generation 2 gives
  // nothing either, until changed moves the cache to the new generation.
  Edit([](config::Config& c) { c.GroupGeneration = 2; });
  EXPECT_TRUE(cache_->snapshot().empty());
  EXPECT_TRUE(Refresh().empty());
  cache_->changed(Current());
  EXPECT_TRUE(cache_->snapshot().empty());
  EXPECT_EQ(Ids(Refresh()), std::vector<std::string>{"phone"});
}

TEST_F(LANCacheTest, ContradictingAnswersBlockTheIdForAMinute) {
  Answer({Peer("phone")}, {"phone"});
  EXPECT_TRUE(Refresh().empty());
  EXPECT_TRUE(cache_->conflicted(Current(), "phone"));

  // While blocked, answers and observations are ignored.
  Answer({Peer("phone")});
  // The block was set at second 0 and lasts 60 seconds: it still holds at 59 and has ended at 60.
  // The answer is set again after each step so that its stamp is fresh and only the block can be
  // the reason for an empty result.
  clock_.Advance(59s);
  Answer({Peer("phone")});
  EXPECT_TRUE(Refresh().empty());
  auto saw = cache_->observe(Current(), Peer("phone"));
  // A blocked id still gets a function from observe; the block takes effect when that function is
  // called, which then stores nothing and sends no notice.
  ASSERT_TRUE(saw);
  saw(kAddr);
  EXPECT_TRUE(cache_->snapshot().empty());
  EXPECT_EQ(visible_.load(), 0);

  clock_.Advance(1s);
  EXPECT_FALSE(cache_->conflicted(Current(), "phone"));
  Answer({Peer("phone")});
  EXPECT_EQ(Refresh().size(), 1u);
}

TEST_F(LANCacheTest, AFreshEntryAndAFreshAnswerThatDifferConflict) {
  Answer({Peer("phone")});
  ASSERT_EQ(Refresh().size(), 1u);
  // At 30 seconds the entry is past the visible limit but still kept, and a kept entry is enough
  // to contradict a fresh answer with another certificate.
  clock_.Advance(30s);
  Answer({Peer("phone", 0, kOtherFP)});
  EXPECT_TRUE(Refresh().empty());
  EXPECT_TRUE(cache_->conflicted(Current(), "phone"));
  EXPECT_TRUE(cache_->snapshot().empty());
  // Another generation does not see this generation's block.
  config::Config other = Current();
  other.GroupGeneration = 2;
  EXPECT_FALSE(cache_->conflicted(other, "phone"));
}

TEST_F(LANCacheTest, AnOldAnswerWithAnotherCertificateDoesNotConflict) {
  Answer({Peer("phone")});
  ASSERT_EQ(Refresh().size(), 1u);
  // At 61 seconds the answer is beyond the keep limit, so it counts neither as a contradiction nor
  // as a replacement: the entry with kFP stays visible and the id is not blocked.
  Answer({Peer("phone", 61, kOtherFP)});
  EXPECT_TRUE(Refresh().empty());
  EXPECT_FALSE(cache_->conflicted(Current(), "phone"));
  auto shown = cache_->snapshot();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].lan_cert_fp, kFP);
}

TEST_F(LANCacheTest, RechecksFollowTheirThresholdsLimitAndSpacing) {
  // Eight seconds for a scan of the send flow, four under a periodic one.
  Answer({Peer("phone")});
  ASSERT_EQ(Refresh().size(), 1u);
  Answer({});
  clock_.Advance(4s);
  (void)Refresh();
  // The entry is 4 seconds old, under the 8 of an ordinary scan but at the 4 of a periodic one, so
  // only the next call probes. That probe fails, which leaves the entry due, and only the spacing
  // holds back the next: at second 6 two seconds have passed, at second 7 three.
  EXPECT_EQ(Probes(), 0u);
  (void)cache_->scan(Context::Background(), /*periodic=*/true, Current());
  ASSERT_EQ(Probes(), 1u);
  // At least three seconds apart per peer.
  clock_.Advance(2s);
  (void)cache_->scan(Context::Background(), true, Current());
  EXPECT_EQ(Probes(), 1u);
  clock_.Advance(1s);
  (void)cache_->scan(Context::Background(), true, Current());
  EXPECT_EQ(Probes(), 2u);
  // The probe was given the on-link address alone, as a LAN-only peer.
  std::lock_guard lock(mu_);
  EXPECT_TRUE(probed_[0].LANOnly);
  EXPECT_EQ(probed_[0].lan_addrs, std::vector<std::string>{kAddr});
}

TEST_F(LANCacheTest, AtMostFourRechecksPerPassAndOnlyOnLink) {
  std::vector<DeviceInfo> peers;
  for (int i = 0; i < 5; ++i) peers.push_back(Peer("p" + std::to_string(i)));
  // This peer has no on-link address and the next has one of each kind, so the probe of "both"
  // must be given only 10.0.0.7.
  peers.push_back(Peer("far", 0, kFP, {kOffLinkAddr}));
  peers.push_back(Peer("both", 0, kFP, {kOffLinkAddr, "10.0.0.7:18443"}));
  Answer(peers);
  ASSERT_EQ(Refresh().size(), 7u);
  Answer({});
  clock_.Advance(8s);
  (void)Refresh();
  // A peer without an on-link address still uses up one of the four places, hence 4 - 1 = 3 probes
  // from seven due peers. The count relies on "far" being among those chosen.
  EXPECT_EQ(Probes(), 3u);  // four chosen; the off-link one has nothing to probe
  for (const auto& d : probed_) {
    EXPECT_NE(d.device_id, "far");
    for (const auto& a : *d.lan_addrs) EXPECT_EQ(a.rfind("10.0.0.", 0), 0u) << a;
  }
}

TEST_F(LANCacheTest, ASuccessfulRecheckRefreshesTheEntry) {
  Answer({Peer("phone", 0, kFP, {kAddr, "10.0.0.3:18443"})});
  ASSERT_EQ(Refresh().size(), 1u);
  Answer({});
  clock_.Advance(20s);
  EXPECT_TRUE(cache_->snapshot().empty());
  // Discovery stays silent, so the entry can return only through the probe. The address that
  // answered replaces the whole list, and the stamp becomes the time of the re-check, which brings
  // a 20-second-old entry back to age 0.
  probeAnswer_ = "10.0.0.3:18443";
  auto found = Refresh();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].lan_addrs, std::vector<std::string>{"10.0.0.3:18443"});
  EXPECT_EQ(found[0].last_seen, Now());
  EXPECT_EQ(cache_->snapshot().size(), 1u);
}

TEST_F(LANCacheTest, RoutesDecideWhatIsCachedAndReturned) {
  // Returned and cached are separate decisions. A route with a manual address, a conflict or no
  // LAN permission keeps the peer out of the cache but not out of the result of the pass it
  // answered; a pin to another certificate removes it from both.
  struct Case {
    std::string name;
    config::Route route;
    bool returned;
    bool cached;
  };
  auto route = [](const std::string& address, const std::string& fp, int64_t conflict = 0,
                  int64_t mask = 0) {
    config::Route r;
    r.Address = address;
    r.Fingerprint = fp;
    r.Conflict = conflict;
    r.Mask = mask;
    return r;
  };
  std::vector<Case> cases = {
      {"manual address", route(kAddr, ""), true, false},
      {"manual address, pinned", route(kAddr, kFP), true, false},
      {"conflict", route("", "", 3), true, false},
      {"foreign fingerprint", route("", kOtherFP), false, false},
      {"own fingerprint", route("", kFP), true, true},
      {"LAN not allowed", route("", "", 0, 6), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Edit([&](config::Config& cfg) { cfg.Routes["phone"] = c.route; });
    Answer({Peer("phone")});
    EXPECT_EQ(Refresh().size(), c.returned ? 1u : 0u);
    EXPECT_EQ(cache_->snapshot().size(), c.cached ? 1u : 0u);
  }
}

// The tray's "发现 N 台其他设备" counts the devices of the cache's snapshot.
// A peer whose route holds a fixed address is reached at that address and
// is never cached, so it is not counted as found on the LAN, though it
// answers discovery; the same peer without the address counts once.
TEST_F(LANCacheTest, APeerWithAFixedAddressIsNotCountedAsFoundOnTheLAN) {
  struct Case {
    std::string address;
    int counted;
  };
  const Case cases[] = {{kAddr, 0}, {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    SetUp();
    Edit([&](config::Config& cfg) {
      cfg.Routes["phone"].Mask = 1;
      cfg.Routes["phone"].Address = c.address;
      cfg.Routes["phone"].Fingerprint = kFP;
    });
    Answer({Peer("phone")});
    EXPECT_EQ(Ids(Refresh()), std::vector<std::string>{"phone"}) << "it answered discovery";
    // The list is built from the snapshot and not from what Refresh returned, which is why a peer
    // that has just answered discovery can still count as zero.
    auto devices = peerList({}, cache_->snapshot(), false, Current());
    auto [connected, text] = trayStatus(devices, Current(), relay::Status{});
    EXPECT_TRUE(connected);
    EXPECT_EQ(text, "Murvane · 纯局域网 · 发现 " + std::to_string(c.counted) + " 台其他设备");
  }
}

TEST_F(LANCacheTest, ConcurrentRefreshesShareOneDiscovery) {
  // An older peer stays cached but is too old for the joiners' answer.
  Answer({Peer("old", 20)});
  ASSERT_EQ(Refresh().size(), 1u);
  udpCalls_ = 0;
  {
    std::lock_guard lock(mu_);
    holdUDP_ = true;
    answer_ = {{Peer("phone")}, {}};
  }
  // Sized before the threads start, so each caller writes its own element without a lock and the
  // vector never moves.
  std::vector<std::vector<DeviceInfo>> results(10);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = Refresh(); });
  ASSERT_TRUE(WaitUntil([&] { return udpCalls_.load() == 1; }));
  for (int i = 1; i < 10; ++i) callers.emplace_back([&, i] { results[i] = Refresh(); });
  // The pass may be released only once all nine others are waiting on it. A caller arriving after
  // its end would start a second pass and make the count 2.
  ASSERT_TRUE(WaitUntil([&] { return cache_->scanJoiners() == 9; }));
  {
    std::lock_guard lock(mu_);
    holdUDP_ = false;
  }
  released_.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(udpCalls_.load(), 1);
  for (const auto& r : results) EXPECT_EQ(Ids(r), std::vector<std::string>{"phone"});
}

TEST_F(LANCacheTest, AJoinerWhoseContextEndsGetsNothing) {
  {
    std::lock_guard lock(mu_);
    holdUDP_ = true;
    answer_ = {{Peer("phone")}, {}};
  }
  std::thread owner([&] { (void)Refresh(); });
  ASSERT_TRUE(WaitUntil([&] { return udpCalls_.load() == 1; }));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Filled beforehand, so that the empty result below must come from refresh and not from a vector
  // that was never assigned.
  std::vector<DeviceInfo> joined = {Peer("x")};
  std::thread joiner([&] { joined = cache_->refresh(ctx, Current()); });
  ASSERT_TRUE(WaitUntil([&] { return cache_->scanJoiners() == 1; }));
  cancel();
  // The pass is still held at this point, so it is the cancelled context that lets the joiner
  // return. The owner keeps running and is released afterwards.
  joiner.join();
  EXPECT_TRUE(joined.empty());
  {
    std::lock_guard lock(mu_);
    holdUDP_ = false;
  }
  released_.notify_all();
  owner.join();
}

TEST_F(LANCacheTest, ObservationsCountOnlyAtListedOnLinkAddresses) {
  DeviceInfo p = Peer("phone", 0, kFP, {kAddr, kOffLinkAddr});
  auto saw = cache_->observe(Current(), p);
  ASSERT_TRUE(saw);
  saw("10.0.0.9:18443");  // not one of the peer's addresses
  saw(kOffLinkAddr);      // a new address off this PC's networks
  EXPECT_TRUE(cache_->snapshot().empty());
  EXPECT_EQ(visible_.load(), 0);

  saw(kAddr);
  auto shown = cache_->snapshot();
  ASSERT_EQ(shown.size(), 1u);
  // An observation proves one address only, so the entry lists the one that answered and not both
  // of the peer's. It is also stored as not online, although the peer passed in said it was.
  EXPECT_EQ(shown[0].lan_addrs, std::vector<std::string>{kAddr});
  EXPECT_FALSE(shown[0].online);
  EXPECT_EQ(visible_.load(), 1);
  // The same function again: its entry was replaced meanwhile.
  saw(kAddr);
  EXPECT_EQ(visible_.load(), 1);

  // A sighting with another certificate than the cached one is refused.
  EXPECT_FALSE(cache_->observe(Current(), Peer("phone", 0, kOtherFP)));
  // A fresh observation of a visible peer refreshes it without a notice.
  clock_.Advance(5s);
  // p still carries its stamp from five seconds ago; the entry must take the time of the
  // observation instead.
  auto again = cache_->observe(Current(), p);
  ASSERT_TRUE(again);
  again(kAddr);
  EXPECT_EQ(visible_.load(), 1);
  EXPECT_EQ(cache_->snapshot()[0].last_seen, Now());
}

// The route sync that follows every discovery pass probes the peers it
// found: that observation keeps the pass's answer time when it reaches the
// peer at an address of its entry, and has none at a new address or after a
// pass the peer did not answer.
TEST_F(LANCacheTest, AnObservationKeepsTheDiscoveryTimeOfItsEntry) {
  const std::string other = "10.0.0.3:18443";
  DeviceInfo found = Peer("phone", 0, kFP, {kAddr, other});
  found.LANDiscovery = 1500us;
  Answer({found});
  ASSERT_EQ(Refresh().size(), 1u);
  ASSERT_EQ(cache_->snapshot()[0].LANDiscovery, Duration(1500us));

  DeviceInfo probed = found;
  probed.LANDiscovery = Duration(0);  // the sender's copy need not carry it
  auto saw = cache_->observe(Current(), probed);
  ASSERT_TRUE(saw);
  saw(kAddr);
  auto shown = cache_->snapshot();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].LANDiscovery, Duration(1500us));
  EXPECT_EQ(shown[0].lan_addrs, std::vector<std::string>{kAddr});

  // At an address the entry no longer lists, the sighting is not the pass's.
  auto moved = cache_->observe(Current(), Peer("phone", 0, kFP, {other}));
  ASSERT_TRUE(moved);
  // The sighting at kAddr cut the entry's list to that one address, so the other one now counts as
  // new although the original pass had reported it.
  moved(other);
  EXPECT_EQ(cache_->snapshot()[0].LANDiscovery, Duration(0));

  // A pass the peer does not answer resets the time; the observation after
  // it has nothing to keep.
  Answer({found});
  (void)Refresh();
  Answer({});
  clock_.Advance(1s);
  (void)Refresh();
  auto after = cache_->observe(Current(), probed);
  ASSERT_TRUE(after);
  after(kAddr);
  EXPECT_EQ(cache_->snapshot()[0].LANDiscovery, Duration(0));
}

TEST_F(LANCacheTest, RecoveryCandidatesHoldOnlyWhileTheDeliveryIsValid) {
  std::atomic<bool> valid{true};
  // The certificate is given in upper case while the peer presents it in lower case, so the match
  // must ignore case. The configuration passed here is the one at delivery time; later changes
  // reach the function only through the network callback.
  auto R = recoveryCandidates(
      {.valid = [&](const config::Config&) { return valid.load(); },
       .peer = "phone",
       .certificate = "AAAA000000000000000000000000000000000000000000000000000000000001"},
      Current(), [this] { return Current(); },
      [this](const Context& ctx, const config::Config& c) { return cache_->refresh(ctx, c); },
      [this] { return cache_->snapshot(); });
  Answer({Peer("phone"), Peer("tablet")});
  auto found = R(Context::Background());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].device_id, "phone");
  EXPECT_TRUE(found[0].LANOnly);

  valid = false;
  EXPECT_TRUE(R(Context::Background()).empty());
  valid = true;
  // The delivery is valid again, so the manual address alone must stop the search.
  Edit([](config::Config& c) { c.Routes["phone"].Address = "10.0.0.5:18443"; });
  EXPECT_TRUE(R(Context::Background()).empty());
}

TEST_F(LANCacheTest, ChangedDropsWhatIsNoLongerRecoverable) {
  Answer({Peer("phone"), Peer("tablet")});
  ASSERT_EQ(Refresh().size(), 2u);
  Edit([](config::Config& c) { c.HiddenDeviceIDs = {"tablet"}; });
  cache_->changed(Current());
  EXPECT_EQ(Ids(cache_->snapshot()), std::vector<std::string>{"phone"});
}

// The clock stands still, so no entry expires or becomes due for a re-check, and the final content
// is the same however the threads interleave. "laptop" comes only from observations and is in no
// discovery answer, so it also shows that a pass does not drop peers it did not hear.
TEST_F(LANCacheTest, ScansObservationsChangesAndSnapshotsAtOnce) {
  Answer({Peer("phone"), Peer("tablet")});
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) (void)cache_->scan(Context::Background(), w == 0, Current());
    });
  }
  workers.emplace_back([&] {
    for (int i = 0; i < 400; ++i) {
      if (auto f = cache_->observe(Current(), Peer("laptop"))) f(kAddr);
      (void)cache_->conflicted(Current(), "phone");
    }
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 400; ++i) cache_->changed(Current());
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 400; ++i) {
      for (const auto& d : cache_->snapshot()) EXPECT_FALSE(d.device_id.empty());
    }
  });
  for (auto& t : workers) t.join();
  EXPECT_EQ(Ids(cache_->snapshot()), (std::vector<std::string>{"laptop", "phone", "tablet"}));
}

}  // namespace
}  // namespace murvane::app
