// The pull key over a real store on disk and scripted TLS sources, with the
// picker and the relay consent played by the test and the "sent" timer on a
// fake clock: which source it takes, which balloons it shows, that it hands
// the record back as it found it, and that its deliveries race safely.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/pull/phone_pull.h"
#include "app/pull/phone_pull_test_util.h"
#include "app/pull/pull_messages.h"
#include "app/pull/pull_wiring.h"
#include "app/send/picker_labels.h"
#include "app/send/target_selection.h"
#include "clipboard/win_clipboard.h"
#include "lan/pull_ticket.h"

namespace murvane::app {
namespace {

namespace msg = pull_messages;
using testing::PullWorld;
using testing::Reply;
using testing::SeenRequest;
using testing::SourceConn;
using testing::TextReply;

// The scripted answer of desktop D, addressed to win-self. The phone's answers use TextReply
// instead, so the headers of an answer match the source that gave it.
std::string DesktopText(const std::string& text) {
  return Reply(200,
               {{"X-Murvane-From-Id", "D"},
                {"X-Murvane-To-Id", "win-self"},
                {"X-Murvane-Kind", "text"},
                {"X-Murvane-Mime", "text/plain"}},
               text);
}

// Balloons as the tray shows them, thread-safe.
struct Balloons {
  std::mutex mu;
  std::vector<std::string> shown;
  // The returned function keeps a pointer to this object, so the Balloons must outlive every pull
  // that was handed it. It locks because a balloon may come from a thread the test started.
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& t) {
      std::lock_guard lock(mu);
      shown.push_back(t);
    };
  }
  // Returns a copy, so a test can compare the list while another thread adds to it.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return shown;
  }
  // Waits (real time, bounded) for n balloons.
  bool waitFor(size_t n) {
    // 2000 rounds of 5 ms give at least ten seconds before giving up. More than n balloons also
    // count as success, so callers compare the exact list afterwards.
    for (int i = 0; i < 2000; ++i) {
      if (get().size() >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

class PullShortcutTest : public ::testing::Test {
 protected:
  // Puts the test's picker, clock and no-online notice into the world's dependencies. It comes
  // first in each test of this fixture, before w.owner is used.
  void Make() {
    phonePullDeps d = w.Deps();
    d.pick = [this](const std::string& title, const std::vector<pickerRow>& rows, bool) {
      std::lock_guard lock(pickMu);
      titles.push_back(title);
      shownRows.push_back(rows);
      // Without a pickAnswer the picker returns an empty id, which chooseSource treats as
      // cancelled. The answer runs while pickMu is held, so it must not call Pickers().
      return pickAnswer ? pickAnswer(rows) : std::pair<std::string, bool>{};
    };
    d.clock = &clock;
    d.noOnline = [this] { ++notices; };
    w.Make(std::move(d));
  }
  void SetDevices(std::vector<protocol::DeviceInfo> list) {
    std::lock_guard lock(w.devicesMu);
    w.devices = std::move(list);
  }
  // Runs the key on the calling thread and returns once its final balloon is out. A test that has
  // to act while the pull is held up therefore calls it from a thread of its own.
  void Press(const relayConsent& consent = nullptr) {
    w.owner->shortcut(Context::Background(), *w.store, w.Devices(), consent, balloons.fn());
  }
  size_t Pickers() {
    std::lock_guard lock(pickMu);
    return titles.size();
  }

  PullWorld w;
  FakeClock clock;
  Balloons balloons;
  std::mutex pickMu;
  std::vector<std::string> titles;
  std::vector<std::vector<pickerRow>> shownRows;
  std::function<std::pair<std::string, bool>(const std::vector<pickerRow>&)> pickAnswer;
  std::atomic<int> notices{0};
};

TEST_F(PullShortcutTest, TheKeyTakesTheDefaultTheOnlyDeviceOrThePicker) {
  Make();
  w.phone.Handle("/api/v1/lan/clipboard",
                 [](const SeenRequest&, SourceConn& c) { c.Write(TextReply("from P")); });
  w.desktop.Handle("/api/v1/lan/clipboard",
                   [](const SeenRequest&, SourceConn& c) { c.Write(DesktopText("from D")); });
  protocol::DeviceInfo offP = w.P;
  offP.online = false;
  struct Case {
    std::string name;
    bool withDefault;
    std::vector<protocol::DeviceInfo> devices;
    std::vector<std::string> balloons;
    size_t pickers;
    int notices;
    std::string clipboard;
  };
  // The second row saves P as default but lists only D: the picker opens although D is not online,
  // and the unset pickAnswer cancels it. In the fourth row the selection ends through the noOnline
  // callback, so one notice is counted and the balloon list stays empty.
  const std::vector<Case> cases = {
      {"a listed default", true, {w.P, w.D}, {msg::kTextWritten}, 0, 0, "from P"},
      {"a default not listed: the picker, even with nobody online",
       true,
       {w.D},
       {msg::kCancelled},
       1,
       0,
       ""},
      {"one device and no default", false, {w.D}, {msg::kTextWritten}, 0, 0, "from D"},
      {"two devices, nobody online: the notice, no balloon", false, {offP, w.D}, {}, 0, 1, ""},
      {"no device", false, {}, {msg::kNoOtherDevices}, 0, 0, ""},
  };
  // The cases share one world. The default, the clipboard, the devices and the balloons are set
  // anew each round, while pickers and notices keep counting up and are compared as differences.
  for (const auto& c : cases) {
    (void)w.store->Update(
        [&](config::Config& cfg) { config::SetPullSource(cfg, c.withDefault ? "P" : "", ""); });
    (void)w.clip->WriteText("before");
    SetDevices(c.devices);
    balloons.shown.clear();
    const size_t pickers = Pickers();
    const int before = notices.load();
    Press();
    w.owner->join();
    EXPECT_EQ(balloons.get(), c.balloons) << c.name;
    EXPECT_EQ(Pickers() - pickers, c.pickers) << c.name;
    EXPECT_EQ(notices.load() - before, c.notices) << c.name;
    // An empty expected text means the pull wrote nothing, so the clipboard must still hold
    // "before".
    EXPECT_EQ(w.ClipboardText(), c.clipboard.empty() ? "before" : c.clipboard) << c.name;
    EXPECT_EQ(w.owner->status().ID, 0) << c.name << ": the status from before the key";
  }
  // The table's one picker, opened by its second row.
  EXPECT_EQ(titles[0], msg::kPickTitle);
}

TEST_F(PullShortcutTest, AChoiceOfferedToTheWindowIsWithdrawnAndTheStatusRestored) {
  Make();
  protocol::DeviceInfo lanD = w.D;
  lanD.LANFound = true;
  SetDevices({w.P, lanD});
  pickAnswer = [](const std::vector<pickerRow>&) {
    return std::pair<std::string, bool>{"D", false};
  };
  // The command repeats the settings a window would have seen. selectOwned compares the
  // generation, the server URL and the list version with the store and refuses with errSendChanged
  // when one differs. The state "pick" opens the picker whoever is online.
  const config::Config c = w.store->Network();
  command cmd;
  cmd.State = "pick";
  cmd.Version = static_cast<int64_t>(c.GroupGeneration);
  cmd.Value = c.ServerURL;
  cmd.ListVersion = c.WindowsListVersion;
  auto t = w.owner->selectOwned(Context::Background(), *w.store, w.Devices(), nullptr, cmd);
  ASSERT_TRUE(t);
  // Lets the selection task finish, so the choice is already on offer when the key takes the
  // record over.
  w.owner->join();
  ASSERT_TRUE(w.owner->status().Choice);

  // Filled inside the phone's handler, so it holds what the window would see while the key's pull
  // is still under way.
  phonePullStatus during;
  w.phone.Handle("/api/v1/lan/clipboard", [&](const SeenRequest&, SourceConn& conn) {
    during = w.owner->status();
    conn.Write(TextReply("by the key"));
  });
  Press();
  EXPECT_EQ(balloons.get(), std::vector<std::string>{msg::kTextWritten});
  // Both during and after the key's pull the window's ticket is kept, but its choice is gone and
  // it reads as cancelled. The key's own result appears only in the balloon.
  for (const auto& s : {during, w.owner->status()}) {
    EXPECT_EQ(s.ID, *t);
    EXPECT_EQ(s.Message, msg::kCancelled);
    EXPECT_FALSE(s.Choice);
  }
}

TEST_F(PullShortcutTest, ASecondPressWhileAPullRunsIsTurnedAway) {
  Make();
  auto [arrived, release] = w.HoldPhoneAnswer("the first");
  auto t = w.Start("P");
  ASSERT_TRUE(t);
  // The first pull must have reached the phone before the second press; otherwise the press might
  // find the record still free.
  ASSERT_TRUE(arrived->WaitFor(std::chrono::seconds(10)));
  // Runs on the test's own thread while the phone's answer is held, so it has to return without
  // waiting for the first pull: the release comes only after it.
  Press();
  EXPECT_EQ(balloons.get(), std::vector<std::string>{msg::kShortcutBusy});
  release->Fire();
  EXPECT_EQ(w.Await(*t).Message, msg::kTextWritten);
  EXPECT_EQ(w.ClipboardText(), "the first");
}

// "Sent" shows only after a second with nothing else; a prompt that
// follows at once replaces it.
TEST_F(PullShortcutTest, TheSentPromptWaitsASecond) {
  Make();
  for (const bool prompts : {false, true}) {
    // Shared and captured by value, because the handler stays installed after this round's
    // variables are gone.
    auto release = std::make_shared<Latch>();
    w.phone.Handle(
        "/api/v1/lan/clipboard", [&, release, prompts](const SeenRequest& r, SourceConn& c) {
          if (prompts) {
            c.Write(
                "HTTP/1.1 102 Processing\r\nX-Murvane-Pull-State: pending\r\nX-Murvane-From-Id: "
                "P\r\nX-Murvane-To-Id: win-self\r\nX-Murvane-Pull-Hint: confirm\r\n\r\n");
            // The ticket is found by the id the request carried. It gets the pending call before
            // the confirm call, in the order a prompt goes through.
            auto ticket = lan::findPullTicket(std::string(*r.headers.Get("X-Murvane-Pull-Id")));
            if (ticket) {
              EXPECT_TRUE(ticket->accept(lan::PullTicket::Call::kPending, w.store->Get(), nullptr));
              EXPECT_TRUE(ticket->accept(lan::PullTicket::Call::kConfirm, w.store->Get(), nullptr));
            }
          }
          (void)release->WaitFor(std::chrono::seconds(10));
          c.Write(TextReply("answered"));
        });
    balloons.shown.clear();
    std::thread key([&] { Press(); });
    if (!prompts) {
      // The pull must have set its timer before the fake clock moves; time advanced earlier would
      // not count towards it.
      EXPECT_TRUE(clock.WaitForTimers(1));
      // 999 ms must show nothing and the next millisecond must show the prompt, which pins the
      // wait to exactly one second.
      clock.Advance(std::chrono::milliseconds(999));
      EXPECT_TRUE(balloons.get().empty()) << "not before a second";
      clock.Advance(std::chrono::milliseconds(1));
      EXPECT_TRUE(balloons.waitFor(1));
      EXPECT_EQ(balloons.get(), std::vector<std::string>{msg::kPromptSent});
    } else {
      EXPECT_TRUE(balloons.waitFor(1));
      // The confirm prompt is already out. Two more seconds pass the point where "sent" would be
      // due, and the list below expects no such balloon.
      clock.Advance(std::chrono::seconds(2));
    }
    release->Fire();
    key.join();
    w.owner->join();
    const std::vector<std::string> want =
        prompts ? std::vector<std::string>{msg::kPromptConfirm, msg::kTextWritten}
                : std::vector<std::string>{msg::kPromptSent, msg::kTextWritten};
    EXPECT_EQ(balloons.get(), want) << prompts;
  }
}

// The default phone does not answer on the LAN but is online at the relay:
// the key asks before pulling through the relay; a decline shows nothing,
// a copy made while the dialog is open ends the pull even when approved.
TEST_F(PullShortcutTest, ARelayPullNeedsConsentEachTime) {
  Make();
  (void)w.store->Update([](config::Config& c) { c.ServerURL = "https://relay.example"; });
  w.relayUp = true;
  protocol::DeviceInfo farP = w.P;
  // Loopback port 1 stands in for the phone's scripted server, so the LAN attempt does not get
  // through and the relay is what remains. The counter below shows that the server was left alone.
  farP.lan_addrs = std::vector<std::string>{"127.0.0.1:1"};
  SetDevices({farP, w.D});
  std::atomic<int> asked{0};
  w.phone.Handle("/api/v1/lan/clipboard", [&](const SeenRequest&, SourceConn& c) {
    ++asked;
    c.Write(TextReply("never"));
  });
  struct Case {
    std::string name;
    bool copy;
    bool approve;
    std::vector<std::string> balloons;
  };
  for (const auto& c : std::vector<Case>{
           {"declined", false, false, {}},
           {"a copy while the dialog is open",
            true,
            true,
            {clipboard::ErrClipboardChanged.message()}},
       }) {
    (void)w.clip->WriteText("before");
    balloons.shown.clear();
    // New for each case, so the check below demands one question per press, and the second press
    // asks again after the first was declined.
    std::vector<std::string> consented;
    Press([&](const protocol::DeviceInfo& d) {
      consented.push_back(d.device_id);
      // The copy is made inside the consent call, after the key has noted the clipboard's counter.
      // The approval that follows therefore comes too late.
      if (c.copy) {
        (void)w.clip->WriteText("copied meanwhile");
      }
      return c.approve;
    });
    w.owner->join();
    EXPECT_EQ(consented, std::vector<std::string>{"P"}) << c.name;
    EXPECT_EQ(balloons.get(), c.balloons) << c.name;
    EXPECT_EQ(w.ClipboardText(), c.copy ? "copied meanwhile" : "before") << c.name;
  }
  EXPECT_EQ(asked.load(), 0) << "nothing was asked of the phone";
}

TEST(ConfirmPullRelayTest, Table) {
  murvane::testing::TempDir dir;
  config::Config base;
  base.DeviceID = "win-self";
  config::Store store(dir.path() / "config.json", base);
  protocol::DeviceInfo p;
  p.device_id = "phone-0001";
  p.name = "Phone";
  // Same name, different id: the case in which the hint has to tell the two phones apart.
  protocol::DeviceInfo twin = p;
  twin.device_id = "phone-0002";
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    std::string name;
    Context ctx;
    protocol::DeviceInfo device;
    // A dialog can fail as well as decline. Both must come out as false.
    Result<bool> answer;
    bool asked;
    bool want;
  };
  protocol::DeviceInfo anonymous;
  const std::vector<Case> cases = {
      {"approved", Context::Background(), p, true, true, true},
      {"declined", Context::Background(), p, false, true, false},
      {"the dialog failed", Context::Background(), p, Fail("no display"), true, false},
      {"a finished context", done, p, true, false, false},
      {"a device without id", Context::Background(), anonymous, true, false, false},
  };
  for (const auto& c : cases) {
    // Stays false where the consent has to answer without opening the dialog, so the hint is
    // compared only when the dialog ran.
    bool asked = false;
    std::string hint;
    auto consent = confirmPullRelay(
        c.ctx,
        [&] {
          return std::vector<protocol::DeviceInfo>{p, twin};
        },
        store,
        [&](const Context&, const std::string& h, const protocol::DeviceInfo&) {
          asked = true;
          hint = h;
          return c.answer;
        });
    EXPECT_EQ(consent(c.device), c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    if (asked) {
      EXPECT_EQ(hint, confirmationHint({p, twin}, {}, p)) << c.name;
      EXPECT_NE(hint, "自动选择") << c.name;
    }
  }
  // Approved, but the context ended while the dialog was open.
  auto [ending, end] = WithCancel(Context::Background());
  auto consent = confirmPullRelay(
      ending, [&] { return std::vector<protocol::DeviceInfo>{p}; }, store,
      [&](const Context&, const std::string&, const protocol::DeviceInfo&) -> Result<bool> {
        // The context ends before the dialog returns true, so the consent must look at it again
        // after the answer and not only before asking.
        end();
        return true;
      });
  EXPECT_FALSE(consent(p));
}

// A configuration change, a stop and the pull's own end at once, while the
// key owns the pull: one of them decides, the key hears exactly one end,
// and nothing races (run under ThreadSanitizer).
TEST_F(PullShortcutTest, AChangeAStopAndADeliveryAtOnce) {
  Make();
  for (int i = 0; i < 8; ++i) {
    (void)w.store->Update([](config::Config& c) { c.Routes["P"].Mask = 5; });
    // Plain names: the threads below capture them.
    const auto held = w.HoldPhoneAnswer("raced");
    const auto& arrived = held.arrived;
    const auto& release = held.release;
    balloons.shown.clear();
    std::thread key([&] { Press(); });
    EXPECT_TRUE(arrived->WaitFor(std::chrono::seconds(10)));  // the threads are joined below
    // The fixture's owner is new and each round makes one pull, so round 0 stops ticket 1 and
    // round 7 stops ticket 8.
    const int64_t ticket = i + 1;
    std::thread answer([&] { release->Fire(); });
    std::thread stopper([&] { w.owner->stop(ticket); });
    std::thread changer(
        [&] { (void)w.store->Update([](config::Config& c) { c.Routes["P"].Mask = 4; }); });
    answer.join();
    stopper.join();
    changer.join();
    key.join();
    w.owner->join();
    auto shown = balloons.get();
    ASSERT_EQ(shown.size(), 1u) << i;
    // Which thread wins is open, so any of the three endings will do, but there must be exactly
    // one balloon.
    EXPECT_TRUE(shown[0] == msg::kCancelled || shown[0] == msg::kSessionChanged ||
                shown[0] == msg::kTextWritten)
        << shown[0];
    EXPECT_EQ(w.owner->status().ID, 0);
  }
}

}  // namespace
}  // namespace murvane::app
