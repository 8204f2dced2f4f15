// The status, settings and periodic handlers over a real store and send
// flow, the stand-in as the relay server's route sync, a recording tray and
// a fake clock for the loops.
#include <thread>

#include "app/peers/lan_cache.h"
#include "app/startup/tray_messages.h"
#include "app/startup/tray_test_util.h"
#include "config/route_sync.h"
#include "p2p/diagnostics.h"
#include "receiver/delivery.h"

namespace murvane::app {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Puts the handlers and their loops on a clock the test moves by hand. StartTasks dereferences
// handlers_, so BuildParts has to come first.
class Handlers : public PartsFixture {
 protected:
  // Starts the tasks on the fake clock.
  void StartTasks() {
    // Set before any loop starts, because each wait reads parts_.clock.
    parts_.clock = &clock_;
    tasks_ = std::make_unique<appTasks>(parts_, *handlers_);
  }
  // Advances the fake clock once the loop has armed its next wait.
  void Tick(Duration d) {
    // Advancing before the wait is armed would fire nothing, and the wait would then count its
    // full length from the later time.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(d);
  }

  FakeClock clock_;
};

TEST_F(Handlers, PolicyLoopSyncsRoutesAtOnceThenEverySixSeconds) {
  BuildParts(true);
  StartTasks();
  tasks_->startPolicyLoop();
  ASSERT_TRUE(WaitFor([&] { return relay_->Count("/api/v1/routes") == 1; }));

  Tick(5s);  // not yet due
  // At 5 s the 6 s timer is still pending, so no second tick has begun; one more second makes it
  // due.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(relay_->Count("/api/v1/routes"), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return relay_->Count("/api/v1/routes") == 2; }));
  Tick(6s);
  ASSERT_TRUE(WaitFor([&] { return relay_->Count("/api/v1/routes") == 3; }));
  for (const auto& r : relay_->Log()) EXPECT_EQ(r.method, "POST");

  // The root must end before the join, or the loop would sit on a fake clock that nobody advances
  // any more.
  cancelRoot_();
  tasks_->join();
}

// The ticks do run here; syncPolicies returns at its check for an empty server URL, before any
// request.
TEST_F(Handlers, PolicyLoopStaysQuietWithoutAServer) {
  BuildParts(false);
  StartTasks();
  tasks_->startPolicyLoop();
  Tick(6s);
  Tick(6s);
  // The third wait is armed only after the tick at 12 s has run.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(relay_->Count("/api/v1/routes"), 0u);
}

TEST_F(Handlers, LANLoopRunsAtOnceThenEveryTenSecondsAndShowsTheStatus) {
  BuildParts(false);
  std::atomic<int> syncs{0};
  std::mutex deadlineMu;
  std::vector<std::optional<MonoTime>> deadlines;
  // Called on the loop's thread while the test body reads the results, hence the mutex and the
  // atomic counter. The deadline is stored before the counter rises, so a test that sees syncs ==
  // 2 finds both entries.
  parts_.syncLANRoutes = [&](const Context& ctx, const std::vector<protocol::DeviceInfo>& peers) {
    {
      std::lock_guard lock(deadlineMu);
      deadlines.push_back(ctx.Deadline());
    }
    ++syncs;
    return peers;
  };
  StartTasks();
  tasks_->startLANLoop();
  ASSERT_TRUE(WaitFor([&] { return syncs == 1; }));
  Tick(9s);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(syncs, 1);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return syncs == 2; }));
  // lanTick applies the status before it syncs routes, so two syncs mean two statuses are already
  // recorded.
  EXPECT_EQ(app_->statuses().size(), 2u);
  std::lock_guard lock(deadlineMu);
  // Shows that the callback gets the context limited by kLANRouteSyncTimeout, since a deadline is
  // set on it.
  for (const auto& d : deadlines) EXPECT_TRUE(d.has_value());
}

TEST_F(Handlers, PolicySyncLogsEachFailureTextOnceAndTheRecoveryOnce) {
  BuildParts(true);
  // Six syncs meet four scripted answers; the expected results below count on the last one, the
  // 200, being repeated for the fifth and sixth.
  relay_->Script("/api/v1/routes", std::vector<standin::Answer>{
                                       JSON(500, "{}"), JSON(500, "{}"), JSON(502, "{}"),
                                       JSON(200, R"({"routes":{},"policies":{},"version":2})")});
  std::vector<bool> seen;
  parts_.probe.begin = [&](const config::Config&) {
    return std::function<void(const Status&)>([&](const Status& st) { seen.push_back(bool(st)); });
  };
  for (int i = 0; i < 6; ++i) handlers_->syncPolicies();

  const std::string failed = "通道策略同步失败，稍后自动重试：";
  EXPECT_EQ(LogCount(failed + std::string(config::messages::kRouteSyncHttpStatus) + "500"), 1u);
  EXPECT_EQ(LogCount(failed + std::string(config::messages::kRouteSyncHttpStatus) + "502"), 1u);
  // The shared prefix matches both failure texts: 500 is logged, its repeat is suppressed, and 502
  // is logged because the text changed, which makes two lines.
  EXPECT_EQ(LogCount(failed), 2u);
  // The fourth sync clears the remembered failure, so the fifth and sixth find nothing to recover
  // from.
  EXPECT_EQ(LogCount("通道策略同步已恢复"), 1u);
  // The probe, unlike the log, hears of each of the six results.
  EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true, true, true}));
}

TEST_F(Handlers, ConnectionSettingsNotifyTheClientOnlyOnChange) {
  BuildParts(true);
  handlers_->registerChangeHandlers(*store_);

  (void)store_->Update([](config::Config& c) { c.Disconnect = true; }).value();
  // The log line is the sign that the change has reached connectionChanged.
  ASSERT_TRUE(WaitFor([&] { return LogCount("config updated: relay=false") == 1; }));
  EXPECT_EQ(LogCount("config updated: relay=false send_lan_only=false target=自动选择"), 1u);
  // Disconnect clears the URL in the compared copy, so it differs from the one remembered at
  // construction.
  EXPECT_EQ(notifyCalls_, 1);

  // Nothing the relay client cares about changed.
  (void)store_->Update([](config::Config& c) { c.Theme = "dark"; }).value();
  ASSERT_TRUE(WaitFor([&] { return LogCount("config updated: relay=false") == 2; }));
  EXPECT_EQ(notifyCalls_, 1);

  (void)store_->Update([](config::Config& c) { c.DeviceName = "Desk"; }).value();
  ASSERT_TRUE(WaitFor([&] { return LogCount("config updated: relay=false") == 3; }));
  // The device name is one of the three compared fields, so renaming notifies the client even
  // while disconnected.
  EXPECT_EQ(notifyCalls_, 2);

  (void)store_->Update([](config::Config& c) { c.Disconnect = false; }).value();
  ASSERT_TRUE(WaitFor([&] { return LogCount("config updated: relay=true") == 1; }));
  // Reconnecting turns the remembered empty URL back into a real one, which is again a difference.
  EXPECT_EQ(notifyCalls_, 3);

  auto events = app_->events();
  // These two events come from different handlers: the theme refresh from dropThemeChanged, the
  // hotkey from connectionChanged.
  EXPECT_NE(std::find(events.begin(), events.end(), "drop theme"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "hotkey on Ctrl+Shift+MouseLeft"),
            events.end());
}

TEST_F(Handlers, StatusRacingAGroupChangeLeavesTheTrayAlone) {
  BuildParts(true);
  std::atomic<bool> race{true};
  windowsLANCache cache({.generation = store_->Network().GroupGeneration, .current = [&] {
                           // Between the handler's two reads of the settings,
                           // the pairing token changes once.
                           if (race.exchange(false)) {
                             (void)store_->Update(
                                 [](config::Config& c) { c.Token = "tok-new-9876543210"; });
                           }
                           return store_->Network();
                         }});
  parts_.lan = &cache;

  handlers_->applyCurrentStatus();
  EXPECT_TRUE(app_->statuses().empty());
  // Proves that the hook ran, so the empty list above comes from the group check and not from a
  // handler that stopped earlier.
  EXPECT_FALSE(race);

  // The flag is used up, so both reads of the settings now agree and the status goes through.
  handlers_->applyCurrentStatus();
  EXPECT_EQ(app_->statuses().size(), 1u);
}

TEST_F(Handlers, DeliveryIsLoggedByDigestAndShown) {
  BuildParts(false);
  receiver::DeliveryEvent e;
  e.BatchID = "b_0123456789ab";
  e.Mode = "lan";
  e.Count = 2;
  e.Kind = "file";
  e.WrittenAs = "saved";
  e.Paths = {"/tmp/a", "/tmp/b"};
  handlers_->delivered(e);
  EXPECT_EQ(
      LogCount("delivery batch=" + p2p::DiagnosticID(e.BatchID) + " mode=lan count=2 ok=true"), 1u);
  // The raw batch id must not reach the log, only its digest.
  EXPECT_EQ(LogCount("b_0123456789ab"), 0u);
  auto balloons = app_->balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0], receiver::FormatNotification(e));
}

TEST_F(Handlers, StartupBalloonWithoutAServer) {
  BuildParts(false);
  StartTasks();
  tasks_->startStartupBalloon();
  Tick(800ms);
  tasks_->join();  // the balloon task ends after its one run
  auto balloons = app_->balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].first, "Murvane 纯局域网已就绪");
  EXPECT_EQ(balloons[0].second, "无需服务器：右键托盘点击「显示配对二维码」，手机扫码即可直连");
  EXPECT_EQ(app_->statuses().size(), 1u);  // applyStatus ran first
}

TEST_F(Handlers, NoStartupBalloonWithAServer) {
  BuildParts(true);
  StartTasks();
  tasks_->startStartupBalloon();
  Tick(800ms);
  tasks_->join();
  EXPECT_TRUE(app_->balloons().empty());
  // The server check stands after applyCurrentStatus, so only the balloon is withheld and the
  // status is still applied.
  EXPECT_EQ(app_->statuses().size(), 1u);
}

TEST_F(Handlers, ReceiveSettingsFallBackToTheReceivedFolder) {
  BuildParts(false);
  EXPECT_EQ(handlers_->receiveSettings().ReceiveDir, (dir_ / "Received").string());
  (void)store_->Update([](config::Config& c) { c.ReceiveDir = "/srv/inbox"; }).value();
  // The default is worked out on each call, so a folder set later takes effect with the next read.
  EXPECT_EQ(handlers_->receiveSettings().ReceiveDir, "/srv/inbox");
}

TEST(ShortLabel, KeepsTheLastSixCodePointsNeverTheFirst) {
  EXPECT_EQ(shortLabel(""), "自动选择");
  // With n = 1 the start index is max(1 - 6, 1) = 1, past the only character, so nothing follows
  // the ellipsis.
  EXPECT_EQ(shortLabel("a"), "…");
  EXPECT_EQ(shortLabel("abc"), "…bc");
  EXPECT_EQ(shortLabel("abcdefg"), "…bcdefg");
  // With n = 8 the start index is 2, the first length here at which more than one character is
  // dropped.
  EXPECT_EQ(shortLabel("abcdefgh"), "…cdefgh");
  // Eight code points in 24 UTF-8 bytes: the last six characters stay, where a count in bytes
  // would keep only two.
  EXPECT_EQ(shortLabel("设备一二三四五六"), "…一二三四五六");
}

}  // namespace
}  // namespace murvane::app
