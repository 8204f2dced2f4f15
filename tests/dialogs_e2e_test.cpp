// The native dialogs as a user meets them: the real murvane-relay, B and C
// real murvanes reached only through it (mask 4, no default target), and A
// a real murvane on a virtual display of its own whose sends ("murvane
// --send") open the device picker and the channel dialog. The windows are
// found by their _NET_WM_NAME and driven with xdotool.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "paired_murvane.h"
#include "relay/relay_process.h"
#include "support/shell.h"
#include "support/stacks.h"
#include "support/xvfb.h"

namespace murvane::e2e {
namespace {

// Registered while statics are initialised, so the environment is in place before the tests run.
// gtest takes ownership of the object, so nothing here deletes it.
const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr const char* kXdotool = "/usr/bin/xdotool";

// Returns what xdotool prints. Its errors are dropped, so a failed call shows up only as empty or
// short output. The arguments are pasted into a shell command unquoted and must already be fit for
// a shell.
std::string xdotool(const std::string& display, const std::string& args) {
  return murvane::testing::Shell("DISPLAY=" + display + " LANG=C.UTF-8 " + kXdotool + " " + args +
                                 " 2>/dev/null");
}

// Byte i is (i * mul) % mod, so the content is reproducible and a shifted or cut file compares
// unequal. With mul 131 and mod 251 it starts 0, 131, 11, 142, since 262 - 251 = 11. Keep mod at
// 256 or less, or values no longer fit a byte.
std::string Pattern(size_t n, size_t mul, size_t mod) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * mul) % mod);
  return data;
}

// Members are destroyed in reverse order of declaration: the three devices go first, then the
// relay, and the display last. Keep xs_ and relay_ declared above the devices that use them.
class DialogsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with xs_ still null, and gtest then does not run the test body.
    if (!testing::Xvfb::Installed() || !fs::exists(kXdotool)) GTEST_SKIP() << "no Xvfb or xdotool";
    // Servers starting at once may race for a display number: try again.
    for (int i = 0; i < 5 && (!xs_ || !xs_->ok()); ++i) {
      xs_ = std::make_unique<testing::Xvfb>("1280x1024x24");
    }
    ASSERT_TRUE(xs_->ok());
    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
    ASSERT_TRUE(a_.Prepare() && b_.Prepare() && c_.Prepare());
    // The relay's port is put into each device's settings here, so the relay must have been
    // started and the devices prepared by now, and no device launched yet.
    for (PairedDevice* d : {&a_, &b_, &c_}) {
      d->UseRelay(relay_.Token(), "https://127.0.0.1:" + std::to_string(relay_.port()));
    }
    a_.RouteTo(b_, 4, "Bee");
    a_.RouteTo(c_, 4, "Cee");
    b_.RouteTo(a_, 4, "Aye");
    c_.RouteTo(a_, 4, "Aye");
    // Only B and C start here. Each test launches A itself, after it has written its files and
    // changed A's settings.
    ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
    ASSERT_TRUE(c_.Launch({TrustRelay()})) << c_.proc.Log();
    // Without this wait, A could start before the relay lists B and C and would see them as
    // offline, which leads to a different channel dialog.
    ASSERT_TRUE(
        Eventually([&] { return relay_.ListsOnline(b_.id) && relay_.ListsOnline(c_.id); }, 30s))
        << relay_.Devices().dump();
  }
  [[nodiscard]] std::string TrustRelay() const {
    return "SSL_CERT_FILE=" + (relay_.data() / "tls" / "cert.pem").string();
  }
  [[nodiscard]] std::vector<std::string> DesktopEnv() const {
    return {TrustRelay(), "DISPLAY=" + x().display()};
  }
  // The visible dialog window whose _NET_WM_NAME is exactly name, waited
  // for (the dialogs' WM_CLASS narrows the search; the name is read with
  // xprop, whatever the locales). The wait is long: on a machine whose disk
  // is busy with other tests, the start-up's flushed writes can take many
  // seconds.
  std::string Window(const std::string& name, std::chrono::seconds limit = 90s) {
    // The closing quote is part of the match, so a title that carries on with a suffix does not
    // count as this one.
    const std::string want = "_NET_WM_NAME(UTF8_STRING) = \"" + name + "\"";
    std::string found;
    // The result of the wait is not needed: on a timeout found stays empty, and callers test for
    // that.
    Eventually(
        [&] {
          for (const char* cls : {"MurvanePicker", "MurvaneChannel"}) {
            std::string ids =
                xdotool(x().display(), std::string("search --onlyvisible --class ") + cls);
            for (size_t at = 0; at < ids.size();) {
              // A last line without a newline ends at the size of the text. For "12\n34" the first
              // pass takes "12" and sets at to 3; the second finds no newline, takes "34" and sets
              // at to 6, which ends the loop.
              const size_t nl = std::min(ids.find('\n', at), ids.size());
              const std::string id = ids.substr(at, nl - at);
              at = nl + 1;
              if (id.empty()) continue;
              const std::string prop = murvane::testing::Shell("DISPLAY=" + x().display() +
                                                               " LANG=C.UTF-8 /usr/bin/xprop -id " +
                                                               id + " _NET_WM_NAME 2>/dev/null");
              if (prop.rfind(want, 0) == 0) {
                found = id;
                return true;
              }
            }
          }
          return false;
        },
        limit);
    return found;
  }
  std::pair<int, int> Size(const std::string& id) {
    const std::string out = xdotool(x().display(), "getwindowgeometry " + id);
    int w = 0, h = 0;
    // The 10 skips "Geometry: ", leaving text such as "436x232" to scan. If the window is gone
    // there is no such line and the size is 0 x 0.
    if (auto at = out.find("Geometry: "); at != std::string::npos) {
      std::sscanf(out.c_str() + at + 10, "%dx%d", &w, &h);
    }
    return {w, h};
  }
  void Keys(const std::string& id, const std::string& keys) {
    // The key command names no window, so its keys go to whichever has the focus. The focus must
    // therefore have arrived before the keys are sent, which --sync waits for.
    xdotool(x().display(), "windowfocus --sync " + id);
    xdotool(x().display(), "key --delay 60 " + keys);
  }
  // The number A's peer book gives the device.
  int NumberOf(const PairedDevice& d) {
    auto text = ReadFile(a_.proc.data() / "send-peers.json");
    if (!text) return 0;
    auto parsed = ParseJson(*text);
    if (!parsed) return 0;
    const auto& known = (*parsed)["Known"];
    for (size_t i = 0; known.is_array() && i < known.size(); ++i) {
      if (known[i].value("ID", "") == d.id) return static_cast<int>(i) + 1;
    }
    return 0;
  }
  std::unique_ptr<testing::Xvfb> xs_;
  // Valid only once SetUp has created the server.
  const testing::Xvfb& x() const { return *xs_; }
  RelayProcess relay_;
  PairedDevice a_{"win-a0000001", "Desk A"};
  PairedDevice b_{"win-b0000002", "Desk B"};
  PairedDevice c_{"win-c0000003", "Desk C"};
};

TEST_F(DialogsE2E, PickerShortcutThenThePublicChannel) {
  const fs::path file = a_.proc.home() / "report.bin";
  const std::string data = Pattern(200000, 131, 251);
  ASSERT_TRUE(WriteFileAtomic(file, data, 0600));
  ASSERT_TRUE(a_.Launch(DesktopEnv(), {"--send", file.string()})) << a_.proc.Log();
  const std::string picker = Window("选择接收设备");
  ASSERT_FALSE(picker.empty()) << a_.proc.Log() << testing::ThreadStacks(a_.proc.pid());
  EXPECT_EQ(Size(picker), (std::pair<int, int>{436, 232}));
  // The number is looked up because it follows the order of A's file, which need not be the order
  // of the RouteTo calls.
  const int number = NumberOf(c_);
  ASSERT_GT(number, 0) << ReadFile(a_.proc.data() / "send-peers.json").value_or("");
  Keys(picker, "ctrl+" + std::to_string(number));
  const std::string channel = Window("Murvane · 通过公网发送？");
  ASSERT_FALSE(channel.empty()) << a_.proc.Log();
  EXPECT_EQ(Size(channel), (std::pair<int, int>{372, 260}));
  Keys(channel, "Tab space");
  // Comparing the whole content keeps the wait going while the file is absent or incomplete.
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(c_.received("report.bin")).value_or("") == data; }, 60s))
      << a_.proc.Log() << "\n---\n"
      << c_.proc.Log();
  EXPECT_FALSE(fs::exists(b_.received("report.bin")));
  EXPECT_EQ(a_.proc.LogCount("device picker not available"), 0u);
  EXPECT_EQ(a_.proc.LogCount("channel dialog not available"), 0u);
}

TEST_F(DialogsE2E, EscapeSendsNothingAndASecondSendOpensNoSecondPicker) {
  const fs::path file = a_.proc.home() / "first.bin";
  const fs::path other = a_.proc.home() / "second.bin";
  ASSERT_TRUE(WriteFileAtomic(file, Pattern(5000, 7, 251), 0600));
  ASSERT_TRUE(WriteFileAtomic(other, Pattern(5000, 11, 251), 0600));
  ASSERT_TRUE(a_.Launch(DesktopEnv(), {"--send", file.string()})) << a_.proc.Log();
  const std::string picker = Window("选择接收设备");
  ASSERT_FALSE(picker.empty()) << a_.proc.Log() << testing::ThreadStacks(a_.proc.pid());
  // A is still running with its picker open, so this second process only hands over its request,
  // and must exit with 0.
  EXPECT_EQ(a_.RunSecond({"--send", other.string()}), 0);
  // Never a second picker while the second request is handled.
  for (int i = 0; i < 20; ++i) {
    // One id is printed per line, so newlines count windows. Hidden ones count too, as
    // --onlyvisible is not given; none at all is allowed.
    const std::string all = xdotool(x().display(), "search --class MurvanePicker");
    EXPECT_LE(std::count(all.begin(), all.end(), '\n'), 1) << all;
    std::this_thread::sleep_for(100ms);
  }
  // Keys go out only if the picker is still there; otherwise they would land in whatever window
  // has the focus.
  if (!Window("选择接收设备", 1s).empty()) Keys(picker, "Escape");
  // Each inner call looks for the picker for up to a second, so it must stay away that long to
  // count as closed.
  EXPECT_TRUE(Eventually([&] { return Window("选择接收设备", 1s).empty(); }, 10s));
  // An absent file cannot be waited for, so a wrongly started send gets two seconds to show
  // itself.
  std::this_thread::sleep_for(2s);
  for (const PairedDevice* d : {&b_, &c_}) {
    EXPECT_FALSE(fs::exists(d->received("first.bin"))) << d->name;
    EXPECT_FALSE(fs::exists(d->received("second.bin"))) << d->name;
  }
}

TEST_F(DialogsE2E, TheCheckBoxMakesThePickTheDefaultAndEscapeSendsNothing) {
  const fs::path file = a_.proc.home() / "note.bin";
  ASSERT_TRUE(WriteFileAtomic(file, Pattern(3000, 5, 251), 0600));
  ASSERT_TRUE(a_.Launch(DesktopEnv(), {"--send", file.string()})) << a_.proc.Log();
  const std::string picker = Window("选择接收设备");
  ASSERT_FALSE(picker.empty()) << a_.proc.Log() << testing::ThreadStacks(a_.proc.pid());
  const int number = NumberOf(b_);
  ASSERT_GT(number, 0);
  // The box has to be ticked before the shortcut, because the shortcut makes the pick and ends the
  // picker.
  Keys(picker, "Tab space ctrl+" + std::to_string(number));
  EXPECT_TRUE(Eventually(
      [&] {
        auto text = ReadFile(a_.proc.data() / "config.json");
        // A file that is missing or does not parse just fails this attempt, and the wait tries
        // again.
        auto cfg = text ? ParseJson(*text) : Result<OrderedJson>(OrderedJson(nullptr));
        return cfg && cfg->is_object() && cfg->value("default_target_id", "") == b_.id;
      },
      10s))
      << ReadFile(a_.proc.data() / "config.json").value_or("");
  const std::string channel = Window("Murvane · 通过公网发送？");
  ASSERT_FALSE(channel.empty()) << a_.proc.Log();
  // The default was already seen in config.json before this, so cancelling the send comes after
  // the choice is saved.
  Keys(channel, "Escape");
  EXPECT_TRUE(Eventually([&] { return Window("Murvane · 通过公网发送？", 1s).empty(); }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(b_.received("note.bin")));
  EXPECT_FALSE(fs::exists(c_.received("note.bin")));
}

// B away: the picker's title loses the default-offline suffix; the channel
// dialog offers storing. A press released outside the button stores
// nothing; a click does, and the file lands once B is back.
TEST_F(DialogsE2E, AnAwayDefaultIsStoredOnlyByACompletedClick) {
  // Set before A is launched, so that A starts with B as its default.
  a_.settings["default_target_id"] = b_.id;
  EXPECT_EQ(b_.proc.Stop(), 0);
  // A must find B offline from the start, so wait until the relay has dropped it.
  ASSERT_TRUE(Eventually([&] { return !relay_.ListsOnline(b_.id); }, 10s));
  const fs::path file = a_.proc.home() / "later.bin";
  const std::string data = Pattern(70000, 37, 253);
  ASSERT_TRUE(WriteFileAtomic(file, data, 0600));
  ASSERT_TRUE(a_.Launch(DesktopEnv(), {"--send", file.string()})) << a_.proc.Log();
  const std::string picker = Window("选择接收设备");
  ASSERT_FALSE(picker.empty()) << a_.proc.Log() << testing::ThreadStacks(a_.proc.pid());
  Keys(picker, "ctrl+" + std::to_string(NumberOf(b_)));
  const std::string channel = Window("Murvane · 设备离线");
  ASSERT_FALSE(channel.empty()) << a_.proc.Log();
  // The confirm button's middle at 96 DPI; released far from it.
  const std::string d = x().display();
  xdotool(d, "mousemove --window " + channel + " 258 217 mousedown 1");
  xdotool(d, "mousemove --window " + channel + " 40 30 mouseup 1");
  // Time for a wrongly accepted press to act before the dialog and the relay are checked.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(Window("Murvane · 设备离线", 1s).empty());
  auto staged = relay_.Call("GET", "/api/v1/relay/outgoing?device_id=" + a_.id);
  // Either a reply other than 200 or an empty list means that nothing from A is stored.
  EXPECT_TRUE(staged.status != 200 || staged.json()["items"].empty()) << staged.json().dump();
  xdotool(d, "mousemove --window " + channel + " 258 217 click 1");
  ASSERT_TRUE(a_.proc.WaitForLogLine("stage=final", 1, 60s)) << a_.proc.Log();
  const auto finals = LinesWith(a_.proc.Log(), "stage=final");
  ASSERT_EQ(finals.size(), 1u);
  // The surrounding spaces make this match the whole field and not a longer value.
  EXPECT_NE(finals[0].find(" route=offline "), std::string::npos) << finals[0];
  // B returns only after A has logged its final stage, so the file it receives comes from what was
  // stored while it was away.
  ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(b_.received("later.bin")).value_or("") == data; }, 60s))
      << b_.proc.Log();
}

// The same dialog follows the device: once B is back it asks about the
// public channel in the same window; Escape then sends nothing.
TEST_F(DialogsE2E, TheOpenChannelDialogFollowsTheDeviceComingBack) {
  a_.settings["default_target_id"] = b_.id;
  EXPECT_EQ(b_.proc.Stop(), 0);
  ASSERT_TRUE(Eventually([&] { return !relay_.ListsOnline(b_.id); }, 10s));
  const fs::path file = a_.proc.home() / "back.bin";
  ASSERT_TRUE(WriteFileAtomic(file, Pattern(4000, 3, 251), 0600));
  ASSERT_TRUE(a_.Launch(DesktopEnv(), {"--send", file.string()})) << a_.proc.Log();
  const std::string picker = Window("选择接收设备");
  ASSERT_FALSE(picker.empty()) << a_.proc.Log() << testing::ThreadStacks(a_.proc.pid());
  Keys(picker, "ctrl+" + std::to_string(NumberOf(b_)));
  const std::string offline = Window("Murvane · 设备离线");
  ASSERT_FALSE(offline.empty()) << a_.proc.Log();
  ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
  const std::string online = Window("Murvane · 通过公网发送？", 10s);
  // Equal window ids show that the open dialog was changed in place. A timeout fails here too,
  // since online is then empty and offline is not.
  EXPECT_EQ(online, offline) << a_.proc.Log();
  Keys(offline, "Escape");
  EXPECT_TRUE(Eventually([&] { return Window("Murvane · 通过公网发送？", 1s).empty(); }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(b_.received("back.bin")));
}

}  // namespace
}  // namespace murvane::e2e
