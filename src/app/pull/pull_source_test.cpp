// The pull source choice over a real store on disk and scripted TLS
// sources: the blocking rules, the pin rule, the LAN refresh, the native
// picker (played by the test) and how a selection ends, the unreachable
// default, and the remembered default source.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/errors.h"
#include "app/peers/lan_cache.h"
#include "app/peers/peer_book.h"
#include "app/pull/phone_pull.h"
#include "app/pull/phone_pull_test_util.h"
#include "app/pull/pull_messages.h"
#include "app/send/target_selection.h"
#include "phoneclip/messages.h"

namespace murvane::app {
namespace {

namespace msg = pull_messages;
using testing::PullWorld;
using testing::SeenRequest;
using testing::SourceConn;
using testing::TextReply;

// Flattens a ticket result into one string so a table can compare it with an expected message. An
// unexpected success reads as "ticket", which shows up plainly in a failed comparison.
std::string Refusal(const Result<int64_t>& r) { return r ? "ticket" : r.error().message(); }

// The native picker as the test plays it.
struct FakePicker {
  // Guards titles and shown, and the copy of answer that fn() takes. The tests assign answer and
  // read shown directly, so they do that only before a selection starts or after it has been
  // joined.
  std::mutex mu;
  std::vector<std::string> titles;
  std::vector<std::vector<pickerRow>> shown;
  // An empty id without remember counts as closing the picker: the selection then ends with
  // kCancelled. Tests that never set an answer rely on this default.
  std::function<std::pair<std::string, bool>(const std::vector<pickerRow>&)> answer =
      [](const std::vector<pickerRow>&) {
        return std::pair<std::string, bool>{"", false};
      };

  // The closure holds a bare pointer to this object, so a selection must have ended before the
  // fixture is torn down. Select and the explicit join() calls see to that.
  auto fn() {
    return [this](const std::string& title, const std::vector<pickerRow>& rows, bool allow) {
      EXPECT_TRUE(allow) << "the remember option is offered";
      std::function<std::pair<std::string, bool>(const std::vector<pickerRow>&)> a;
      {
        std::lock_guard lock(mu);
        titles.push_back(title);
        shown.push_back(rows);
        a = answer;
      }
      // Called after the lock is released. An answer may block for as long as a test wants, as in
      // SelectionRefusals, and holding mu that long would hang a count() from the test thread.
      return a(rows);
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return shown.size();
  }
};

// A LAN cache whose one discovery pass reports the given ids as seen with
// two certificates.
std::unique_ptr<windowsLANCache> ConflictCache(config::Store& store, std::vector<std::string> ids) {
  // The options keep a reference to the store, so the store must outlive the returned cache. The
  // generation is copied once from the store here, while current reads the network anew at each
  // call.
  auto cache = std::make_unique<windowsLANCache>(lanCacheOptions{
      .generation = store.Network().GroupGeneration,
      .current = [&store] { return store.Network(); },
      .udp =
          [ids](const Context&, const std::string&, int, Duration) {
            // The first member stays empty: the pass finds no device and reports only the
            // conflicting ids. A refusal seen with this cache therefore comes from the conflict
            // mark and not from a found record.
            return lan::DiscoveryResult{{}, ids};
          },
  });
  (void)cache->refresh(Context::Background(), store.Network());
  // The one pass has already run by now, so the marks are in place before any owner asks for them.
  return cache;
}

class PullSourceTest : public ::testing::Test {
 protected:
  // Builds the owner on top of the world's dependencies. The edit runs last, so a test can replace
  // anything set here, and a test may call Make again to go on with other dependencies, as
  // NobodyOnline does to swap its discovery.
  void Make(std::function<void(phonePullDeps&)> edit = {}) {
    phonePullDeps d = w.Deps();
    d.pick = picker.fn();
    d.clock = &clock;
    // Counts the no-online notices. The counter is atomic because the selection does not run on
    // the test's own thread.
    d.noOnline = [this] { ++notices; };
    if (edit) {
      edit(d);
    }
    w.Make(std::move(d));
  }
  // Takes the lock because the list is also changed while a selection runs: NobodyOnline calls
  // this from its discovery callback, and a picker answer edits w.devices under the same mutex.
  void SetDevices(std::vector<protocol::DeviceInfo> list) {
    std::lock_guard lock(w.devicesMu);
    w.devices = std::move(list);
  }
  // Builds the command a window with an up-to-date view would send: group generation, server and
  // list version are read from the store at the moment of the call. SelectionRefusals shows that
  // one stale field among them is enough for errSendChanged.
  command SelectCmd(const std::string& state) {
    const config::Config c = w.store->Network();
    command cmd;
    cmd.State = state;
    cmd.Version = static_cast<int64_t>(c.GroupGeneration);
    cmd.Value = c.ServerURL;
    cmd.ListVersion = c.WindowsListVersion;
    return cmd;
  }
  // Runs one selection to its end; its final status.
  phonePullStatus Select(const std::string& state) {
    // selectOwned hands back a ticket while the picker may still be open, so the status is final
    // only after join(). The id check below then proves that the status belongs to this selection
    // and not to an earlier one.
    auto t = w.owner->selectOwned(Context::Background(), *w.store, w.Devices(), nullptr,
                                  SelectCmd(state));
    EXPECT_TRUE(t) << Refusal(t);
    w.owner->join();
    auto s = w.owner->status();
    if (t) {
      EXPECT_EQ(s.ID, *t);
    }
    return s;
  }
  // Needed before a "multi" selection: the world starts with a default source, and "multi" is
  // refused while one is set.
  void ClearDefault() {
    (void)w.store->Update([](config::Config& c) { config::SetPullSource(c, "", ""); });
  }

  PullWorld w;
  FakeClock clock;
  FakePicker picker;
  std::atomic<int> notices{0};
};

TEST_F(PullSourceTest, EachBlockingRuleGivesItsReason) {
  Make();
  // Marks P only, and is wired into the owner for the conflict case alone. In the other cases lan
  // is null, so this rule cannot hide the one under test.
  auto conflicts = ConflictCache(*w.store, {"P"});
  struct Case {
    std::string name;
    std::function<void(config::Config&, protocol::DeviceInfo&)> edit;
    bool lanConflict;
    std::string want;
  };
  // Each case breaks one thing on a fresh copy of the config and the device, and an empty want
  // means the source may be used. The first case has no edit and shows that the starting point is
  // not blocked, so each reason below comes from its own edit.
  const std::vector<Case> cases = {
      {"a usable phone", {}, false, ""},
      {"address conflict", {}, true, msg::kBlockedAddressConflict},
      {"route conflict", [](auto& c, auto&) { c.Routes["P"].Conflict = 4; }, false,
       msg::kBlockedRouteConflict},
      {"no platform", [](auto&, auto& d) { d.platform.clear(); }, false, msg::kBlockedNoPlatform},
      {"phone without LAN, relay down",
       [](auto& c, auto&) {
         // With this mask the phone cannot be reached over the LAN, which leaves the relay. A
         // server is set, but the relay is not up, so no channel remains.
         c.Routes["P"].Mask = 4;
         c.ServerURL = "https://relay.example";
       },
       false, msg::kBlockedPhoneChannel},
      {"desktop without LAN", [](auto& c, auto&) { c.Routes["D"].Mask = 4; }, false,
       msg::kBlockedDesktopLAN},
      {"unknown platform", [](auto&, auto& d) { d.platform = "linux"; }, false,
       msg::kBlockedUnknownPlatform},
      {"another certificate", [](auto&, auto& d) { d.lan_cert_fp = std::string(64, 'f'); }, false,
       msg::kBlockedPinChanged},
  };
  for (const auto& c : cases) {
    config::Config cfg = w.store->Network();
    // The desktop rule needs a desktop, hence D. The other cases edit the route of P, or use the
    // conflict mark on P, so they must ask about P.
    protocol::DeviceInfo d = c.name == "desktop without LAN" ? w.D : w.P;
    if (c.edit) {
      c.edit(cfg, d);
    }
    phonePullDeps deps = w.Deps();
    deps.lan = c.lanConflict ? conflicts.get() : nullptr;
    desktopPhonePull owner(std::move(deps));
    // The edited config is passed in and never saved, so the store stays as it was for the next
    // case.
    EXPECT_EQ(owner.sourceBlocked(cfg, d), c.want) << c.name;
  }
  // Rule 8, the remembered "cannot serve pulls", is the table below.
}

TEST_F(PullSourceTest, APhoneOnlyOnTheRelayNeedsTheRelayAndItsPresence) {
  Make();
  config::Config cfg = w.store->Network();
  cfg.Routes["P"].Mask = 4;
  cfg.ServerURL = "https://relay.example";
  struct Case {
    bool relayUp;
    bool online;
    bool lanOnly;
    bool blocked;
  };
  // The first row is the one combination that passes: relay up, phone online, not limited to the
  // LAN. Each further row flips a single input of it, so each input is shown to block on its own.
  for (const auto& c : std::vector<Case>{{true, true, false, false},
                                         {false, true, false, true},
                                         {true, false, false, true},
                                         {true, true, true, true}}) {
    w.relayUp = c.relayUp;
    protocol::DeviceInfo d = w.P;
    d.online = c.online;
    d.LANOnly = c.lanOnly;
    // A failure prints the three inputs as digits; the second row, for example, appears as 010.
    EXPECT_EQ(w.owner->sourceBlocked(cfg, d), c.blocked ? msg::kBlockedPhoneChannel : "")
        << c.relayUp << c.online << c.lanOnly;
  }
}

TEST_F(PullSourceTest, TheUnsupportedMarkHoldsForItsKeyOnly) {
  Make();
  // The mark is not set by hand: D answers its ping with "pull not supported", the pull started
  // below ends with that reason, and the owner remembers it for this device.
  w.desktop.AnswerPing("D", R"(,"clipboard_pull_supported":false)");
  auto t = w.Start("D");
  ASSERT_TRUE(t) << Refusal(t);
  EXPECT_EQ(w.Await(*t).Message, msg::kBlockedUnsupported);
  w.owner->join();
  // The clock is the fake one, so no real time passes. The mark is 59 seconds old for the whole
  // table, just under its one-minute life.
  clock.Advance(std::chrono::seconds(59));
  const std::string other(64, 'e');
  struct Case {
    std::string name;
    std::function<void(config::Config&, protocol::DeviceInfo&)> edit;
    std::string want;
  };
  // The mark is tied to fingerprint, platform, address, peer version and group generation. Each
  // later case changes one of these and gets an empty reason, because a changed device might be
  // able to serve pulls and must not stay blocked by an old answer.
  const std::vector<Case> cases = {
      {"59 s later, same key", {}, msg::kBlockedUnsupported},
      {"another fingerprint",
       [&](auto& c, auto& d) {
         // Route and device change together. If only the device had the new fingerprint, the pin
         // rule would block it with kBlockedPinChanged and the case would say nothing about the
         // mark.
         c.Routes["D"].Fingerprint = other;
         d.lan_cert_fp = other;
       },
       ""},
      {"another platform", [](auto&, auto& d) { d.platform = "macos"; }, ""},
      {"a fixed address", [](auto& c, auto&) { c.Routes["D"].Address = "10.0.0.9:18443"; }, ""},
      {"another peer version", [](auto& c, auto&) { c.WindowsPeers["D"].Version = 6; }, ""},
      {"another generation", [](auto& c, auto&) { c.GroupGeneration = 1; }, ""},
  };
  for (const auto& c : cases) {
    config::Config cfg = w.store->Network();
    protocol::DeviceInfo d = w.D;
    if (c.edit) {
      c.edit(cfg, d);
    }
    EXPECT_EQ(w.owner->sourceBlocked(cfg, d), c.want) << c.name;
  }
  // The rows of the window's picker carry the same reason.
  picker.answer = [](const std::vector<pickerRow>&) { return std::pair<std::string, bool>{}; };
  (void)Select("pick");
  ASSERT_EQ(picker.count(), 1u);
  // Row 1 is D. The mark is still valid here, since the clock has not moved since the table, and a
  // row with a reason is also disabled.
  EXPECT_EQ(picker.shown[0][1].reason, msg::kBlockedUnsupported);
  EXPECT_TRUE(picker.shown[0][1].disabled);
  // 59 + 2 = 61 seconds after the mark was set, so it has expired and D may be tried again.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(w.owner->sourceBlocked(w.store->Network(), w.D), "") << "a minute has passed";
}

TEST(PullPinTest, Table) {
  const std::string fp(64, 'a');
  const std::string upper(64, 'A');
  const std::string other(64, 'b');
  struct Case {
    std::string name;
    std::string routeFP;
    std::string device;
    std::string defaultID;
    std::string pullFP;
    bool want;
  };
  // Two pins can speak against a device: the one in its route, and PullFingerprint, which counts
  // only when DefaultPullID names this very device. An empty pin demands nothing, and a device
  // that reports no fingerprint passes whatever the pins say.
  for (const auto& c : std::vector<Case>{
           {"no fingerprint", other, "", "P", other, true},
           {"the route's, ignoring case", upper, fp, "", "", true},
           {"not the route's", other, fp, "", "", false},
           {"the default's pin, ignoring case", "", fp, "P", upper, true},
           {"not the default's pin", "", fp, "P", other, false},
           {"the default without a pin", "", fp, "P", "", true},
           {"another device's pin does not count", "", fp, "Q", other, true},
       }) {
    config::Config cfg;
    // This creates the route even when the fingerprint is empty, so an empty routeFP stands for a
    // route without a pin, not for a missing route.
    cfg.Routes["P"].Fingerprint = c.routeFP;
    cfg.DefaultPullID = c.defaultID;
    cfg.PullFingerprint = c.pullFP;
    protocol::DeviceInfo d;
    d.device_id = "P";
    d.lan_cert_fp = c.device;
    EXPECT_EQ(pullPinMatches(cfg, d), c.want) << c.name;
  }
}

TEST_F(PullSourceTest, TheLANRefreshTakesOnlyAnAgreeingRecord) {
  std::mutex foundMu;
  std::vector<protocol::DeviceInfo> found;
  std::atomic<int> discoveries{0};
  Make([&](phonePullDeps& d) {
    // Returns whatever the current case put into found. The counter lets the end of the test prove
    // that no discovery ran when none was needed.
    d.discover = [&](const Context&, const config::Config&) {
      ++discoveries;
      std::lock_guard lock(foundMu);
      return found;
    };
  });
  protocol::DeviceInfo fresh = w.D;
  fresh.lan_addrs = std::vector<std::string>{"10.0.0.5:18443"};
  protocol::DeviceInfo given = w.D;
  given.lan_addrs.reset();
  auto with = [&](auto edit) {
    protocol::DeviceInfo d = fresh;
    edit(d);
    return d;
  };
  struct Case {
    std::string name;
    std::vector<protocol::DeviceInfo> listed;
    std::string want;  // "" : refreshed
  };
  // A record is taken only if it is the single one for the device and does not contradict it. Two
  // records are refused even when they are identical. A missing fingerprint is refused as well,
  // while a missing platform is let through.
  const std::vector<Case> cases = {
      {"one agreeing record", {fresh}, ""},
      {"listed twice", {fresh, fresh}, errSendChanged.message()},
      {"no fingerprint", {with([](auto& d) { d.lan_cert_fp.clear(); })}, errSendChanged.message()},
      {"another fingerprint",
       {with([](auto& d) { d.lan_cert_fp = std::string(64, 'c'); })},
       errSendChanged.message()},
      {"another platform", {with([](auto& d) { d.platform = "macOS"; })}, errSendChanged.message()},
      {"a platform left out", {with([](auto& d) { d.platform.clear(); })}, ""},
  };
  const config::Config cfg = w.store->Network();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(foundMu);
      found = c.listed;
    }
    auto got = w.owner->refreshSource(
        Context::Background(), SystemClock().Monotonic() + std::chrono::seconds(1), cfg, given);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // A refreshed device must be marked as found on the LAN as well as carry the new address;
      // the mark is what lets a later refresh skip discovery.
      EXPECT_TRUE(got->LANFound) << c.name;
      EXPECT_EQ(got->lan_addrs.value_or(std::vector<std::string>{}),
                std::vector<std::string>{"10.0.0.5:18443"})
          << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // Nothing to refresh: found on the LAN already, or at a fixed address.
  const int before = discoveries.load();
  protocol::DeviceInfo seen = fresh;
  seen.LANFound = true;
  // The deadline is already the present moment, which leaves no time for a discovery. This call
  // and the next must succeed without one, and the unchanged counter confirms it.
  EXPECT_TRUE(w.owner->refreshSource(Context::Background(), SystemClock().Monotonic(), cfg, seen));
  config::Config fixed = cfg;
  fixed.Routes["D"].Address = "10.0.0.9:18443";
  EXPECT_TRUE(
      w.owner->refreshSource(Context::Background(), SystemClock().Monotonic(), fixed, given));
  EXPECT_EQ(discoveries.load(), before);

  // The LAN cache's conflict mark.
  auto conflicts = ConflictCache(*w.store, {"D"});
  // A second owner with the conflict cache attached. Its discovery returns the same single record
  // that was accepted in the first case of the table, so the refusal can only come from the
  // conflict mark on D.
  phonePullDeps d = w.Deps();
  d.lan = conflicts.get();
  d.discover = [&](const Context&, const config::Config&) {
    return std::vector<protocol::DeviceInfo>{fresh};
  };
  desktopPhonePull owner(std::move(d));
  auto got = owner.refreshSource(Context::Background(),
                                 SystemClock().Monotonic() + std::chrono::seconds(1), cfg, given);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), errSendChanged.message());
}

TEST_F(PullSourceTest, SelectionRefusals) {
  std::atomic<bool> release{false};
  Make();
  struct Case {
    std::string name;
    std::function<void(command&)> edit;
    std::string want;
  };
  // Each case starts from a valid "pick" command and spoils one field. The first relies on the
  // world's default source, which a "multi" selection does not accept.
  const std::vector<Case> cases = {
      {"multi with a default", [](auto& c) { c.State = "multi"; }, errSendChanged.message()},
      {"stale group", [](auto& c) { c.Version = 9; }, errSendChanged.message()},
      {"negative group", [](auto& c) { c.Version = -1; }, errSendChanged.message()},
      {"stale server", [](auto& c) { c.Value = "https://x.example"; }, errSendChanged.message()},
      {"stale list version", [](auto& c) { c.ListVersion = 77; }, errSendChanged.message()},
  };
  for (const auto& c : cases) {
    command cmd = SelectCmd("pick");
    c.edit(cmd);
    EXPECT_EQ(
        Refusal(w.owner->selectOwned(Context::Background(), *w.store, w.Devices(), nullptr, cmd)),
        c.want)
        << c.name;
  }
  // Busy: a selection runs (its picker is open).
  picker.answer = [&](const std::vector<pickerRow>&) {
    // Keeps the picker open, and with it the selection running, until the test sets release. The
    // busy checks below need that state to hold.
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::pair<std::string, bool>{};
  };
  auto first = w.owner->selectOwned(Context::Background(), *w.store, w.Devices(), nullptr,
                                    SelectCmd("pick"));
  ASSERT_TRUE(first) << Refusal(first);
  // The five refused commands above came first; had each used up a number, this ticket would be 6
  // instead of 1.
  EXPECT_EQ(*first, 1) << "refusals take no ticket";
  EXPECT_EQ(Refusal(w.owner->selectOwned(Context::Background(), *w.store, w.Devices(), nullptr,
                                         SelectCmd("pick"))),
            msg::kPickerUnavailable);
  EXPECT_EQ(Refusal(w.Start("P")), msg::kBusy) << "a pull waits for the selection too";
  // Must come before join(), which would otherwise wait for an answer that never returns. The
  // released answer is an empty id, hence kCancelled below.
  release = true;
  w.owner->join();
  EXPECT_EQ(w.owner->status().Message, msg::kCancelled);
  // A shortcut that does not own the record, a finished context, no picker.
  pullShortcut stranger;
  EXPECT_EQ(Refusal(w.owner->selectOwned(Context::Background(), *w.store, w.Devices(), &stranger,
                                         SelectCmd("pick"))),
            msg::kPickerUnavailable);
  // The context is cancelled before the call, so the selection is refused at once and no picker
  // opens.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Refusal(w.owner->selectOwned(done, *w.store, w.Devices(), nullptr, SelectCmd("pick"))),
            msg::kPickerUnavailable);
  phonePullDeps d = w.Deps();
  // Built from the world's plain dependencies and not through Make, so no pick function is set.
  desktopPhonePull blind(std::move(d));
  EXPECT_EQ(Refusal(blind.selectOwned(Context::Background(), *w.store, w.Devices(), nullptr,
                                      SelectCmd("pick"))),
            msg::kPickerUnavailable);
}

TEST_F(PullSourceTest, ThePickerAndHowItsSelectionEnds) {
  Make();
  protocol::DeviceInfo named = w.P;
  // A name equal to the id tells the user nothing, so the label falls back to a general word for a
  // device: the row reads "设备 · P" further down.
  named.name = "P";  // named like its id
  protocol::DeviceInfo lanD = w.D;
  lanD.LANFound = true;
  protocol::DeviceInfo q;
  q.device_id = "Q";
  q.name = "Quiet";
  q.platform = "android";
  // One selection and how it ends: pickers is the number of pickers it opens, message its final
  // status text. A good choice ends with an empty message and a non-empty choice.
  struct Case {
    std::string name;
    std::vector<protocol::DeviceInfo> devices;
    std::string state;
    std::function<std::pair<std::string, bool>(const std::vector<pickerRow>&)> answer;
    size_t pickers;
    std::string message;
    std::string choice;  // the offered choice's id
  };
  const auto cancelIt = [](const std::vector<pickerRow>&) {
    return std::pair<std::string, bool>{};
  };
  const auto choose = [](std::string id, bool remember = false) {
    return [id, remember](const std::vector<pickerRow>&) {
      return std::pair<std::string, bool>{id, remember};
    };
  };
  protocol::DeviceInfo offP = w.P;
  // With P offline and D not seen on the LAN nobody is online, yet "pick" still opens the picker.
  // A "multi" selection with the same two devices opens none, as NobodyOnline shows.
  offP.online = false;
  const std::vector<Case> cases = {
      {"no rows", {}, "pick", cancelIt, 0, msg::kNoOtherDevices, ""},
      {"forced with nobody online", {offP, w.D}, "pick", cancelIt, 1, msg::kCancelled, ""},
      {"a choice", {w.P, lanD}, "pick", choose("D"), 1, "", "D"},
      {"a pick no longer listed", {w.P, lanD}, "pick", choose("Q"), 1, msg::kChoiceChanged, ""},
      {"a fingerprint changed while open",
       {w.P, lanD},
       "pick",
       [this](const std::vector<pickerRow>&) {
         // Index 0 is P in this case's list. P is still listed when the answer names it, but its
         // fingerprint is no longer the one its row was shown with, so finding the id again is not
         // enough.
         std::lock_guard lock(w.devicesMu);
         w.devices[0].lan_cert_fp = std::string(64, 'd');
         return std::pair<std::string, bool>{"P", false};
       },
       1,
       msg::kChoiceChanged,
       ""},
      {"the server changed while open: revoked",
       {w.P, lanD},
       "pick",
       [this](const std::vector<pickerRow>&) {
         (void)w.store->Update([](config::Config& c) { c.ServerURL = "https://relay.example"; });
         // The answer itself is good: P is listed and unchanged. The selection still ends with
         // kSessionChanged, because the server it was started under is gone.
         return std::pair<std::string, bool>{"P", false};
       },
       1,
       msg::kSessionChanged,
       ""},
  };
  for (const auto& c : cases) {
    SetDevices(c.devices);
    picker.answer = c.answer;
    // The picker keeps its record across all cases, so each case counts only the pickers added
    // since this point.
    const size_t before = picker.count();
    auto s = Select(c.state);
    EXPECT_EQ(picker.count() - before, c.pickers) << c.name;
    EXPECT_EQ(s.Message, c.message) << c.name;
    EXPECT_EQ(s.Choice ? s.Choice->ID : "", c.choice) << c.name;
    (void)w.store->Update([](config::Config& cfg) { cfg.ServerURL.clear(); });
  }
  // The rows: label, numbers by position without a book, online marks.
  picker.answer = cancelIt;
  // A copy of D under this PC's own id. It stands second in the list, and the numbers 1, 2, 3
  // below show that leaving it out makes no gap.
  protocol::DeviceInfo self = w.D;
  self.device_id = "win-self";
  SetDevices({named, self, w.D, q});
  (void)Select("pick");
  auto rows = picker.shown.back();
  ASSERT_EQ(rows.size(), 3u) << "this PC is never a row";
  EXPECT_EQ(picker.titles.back(), msg::kPickTitle);
  EXPECT_EQ(rows[0].Label, "设备 · P");
  EXPECT_EQ(rows[1].Label, "Desk · D");
  EXPECT_EQ(rows[2].Label, "Quiet · Q");
  std::vector<int> numbers;
  std::vector<bool> online;
  for (const auto& r : rows) {
    numbers.push_back(r.Number);
    online.push_back(r.Online);
    EXPECT_TRUE(r.source);
    // Each row carries the fingerprint its device had when the picker opened, and an empty one
    // when the device reported none, as for Q.
    EXPECT_EQ(r.pin, r.ID == "Q" ? "" : (r.ID == "D" ? w.D.lan_cert_fp : w.P.lan_cert_fp));
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  // D counts as offline here because plain w.D was not found on the LAN.
  EXPECT_EQ(online, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(rows[2].reason, "") << "an offline phone allowed the LAN may be chosen";
}

TEST_F(PullSourceTest, RowNumbersComeFromThePeerBook) {
  // The deps take only a raw pointer, so this local keeps ownership while the selection runs.
  auto book = openPeerBook(w.dir.path() / "send-peers.json", w.store->Network());
  Make([&](phonePullDeps& d) { d.book = book.get(); });
  protocol::DeviceInfo q;
  q.device_id = "Q";
  q.platform = "android";  // offline, not in the list: the book lacks it
  SetDevices({w.P, w.D, q});
  (void)Select("pick");
  ASSERT_EQ(picker.count(), 1u);
  std::vector<int> numbers;
  for (const auto& r : picker.shown[0]) {
    numbers.push_back(r.Number);
  }
  // The rows stay in list order P, D, Q; the book supplies the numbers but does not sort the rows.
  // Zero means the book has no number for the device.
  EXPECT_EQ(numbers, (std::vector<int>{2, 1, 0})) << "D before P in the book, Q unknown";
}

TEST_F(PullSourceTest, RememberingThePickSetsTheDefaultSource) {
  Make();
  protocol::DeviceInfo lanD = w.D;
  lanD.LANFound = true;
  SetDevices({w.P, lanD});
  picker.answer = [](const std::vector<pickerRow>&) {
    return std::pair<std::string, bool>{"D", true};
  };
  auto s = Select("pick");
  ASSERT_TRUE(s.Choice);
  EXPECT_EQ(s.Choice->ID, "D");
  EXPECT_FALSE(s.Choice->RelayOnly);
  config::Config now = w.store->Get();
  EXPECT_EQ(now.DefaultPullID, "D");
  // Remembering stores the fingerprint next to the id, so the default is pinned to the certificate
  // the picked device had.
  EXPECT_EQ(now.PullFingerprint, w.desktop.Fingerprint());
  // Compared as one whole string, so a renamed, added or reordered field fails the test.
  EXPECT_EQ(toJson(*s.Choice).dump(),
            R"({"RelayOnly":false,"ID":"D","Platform":"windows","Server":"","Group":0,)"
            R"("PeerVersion":5,"Mask":1,"Disconnect":false})");

  // On a stale view (the default changed while the picker was open) the
  // pick is not remembered and no choice is offered.
  picker.answer = [this](const std::vector<pickerRow>&) {
    (void)w.store->Update([](config::Config& c) { config::SetPullSource(c, "P", ""); });
    return std::pair<std::string, bool>{"D", true};
  };
  s = Select("pick");
  EXPECT_FALSE(s.Choice);
  EXPECT_EQ(s.Message, errSendChanged.message());
  EXPECT_EQ(w.store->Get().DefaultPullID, "P");
}

// Nobody online and not forced: a short discovery, then the no-online
// notice; a server whose presence is unknown says so instead.
TEST_F(PullSourceTest, NobodyOnline) {
  std::atomic<int> discoveries{0};
  Make([&](phonePullDeps& d) {
    d.discover = [&](const Context&, const config::Config&) {
      ++discoveries;
      return std::vector<protocol::DeviceInfo>{};
    };
  });
  // Without this, "multi" would be refused with errSendChanged before any discovery.
  ClearDefault();
  protocol::DeviceInfo offP = w.P;
  offP.online = false;
  SetDevices({offP, w.D});
  auto s = Select("multi");
  EXPECT_EQ(s.Message, msg::kNoOnline);
  // A silent status goes with the notice: the user is told once by noOnline, so the status text
  // need not be shown again. The unknown-presence result below is not silent and leaves the
  // counter at 1.
  EXPECT_TRUE(s.Silent);
  EXPECT_EQ(notices.load(), 1);
  EXPECT_EQ(discoveries.load(), 1);
  EXPECT_EQ(picker.count(), 0u);

  (void)w.store->Update([](config::Config& c) { c.ServerURL = "https://relay.example"; });
  s = Select("multi");
  EXPECT_EQ(s.Message, msg::kPresenceUnknown);
  EXPECT_FALSE(s.Silent);
  EXPECT_EQ(notices.load(), 1);
  // With the relay up, the offline mark of P can be believed, so the same list now gives the
  // definite answer and a second notice.
  w.relayUp = true;
  EXPECT_EQ(Select("multi").Message, msg::kNoOnline);
  EXPECT_EQ(notices.load(), 2);

  // A discovery that finds somebody opens the picker.
  w.relayUp = false;
  (void)w.store->Update([](config::Config& c) { c.ServerURL.clear(); });
  Make([&](phonePullDeps& d) {
    d.discover = [&](const Context&, const config::Config&) {
      SetDevices({offP, [&] {
                    protocol::DeviceInfo found = w.D;
                    found.LANFound = true;
                    return found;
                  }()});
      // The return value stays empty on purpose. Somebody is found only because the shared device
      // list was changed, so the selection must look at that list again after the discovery.
      return std::vector<protocol::DeviceInfo>{};
    };
  });
  EXPECT_EQ(Select("multi").Message, msg::kCancelled);
  // The three selections before opened no picker, so this is the first.
  EXPECT_EQ(picker.count(), 1u);
}

// The default source does not answer on the LAN: another online device
// brings a new picker on the same ticket without the default; nobody else
// (and no server) ends with the no-online notice.
TEST_F(PullSourceTest, AnUnreachableDefault) {
  Make();
  protocol::DeviceInfo goneP = w.P;
  goneP.online = false;
  // A loopback port where no server is expected, so a connection attempt fails quickly instead of
  // running into a timeout.
  goneP.lan_addrs = std::vector<std::string>{"127.0.0.1:1"};
  protocol::DeviceInfo seenP = goneP;  // seen on the LAN, at an address now dead
  seenP.LANFound = true;
  protocol::DeviceInfo lanD = w.D;
  lanD.LANFound = true;
  struct Case {
    std::string name;
    std::vector<protocol::DeviceInfo> devices;
    std::string state;
    size_t pickers;
    std::string message;
    bool silent;
  };
  // The state decides what a failed connection leads to: "default" goes on to a picker or the
  // notice, while "device", an explicit choice, keeps its LAN error even though D is online.
  const std::vector<Case> cases = {
      {"another device online", {seenP, lanD}, "default", 1, msg::kCancelled, false},
      {"nobody else", {goneP, w.D}, "default", 0, msg::kNoOnline, true},
      {"not the default: the LAN failure stands",
       {goneP, lanD},
       "device",
       0,
       std::string(phoneclip::msg::kLANFailed),
       false},
  };
  for (const auto& c : cases) {
    SetDevices(c.devices);
    const size_t before = picker.count();
    const int noticesBefore = notices.load();
    auto t = w.Start("P", c.state);
    ASSERT_TRUE(t) << c.name << ": " << Refusal(t);
    w.owner->join();
    auto s = w.owner->status();
    // The status still carries the ticket that Start returned, so the caller can follow the pull
    // and the picker after it under one id.
    EXPECT_EQ(s.ID, *t) << c.name;
    EXPECT_EQ(s.Message, c.message) << c.name;
    EXPECT_EQ(s.Silent, c.silent) << c.name;
    EXPECT_EQ(notices.load() - noticesBefore, c.silent ? 1 : 0) << c.name;
    // An assertion, because the rows read next exist only if a picker was opened.
    ASSERT_EQ(picker.count() - before, c.pickers) << c.name;
    if (c.pickers == 1) {
      const auto& rows = picker.shown.back();
      ASSERT_EQ(rows.size(), 2u);
      // P was marked as found on the LAN, which would otherwise make it online. Its failed
      // connection overrules that, so its row stays but shows as offline.
      EXPECT_FALSE(rows[0].Online) << "the default is left out";
      EXPECT_TRUE(rows[1].Online);
    }
  }
}

TEST_F(PullSourceTest, SettingAndClearingTheDefaultSource) {
  Make();
  // The view a window would send along: group, this peer's version and the current default. Value
  // holds the default's id here, not the server as in SelectCmd.
  auto cmd = [this](const std::string& id, bool set) {
    const config::Config c = w.store->Network();
    command k;
    k.Action = "defaultPull";
    k.ID = id;
    k.Flag = set;
    k.Version = static_cast<int64_t>(c.GroupGeneration);
    k.PeerVersion = config::WindowsPeerVersion(c, id);
    k.Value = c.DefaultPullID;
    return k;
  };
  auto status = [](const Status& st) { return st ? std::string("ok") : st.error().message(); };
  // Set D.
  EXPECT_EQ(status(w.owner->setSource(*w.store, w.Devices(), cmd("D", true))), "ok");
  EXPECT_EQ(w.store->Get().DefaultPullID, "D");
  // Setting the source also pins the fingerprint the device has now.
  EXPECT_EQ(w.store->Get().PullFingerprint, w.desktop.Fingerprint());
  // Stale views and refusals leave it.
  struct Case {
    std::string name;
    std::function<command()> make;
    std::string want;
  };
  // Each command is right apart from one thing, and it is built only when its case runs. D is the
  // default throughout, so clearing P is refused as well: only the current default can be cleared.
  const std::vector<Case> cases = {
      {"stale default",
       [&] {
         auto k = cmd("P", true);
         k.Value = "P";
         return k;
       },
       errSendChanged.message()},
      {"stale peer version",
       [&] {
         auto k = cmd("P", true);
         k.PeerVersion = 1;
         return k;
       },
       errSendChanged.message()},
      {"stale group",
       [&] {
         auto k = cmd("P", true);
         k.Version = 3;
         return k;
       },
       errSendChanged.message()},
      {"this PC", [&] { return cmd("win-self", true); }, errSendChanged.message()},
      {"not listed", [&] { return cmd("Q", true); }, errSendChanged.message()},
      {"clearing another", [&] { return cmd("P", false); }, errSendChanged.message()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status(w.owner->setSource(*w.store, w.Devices(), c.make())), c.want) << c.name;
    EXPECT_EQ(w.store->Get().DefaultPullID, "D") << c.name;
  }
  // A blocked source gives its reason.
  (void)w.store->Update([](config::Config& c) { c.Routes["P"].Conflict = 4; });
  // The command is built after the store was changed, so it is not stale, and the refusal comes
  // from the blocking rule.
  EXPECT_EQ(status(w.owner->setSource(*w.store, w.Devices(), cmd("P", true))),
            msg::kBlockedRouteConflict);
  // Clear D.
  EXPECT_EQ(status(w.owner->setSource(*w.store, w.Devices(), cmd("D", false))), "ok");
  EXPECT_EQ(w.store->Get().DefaultPullID, "");
  // Clearing removes the pin together with the id, so no old fingerprint is left for a later
  // default.
  EXPECT_EQ(w.store->Get().PullFingerprint, "");
}

}  // namespace
}  // namespace murvane::app
