// Test-only: the stage of a pull-key test of the real murvane. A network
// namespace of the test's own; the real murvane-relay; a scripted phone P
// ("android", mask 5) and a scripted desktop D ("windows", mask 1), each
// with a LAN HTTPS server and a certificate of its own that A's routes pin;
// A a real murvane on its own Xvfb display with a private session bus and a
// recording notification server, holding "Ctrl+Alt+P" as its global pull
// key. The key is pressed with xdotool; the native dialogs are found by
// their WM_CLASS and _NET_WM_NAME and driven with xdotool too.
//
//   class MyTest : public PullRig {};
//   TEST_F(MyTest, X) { LaunchA(""); Press(); auto id = Window("选择拉取来源"); ... }
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/peer_groups.h"
#include "core/crypto.h"
#include "notify_server/notify_server.h"
#include "paired_murvane.h"
#include "phone_pull/scripted_device.h"
#include "support/eventually.h"
#include "support/shell.h"
#include "support/xvfb.h"
// Xlib last: its macros would hide names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace murvane::e2e::pull_rig {

using namespace std::chrono_literals;

inline constexpr const char* kXdotool = "/usr/bin/xdotool";
inline constexpr const char* kXprop = "/usr/bin/xprop";
inline constexpr const char* kCurl = "/usr/bin/curl";
inline constexpr const char* kPullTitle = "拉取剪贴板";
inline constexpr const char* kUnavailable = "clipboard pull not available";
inline constexpr const char* kNoticeClass = "MurvaneNoOnlineDevices";

// Whether this process could enter a network namespace of its own (with
// only loopback up); set by OwnNetworkOrSkip before any thread starts.
inline bool ownNetwork = false;
class OwnNetworkOrSkip : public ::testing::Environment {
 public:
  void SetUp() override {
    ownNetwork = ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
  }
};

// A one-time signal between a source's script and the test.
struct oneShot {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  std::once_flag once;
  void fire() {
    std::call_once(once, [this] { p.set_value(); });
  }
  [[nodiscard]] bool wait(std::chrono::seconds limit) const {
    return f.wait_for(limit) == std::future_status::ready;
  }
};

inline int lastXError = 0;
inline int recordXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code;
  return 0;
}

// Whether another client holds Ctrl+Alt+P on the root window: this
// client's own grab of it is refused (and let go again when it is not).
inline bool keyHeldElsewhere(Display* d) {
  XSetErrorHandler(recordXError);
  lastXError = 0;
  const KeyCode code = XKeysymToKeycode(d, XK_p);
  XGrabKey(d, code, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  XSync(d, False);
  const bool refused = lastXError != 0;
  if (!refused) {
    XUngrabKey(d, code, ControlMask | Mod1Mask, DefaultRootWindow(d));
    XSync(d, False);
  }
  return refused;
}

// A plain text answer of source to puller.
inline std::string TextAnswer(const ScriptedDevice& source, const std::string& puller,
                              const std::string& text) {
  return RawAnswer(200,
                   source.Identity(puller, {{"X-Murvane-Kind", "text"},
                                            {"X-Murvane-Mime", "text/plain; charset=utf-8"}}),
                   text);
}

// The scripted device's side of pulls through the relay: while it runs, a
// thread takes each "clipboard_pull_request" the relay forwards to the
// device's session and answers it with text, POSTed back to the relay with
// curl as the device.
class relayAnswerer {
 public:
  relayAnswerer(ScriptedDevice& dev, RelayProcess& relay, std::string text)
      : dev_(dev), relay_(relay), text_(std::move(text)) {
    reader_ = std::thread([this] { run(); });
  }
  ~relayAnswerer() {
    stop_ = true;
    reader_.join();
  }
  relayAnswerer(const relayAnswerer&) = delete;
  relayAnswerer& operator=(const relayAnswerer&) = delete;

  // The requests the relay forwarded so far, and the relay's statuses of
  // the answers given to them.
  [[nodiscard]] size_t asked() const { return asked_; }
  [[nodiscard]] std::vector<int> answered() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  void run() {
    const fs::path body = fs::temp_directory_path() /
                          ("murvane-relay-answer-" + dev_.id + "-" + std::to_string(::getpid()));
    (void)WriteFileAtomic(body, text_, 0600);
    while (!stop_) {
      auto ask = dev_.session->Next("clipboard_pull_request", 100ms);
      if (!ask) continue;
      ++asked_;
      const std::string id = ask->value("request_id", "");
      const std::string puller = ask->value("from_device_id", "");
      const std::string out = murvane::testing::Shell(
          std::string(kCurl) + " -sk -m 10 -o /dev/null -w '%{http_code}' -X POST" +
          " -H 'Authorization: Bearer " + relay_.Token() + "' -H 'X-Murvane-From-Id: " + dev_.id +
          "' -H 'X-Murvane-To-Id: " + puller +
          "' -H 'X-Murvane-Kind: text' -H 'X-Murvane-Mime: text/plain; charset=utf-8'" +
          " --data-binary @'" + body.string() + "' 'https://127.0.0.1:" +
          std::to_string(relay_.port()) + "/api/v1/clipboard/pull/" + id + "' 2>/dev/null");
      std::lock_guard lock(mu_);
      statuses_.push_back(std::atoi(out.c_str()));
    }
    std::error_code ec;
    fs::remove(body, ec);
  }

  ScriptedDevice& dev_;
  RelayProcess& relay_;
  const std::string text_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> asked_{0};
  mutable std::mutex mu_;
  std::vector<int> statuses_;
  std::thread reader_;
};

// One balloon as the notification server recorded it.
struct shownBalloon {
  std::string args;
  std::chrono::steady_clock::time_point seen;  // when the test first saw it
};

class PullRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ownNetwork) GTEST_SKIP() << "a network namespace of the test's own cannot be made here";
    if (!testing::Xvfb::Installed() || !fs::exists(kXdotool) || !fs::exists(kCurl) ||
        !fs::exists(kXprop)) {
      GTEST_SKIP() << "Xvfb, xclip, xdotool, xprop or curl";
    }
    ASSERT_TRUE(x_.ok());
    held_ = XOpenDisplay(x_.display().c_str());  // the server resets without clients
    ASSERT_NE(held_, nullptr);
    auto b = notify::PrivateBus::Start();
    ASSERT_TRUE(b);
    bus_ = std::move(*b);
    auto n = notify::Server::Start(bus_->address(), {});
    ASSERT_TRUE(n);
    notices_ = std::move(*n);

    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
    p_ = std::make_unique<ScriptedDevice>(pID, "android", relay_);
    d_ = std::make_unique<ScriptedDevice>(dID, "windows", relay_);
    ASSERT_TRUE(p_->session->open() && d_->session->open());
    ASSERT_TRUE(
        Eventually([&] { return relay_.ListsOnline(p_->id) && relay_.ListsOnline(d_->id); }, 20s));

    ASSERT_TRUE(a_.Prepare());
    a_.UseRelay(relay_.Token(), "https://127.0.0.1:" + std::to_string(relay_.port()));
    Route(*p_, 5, "P");
    Route(*d_, 1, "D");
    a_.settings["pull_key"] = "Ctrl+Alt+P";
    a_.settings["hotkeys_global"] = true;
    a_.settings["windows_receipt_epoch"] = 1;
  }
  void TearDown() override {
    if (a_.proc.running()) {
      EXPECT_EQ(a_.proc.Stop(), 0);
    }
    p_.reset();
    d_.reset();
    if (held_ != nullptr) XCloseDisplay(held_);
  }

  void Route(const ScriptedDevice& dev, int mask, const std::string& name) {
    OrderedJson r = OrderedJson::object();
    r["rev"] = 1;
    r["mask"] = mask;
    r["address"] = dev.lan.Addr();
    r["fingerprint"] = dev.lan.Fingerprint();
    r["name"] = name;
    a_.settings["routes"][dev.id] = r;
  }

  // A on the display, with source as its default pull source (none when
  // null), ready once it holds the pull key and the relay lists it.
  void LaunchA(const ScriptedDevice* source) {
    if (source != nullptr) {
      config::Config c;
      c.DeviceID = a_.id;
      c.Token = relay_.Token();
      c.ReceiptEpoch = 1;
      a_.settings["default_pull_id"] = source->id;
      a_.settings["pull_fingerprint"] = source->lan.Fingerprint();
      a_.settings["pull_binding"] = config::pullBinding(c, source->id);
    }
    ASSERT_TRUE(a_.Launch({"DISPLAY=" + x_.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                           "SSL_CERT_FILE=" + (relay_.data() / "tls" / "cert.pem").string()}))
        << a_.proc.Log();
    // Probing the key grabs it for a moment, and a grab of A's landing in
    // that moment would fail for good: probe only once A has set up its
    // shortcuts (the line below is logged just before their grabs).
    ASSERT_TRUE(Eventually(
        [&] { return a_.proc.LogCount("file selection reader not available on this desktop") > 0; },
        60s))
        << a_.proc.Log();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(Eventually([&] { return keyHeldElsewhere(held_); }, 30s)) << a_.proc.Log();
    ASSERT_TRUE(Eventually([&] { return relay_.ListsOnline(a_.id); }, 30s)) << a_.proc.Log();
  }

  // Every balloon titled for pulls so far, in order, each with the time the
  // test first saw it (polled, so never earlier than it arrived).
  std::vector<shownBalloon> Balloons() {
    std::lock_guard lock(seenMu_);
    size_t at = 0;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& c : notices_->Calls()) {
      if (c.method != "Notify" || c.args.find(kPullTitle) == std::string::npos) continue;
      if (at >= seen_.size()) seen_.push_back({c.args, now});
      ++at;
    }
    return seen_;
  }
  // Balloons from index from on that carry text.
  std::vector<shownBalloon> BalloonsWith(const std::string& text, size_t from = 0) {
    std::vector<shownBalloon> out;
    const auto all = Balloons();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].args.find("'" + text + "'") != std::string::npos) out.push_back(all[i]);
    }
    return out;
  }
  // Waits (bounded) for a balloon with text after index from.
  bool AwaitBalloon(const std::string& text, size_t from, std::chrono::seconds limit = 60s) {
    return Eventually([&] { return !BalloonsWith(text, from).empty(); }, limit);
  }

  // Presses the pull key once.
  void Press() { (void)sh(std::string(kXdotool) + " key ctrl+alt+p"); }

  // Presses the pull key until ready() holds, within limit: an A that has
  // not yet taken the relay's list says the pull is not available, and
  // then the key is pressed again.
  bool PressUntil(const std::function<bool()>& ready, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    size_t unavailable = a_.proc.LogCount(kUnavailable);
    Press();
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      if (size_t now = a_.proc.LogCount(kUnavailable); now > unavailable) {
        unavailable = now;
        std::this_thread::sleep_for(300ms);
        Press();
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Presses the pull key and returns the pull's next balloon, "" when none
  // came within limit.
  std::string Pull(std::chrono::seconds limit = 60s) {
    const size_t before = Balloons().size();
    if (!PressUntil([&] { return Balloons().size() > before; }, limit)) return "";
    return Balloons()[before].args;
  }

  std::string sh(const std::string& cmd) const {
    return murvane::testing::Shell("DISPLAY=" + x_.display() + " LANG=C.UTF-8 " + cmd +
                                   " 2>/dev/null");
  }

  // The visible windows of WM_CLASS cls.
  std::vector<std::string> WindowsOf(const std::string& cls) const {
    std::vector<std::string> out;
    const std::string ids = sh(std::string(kXdotool) + " search --onlyvisible --class " + cls);
    for (size_t at = 0; at < ids.size();) {
      const size_t nl = std::min(ids.find('\n', at), ids.size());
      if (nl > at) out.push_back(ids.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  // The visible dialog window whose _NET_WM_NAME is exactly name, "" when
  // none shows within limit.
  std::string Window(const std::string& name, std::chrono::milliseconds limit = 30s) const {
    const std::string want = "_NET_WM_NAME(UTF8_STRING) = \"" + name + "\"";
    std::string found;
    Eventually(
        [&] {
          for (const char* cls : {"MurvanePicker", "MurvaneChannel"}) {
            for (const auto& id : WindowsOf(cls)) {
              if (sh(std::string(kXprop) + " -id " + id + " _NET_WM_NAME").rfind(want, 0) == 0) {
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
  std::pair<int, int> Size(const std::string& id) const {
    const std::string out = sh(std::string(kXdotool) + " getwindowgeometry " + id);
    int w = 0, h = 0;
    if (auto at = out.find("Geometry: "); at != std::string::npos) {
      std::sscanf(out.c_str() + at + 10, "%dx%d", &w, &h);
    }
    return {w, h};
  }
  void Keys(const std::string& id, const std::string& keys) const {
    (void)sh(std::string(kXdotool) + " windowfocus --sync " + id);
    (void)sh(std::string(kXdotool) + " key --delay 60 " + keys);
  }

  // The number A's peer book gives the device, 0 when it has none.
  int NumberOf(const std::string& id) const {
    auto text = ReadFile(a_.proc.data() / "send-peers.json");
    if (!text) return 0;
    auto parsed = ParseJson(*text);
    if (!parsed) return 0;
    const auto& known = (*parsed)["Known"];
    for (size_t i = 0; known.is_array() && i < known.size(); ++i) {
      if (known[i].value("ID", "") == id) return static_cast<int>(i) + 1;
    }
    return 0;
  }
  // A's settings as stored now (null when unreadable).
  [[nodiscard]] OrderedJson StoredConfig() const {
    auto text = ReadFile(a_.proc.data() / "config.json");
    auto cfg = text ? ParseJson(*text) : Result<OrderedJson>(OrderedJson(nullptr));
    return cfg && cfg->is_object() ? *cfg : OrderedJson(nullptr);
  }

  // A user's copy: xclip owns the clipboard with text until another owner
  // takes it.
  void Copy(const std::string& text) {
    const fs::path f = a_.proc.home() / "copy.txt";
    ASSERT_TRUE(WriteFileAtomic(f, text, 0600));
    (void)std::system(("DISPLAY=" + x_.display() + " timeout 120 " + testing::Xvfb::kXclip +
                       " -selection clipboard -i '" + f.string() + "' >/dev/null 2>&1 &")
                          .c_str());
    ASSERT_TRUE(Eventually([&] { return x_.Clipboard() == text; }, 5s));
  }

  // A's pull trace lines that name source by digest.
  [[nodiscard]] std::vector<std::string> TraceOf(const std::string& source) const {
    const std::string target = "target=" + Sha256Hex(source).substr(0, 12) + " ";
    std::vector<std::string> out;
    for (const auto& line : LinesWith(a_.proc.Log(), " pull op=")) {
      if (line.find(target) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // A's pull trace lines, whatever their target.
  [[nodiscard]] std::vector<std::string> Trace() const {
    return LinesWith(a_.proc.Log(), " pull op=");
  }

  static constexpr const char* pID = "phone-p0000001";
  static constexpr const char* dID = "desk-d0000002";
  testing::Xvfb x_{"1280x1024x24"};
  Display* held_ = nullptr;
  std::unique_ptr<notify::PrivateBus> bus_;
  std::unique_ptr<notify::Server> notices_;
  RelayProcess relay_;
  std::unique_ptr<ScriptedDevice> p_;
  std::unique_ptr<ScriptedDevice> d_;
  PairedDevice a_{"win-a0000001", "A"};

 private:
  std::mutex seenMu_;
  std::vector<shownBalloon> seen_;
};

}  // namespace murvane::e2e::pull_rig
