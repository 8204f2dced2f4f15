// The tray instance started and stopped in this process, with the headless
// tray and an in-memory clipboard, and the pieces its exit relies on.
#include "app/startup/startup.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/send/send_flow_test_util.h"
#include "app/startup/headless_app.h"
#include "app/startup/startup_messages.h"
#include "core/files.h"
#include "core/log.h"
#include "core/signals.h"
#include "platform/clipboard_memory.h"
#include "platform/instance_lock.h"
#include "platform/runtime_dir.h"

namespace murvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/murvane-startup-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// One tray instance in a fresh folder, stopped at a chosen start-up step
// (0: once the tray is up).
struct Cycle {
  TempHome home;
  fs::path data = home.path() / "Murvane";
  int port = testing::ClosedPort();
  std::shared_ptr<stopRequest> stop = stopRequest::Make();
  // The tray's ready signal, held here so that the stopper's wait never
  // outlives it when the tray goes away as soon as the stop is taken.
  std::mutex readyMu;
  std::shared_ptr<Latch> trayReady;
  std::string config = "{\"lan_port\": " + std::to_string(port) + "}\n";

  int Run(int stopAt) {
    fs::create_directories(data);
    EXPECT_TRUE(WriteFileAtomic(data / "config.json", config, 0600));
    startupParts parts;
    parts.appData = data;
    parts.configPath = data / "config.json";
    parts.portablePath = fs::path();
    parts.clipboard = [] { return std::make_shared<platform::MemoryClipboard>(); };
    parts.makeApp = [this](const std::string& tooltip) {
      auto made = makeHeadlessApp(tooltip);
      std::lock_guard lock(readyMu);
      trayReady = made->readySignal();
      return made;
    };
    parts.autostart = [this] { return platform::Autostart::For(home.path() / "cfg", "/x"); };
    parts.sendto = [this] { return platform::SendToEntry::For(home.path() / "share", "/x"); };
    parts.discoveryAddr = "127.0.0.1:0";
    parts.forwardOverSockets = true;
    parts.watchSignals = false;
    parts.stop = stop;
    parts.onStep = [this, stopAt](int step) {
      if (step == stopAt) {
        stop->request();
      }
    };
    std::thread stopper;
    if (stopAt == 0) {
      stopper = std::thread([this] {
        std::shared_ptr<Latch> ready;
        while (ready == nullptr) {
          std::this_thread::sleep_for(1ms);
          std::lock_guard lock(readyMu);
          ready = trayReady;
        }
        EXPECT_TRUE(ready->WaitFor(20s));
        stop->request();
      });
    }
    int status = runMurvane({"--tray"}, std::move(parts));
    if (stopper.joinable()) {
      stopper.join();
    }
    return status;
  }
};

TEST(TrayStartStop, CyclesStoppedAtEveryStageEndCleanly) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const int stops[] = {0, 1, 3, 6, 8, 11, 15, 21, 22, 28, 29, 30, 0, 2, 9, 13, 18, 23, 29, 0};
  for (int stopAt : stops) {
    SCOPED_TRACE("stopped at step " + std::to_string(stopAt));
    Cycle c;
    ASSERT_EQ(c.Run(stopAt), 0);
    std::string log = ReadFile(c.data / "murvane.log").value_or("");
    EXPECT_EQ(Count(log, startup_messages::kShuttingDown), 1u) << log;
    EXPECT_EQ(Count(log, "Murvane starting"), 1u);
    // Everything was let go: the port and the lock.
    EXPECT_TRUE(PortFree(c.port));
    auto lock = platform::AcquireSingleInstance(c.data / "run", kSingleInstanceMutex);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->acquired);
  }
}

TEST(TrayStartStop, AFatalStepEndsWithItsMessageAsTheLastLine) {
  ::unsetenv("XDG_RUNTIME_DIR");
  Cycle broken;
  broken.config = "{\"lan_port\": \"not a number\"}\n";
  EXPECT_EQ(broken.Run(-1), 1);
  std::string log = ReadFile(broken.data / "murvane.log").value_or("");
  ASSERT_FALSE(log.empty());
  log.pop_back();
  std::string last = log.substr(log.rfind('\n') + 1);
  EXPECT_NE(last.find("load config: "), std::string::npos) << log;
  EXPECT_EQ(Count(log, startup_messages::kShuttingDown), 0u);
  // The lock was let go with the process's end.
  auto lock = platform::AcquireSingleInstance(broken.data / "run", kSingleInstanceMutex);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->acquired);
}

TEST(RunOnce, TheFirstCallerRunsAndConcurrentCallersWaitForIt) {
  runOnce once;
  std::atomic<int> runs{0};
  Latch entered, release;
  std::atomic<bool> secondReturned{false};
  std::thread first([&] {
    once.run([&] {
      ++runs;
      entered.Fire();
      release.Wait();
    });
  });
  entered.Wait();
  std::thread second([&] {
    once.run([&] { ++runs; });
    secondReturned = true;
  });
  // The second caller cannot return before the first one's run has ended.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(secondReturned.load());
  release.Fire();
  first.join();
  second.join();
  once.run([&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.done());
}

TEST(StopWatcher, ARequestMadeBeforeItStartsIsTakenAndEndWithoutOneRunsNothing) {
  auto stop = stopRequest::Make();
  stop->request();
  Latch stopped;
  {
    stopWatcher w(nullptr, stop, [&] { stopped.Fire(); });
    EXPECT_TRUE(stopped.WaitFor(10s));
  }
  std::atomic<int> runs{0};
  {
    stopWatcher w(nullptr, stopRequest::Make(), [&] { ++runs; });
    w.end();
  }
  EXPECT_EQ(runs.load(), 0);
}

class HeadlessTray : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = home_.path() / "murvane.log";
    ASSERT_TRUE(InitLogger(log_));
  }
  void TearDown() override { CloseLogger(); }
  std::string Log() const { return ReadFile(log_).value_or(""); }

  TempHome home_;
  fs::path log_;
};

TEST_F(HeadlessTray, RunsPostedActionsInOrderOnItsThreadUntilQuit) {
  headlessApp tray({.tooltip = "Murvane · 启动中"});
  tray.postUI([] { ADD_FAILURE() << "posted before the tray exists"; });
  std::vector<int> order;
  std::thread::id uiThread;
  std::thread poster([&] {
    ASSERT_TRUE(tray.ready().WaitFor(10s));
    tray.postUI([&] { order.push_back(1); });
    tray.ShowNotification("Murvane 缓存已清理", "secret preview text");
    tray.UpdateStatus(false, "Murvane · 启动中");  // unchanged: no line
    tray.UpdateStatus(true, "Murvane · 在线");
    tray.UpdateStatus(true, "Murvane · 在线");
    tray.postUI([&] {
      order.push_back(2);
      uiThread = std::this_thread::get_id();
    });
    tray.Quit();
    tray.postUI([&] { order.push_back(3); });  // after Quit: dropped
  });
  ASSERT_TRUE(tray.Run());
  poster.join();
  EXPECT_TRUE(tray.stopped().Fired());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(uiThread, std::this_thread::get_id());
  EXPECT_TRUE(tray.currentConnected());
  std::string log = Log();
  EXPECT_EQ(Count(log, "balloon: Murvane 缓存已清理"), 1u);
  EXPECT_EQ(log.find("secret preview text"), std::string::npos);
  EXPECT_EQ(Count(log, "tray status: "), 1u);
  EXPECT_EQ(Count(log, "tray status: Murvane · 在线"), 1u);
}

TEST_F(HeadlessTray, AQuitBeforeRunEndsRunAtOnce) {
  headlessApp tray({});
  tray.Quit();
  ASSERT_TRUE(tray.Run());
  EXPECT_FALSE(tray.ready().Fired());
  EXPECT_TRUE(tray.stopped().Fired());
}

TEST_F(HeadlessTray, SendNoticesWithoutToastsAreLoggedAsBalloonsAndMessageBoxesInFull) {
  headlessApp tray({});
  std::thread poster([&] {
    ASSERT_TRUE(tray.ready().WaitFor(10s));
    tray.ShowSendNotification("已送达", "Bee · 文件 3 项", true, "");
    tray.Quit();
  });
  ASSERT_TRUE(tray.Run());
  poster.join();
  ShowMessageBox("Murvane", "请先选择文件", true);
  std::string log = Log();
  EXPECT_EQ(Count(log, "balloon: 已送达"), 1u);
  EXPECT_EQ(log.find("Bee · 文件"), std::string::npos);
  EXPECT_EQ(Count(log, "message box: Murvane: 请先选择文件"), 1u);
}

TEST(LaunchRoles, ArgumentsPickTheRoleAndTheVerb) {
  auto notice = [](const std::vector<std::string>& a) {
    return !a.empty() && a[0] == "--murvane-notice";
  };
  struct Case {
    std::vector<std::string> args;
    launchRole role;
    std::string verb;
    bool send;
  };
  const Case cases[] = {
      {{}, launchRole::tray, "::murvane-home::", false},
      {{"--tray"}, launchRole::tray, "", false},
      {{"--web-config"}, launchRole::tray, "::murvane-web-config::", false},
      {{"--web-pair"}, launchRole::tray, "::murvane-web-pair::", false},
      {{"--web-pair", "x"}, launchRole::tray, "", false},
      {{"--desktop-ui"}, launchRole::desktop, "", false},
      {{"--desktop-ui", "--x"}, launchRole::tray, "", false},
      {{"--send", "/a", "/b"}, launchRole::tray, "", true},
      {{"--send"}, launchRole::tray, "", true},
      {{"--murvane-notice", "murvane-notice://open/x"}, launchRole::notice, "", false},
  };
  for (const auto& c : cases) {
    auto plan = decideLaunch(c.args, notice);
    EXPECT_EQ(plan.role, c.role);
    EXPECT_EQ(plan.verb, c.verb);
    EXPECT_EQ(plan.send, c.send);
  }
  EXPECT_EQ(decideLaunch({"--send", "/a", "/b"}).paths, (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace murvane::app
