// The tray's callbacks over a real store, send flow and peer book, with a
// recording tray; the autostart entry and the staging area are real files
// in the test's folder.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/errors.h"
#include "app/messages.h"
#include "app/startup/tray_messages.h"
#include "app/startup/tray_test_util.h"
#include "platform/desktop_entries.h"
#include "receiver/cache_manager.h"
#include "receiver/test_util.h"

namespace murvane::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class TrayCallbacks : public PartsFixture {
 protected:
  void SetUp() override { BuildParts(false); }

  void SetRosterName(const std::string& name) {
    std::lock_guard lock(mu_);
    status_.Devices.clear();
    protocol::DeviceInfo d;
    d.device_id = kPeer;
    d.name = name;
    d.online = true;
    status_.Devices.push_back(d);
  }
};

TEST_F(TrayCallbacks, SelectTargetNamesTheNewDefault) {
  struct Case {
    std::string name;  // what the roster calls the peer
    std::string id;    // the chosen target
    std::string label;
  };
  const std::vector<Case> cases = {
      {"Pixel", kPeer, "Pixel"},
      {"", kPeer, "设备"},
      {kPeer, kPeer, "设备"},
      {"Pixel", "", "自动选择"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.id);
    SetRosterName(c.name);
    auto before = app_->balloons().size();
    auto view = store_->Network();
    cb_.OnSelectTarget(view.GroupGeneration, 0, c.id);
    auto balloons = app_->balloons();
    ASSERT_EQ(balloons.size(), before + 1);
    EXPECT_EQ(balloons.back().first, "Murvane 默认目标已切换");
    EXPECT_EQ(balloons.back().second, "当前发送目标：" + c.label);
    EXPECT_EQ(store_->Get().DefaultTargetID, c.id);
  }
}

TEST_F(TrayCallbacks, SelectTargetOnAStaleMenuChangesNothing) {
  auto view = store_->Network();
  // A menu of another group generation: updateDesktopPeer refuses it.
  cb_.OnSelectTarget(view.GroupGeneration + 1, 0, kPeer);
  // An id nobody lists: refused before any update.
  cb_.OnSelectTarget(view.GroupGeneration, 0, "android-unknown01");
  auto balloons = app_->balloons();
  ASSERT_EQ(balloons.size(), 2u);
  for (const auto& b : balloons) {
    EXPECT_EQ(b.first, "Murvane 设置失败");
    EXPECT_EQ(b.second, errSendChanged.message());
  }
  EXPECT_EQ(store_->Get().DefaultTargetID, "");
}

TEST_F(TrayCallbacks, ToggleAutostartBothWaysOnTheRealEntry) {
  auto entry = platform::Autostart::For(dir_ / "xdg-config", "/opt/Murvane App/murvane");
  parts_.autostartEnabled = [&] { return entry.IsEnabled(); };
  parts_.setAutostart = [&](bool on) { return entry.SetEnabled(on); };

  cb_.OnToggleAuto();
  EXPECT_TRUE(fs::exists(entry.file()));
  cb_.OnToggleAuto();
  EXPECT_FALSE(fs::exists(entry.file()));

  auto balloons = app_->balloons();
  ASSERT_EQ(balloons.size(), 2u);
  EXPECT_EQ(balloons[0], std::make_pair(std::string("Murvane 开机自启已开启"),
                                        std::string("下次登录 Windows 时将自动在托盘后台启动")));
  EXPECT_EQ(balloons[1], std::make_pair(std::string("Murvane 开机自启已关闭"),
                                        std::string("已从当前用户启动项移除")));
}

TEST_F(TrayCallbacks, ToggleAutostartReportsAFailedWrite) {
  // The autostart folder's parent is a file: the entry cannot be written.
  std::ofstream(dir_ / "not-a-dir") << "x";
  auto entry = platform::Autostart::For(dir_ / "not-a-dir", "/usr/bin/murvane");
  parts_.autostartEnabled = [&] { return entry.IsEnabled(); };
  parts_.setAutostart = [&](bool on) { return entry.SetEnabled(on); };
  cb_.OnToggleAuto();
  auto balloons = app_->balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_TRUE(balloons[0].first == "Murvane 开机自启设置失败" ||
              balloons[0].first == "Murvane 开机自启检测失败")
      << balloons[0].first;
  EXPECT_FALSE(balloons[0].second.empty());
}

TEST_F(TrayCallbacks, ClearCacheRemovesOldRunsAndSaysHowMuch) {
  const fs::path root = dir_ / "staging";
  const WallTime now = SystemClock().Now();
  // Two runs left behind two hours ago, 786432 bytes each.
  for (int i = 0; i < 2; ++i) {
    auto left = receiver::NewStaging(root);
    ASSERT_TRUE(left);
    auto file = (*left)->CreateFile("batch", "body.bin");
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file->fd(), 786432), 0);
    ASSERT_TRUE(file->Close());
    fs::path run = (*left)->Root();
    ASSERT_TRUE((*left)->Close());
    receiver::testing::AgeTree(run, now - 2h);
  }
  auto staging = receiver::NewStaging(root);
  ASSERT_TRUE(staging);
  parts_.staging = staging->get();

  cb_.OnClearCache();
  auto balloons = app_->balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].first, "Murvane 缓存已清理");
  EXPECT_EQ(balloons[0].second, "已清理 2 个旧会话，释放 1.50 MiB。保留运行中及最近一小时的缓存");
  EXPECT_TRUE(fs::exists((*staging)->Root()));
}

TEST_F(TrayCallbacks, QuitFollowsTheExitPreparation) {
  std::vector<std::string> calls;
  std::mutex callsMu;
  auto note = [&](const std::string& s) {
    std::lock_guard lock(callsMu);
    calls.push_back(s);
  };
  parts_.pauseForExit = [&] { note("pause"); };
  parts_.shutdown = [&] { note("shutdown"); };

  // New work started: the quit page decides, nothing stops.
  parts_.prepareExit = [](bool force) -> Status {
    EXPECT_FALSE(force);
    return Fail(errExitBusy);
  };
  cb_.OnQuit();
  EXPECT_EQ(Pages(), std::vector<std::string>{"quit"});
  EXPECT_TRUE(calls.empty());

  // Any other refusal: the program keeps running, no page.
  parts_.prepareExit = [](bool) -> Status { return Fail("disk full"); };
  cb_.OnQuit();
  EXPECT_EQ(Pages().size(), 1u);
  EXPECT_TRUE(calls.empty());

  parts_.prepareExit = [](bool) -> Status { return Ok(); };
  cb_.OnQuit();
  EXPECT_EQ(calls, (std::vector<std::string>{"pause", "shutdown"}));
  EXPECT_EQ(Pages().size(), 1u);
}

TEST_F(TrayCallbacks, StaleDropIsRefusedAndNothingIsSent) {
  store_
      ->Update([](config::Config& c) {
        c.HiddenDeviceIDs.push_back("android-hidden01");
        c.WindowsPeers["android-gone0001"].Removed = true;
        c.WindowsPeers["android-gone0001"].Version = 3;
      })
      .value();
  auto view = store_->Network();
  struct Case {
    const char* name;
    uint64_t generation;
    uint64_t version;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"older generation", view.GroupGeneration - 1, 0, kPeer},
      {"other list version", view.GroupGeneration, 7, kPeer},
      {"hidden", view.GroupGeneration, 0, "android-hidden01"},
      {"removed", view.GroupGeneration, 3, "android-gone0001"},
      {"own id", view.GroupGeneration, 0, kSelf},
  };
  auto file = File("a.txt", "hello");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Notices().size();
    cb_.OnDropFiles(c.generation, c.version, c.id, {file});
    auto notices = Notices();
    ASSERT_EQ(notices.size(), before + 1);
    EXPECT_EQ(notices.back().first, messages::kSendFailedTitle);
    EXPECT_EQ(notices.back().second, errSendChanged.message());
  }
  EXPECT_TRUE(registry_.Snapshot().empty());
  EXPECT_EQ(relay_->Log().size(), 0u);
}

TEST_F(TrayCallbacks, UnreadableClipboardIsReportedAndNotSent) {
  const Error readFailed("clipboard busy");
  parts_.readClipboard = [&]() -> Result<clipboard::Content> { return Fail(readFailed); };
  cb_.OnPushClipboard();
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, messages::kSendFailedTitle);
  std::string reason = sendReason(readFailed);
  EXPECT_EQ(notices[0].second, reason.empty() ? messages::kSendFailedDefault : reason);
  EXPECT_TRUE(registry_.Snapshot().empty());
  EXPECT_EQ(relay_->Log().size(), 0u);
}

TEST_F(TrayCallbacks, PagesAndAbsentNeighboursAreLogged) {
  cb_.OnHome();
  cb_.OnShowQR();
  cb_.OnTransfers();
  cb_.OnOpenConfig();
  cb_.OnPickFiles();
  EXPECT_EQ(Pages(), (std::vector<std::string>{"home", "pair", "live", "network", "picker"}));

  parts_.desktop = {};
  cb_.OnHome();
  cb_.OnPullClipboard();
  EXPECT_EQ(LogCount("desktop window not available: page=home"), 1u);
  EXPECT_EQ(LogCount("clipboard pull not available"), 1u);
}

TEST_F(TrayCallbacks, OpenCacheDirUsesTheReceiveFolderAndReportsFailures) {
  std::vector<std::pair<fs::path, std::string>> opened;
  parts_.cacheRoot = dir_ / "staging" / "run-X";
  parts_.openReceiveDir = [&](const fs::path& root, const std::string& folder) -> Status {
    opened.emplace_back(root, folder);
    if (opened.size() == 2) return Fail("接收目录不可写，请重新选择");
    return Ok();
  };
  cb_.OnOpenCacheDir();
  (void)store_->Update([](config::Config& c) { c.ReceiveDir = "/srv/inbox"; }).value();
  cb_.OnOpenCacheDir();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], std::make_pair(parts_.cacheRoot, (dir_ / "Received").string()));
  EXPECT_EQ(opened[1].second, "/srv/inbox");
  auto balloons = app_->balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0], std::make_pair(std::string("Murvane 打开接收文件夹失败"),
                                        std::string("接收目录不可写，请重新选择")));
}

TEST_F(TrayCallbacks, NoPullDevicesNoticeOnlyOnceTheTrayExists) {
  appCell empty;
  showNoPullDevices(empty);  // nothing to show it on, and no crash
  showNoPullDevices(cell_);
  EXPECT_EQ(app_->events(), std::vector<std::string>{"no online: Murvane 拉取失败"});
}

TEST_F(TrayCallbacks, MenuStateListsTheCandidates) {
  SetRosterName(kPeer);
  store_->Update([](config::Config& c) { c.DefaultTargetID = kPeer; }).value();
  auto m = cb_.GetMenuState();
  auto view = store_->Network();
  EXPECT_EQ(m.GroupGeneration, view.GroupGeneration);
  EXPECT_EQ(m.DefaultID, kPeer);
  EXPECT_EQ(m.DefaultAllowed, config::Allowed(view, kPeer));
  EXPECT_EQ(m.QuickSendHotkey, view.QuickSendHotkey);
  EXPECT_FALSE(m.AutoStart);
  ASSERT_EQ(m.Targets.size(), 1u);
  EXPECT_EQ(m.Targets[0].DeviceID, kPeer);
  EXPECT_EQ(m.Targets[0].Name, "设备");  // the roster's name is the id
  EXPECT_TRUE(m.Targets[0].Active);
  EXPECT_GE(m.Targets[0].Number, 1);
}

}  // namespace
}  // namespace murvane::app

namespace murvane::app {
namespace {

using namespace testing;

class DesktopCallbacks : public PartsFixture {};

TEST_F(DesktopCallbacks, RefreshSyncsRoutesThenPoliciesAndQuitStopsInOrder) {
  BuildParts(true);
  auto d = makeDesktopCallbacks(parts_, *handlers_);
  std::vector<std::string> calls;
  std::optional<MonoTime> deadline;
  parts_.syncLANRoutes = [&](const Context& ctx, const std::vector<protocol::DeviceInfo>& peers) {
    deadline = ctx.Deadline();
    // The peer with a LAN route is kept in sync even when no scan saw it.
    EXPECT_EQ(peers.size(), 1u);
    calls.push_back("lan routes");
    return peers;
  };
  d.refreshLAN();
  EXPECT_EQ(calls, std::vector<std::string>{"lan routes"});
  ASSERT_TRUE(deadline.has_value());
  EXPECT_LE(*deadline, SystemClock().Monotonic() + std::chrono::seconds(2));
  EXPECT_EQ(relay_->Count("/api/v1/routes"), 1u);

  EXPECT_TRUE(d.relayConnected());
  SetRoster({}, false);
  EXPECT_FALSE(d.relayConnected());

  d.showDropZone();
  EXPECT_EQ(app_->events(), std::vector<std::string>{"drop zone"});

  parts_.pauseForExit = [&] { calls.push_back("pause"); };
  parts_.shutdown = [&] { calls.push_back("shutdown"); };
  d.quitNow();
  EXPECT_EQ(calls, (std::vector<std::string>{"lan routes", "pause", "shutdown"}));
}

}  // namespace
}  // namespace murvane::app
