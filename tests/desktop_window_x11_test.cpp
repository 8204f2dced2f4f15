// The desktop window process in WebKitGTK on an X server of the test's
// own (1280×1024): the test plays the tray on the window's standard input
// and output, reads the window's X properties with xprop and xdotool, and
// closes it the way a window manager would.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "desktop/channel.h"
#include "desktop/launcher.h"
#include "support/eventually.h"
#include "support/shell.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Status, Bool) must not meet the headers above.
#include <X11/Xlib.h>

namespace murvane::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long the window may take to say its first line: loading WebKit and
// its page on a machine busy with the rest of the suite has taken over 20 s.
constexpr auto kWindowStart = 60s;
using murvane::e2e::Eventually;
using murvane::testing::Shell;

class windowProcess {
 public:
  windowProcess(const std::string& display, const fs::path& home) {
    std::vector<std::string> env = {"HOME=" + home.string(), "LOCALAPPDATA=" + home.string(),
                                    "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + home.string()};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    auto started = spawnWindowProcess(MURVANE_BINARY, {"murvane", "--desktop-ui"}, env);
    if (started) child = std::move(*started);
    if (child) reader = std::make_unique<jsonStreamReader>(child->output());
  }
  ~windowProcess() {
    if (child) {
      child->kill();
      (void)child->wait();
    }
  }
  // The next command within limit, answering every snapshot on the way
  // with snapshot; nullopt at the end or after the limit.
  std::optional<command> next(std::chrono::milliseconds limit = 10s) {
    pollfd p{child->output(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    auto c = reader->nextCommand();
    if (!c) return std::nullopt;
    return *c;
  }
  void reply(int64_t seq, OrderedJson data, std::string error = "") {
    (void)writeAll(child->input(), encodeResponse({seq, std::move(data), std::move(error)}));
  }
  // Serves snapshots until pred holds for a command (returned), or the limit.
  std::optional<command> serveUntil(const std::function<bool(const command&)>& pred,
                                    std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto c = next(1s);
      if (!c) {
        if (reader->ended()) return std::nullopt;
        continue;
      }
      if (pred(*c)) return c;
      if (c->Action == "snapshot") {
        OrderedJson s = snapshot;
        snapshot["page"] = "";
        reply(c->Seq, s);
      } else {
        reply(c->Seq, nullptr);
      }
    }
    return std::nullopt;
  }
  // How the process ended: "exit 0", "exit status N" or "signal N"; it
  // is killed when still running after limit.
  std::string exitCode(std::chrono::seconds limit = 20s) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::string how;
    childProcess* c = child.get();
    std::thread waiter([c, done, &how] {
      auto st = c->wait();
      how = st ? "exit 0" : st.error().message();
      *done = true;
    });
    for (auto end = std::chrono::steady_clock::now() + limit;
         !*done && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    if (!*done) child->kill();
    waiter.join();
    return how;
  }

  std::unique_ptr<childProcess> child;
  std::unique_ptr<jsonStreamReader> reader;
  OrderedJson snapshot = {{"name", "PC"}, {"theme", "dark"}, {"page", ""}};
};

std::string xprop(const std::string& display, int64_t xid, const std::string& prop) {
  return Shell("DISPLAY=" + display + " xprop -id " + std::to_string(xid) + " " + prop +
               " 2>/dev/null");
}

void sendDeleteWindow(const std::string& display, int64_t xid) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = static_cast<Window>(xid);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, static_cast<Window>(xid), False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!murvane::testing::Xvfb::Installed() || Shell("command -v xprop xdotool").empty()) {
      GTEST_SKIP() << "needs Xvfb, xprop and xdotool (scripts/setup installs them)";
    }
    x_ = std::make_unique<murvane::testing::Xvfb>("1280x1024x24");
    ASSERT_TRUE(x_->ok());
    char pattern[] = "/tmp/murvane-window-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }
  std::unique_ptr<murvane::testing::Xvfb> x_;
  fs::path home_;
};

TEST_F(DesktopWindowTest, TheWindowItsPropertiesPollsThemeAndClose) {
  windowProcess w(x_->display(), home_);
  ASSERT_TRUE(w.child);
  auto first = w.next(kWindowStart);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Action, "nativeWindow");
  EXPECT_EQ(first->Seq, 0);
  const int64_t xid = first->Version;
  ASSERT_GT(xid, 0);

  auto snap = w.serveUntil([](const command& c) { return c.Action == "snapshot"; });
  ASSERT_TRUE(snap) << "the page polls";
  EXPECT_EQ(snap->Seq, 1);
  w.reply(snap->Seq, w.snapshot);

  EXPECT_NE(xprop(x_->display(), xid, "WM_NAME").find("\"Murvane\""), std::string::npos);
  EXPECT_NE(xprop(x_->display(), xid, "_NET_WM_PID").find("= " + std::to_string(w.child->pid())),
            std::string::npos);
  EXPECT_NE(xprop(x_->display(), xid, "WM_NORMAL_HINTS").find("minimum size: 680 by 510"),
            std::string::npos);
  EXPECT_NE(xprop(x_->display(), xid, "_NET_WM_ICON").find("_NET_WM_ICON(CARDINAL)"),
            std::string::npos);
  // The page hands the snapshot's theme to the window with a call of its
  // own after the answer; served while we wait for it.
  bool dark = Eventually(
      [&] {
        (void)w.serveUntil([](const command&) { return false; }, 1s);
        return xprop(x_->display(), xid, "_GTK_THEME_VARIANT").find("\"dark\"") !=
               std::string::npos;
      },
      20s);
  EXPECT_TRUE(dark);
  std::string geometry =
      Shell("DISPLAY=" + x_->display() + " xdotool getwindowgeometry " + std::to_string(xid));
  EXPECT_NE(geometry.find("Position: 120,142"), std::string::npos) << geometry;
  EXPECT_NE(geometry.find("Geometry: 1040x740"), std::string::npos) << geometry;

  // The web view keeps its data in the application data folder, for the
  // user alone.
  struct stat folder {};
  ASSERT_EQ(::stat((home_ / "Murvane" / "WebView").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // The push polls at once.
  auto pollAgain = w.serveUntil([](const command& c) { return c.Action == "snapshot"; });
  ASSERT_TRUE(pollAgain);
  w.reply(pollAgain->Seq, w.snapshot);
  w.reply(0, "refreshTransfers");
  auto pushedAt = std::chrono::steady_clock::now();
  auto pushed = w.serveUntil([](const command& c) { return c.Action == "snapshot"; });
  ASSERT_TRUE(pushed);
  EXPECT_LT(std::chrono::steady_clock::now() - pushedAt, 500ms);
  w.reply(pushed->Seq, w.snapshot);

  // The page turns light: the window's own theme variant follows.
  w.snapshot["theme"] = "light";
  bool light = Eventually(
      [&] {
        (void)w.serveUntil([](const command&) { return false; }, 1s);
        return xprop(x_->display(), xid, "_GTK_THEME_VARIANT").find("\"light\"") !=
               std::string::npos;
      },
      20s);
  EXPECT_TRUE(light);

  // Closed by the window manager: exit 0.
  sendDeleteWindow(x_->display(), xid);
  (void)w.serveUntil([](const command&) { return false; }, 3s);
  EXPECT_EQ(w.exitCode(), "exit 0");
}

TEST_F(DesktopWindowTest, ThePickerSendsTheChosenFileAsADrop) {
  fs::path file = home_ / "a.txt";
  std::ofstream(file) << "a";
  windowProcess w(x_->display(), home_);
  ASSERT_TRUE(w.child);
  ASSERT_TRUE(w.next(kWindowStart));
  w.snapshot = {{"name", "PC"},
                {"theme", "dark"},
                {"page", "picker"},
                {"target", "dev1"},
                {"sendGroup", 5},
                {"listVersion", 8},
                {"devices", {{{"id", "dev1"}, {"peerVersion", 3}}}}};
  // The picker opens titled "选择发送文件"; a path typed into it is chosen.
  std::string found;
  ASSERT_TRUE(Eventually(
      [&] {
        (void)w.serveUntil([](const command&) { return false; }, 1s);
        found = Shell("DISPLAY=" + x_->display() +
                      " xwininfo -root -tree | grep '\"选择发送文件\"' | awk '{print $1}'");
        return !found.empty();
      },
      20s));
  std::string dialog = found.substr(0, found.find('\n'));
  // Typed keys reach a file chooser that is still settling only when it
  // takes them: on a loaded machine the path is typed again while the
  // chooser is open and no drop came.
  std::optional<command> drop;
  for (int attempt = 0; attempt < 3 && !drop; ++attempt) {
    std::this_thread::sleep_for(500ms);
    Shell("DISPLAY=" + x_->display() + " xdotool windowfocus --sync " + dialog +
          " key ctrl+l ctrl+a type --delay 20 '" + file.string() + "'");
    std::this_thread::sleep_for(300ms);
    Shell("DISPLAY=" + x_->display() + " xdotool key --window " + dialog + " Return");
    drop = w.serveUntil([](const command& c) { return c.Action == "drop"; }, 8s);
  }
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->Files, (std::vector<std::string>{file.string()}));
  EXPECT_EQ(drop->ID, "dev1");
  EXPECT_EQ(drop->Version, 5);
  EXPECT_EQ(drop->PeerVersion, 3u);
  EXPECT_EQ(drop->ListVersion, 8u);
  w.reply(drop->Seq, nullptr);
}

TEST_F(DesktopWindowTest, TheWindowEndsWithItsChannel) {
  {
    // The tray's input closed: the window closes, exit 0.
    windowProcess w(x_->display(), home_);
    ASSERT_TRUE(w.child);
    ASSERT_TRUE(w.next(kWindowStart));
    ASSERT_TRUE(w.serveUntil([](const command& c) { return c.Action == "snapshot"; }));
    w.child->closeInput();
    EXPECT_EQ(w.exitCode(), "exit 0");
  }
  {
    // The tray gone before the window could tell it its handle: exit 0.
    windowProcess w(x_->display(), home_);
    ASSERT_TRUE(w.child);
    w.child->closeOutput();
    EXPECT_EQ(w.exitCode(), "exit 0");
  }
  {
    // No display: exit 2.
    windowProcess w("", home_);
    ASSERT_TRUE(w.child);
    EXPECT_EQ(w.exitCode(), "exit status 2");
  }
}

}  // namespace
}  // namespace murvane::desktop
