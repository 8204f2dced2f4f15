// The taskbar progress entry as a user meets it: the real murvane A under
// Xvfb with openbox (an EWMH window manager that keeps iconic windows and
// their taskbar state), a private session bus with a recording notification
// server, and a headless murvane B behind the TCP fault proxy, which holds
// the send part-way and lets it go on step by step, so that the entry can
// be read while the send runs. A second X client reads what a taskbar
// reads: the window manager's client list, titles, WM_STATE, _NET_WM_STATE
// and _NET_WM_ICON.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "fault_proxy/fault_proxy.h"
#include "notify_server/notify_server.h"
#include "paired_murvane.h"
#include "support/eventually.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Status, Bool) must not meet the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr const char* kPanelTitle = "Murvane · 正在传输";
constexpr uint32_t kRing = 0xFF00C853;  // taskbar_color "#00C853", opaque
constexpr uint32_t kBlack = 0xFF000000;
constexpr int kIconicState = 3;
constexpr int kNormalState = 1;

// The file sent: large enough that what the sockets take in ahead of the
// held proxy is a small part of it.
constexpr uint64_t kFileSize = 256ull << 20;
// What the proxy lets through before it holds the send, the step on, and
// the small steps while waiting for B's answers. A part counts as sent once
// B's answer for it is back, and the proxy holds the answers too: the first
// step carries several parts, so that the ring shows some progress while
// held, and with the small steps it stays below half.
constexpr uint64_t kFirstStep = 48ull << 20;
constexpr uint64_t kNextStep = 64ull << 20;
constexpr uint64_t kNudge = 8ull << 20;

// A network namespace of the test's own when the machine allows one (root):
// the two programs and their fixed discovery port meet nothing of another
// test. Without it the tests skip.
class ownNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    ok = ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
  }
  static inline bool ok = false;
};
const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new ownNetwork);

// What a taskbar reads of the display, through a connection of its own.
class taskbarReader {
 public:
  explicit taskbarReader(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    // Windows come and go while they are read; a gone one is no reason for
    // Xlib's default handler to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~taskbarReader() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  taskbarReader(const taskbarReader&) = delete;
  taskbarReader& operator=(const taskbarReader&) = delete;
  [[nodiscard]] bool ok() const { return d_ != nullptr; }

  // An EWMH window manager names its check window on the root.
  bool windowManagerRunning() {
    return !longs(DefaultRootWindow(d_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
  }

  // The managed windows titled title (_NET_WM_NAME), from the client list.
  std::vector<Window> managed(const std::string& title) {
    std::vector<Window> out;
    for (unsigned long w : longs(DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW)) {
      if (name(static_cast<Window>(w)) == title) out.push_back(static_cast<Window>(w));
    }
    return out;
  }

  std::string name(Window w) {
    auto bytes = property(w, "_NET_WM_NAME", atom("UTF8_STRING"), 8);
    return {bytes.begin(), bytes.end()};
  }

  int64_t pid(Window w) {
    auto v = longs(w, "_NET_WM_PID", XA_CARDINAL);
    return v.empty() ? 0 : static_cast<int64_t>(v[0]);
  }

  // WM_STATE's state: 1 normal, 3 iconic; -1 when not set (withdrawn).
  int wmState(Window w) {
    auto v = longs(w, "WM_STATE", atom("WM_STATE"));
    return v.empty() ? -1 : static_cast<int>(v[0]);
  }

  bool hasNetState(Window w, const char* state) {
    const Atom want = atom(state);
    for (unsigned long a : longs(w, "_NET_WM_STATE", XA_ATOM)) {
      if (a == want) return true;
    }
    return false;
  }

  // The images of _NET_WM_ICON: their sizes and ARGB pixels.
  struct iconImage {
    size_t width = 0, height = 0;
    std::vector<uint32_t> argb;
  };
  std::vector<iconImage> icons(Window w) {
    auto v = longs(w, "_NET_WM_ICON", XA_CARDINAL);
    std::vector<iconImage> out;
    for (size_t at = 0; at + 2 <= v.size();) {
      const size_t width = v[at], height = v[at + 1];
      if (at + 2 + width * height > v.size()) break;
      iconImage image{width, height, {}};
      for (size_t i = 0; i < width * height; ++i) {
        image.argb.push_back(static_cast<uint32_t>(v[at + 2 + i]));
      }
      out.push_back(std::move(image));
      at += 2 + width * height;
    }
    return out;
  }
  // The 32 x 32 image; empty when there is none.
  std::vector<uint32_t> icon32(Window w) {
    for (auto& image : icons(w)) {
      if (image.width == 32 && image.height == 32) return image.argb;
    }
    return {};
  }

  // Minimised as a user minimises it: WM_CHANGE_STATE to the root (ICCCM).
  void minimise(Window w) { rootMessage(w, "WM_CHANGE_STATE", {kIconicState}); }

  // Activated as a taskbar activates an entry (source indication 2).
  void activate(Window w) { rootMessage(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0}); }

  // Closed as a taskbar closes it.
  void close(Window w) { rootMessage(w, "_NET_CLOSE_WINDOW", {CurrentTime, 2}); }

 private:
  Atom atom(const char* n) { return XInternAtom(d_, n, False); }

  void rootMessage(Window w, const char* type, const std::vector<long>& data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom(type);
    ev.xclient.format = 32;
    for (size_t i = 0; i < data.size() && i < 5; ++i) ev.xclient.data.l[i] = data[i];
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ev);
    XFlush(d_);
  }

  std::vector<unsigned char> property(Window w, const char* prop, Atom type, int format) {
    Atom actual = 0;
    int fmt = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(d_, w, atom(prop), 0, 1 << 20, False, type, &actual, &fmt, &count,
                           &after, &data) == Success &&
        data != nullptr && actual == type && fmt == format && format == 8) {
      out.assign(data, data + count);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  std::vector<unsigned long> longs(Window w, const char* prop, Atom type) {
    Atom actual = 0;
    int fmt = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, atom(prop), 0, 1 << 20, False, type, &actual, &fmt, &count,
                           &after, &data) == Success &&
        data != nullptr && actual == type && fmt == 32) {
      // Format 32 comes as longs on the client side.
      const auto* p = reinterpret_cast<const unsigned long*>(static_cast<void*>(data));
      out.assign(p, p + count);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  Display* d_;
};

uint32_t pixel(const std::vector<uint32_t>& icon, int x, int y) {
  return icon.empty() ? 0 : icon[static_cast<size_t>(y) * 32 + x];
}

// How much of the ring is drawn in the ring colour.
int ringPixels(const std::vector<uint32_t>& icon) {
  return static_cast<int>(std::count(icon.begin(), icon.end(), kRing));
}

// The display, openbox on it, the session bus and its notification server.
struct desktop {
  testing::Xvfb x{"1280x1024x24"};
  std::unique_ptr<notify::PrivateBus> bus;
  std::unique_ptr<notify::Server> notices;
  // Held for the whole test: the server resets when its last client goes.
  std::unique_ptr<taskbarReader> reader;
  pid_t wm = -1;
  fs::path wmHome;

  bool Start() {
    if (!x.ok()) return false;
    reader = std::make_unique<taskbarReader>(x.display());
    if (!reader->ok()) return false;
    auto b = notify::PrivateBus::Start();
    if (!b) return false;
    bus = std::move(*b);
    auto n = notify::Server::Start(bus->address(), {});
    if (!n) return false;
    notices = std::move(*n);
    char pattern[] = "/tmp/murvane-openbox-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    wmHome = pattern;
    wm = testing::SpawnChild(
        {kOpenbox, "--sm-disable"},
        {.env = std::vector<std::string>{"DISPLAY=" + x.display(), "HOME=" + wmHome.string(),
                                         "PATH=/usr/bin:/bin"},
         .out = "/dev/null",
         .err = "/dev/null"});
    return wm > 0 && Eventually([&] { return reader->windowManagerRunning(); }, 15s);
  }
  ~desktop() {
    if (wm > 0) (void)testing::StopChild(wm, 5s);
    testing::KillChild(wm);
    std::error_code ec;
    if (!wmHome.empty()) fs::remove_all(wmHome, ec);
  }
  [[nodiscard]] std::vector<std::string> env() const {
    return {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
  }
};

// A with the tray on the desktop, B headless; A reaches B only through the
// proxy, which holds the send at first.
class ProgressEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Xvfb::Installed() || !fs::exists(kOpenbox)) {
      GTEST_SKIP() << "Xvfb or openbox missing (scripts/setup installs them)";
    }
    if (!ownNetwork::ok) GTEST_SKIP() << "no network namespace of the test's own (needs root)";
    ASSERT_TRUE(desk_.Start());
    ASSERT_TRUE(a_.Prepare() && b_.Prepare());
    a_.RouteTo(b_, 1, "B");
    a_.settings["default_target_id"] = b_.id;
    a_.settings["taskbar_color"] = "#00C853";
    auto proxy = faultproxy::Proxy::Start({.upstreamPort = b_.port});
    ASSERT_TRUE(proxy) << proxy.error().message();
    proxy_ = std::move(*proxy);
    a_.settings["routes"][b_.id]["address"] = proxy_->Address();
    file_ = a_.proc.home() / "pattern.bin";
    std::ofstream out(file_, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (uint64_t i = 0; i < kFileSize / block.size(); ++i) {
      for (size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + k);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(out.good());
  }

  // A's tray (up once it greets the user), then B. A takes the discovery
  // port first, so B answers no scan: A reaches B only by its route, that
  // is through the proxy.
  void LaunchAB() {
    ASSERT_TRUE(a_.Launch(desk_.env()) && a_.proc.WaitForLogLine("balloon: Murvane 纯局域网已就绪"))
        << a_.proc.Log();
    ASSERT_TRUE(b_.Launch()) << b_.proc.Log();
    ASSERT_TRUE(b_.proc.WaitForLogLine("UDP discovery port 18444 unavailable")) << b_.proc.Log();
  }

  // "murvane --send name" beside the running A (name: the test file under
  // another name, so that B keeps each send apart), held by the proxy after
  // kFirstStep bytes.
  void StartHeldSend(const std::string& name) {
    std::error_code ec;
    fs::create_hard_link(file_, a_.proc.home() / name, ec);
    ASSERT_FALSE(ec) << ec.message();
    proxy_->StallAfter(kFirstStep);
    const uint64_t before = proxy_->BytesUp();
    ASSERT_EQ(a_.RunSecond({"--send", (a_.proc.home() / name).string()}), 0) << a_.proc.Output();
    ASSERT_TRUE(proxy_->WaitForBytesUp(before + kFirstStep, 30s)) << Logs();
  }

  // Lets the rest through and waits for B to have the whole file.
  void FinishSend(const std::string& name) {
    proxy_->Pass();
    ASSERT_TRUE(Eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(b_.received(name), ec) == kFileSize && !ec;
        },
        90s))
        << Logs();
  }

  // Waits for done; B answers parts at its own pace, so when none of its
  // answers came back before the hold, a few more small steps go through.
  bool NudgeUntil(const std::function<bool()>& done) {
    for (int step = 0; step < 6; ++step) {
      if (step > 0) {
        const uint64_t at = proxy_->BytesUp();
        proxy_->StallAfter(kNudge);
        (void)proxy_->WaitForBytesUp(at + kNudge, 10s);
      }
      if (Eventually(done, 5s)) return true;
    }
    return false;
  }

  // The one managed ring entry, once its icon shows the ring colour at
  // twelve o'clock.
  std::optional<Window> WaitForRingEntry() {
    std::optional<Window> entry;
    NudgeUntil([&] {
      auto found = desk_.reader->managed(kPanelTitle);
      if (found.size() != 1) return false;
      if (pixel(desk_.reader->icon32(found[0]), 16, 2) != kRing) return false;
      entry = found[0];
      return true;
    });
    if (!entry) {
      auto found = desk_.reader->managed(kPanelTitle);
      std::fprintf(stderr, "ring entries: %zu\n", found.size());
      for (Window w : found) {
        auto icon = desk_.reader->icon32(w);
        std::fprintf(stderr, "  state %d icon %zu (16,2)=%08x ring %d\n", desk_.reader->wmState(w),
                     icon.size(), pixel(icon, 16, 2), ringPixels(icon));
      }
    }
    return entry;
  }

  bool EntryGone() {
    return Eventually([&] { return desk_.reader->managed(kPanelTitle).empty(); }, 30s);
  }

  std::string Logs() const { return "A:\n" + a_.proc.Log() + "\nB:\n" + b_.proc.Log(); }

  desktop desk_;
  PairedDevice a_{"win-a0000001", "A"};
  PairedDevice b_{"win-b0000002", "B"};
  std::unique_ptr<faultproxy::Proxy> proxy_;
  fs::path file_;
};

TEST_F(ProgressEntry, RingEntryStandsInForTheDesktopWindowWhileASendRuns) {
  LaunchAB();

  // A send without the desktop window: one iconic managed entry with the
  // ring, which grows as the send goes on, and goes away after it.
  StartHeldSend("first.bin");
  auto entry = WaitForRingEntry();
  ASSERT_TRUE(entry) << Logs();
  EXPECT_EQ(desk_.reader->wmState(*entry), kIconicState);
  EXPECT_TRUE(desk_.reader->hasNetState(*entry, "_NET_WM_STATE_HIDDEN"));
  EXPECT_FALSE(desk_.reader->hasNetState(*entry, "_NET_WM_STATE_SKIP_TASKBAR"));
  auto images = desk_.reader->icons(*entry);
  ASSERT_EQ(images.size(), 1u) << "one icon image, the ring";
  EXPECT_EQ(images[0].width, 32u);
  EXPECT_EQ(images[0].height, 32u);
  auto early = desk_.reader->icon32(*entry);
  ASSERT_EQ(early.size(), 32u * 32u);
  EXPECT_EQ(pixel(early, 16, 2), kRing);
  EXPECT_EQ(pixel(early, 16, 29), kBlack) << "the ring is past half at the first hold";
  EXPECT_EQ(pixel(early, 31, 25) >> 24, 0u) << "no badge while running";

  const uint64_t held = proxy_->BytesUp();
  proxy_->StallAfter(kNextStep);
  ASSERT_TRUE(proxy_->WaitForBytesUp(held + kNextStep, 30s)) << Logs();
  EXPECT_TRUE(NudgeUntil([&] {
    return ringPixels(desk_.reader->icon32(*entry)) > ringPixels(early);
  })) << "the ring does not grow";
  FinishSend("first.bin");
  EXPECT_TRUE(EntryGone()) << Logs();

  // With the desktop window open: its own entry is off the taskbar while
  // the send runs, and back afterwards.
  ASSERT_EQ(a_.RunSecond({}), 0);
  std::optional<Window> window;
  ASSERT_TRUE(Eventually(
      [&] {
        for (Window w : desk_.reader->managed("Murvane")) {
          if (desk_.reader->pid(w) != a_.proc.pid() && desk_.reader->pid(w) > 0) window = w;
        }
        return window.has_value();
      },
      30s))
      << Logs();
  EXPECT_FALSE(desk_.reader->hasNetState(*window, "_NET_WM_STATE_SKIP_TASKBAR"));

  StartHeldSend("second.bin");
  entry = WaitForRingEntry();
  ASSERT_TRUE(entry) << Logs();
  EXPECT_TRUE(Eventually(
      [&] { return desk_.reader->hasNetState(*window, "_NET_WM_STATE_SKIP_TASKBAR"); }, 10s))
      << Logs();

  // The user minimises the desktop window, then clicks the ring entry:
  // the desktop window comes back on its transfer page, and the entry
  // stays iconic.
  desk_.reader->minimise(*window);
  ASSERT_TRUE(Eventually([&] { return desk_.reader->wmState(*window) == kIconicState; }, 10s));
  const size_t livePages = a_.proc.LogCount("desktop window: page=live");
  desk_.reader->activate(*entry);
  EXPECT_TRUE(Eventually(
      [&] {
        return desk_.reader->wmState(*window) == kNormalState &&
               !desk_.reader->hasNetState(*window, "_NET_WM_STATE_HIDDEN");
      },
      10s))
      << "the desktop window stays minimised";
  EXPECT_TRUE(a_.proc.WaitForLogLine("desktop window: page=live", livePages + 1)) << Logs();
  EXPECT_TRUE(Eventually(
      [&] {
        return desk_.reader->wmState(*entry) == kIconicState &&
               desk_.reader->hasNetState(*entry, "_NET_WM_STATE_HIDDEN");
      },
      10s))
      << "the ring entry does not go back to the taskbar";
  EXPECT_EQ(desk_.reader->managed(kPanelTitle).size(), 1u);

  FinishSend("second.bin");
  EXPECT_TRUE(EntryGone()) << Logs();
  EXPECT_TRUE(Eventually(
      [&] { return !desk_.reader->hasNetState(*window, "_NET_WM_STATE_SKIP_TASKBAR"); }, 10s))
      << "the desktop window's own entry does not come back";

  // The desktop window closed while it is off the taskbar: the tray reads
  // a window that is gone (and lives on), and the ring entry stays until
  // the send ends.
  StartHeldSend("third.bin");
  entry = WaitForRingEntry();
  ASSERT_TRUE(entry) << Logs();
  ASSERT_TRUE(Eventually(
      [&] { return desk_.reader->hasNetState(*window, "_NET_WM_STATE_SKIP_TASKBAR"); }, 10s));
  desk_.reader->close(*window);
  ASSERT_TRUE(Eventually([&] { return desk_.reader->managed("Murvane").empty(); }, 20s)) << Logs();
  std::this_thread::sleep_for(1s);  // four panel ticks
  ASSERT_EQ(::kill(a_.proc.pid(), 0), 0) << Logs();
  EXPECT_EQ(desk_.reader->managed(kPanelTitle).size(), 1u);
  FinishSend("third.bin");
  EXPECT_TRUE(EntryGone()) << Logs();

  EXPECT_EQ(a_.proc.Stop(), 0);
  EXPECT_EQ(b_.proc.Stop(), 0);
}

TEST_F(ProgressEntry, ReceiveScopeShowsNoEntryForASend) {
  a_.settings["taskbar_scope"] = "receive";
  LaunchAB();
  StartHeldSend("first.bin");
  // The send is held and running; for two seconds (eight panel ticks) no
  // entry shows.
  const auto until = std::chrono::steady_clock::now() + 2s;
  bool shown = false;
  while (std::chrono::steady_clock::now() < until && !shown) {
    shown = !desk_.reader->managed(kPanelTitle).empty();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(shown);
  FinishSend("first.bin");
  EXPECT_TRUE(desk_.reader->managed(kPanelTitle).empty());
  EXPECT_EQ(a_.proc.Stop(), 0);
  EXPECT_EQ(b_.proc.Stop(), 0);
}

}  // namespace
}  // namespace murvane::e2e
