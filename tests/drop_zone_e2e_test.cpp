// The drop zone as a user meets it: the real murvane A under Xvfb
// (1920 x 1040, 96 dpi, no window manager) in one relay group with B (A's
// default) and C, on relay-only routes; A answers the channel question with
// the public channel by itself. Files are dragged from a GTK program with
// xdotool in relative moves, holding the gesture's keys.
#include <gtest/gtest.h>

#include <glib.h>

#include <thread>

#include "paired_murvane.h"
#include "relay/relay_process.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/xvfb.h"
#include "tray_x11.h"

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;
using traytest::XDisplay;

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kZoneClass = "MurvaneDropZoneWindowClass";
// The zone's place for two tiles at the top of 1920 x 1040 at 96 dpi, and
// the centres of C's tile and of the pick target on the screen.
constexpr int kZoneX = 836, kZoneY = 24, kZoneW = 248, kZoneH = 179;
constexpr int kTileCX = 960, kTileCY = 129;
constexpr int kPickX = 960, kPickY = 182;
// The drag source's window and where a drag begins in it.
constexpr int kSourceX = 100, kSourceY = 600;
constexpr int kGrabX = 200, kGrabY = 650;

std::string run(const std::string& display, const std::string& args) {
  const std::string cmd = "DISPLAY=" + display + " " + kXdotool + " " + args + " 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// The GTK drag source; killed when it goes.
struct dragSource {
  pid_t pid = -1;
  fs::path out;
  dragSource(const std::string& display, const fs::path& dir, const std::string& mode,
             const std::vector<std::string>& items) {
    out = dir / ("source-" + mode + ".out");
    std::vector<std::string> argv = {DRAG_SOURCE_BINARY, std::to_string(kSourceX),
                                     std::to_string(kSourceY), mode};
    argv.insert(argv.end(), items.begin(), items.end());
    pid = murvane::testing::SpawnChild(
        argv, {.env = std::vector<std::string>{"DISPLAY=" + display, "PATH=/usr/bin:/bin",
                                               "HOME=" + dir.string()},
               .out = out.string(),
               .errToOut = true,
               .truncate = true});
  }
  ~dragSource() { murvane::testing::KillChild(pid); }
  [[nodiscard]] std::string said() const { return ReadFile(out).value_or(""); }
  bool ready() const {
    return Eventually([&] { return said().find("ready") != std::string::npos; }, 10s);
  }
};

class DropZoneE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Xvfb::Installed() || !fs::exists(kXdotool)) GTEST_SKIP() << "Xvfb or xdotool";
    ASSERT_TRUE(x_.ok());
    held_ = std::make_unique<XDisplay>(x_.display());
    ASSERT_TRUE(held_->ok());
    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
    ASSERT_TRUE(a_.Prepare() && b_.Prepare() && c_.Prepare());
    for (PairedDevice* d : {&a_, &b_, &c_}) {
      d->UseRelay(relay_.Token(), "https://127.0.0.1:" + std::to_string(relay_.port()));
    }
    a_.RouteTo(b_, 4, "B");
    a_.RouteTo(c_, 4, "C");
    b_.RouteTo(a_, 4, "A");
    c_.RouteTo(a_, 4, "A");
    a_.settings["default_target_id"] = b_.id;
    ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
    ASSERT_TRUE(c_.Launch({TrustRelay()})) << c_.proc.Log();
    files_ = a_.proc.home() / "files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    if (!IsSkipped()) run(x_.display(), "keyup ctrl keyup shift keyup alt mouseup 1");
  }

  [[nodiscard]] std::string TrustRelay() const {
    return "SSL_CERT_FILE=" + (relay_.data() / "tls" / "cert.pem").string();
  }
  // A on the display, once the relay lists all three (A's roster then
  // holds B and C online).
  bool LaunchA() {
    if (!a_.Launch({"DISPLAY=" + x_.display(), TrustRelay(), "MURVANE_SEND_CHANNEL=public"})) {
      return false;
    }
    return Eventually(
        [&] {
          return relay_.ListsOnline(a_.id) && relay_.ListsOnline(b_.id) &&
                 relay_.ListsOnline(c_.id);
        },
        40s);
  }
  fs::path File(const std::string& name) {
    const fs::path p = files_ / name;
    EXPECT_TRUE(WriteFileAtomic(p, "content of " + name, 0644));
    return p;
  }

  // Presses the button on the source with the keys held and moves 40 px
  // to the right, 4 px at a time: the drag is under way.
  void BeginDrag(const std::string& keys) {
    std::string cmd =
        "mousemove " + std::to_string(kGrabX) + " " + std::to_string(kGrabY) + " sleep 0.2";
    for (const auto& k : split(keys)) cmd += " keydown " + k;
    cmd += " mousedown 1";
    for (int i = 0; i < 10; ++i) cmd += " mousemove_relative -- 4 0 sleep 0.03";
    run(x_.display(), cmd);
    pointer_ = {kGrabX + 40, kGrabY};
  }
  // Relative moves, 20 of them, to (x, y).
  void TravelTo(int x, int y) {
    const int dx = x - pointer_.first, dy = y - pointer_.second;
    std::string cmd;
    int doneX = 0, doneY = 0;
    for (int i = 1; i <= 20; ++i) {
      const int sx = dx * i / 20 - doneX, sy = dy * i / 20 - doneY;
      doneX += sx;
      doneY += sy;
      cmd +=
          " mousemove_relative -- " + std::to_string(sx) + " " + std::to_string(sy) + " sleep 0.03";
    }
    run(x_.display(), cmd);
    pointer_ = {x, y};
  }
  void Release(const std::string& keys) {
    std::string cmd = "sleep 0.3 mouseup 1";
    for (const auto& k : split(keys)) cmd += " keyup " + k;
    run(x_.display(), cmd);
  }
  std::optional<traytest::windowInfo> Zone() { return held_->Viewable(kZoneClass); }
  bool ZoneOpens() {
    return Eventually([&] { return Zone().has_value(); }, 3s);
  }
  bool ZoneStaysShut(std::chrono::milliseconds d = 1500ms) {
    return !Eventually([&] { return Zone().has_value(); }, d);
  }
  bool ZoneHides(std::chrono::milliseconds d = 2s) {
    return Eventually([&] { return !Zone().has_value(); }, d);
  }
  // What a device received, by file name.
  static size_t ReceivedCount(const PairedDevice& d) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(d.proc.data() / "Received", ec);
         !ec && it != fs::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  // Nothing more arrives anywhere for a while.
  void ExpectNothingSent(size_t finals) {
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(a_.proc.LogCount("stage=final"), finals) << a_.proc.Log();
    EXPECT_EQ(ReceivedCount(b_), 0u);
  }

  static std::vector<std::string> split(const std::string& keys) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < keys.size()) {
      size_t end = keys.find('+', at);
      if (end == std::string::npos) end = keys.size();
      if (end > at) out.push_back(keys.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  testing::Xvfb x_{"1920x1040x24"};
  std::unique_ptr<XDisplay> held_;
  RelayProcess relay_;
  PairedDevice a_{"win-a0000001", "A"};
  PairedDevice b_{"win-b0000002", "B"};
  PairedDevice c_{"win-c0000003", "C"};
  fs::path files_;
  std::pair<int, int> pointer_{0, 0};
};

TEST_F(DropZoneE2E, TheGestureOpensTheZoneAndADropReachesThatDevice) {
  ASSERT_TRUE(LaunchA()) << a_.proc.Log();
  const fs::path one = File("one.txt"), two = File("two.txt");
  dragSource src(x_.display(), files_, "files", {one.string(), two.string()});
  ASSERT_TRUE(src.ready()) << src.said();

  // Ctrl+Shift and a file drag: the zone, override-redirect, at the top.
  BeginDrag("ctrl+shift");
  ASSERT_TRUE(ZoneOpens()) << a_.proc.Log();
  auto zone = Zone();
  EXPECT_EQ(zone->x, kZoneX);
  EXPECT_EQ(zone->y, kZoneY);
  EXPECT_EQ(zone->width, kZoneW);
  EXPECT_EQ(zone->height, kZoneH);
  EXPECT_TRUE(zone->overrideRedirect);
  EXPECT_EQ(run(x_.display(), "getwindowname " + std::to_string(zone->id)), "发送至 Murvane\n");
  TravelTo(kTileCX, kTileCY);
  Release("ctrl+shift");
  EXPECT_TRUE(ZoneHides(200ms)) << "a drop hides the zone at once";
  ASSERT_TRUE(Eventually(
      [&] { return fs::exists(c_.received("one.txt")) && fs::exists(c_.received("two.txt")); },
      60s))
      << a_.proc.Log() << "\n---\n"
      << c_.proc.Log();
  EXPECT_EQ(ReadFile(c_.received("one.txt")).value_or(""), "content of one.txt");
  ASSERT_TRUE(a_.proc.WaitForLogLine("stage=final", 1, 30s)) << a_.proc.Log();
  const size_t finals = a_.proc.LogCount("stage=final");
  EXPECT_EQ(ReceivedCount(b_), 0u) << "only C";

  // On "选设备发送" the user is asked, default or not; a refusal sends nothing.
  BeginDrag("ctrl+shift");
  ASSERT_TRUE(ZoneOpens());
  TravelTo(kPickX, kPickY);
  Release("ctrl+shift");
  EXPECT_TRUE(ZoneHides(200ms));
  ASSERT_TRUE(Eventually(
      [&] {
        // The picker window (found by its class: a title search depends on
        // the locale xdotool runs in) is closed with Esc.
        const std::string id = run(x_.display(), "search --onlyvisible --class MurvanePicker");
        if (id.empty()) return false;
        const std::string first = id.substr(0, id.find('\n'));
        run(x_.display(), "windowfocus --sync " + first + " key --clearmodifiers Escape");
        return true;
      },
      10s))
      << a_.proc.Log();
  ExpectNothingSent(finals);

  // Released away from the zone: it goes by itself, nothing is sent.
  BeginDrag("ctrl+shift");
  ASSERT_TRUE(ZoneOpens());
  TravelTo(500, 500);
  Release("ctrl+shift");
  EXPECT_TRUE(ZoneHides());
  ExpectNothingSent(finals);

  // No zone without the keys, with Alt as well, or for text.
  for (const std::string keys : {"", "ctrl+shift+alt"}) {
    BeginDrag(keys);
    EXPECT_TRUE(ZoneStaysShut()) << keys;
    Release(keys);
  }
  {
    dragSource text(x_.display(), files_, "text", {"some words"});
    ASSERT_TRUE(text.ready());
    BeginDrag("ctrl+shift");
    EXPECT_TRUE(ZoneStaysShut()) << "text";
    Release("ctrl+shift");
  }
  EXPECT_EQ(ReceivedCount(c_), 2u);

  // Dragged files are never moved or deleted.
  EXPECT_TRUE(fs::exists(one) && fs::exists(two));
  EXPECT_EQ(src.said().find("deleted"), std::string::npos) << src.said();
}

TEST_F(DropZoneE2E, AListWithAWebAddressSendsNothing) {
  ASSERT_TRUE(LaunchA()) << a_.proc.Log();
  const fs::path one = File("mixed.txt");
  gchar* uri = g_filename_to_uri(one.c_str(), nullptr, nullptr);
  ASSERT_NE(uri, nullptr);
  dragSource src(x_.display(), files_, "uris", {uri, "http://example.com/page"});
  g_free(uri);
  ASSERT_TRUE(src.ready());
  BeginDrag("ctrl+shift");
  ASSERT_TRUE(ZoneOpens());
  TravelTo(kTileCX, kTileCY);
  Release("ctrl+shift");
  EXPECT_TRUE(ZoneHides(200ms));
  ExpectNothingSent(0);
  EXPECT_EQ(ReceivedCount(c_), 0u);
  EXPECT_TRUE(fs::exists(one));
}

TEST_F(DropZoneE2E, AnotherGestureAndTheGestureOff) {
  a_.settings["quick_send_hotkey"] = "Shift+MouseLeft";
  ASSERT_TRUE(LaunchA()) << a_.proc.Log();
  const fs::path moved = File("moved.txt");
  {
    dragSource src(x_.display(), files_, "move", {moved.string()});
    ASSERT_TRUE(src.ready());
    BeginDrag("ctrl+shift");
    EXPECT_TRUE(ZoneStaysShut()) << "Ctrl+Shift is not the gesture now";
    Release("ctrl+shift");
    BeginDrag("shift");
    ASSERT_TRUE(ZoneOpens()) << a_.proc.Log();
    TravelTo(kTileCX, kTileCY);
    Release("shift");
    ASSERT_TRUE(Eventually([&] { return fs::exists(c_.received("moved.txt")); }, 60s))
        << a_.proc.Log();
    EXPECT_TRUE(Eventually([&] { return src.said().find("end") != std::string::npos; }, 5s));
    EXPECT_EQ(src.said().find("deleted"), std::string::npos)
        << "a move-only source keeps its files";
    EXPECT_TRUE(fs::exists(moved));
  }
  EXPECT_EQ(a_.proc.Stop(), 0) << a_.proc.Log();

  a_.settings["quick_send_hotkey"] = "Ctrl+Shift+MouseLeft";
  a_.settings["hotkey_enabled"] = false;
  ASSERT_TRUE(LaunchA()) << a_.proc.Log();
  dragSource src(x_.display(), files_, "files", {moved.string()});
  ASSERT_TRUE(src.ready());
  BeginDrag("ctrl+shift");
  EXPECT_TRUE(ZoneStaysShut()) << "the gesture is off";
  Release("ctrl+shift");
}

}  // namespace
}  // namespace murvane::e2e
