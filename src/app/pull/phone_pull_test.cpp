/*
 * Drives the phone pull record end to end: a fixture world supplies a config store, a clipboard
 * and scripted phone and desktop sources, and the tests start pulls against them and compare the
 * status message, the clipboard and the receive folder. Two table tests at the top need no world,
 * since they check static or free helpers on hand-built configs. The others call Make first,
 * install an answer on a source, start a pull and wait for its final status. A pull runs on its
 * own thread, so latches hold answers back where timing matters, and join precedes checks that
 * need the whole task to be over.
 */
#include "app/pull/phone_pull.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/errors.h"
#include "app/pull/phone_pull_test_util.h"
#include "app/pull/pull_messages.h"
#include "app/pull/pull_wiring.h"
#include "app/send/target_selection.h"
#include "phoneclip/messages.h"

namespace murvane::app {
namespace {

namespace msg = pull_messages;
using testing::PullWorld;
using testing::Reply;
using testing::SeenRequest;
using testing::SourceConn;
using testing::TextReply;

// Folds a start result into one comparable string. A start that succeeds against expectation shows
// up as "ticket" in the failed comparison, and error() is not called on a result that holds a
// value.
std::string Refusal(const Result<int64_t>& r) { return r ? "ticket" : r.error().message(); }

// Pins the exact text the desktop window polls, key order included. ID and Message stay even when
// the message is empty; Progress and Silent appear once they are set.
TEST(PhonePullStatusTest, JsonLeavesOutWhatIsEmpty) {
  phonePullStatus s;
  s.ID = 3;
  EXPECT_EQ(toJson(s).dump(), R"({"ID":3,"Message":""})");
  s.Progress = "p";
  s.Message = "m";
  s.Silent = true;
  EXPECT_EQ(toJson(s).dump(), R"({"Progress":"p","ID":3,"Message":"m","Silent":true})");
}

// Shows which ids are accepted as a source and which of those are limited to the LAN. Android is
// matched without regard to case, an offline phone is still found but LAN only, and a desktop is
// LAN only even while online, as W is. Linux, hidden, removed and own ids are not found.
TEST(ExplicitPhoneTest, Table) {
  config::Config cfg;
  cfg.DeviceID = "win-self";
  cfg.HiddenDeviceIDs = {"H"};
  cfg.WindowsPeers["R"].Removed = true;
  auto dev = [](std::string id, std::string platform, bool online) {
    protocol::DeviceInfo d;
    d.device_id = std::move(id);
    d.platform = std::move(platform);
    d.online = online;
    return d;
  };
  // T is listed twice on purpose: an id that matches two entries is ambiguous and gives no source,
  // where taking the first match would pass unnoticed. H, R and win-self are ordinary supported
  // devices, so just the config can be what rules them out.
  std::vector<protocol::DeviceInfo> list = {
      dev("A", "Android", true),       dev("O", "android", false), dev("W", "windows", true),
      dev("M", "macOS", false),        dev("L", "linux", true),    dev("T", "android", true),
      dev("T", "android", true),       dev("H", "android", true),  dev("R", "android", true),
      dev("win-self", "windows", true)};
  struct Case {
    std::string id;
    bool found;
    bool lanOnly;
  };
  // The last three ids cover the lookup itself: an empty id finds nothing, an unlisted one finds
  // nothing, and " A" is not trimmed into "A".
  for (const auto& c : std::vector<Case>{{"A", true, false},
                                         {"O", true, true},
                                         {"W", true, true},
                                         {"M", true, true},
                                         {"L", false, false},
                                         {"T", false, false},
                                         {"H", false, false},
                                         {"R", false, false},
                                         {"win-self", false, false},
                                         {"", false, false},
                                         {"X", false, false},
                                         {" A", false, false}}) {
    auto got = desktopPhonePull::explicitPhone(list, c.id, cfg);
    EXPECT_EQ(got.has_value(), c.found) << c.id;
    if (got) {
      EXPECT_EQ(got->LANOnly, c.lanOnly) << c.id;
    }
  }
}

// Platform and fingerprint compare without regard to case, but a fingerprint that was known and is
// now gone makes a different peer. The pin comes from the device's route first.
TEST(PullHelpersTest, SamePeerAndPinRules) {
  protocol::DeviceInfo a;
  a.device_id = "P";
  a.platform = "Android";
  a.lan_cert_fp = "AB";
  protocol::DeviceInfo b = a;
  b.platform = "android";
  b.lan_cert_fp = "ab";
  EXPECT_TRUE(samePullPeer(a, b));
  b.lan_cert_fp = "";
  EXPECT_FALSE(samePullPeer(a, b));
  config::Config cfg;
  cfg.Routes["P"].Fingerprint = "ab";
  EXPECT_TRUE(pullPinMatches(cfg, a));
  cfg.Routes["P"].Fingerprint = "cd";
  EXPECT_FALSE(pullPinMatches(cfg, a)) << "another certificate than the route's";
  // With the route's pin empty, the one stored beside the default source takes over, because
  // DefaultPullID names this device: "ef" against "AB" fails and "aB" against "AB" passes.
  cfg.Routes["P"].Fingerprint.clear();
  cfg.DefaultPullID = "P";
  cfg.PullFingerprint = "ef";
  EXPECT_FALSE(pullPinMatches(cfg, a));
  cfg.PullFingerprint = "aB";
  EXPECT_TRUE(pullPinMatches(cfg, a));
  a.lan_cert_fp.clear();
  EXPECT_TRUE(pullPinMatches(cfg, a)) << "no fingerprint: nothing to compare";
}

// Each test gets a fresh world. It has no owner until Make is called, which lets a test change the
// devices or the dependencies beforehand.
class PhonePullTest : public ::testing::Test {
 protected:
  PullWorld w;
};

// Walks the checks a start makes before anything is sent, then proves by the next ticket number
// that none of the refusals consumed one.
TEST_F(PhonePullTest, StartRefusalsTakeNoTicket) {
  w.Make();
  struct Case {
    std::string name;
    std::function<command()> cmd;
    std::function<void()> before;
    std::string want;
  };
  // The cases share one world and run in order. The last one leaves a second P in the device list,
  // so a case added after it would meet that duplicate too.
  std::vector<Case> cases = {
      {"old generation",
       [&] {
         auto c = w.Cmd("P");
         c.Version = 9;
         return c;
       },
       {},
       msg::kPairingChanged},
      {"old list version",
       [&] {
         auto c = w.Cmd("P");
         c.PeerVersion = 1;
         return c;
       },
       {},
       msg::kPairingChanged},
      {"another server",
       [&] {
         auto c = w.Cmd("P");
         c.Value = "https://x";
         return c;
       },
       {},
       msg::kPairingChanged},
      {"this PC", [&] { return w.Cmd("win-self"); }, {}, msg::kPairingChanged},
      {"sole with another device",
       [&] { return w.Cmd("P", "sole"); },
       {},
       errSendChanged.message()},
      {"default that is not", [&] { return w.Cmd("D", "default"); }, {}, errSendChanged.message()},
      {"unknown device", [&] { return w.Cmd("Q"); }, {}, msg::kSourceUnavailable},
      {"listed twice", [&] { return w.Cmd("P"); },
       [&] {
         std::lock_guard lock(w.devicesMu);
         w.devices.push_back(w.P);
       },
       msg::kSourceUnavailable},
  };
  for (const auto& c : cases) {
    if (c.before) {
      c.before();
    }
    auto r = w.owner->startOwned(Context::Background(), *w.store, w.Devices(), nullptr, c.cmd());
    EXPECT_EQ(Refusal(r), c.want) << c.name;
  }
  // No LAN permission for a LAN-only source (a relay-only phone while the
  // relay is up, else it is blocked outright); no address for a desktop.
  {
    // Replaces the list, which also drops the duplicate P left by the table. The address is taken
    // from the copy in the list, so w.D itself keeps its own.
    std::lock_guard lock(w.devicesMu);
    w.devices = {w.P, w.D};
    w.devices[1].lan_addrs.reset();
  }
  (void)w.store->Update([](config::Config& c) {
    // Mask bits add up: 1 allows the LAN, 2 peer-to-peer and 4 the relay. 4 alone therefore leaves
    // P reachable through the relay but not for a LAN pull.
    c.Routes["P"].Mask = 4;
    c.ServerURL = "https://relay.example";
  });
  // The same mask gives two different refusals. While the relay is up the phone still has a
  // channel and the missing LAN permission is named; once it is down no channel is left and the
  // phone is blocked as a whole.
  w.relayUp = true;
  EXPECT_EQ(Refusal(w.Start("P")), msg::kNeedLAN);
  w.relayUp = false;
  EXPECT_EQ(Refusal(w.Start("P")), msg::kBlockedPhoneChannel);
  (void)w.store->Update([](config::Config& c) { c.ServerURL.clear(); });
  EXPECT_EQ(Refusal(w.Start("D")), msg::kNoLANAddress);
  // The context is cancelled before the start, and the mask below goes back to 5 (relay and LAN),
  // so the ended context is the one reason left to refuse.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  (void)w.store->Update([](config::Config& c) { c.Routes["P"].Mask = 5; });
  EXPECT_EQ(Refusal(w.Start("P", "device", done)), msg::kNoSession);

  w.phone.Handle("/api/v1/lan/clipboard",
                 [](const SeenRequest&, SourceConn& c) { c.Write(TextReply("hi")); });
  auto first = w.Start("P");
  ASSERT_TRUE(first) << first.error().message();
  // Eight table cases and four refusals after them came before this start. Had each used up a
  // number, the ticket would be 13.
  EXPECT_EQ(*first, 1) << "refusals take no ticket";
  EXPECT_EQ(w.Await(1).Message, msg::kTextWritten);
}

// After the write the text's hash must be in the echo guard, otherwise the clipboard watcher could
// take the pulled text for a fresh local copy and send it out again.
TEST_F(PhonePullTest, ATextPullIsWrittenAndGuardedAgainstItsEcho) {
  w.Make();
  w.phone.Handle("/api/v1/lan/clipboard",
                 [](const SeenRequest&, SourceConn& c) { c.Write(TextReply("hello from P")); });
  auto t = w.Start("P", "default");
  ASSERT_TRUE(t) << t.error().message();
  auto s = w.Await(*t);
  EXPECT_EQ(s.Message, msg::kTextWritten);
  EXPECT_EQ(w.ClipboardText(), "hello from P");
  EXPECT_TRUE(w.guard.IsSuppressed(clipboard::HashText("hello from P")));
}

TEST_F(PhonePullTest, OnePullAtATimeAndStopByTicket) {
  w.Make();
  auto [arrived, release] = w.HoldPhoneAnswer("late");
  auto first = w.Start("P");
  ASSERT_TRUE(first);
  // Waits until the request has reached the phone, so the pull is certainly in flight when the
  // second start is tried.
  ASSERT_TRUE(arrived->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(Refusal(w.Start("P")), msg::kBusy);
  EXPECT_EQ(w.owner->status().ID, *first) << "the first keeps its ticket";
  // With a first ticket of 1 this asks to stop ticket 8, which was never given out; the running
  // pull must not be touched by it.
  w.owner->stop(*first + 7);
  EXPECT_EQ(w.owner->status().Message, "") << "another ticket changes nothing";
  w.owner->stop(*first);
  EXPECT_EQ(w.owner->status().Message, msg::kCancelled);
  // The phone answers only after the cancel has been recorded. Joining then lets the task run to
  // its end, so the checks below would catch a late write or a replaced message.
  release->Fire();
  w.owner->join();
  EXPECT_EQ(w.owner->status().Message, msg::kCancelled) << "a later answer changes nothing";
  EXPECT_EQ(w.ClipboardText(), "");
  auto next = w.Start("P");
  ASSERT_TRUE(next);
  // The start refused as busy took no number either, so 1 is followed by 2.
  EXPECT_EQ(*next, *first + 1);
  // Ticket 0 stands for whichever pull is current. The join keeps the task from outliving the test
  // body.
  w.owner->stop(0);
  w.owner->join();
}

// The status is read straight after Update with no wait, so the revocation has to be in the record
// by the time the store returns from the change.
TEST_F(PhonePullTest, OnlyLANOrRelayTogglesRevokeARunningPull) {
  w.Make();
  auto [arrived, release] = w.HoldPhoneAnswer("x");
  auto t = w.Start("P");
  ASSERT_TRUE(t);
  ASSERT_TRUE(arrived->WaitFor(std::chrono::seconds(10)));
  (void)w.store->Update([](config::Config& c) { c.Routes["P"].Mask = 7; });
  EXPECT_EQ(w.owner->status().Message, "") << "the peer-to-peer bit does not matter";
  (void)w.store->Update([](config::Config& c) { c.Routes["P"].Mask = 6; });
  // Going from 7 to 6 clears bit 1, the LAN permission, while the relay bit stays set. Losing one
  // of the two is enough to revoke the pull.
  EXPECT_EQ(w.owner->status().Message, msg::kSessionChanged);
  release->Fire();
  w.owner->join();
  EXPECT_EQ(w.owner->status().Message, msg::kSessionChanged);
}

TEST_F(PhonePullTest, ACopyBeforeTheAnswerIsNeverOverwritten) {
  w.Make();
  // The copy is made inside the handler, after the pull captured the clipboard's change counter
  // and before it has text to write. The conditional write then sees a newer counter and gives up.
  w.phone.Handle("/api/v1/lan/clipboard", [&](const SeenRequest&, SourceConn& c) {
    (void)w.clip->WriteText("the user's copy");
    c.Write(TextReply("pulled"));
  });
  auto t = w.Start("P");
  ASSERT_TRUE(t);
  EXPECT_EQ(w.Await(*t).Message, clipboard::ErrClipboardChanged.message());
  EXPECT_EQ(w.ClipboardText(), "the user's copy");
}

// The pending state lets the waiting watcher see a copy while the phone
// waits for its user.
TEST_F(PhonePullTest, ACopyWhileThePhoneWaitsCancelsThePull) {
  w.Make();
  // Shared ownership, because the handler runs on the source's side and may still be waiting on
  // the latch when the test body moves on.
  auto release = std::make_shared<Latch>();
  w.phone.Handle("/api/v1/lan/clipboard", [this, release](const SeenRequest& r, SourceConn& c) {
    c.Write(
        "HTTP/1.1 102 Processing\r\nX-Murvane-Pull-State: pending\r\nX-Murvane-From-Id: "
        "P\r\nX-Murvane-To-Id: win-self\r\n\r\n");
    // Plays the phone's call back to this PC: the pull id sent in the request finds the pull's own
    // ticket, and accepting kPending on it puts the pull into its waiting state. The copy comes
    // after that, so the watcher is meant to be the one that notices it.
    auto ticket = lan::findPullTicket(std::string(*r.headers.Get("X-Murvane-Pull-Id")));
    if (ticket) {
      EXPECT_TRUE(ticket->accept(lan::PullTicket::Call::kPending, w.store->Get(), nullptr));
    }
    (void)w.clip->WriteText("copied meanwhile");
    (void)release->WaitFor(std::chrono::seconds(10));
    c.Write(TextReply("too late"));
  });
  // Await returns while the handler still holds the answer back, so the pull ended because of the
  // copy and not because of a reply. The latch is fired afterwards to let the handler finish.
  auto t = w.Start("P");
  ASSERT_TRUE(t);
  auto s = w.Await(*t);
  release->Fire();
  EXPECT_EQ(s.Message, clipboard::ErrClipboardChanged.message());
  EXPECT_EQ(s.Progress, msg::kPromptOther) << "pending without a hint";
  EXPECT_EQ(w.ClipboardText(), "copied meanwhile");
}

// Builds a multipart reply from D. announced goes into the file count header whatever the number
// of parts, and shortBy is added to the Content-Length of each part: "AAA" with shortBy 1 declares
// 4 bytes and carries 3. Names are put in as given, so callers percent-encode them.
std::string FilesAnswer(const std::vector<std::pair<std::string, std::string>>& parts,
                        int announced, int shortBy = 0) {
  std::string body;
  for (const auto& [name, data] : parts) {
    body += "--b1\r\nX-Murvane-Filename: " + name +
            "\r\nContent-Length: " + std::to_string(data.size() + static_cast<size_t>(shortBy)) +
            "\r\n\r\n" + data + "\r\n";
  }
  body += "--b1--\r\n";
  const std::string mime = "multipart/mixed; boundary=b1";
  return Reply(200,
               {{"X-Murvane-From-Id", "D"},
                {"X-Murvane-To-Id", "win-self"},
                {"X-Murvane-Kind", "files"},
                {"X-Murvane-Mime", mime},
                {"Content-Type", mime},
                {"X-Murvane-File-Count", std::to_string(announced)}},
               body);
}

TEST_F(PhonePullTest, DesktopFilesAreSavedUnderFreeNamesAndCopied) {
  w.Make();
  std::filesystem::create_directories(w.root / "Received");
  // Occupies the name the first file arrives under, so that file has to be saved as "a (1).txt"
  // and the older content must survive.
  std::ofstream(w.root / "Received" / "a.txt") << "older";
  w.desktop.Handle("/api/v1/lan/clipboard", [](const SeenRequest&, SourceConn& c) {
    c.Write(FilesAnswer({{"a.txt", "AAA"}, {"%E8%AF%B4%E6%98%8E%20b.txt", "BB"}}, 2));
  });
  auto t = w.Start("D");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(w.Await(*t).Message, "已保存 2 个文件，已复制到剪贴板");
  EXPECT_EQ(w.Received(), (std::vector<std::string>{"a (1).txt", "a.txt", "说明 b.txt"}));
  std::ifstream older(w.root / "Received" / "a.txt");
  std::string kept;
  older >> kept;
  EXPECT_EQ(kept, "older");
  // The clipboard must hold the paths as saved, not the names as sent, and in the order of the
  // answer.
  auto content = w.clip->Read();
  ASSERT_TRUE(content);
  ASSERT_EQ(content->Kind, "files");
  ASSERT_EQ(content->Files.size(), 2u);
  EXPECT_EQ(std::filesystem::path(content->Files[0]).filename(), "a (1).txt");
  EXPECT_EQ(std::filesystem::path(content->Files[1]).filename(), "说明 b.txt");
  // The request must say that files are accepted, while the consent time header is left out for a
  // desktop source.
  auto req = w.desktop.Log().back();
  EXPECT_EQ(req.headers.Get("X-Murvane-Accept-Files"), "1");
  EXPECT_FALSE(req.headers.Get("X-Murvane-Consent-Ms"));
}

// Whatever makes a file answer fail, the receive folder must be empty afterwards, including parts
// that had arrived in full, such as the two good files of the count mismatch.
TEST_F(PhonePullTest, FailedFileAnswersLeaveNothingBehind) {
  w.Make();
  std::string answer;
  std::mutex answerMu;
  std::function<void()> during;
  w.desktop.Handle("/api/v1/lan/clipboard", [&](const SeenRequest&, SourceConn& c) {
    // The handler runs on another thread than the loop that swaps the answer, so both sides take
    // answerMu. The during hook runs under it as well and must not take it again.
    std::lock_guard lock(answerMu);
    if (during) {
      during();
    }
    c.Write(answer);
  });
  struct Case {
    std::string name;
    std::string answer;
    std::function<void()> during;
    std::string want;
  };
  // The second case is about bytes, not files: 10 are declared for ten.bin and 9 follow. In the
  // fourth, %3C decodes to "<", which Windows does not allow in a file name; the answer is refused
  // rather than saved under a changed name. The folder change stays in the store, so that case
  // comes last.
  std::vector<Case> cases = {
      {"a part one byte short", FilesAnswer({{"a.txt", "AAA"}}, 1, 1), {}, msg::kNotSaved},
      {"10 announced, 9 sent", FilesAnswer({{"ten.bin", "123456789"}}, 1, 1), {}, msg::kNotSaved},
      {"3 announced, 2 sent",
       FilesAnswer({{"a.txt", "A"}, {"b.txt", "B"}}, 3),
       {},
       std::string(phoneclip::msg::kBadFiles)},
      {"a name the cleaner changes", FilesAnswer({{"a%3Cb.txt", "A"}}, 1), {}, msg::kBadName},
      {"the receive folder changed", FilesAnswer({{"a.txt", "A"}}, 1),
       [&] {
         (void)w.store->Update(
             [&](config::Config& c) { c.ReceiveDir = (w.dir.path() / "Elsewhere").string(); });
       },
       msg::kFolderChanged},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(answerMu);
      answer = c.answer;
      during = c.during;
    }
    auto t = w.Start("D");
    ASSERT_TRUE(t) << c.name << ": " << t.error().message();
    EXPECT_EQ(w.Await(*t).Message, c.want) << c.name;
    // The final message can be visible before the task has returned, so the folder is inspected
    // after the join.
    w.owner->join();
    EXPECT_EQ(w.Received(), std::vector<std::string>{}) << c.name;
  }
}

// The files and the clipboard are decided separately: both files are kept, and just the clipboard
// write is dropped, because the counter moved during the download.
TEST_F(PhonePullTest, ACopyDuringTheDownloadKeepsTheFilesButNotTheClipboard) {
  w.Make();
  w.desktop.Handle("/api/v1/lan/clipboard", [&](const SeenRequest&, SourceConn& c) {
    (void)w.clip->WriteText("mine");
    c.Write(FilesAnswer({{"a.txt", "A"}, {"b.txt", "B"}}, 2));
  });
  auto t = w.Start("D");
  ASSERT_TRUE(t);
  EXPECT_EQ(w.Await(*t).Message, "已保存 2 个文件，本机剪贴板已有新内容，未覆盖");
  EXPECT_EQ(w.Received(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(w.ClipboardText(), "mine");
}

// One rediscovery, only while more than 650 ms of the probe's second are
// left: D was seen on the LAN at an address that is gone now, and the
// discovery finds it at its live one.
TEST_F(PhonePullTest, ARediscoveryOnlyWhenTheProbeFailedEarly) {
  {
    std::lock_guard lock(w.devicesMu);
    w.devices[1].LANFound = true;  // seen on the LAN before the pull
    w.devices[1].lan_addrs = std::vector<std::string>{"127.0.0.1:1"};
  }
  // A probe that fails after 300 ms leaves 700 ms of the second, more than 650, so discovery runs
  // and the pull succeeds. After 400 ms only 600 ms are left, and the pull fails without a
  // discovery.
  for (int failAfterMs : {300, 400}) {
    FakeClock clock;
    std::atomic<int> discoveries{0};
    phonePullDeps d = w.Deps();
    // Copied from w.D, which still has the live address, since the block above changed the entry
    // in the device list alone.
    protocol::DeviceInfo live = w.D;
    live.LANFound = true;
    d.discover = [&, live](const Context&, const config::Config&) {
      ++discoveries;
      return std::vector<protocol::DeviceInfo>{live};
    };
    auto real = d.network.probeLive;
    // Wraps the real probe. Time passes on the fake clock only when a probe finds no client, and
    // by the chosen amount, so the budget left does not depend on how quickly the connection is
    // really refused.
    d.network.probeLive = [&, real, failAfterMs](const Context& ctx, const config::Config& cfg,
                                                 const protocol::DeviceInfo& dev) {
      // The real probe gets a background context, so deadlines measured on the fake clock do not
      // reach into actual network waits.
      auto found = real(Context::Background(), cfg, dev);
      if (!found.client) {
        clock.Advance(std::chrono::milliseconds(failAfterMs));
      }
      (void)ctx;
      return found;
    };
    w.Make(d);
    w.desktop.Handle("/api/v1/lan/clipboard", [](const SeenRequest&, SourceConn& c) {
      c.Write(Reply(200,
                    {{"X-Murvane-From-Id", "D"},
                     {"X-Murvane-To-Id", "win-self"},
                     {"X-Murvane-Kind", "text"},
                     {"X-Murvane-Mime", "text/plain"}},
                    "found again"));
    });
    // The clock travels in the context here, so the pull's own deadlines are counted on it.
    auto t = w.Start("D", "device", WithClock(Context::Background(), clock));
    ASSERT_TRUE(t) << t.error().message();
    auto s = w.Await(*t);
    w.owner->join();
    if (failAfterMs == 300) {
      EXPECT_EQ(s.Message, msg::kTextWritten);
      EXPECT_EQ(discoveries.load(), 1);
    } else {
      EXPECT_EQ(s.Message, std::string(phoneclip::msg::kLANFailed));
      EXPECT_EQ(discoveries.load(), 0);
    }
    // The hooks held by the owner refer to clock and discoveries, which end with this round.
    // Destroying the owner first waits for its task and drops those hooks.
    w.owner.reset();
  }
}

TEST_F(PhonePullTest, AnUnsupportedSourceIsMarkedForAMinute) {
  FakeClock clock;
  phonePullDeps d = w.Deps();
  // The owner's own clock is replaced this time, as the mark's expiry is measured on it.
  d.clock = &clock;
  w.Make(d);
  w.desktop.AnswerPing("D", R"(,"clipboard_pull_supported":false)");
  auto t = w.Start("D");
  ASSERT_TRUE(t);
  EXPECT_EQ(w.Await(*t).Message, std::string(phoneclip::msg::kUnsupported));
  const config::Config cfg = w.store->Network();
  auto rows = [&] {
    nlohmann::ordered_json r = nlohmann::ordered_json::array();
    // annotate expects one row per desktopPeers entry, so the array is sized from that list and
    // filled with empty objects.
    for (size_t i = 0; i < desktopPeers(w.devices, cfg).size(); ++i) {
      r.push_back(nlohmann::ordered_json::object());
    }
    w.owner->annotate(w.devices, r, cfg);
    return r.dump();
  };
  EXPECT_EQ(rows(), R"([{},{"pullUnsupported":true}])");
  // One second past the 60 for which the mark holds; the same rows then come back without it.
  clock.Advance(std::chrono::seconds(61));
  EXPECT_EQ(rows(), R"([{},{}])");
}

TEST_F(PhonePullTest, TheTrayCommandPullsTheListedDefaultAndReportsTheOutcome) {
  std::vector<std::string> titles;
  phonePullDeps d = w.Deps();
  // Behaves like a picker closed without a choice and records its title, so the test can tell how
  // often it was opened.
  d.pick = [&](const std::string& title, const std::vector<pickerRow>&, bool) {
    titles.push_back(title);
    return std::pair<std::string, bool>{"", false};
  };
  w.Make(d);
  w.phone.Handle("/api/v1/lan/clipboard",
                 [](const SeenRequest&, SourceConn& c) { c.Write(TextReply("by the key")); });
  phonePullFns fns = pullShortcutCommand(*w.owner);
  std::vector<std::string> balloons;
  auto notify = [&](const std::string& t) { balloons.push_back(t); };
  // The shortcut returns after its pull has been reported, which is why the balloon can be checked
  // at once.
  fns.shortcut(Context::Background(), *w.store, w.Devices(), nullptr, notify);
  EXPECT_EQ(balloons, std::vector<std::string>{msg::kTextWritten});
  EXPECT_EQ(w.ClipboardText(), "by the key");

  // A refusal is reported too; a default that is not listed opens the
  // picker, and the record is the window's again afterwards.
  (void)w.store->Update([](config::Config& c) { c.Routes["P"].Mask = 4; });
  fns.shortcut(Context::Background(), *w.store, w.Devices(), nullptr, notify);
  EXPECT_EQ(balloons.back(), msg::kBlockedPhoneChannel);
  // P is still the default but this list holds D alone, so the key falls back to the picker.
  // Closing that counts as a cancel.
  fns.shortcut(
      Context::Background(), *w.store, [&] { return std::vector<protocol::DeviceInfo>{w.D}; },
      nullptr, notify);
  w.owner->join();
  EXPECT_EQ(balloons.size(), 3u);
  EXPECT_EQ(balloons.back(), msg::kCancelled);
  // One title for three key presses: neither the successful pull nor the refused default opened
  // the picker.
  EXPECT_EQ(titles, std::vector<std::string>{msg::kPickTitle});
  EXPECT_EQ(w.owner->status().ID, 0) << "the window's status from before the key is back";
}

// Revoked, cancelled and finished at once: exactly one decides, and
// nothing races (run under ThreadSanitizer).
TEST_F(PhonePullTest, RevokeCancelAndFinishAtOnce) {
  w.Make();
  w.phone.Handle("/api/v1/lan/clipboard",
                 [](const SeenRequest&, SourceConn& c) { c.Write(TextReply("raced")); });
  // Repeats the race so that different threads get to win. Each round first puts the mask back to
  // 5, because the revoker of the round before left it at 4 and P could not be started.
  for (int i = 0; i < 10; ++i) {
    (void)w.store->Update([](config::Config& c) { c.Routes["P"].Mask = 5; });
    auto t = w.Start("P");
    ASSERT_TRUE(t) << t.error().message();
    std::thread canceller([&] { w.owner->stop(*t); });
    std::thread revoker(
        [&] { (void)w.store->Update([](config::Config& c) { c.Routes["P"].Mask = 4; }); });
    canceller.join();
    revoker.join();
    // The two helper threads are done by now, but the task may not be. Its end is awaited so that
    // the status read next can no longer change.
    w.owner->join();
    auto s = w.owner->status();
    EXPECT_EQ(s.ID, *t);
    // Which of the three wins is open, but one must: an empty message or an error from a
    // half-cancelled pull fails the test.
    EXPECT_TRUE(s.Message == msg::kCancelled || s.Message == msg::kSessionChanged ||
                s.Message == msg::kTextWritten)
        << s.Message;
  }
}

}  // namespace
}  // namespace murvane::app
