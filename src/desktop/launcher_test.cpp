// The launcher's worker against a fake window process played by a thread
// over real pipes: the order of its ending steps, the relaunch of a request
// made while a window was going, the page requests and the live push.
#include "desktop/launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/signals.h"

namespace murvane::desktop {
namespace {

using namespace std::chrono_literals;

// The child's side: reads responses, writes commands.
struct childSide {
  // Must stay declared before `replies`, whose initialiser reads it: `childSide{a[0], b[1]}` names
  // only the two descriptors and leaves the reader to be built from `in`.
  int in;   // the child's standard input (responses)
  int out;  // the child's standard output (commands)
  jsonStreamReader replies{in};
  void send(command c) { (void)writeAll(out, encodeCommand(c)); }
  // Runs a second time when a script has already closed its output, because the child's thread
  // calls it too. The -1 makes that second call do nothing instead of closing a descriptor number
  // that may have been reused.
  void closeOut() {
    if (out >= 0) ::close(out);
    out = -1;
  }
};

using childScript = std::function<int(childSide&)>;

// A window process without a process: the script runs on a thread, its return value is the exit
// code, and `wait` blocks until it has returned.
class fakeChild final : public childProcess {
 public:
  explicit fakeChild(childScript script) {
    // Pipe a carries responses from the tray to the child and pipe b carries commands back, so the
    // tray keeps a[1] and b[0] and the script gets a[0] and b[1].
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    trayIn_ = a[1];
    trayOut_ = b[0];
    side_ = std::make_unique<childSide>(childSide{a[0], b[1]});
    // Started in the body, not in the initialiser list: the thread uses `mu_` and `cv_`, which are
    // declared after `thread_` and would not be constructed yet.
    thread_ = std::thread([this, script = std::move(script)] {
      int code = script(*side_);
      // Both pipe ends close before `done_` is set, so the tray can see the end of the stream
      // while `wait` still blocks, as with a real process that is exiting.
      side_->closeOut();
      ::close(side_->in);
      std::lock_guard lock(mu_);
      code_ = code;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~fakeChild() override {
    // The tray's ends close before the join: a script still blocked reading a response then sees
    // the end of its stream and can return. Joining first could hang.
    closeInput();
    closeOutput();
    if (thread_.joinable()) thread_.join();
  }
  int input() const override { return trayIn_; }
  int output() const override { return trayOut_; }
  int64_t pid() const override { return 4242; }
  // Only recorded. The script runs on, so `wait` still depends on the script returning by itself.
  void kill() override { killed = true; }
  Status wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    if (code_ != 0) return Fail("exit status " + std::to_string(code_));
    return Ok();
  }
  void closeInput() override {
    if (trayIn_ >= 0) ::close(trayIn_);
    trayIn_ = -1;
  }
  void closeOutput() override {
    if (trayOut_ >= 0) ::close(trayOut_);
    trayOut_ = -1;
  }
  std::atomic<bool> killed{false};

 private:
  int trayIn_ = -1, trayOut_ = -1;
  std::unique_ptr<childSide> side_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int code_ = 0;
};

// Events in the order they happened, added from the worker's side and read by the test. `get`
// returns a copy, so a test can walk it while more events arrive.
struct recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
};

// A `desktop` whose parts write to `rec` and whose child processes are scripts. A test adds its
// scripts before the `navigate` that will spawn them.
struct launcherHarness {
  recorder rec;
  std::mutex scriptsMu;
  std::vector<childScript> scripts;  // one per spawn, in order
  std::atomic<int> spawns{0};
  std::vector<std::vector<std::string>> envs;
  std::shared_ptr<desktop> d;

  explicit launcherHarness(desktopParts extra = {}) {
    // From `extra`, only `handle`, `startDark` and `dropPreviewActive` survive; the other parts
    // are overwritten below. A test that needs its own `available` or `spawn` has to build a
    // `desktop` directly.
    desktopParts p = std::move(extra);
    p.available = [] { return true; };
    if (!p.handle) {
      p.handle = [this](const command& c) -> Result<OrderedJson> {
        rec.add("handle:" + c.Action);
        if (c.Action == "snapshot") return OrderedJson{{"page", "x"}};
        return Fail("该操作暂不可用");
      };
    }
    p.taskbarWindow = [this](uint64_t w, int64_t pid) {
      rec.add("taskbar:" + std::to_string(w) + ":" + std::to_string(pid));
    };
    p.stopPhonePull = [this] { rec.add("stopPull"); };
    p.shortcutCapture = [this](bool on) -> Status {
      rec.add(std::string("capture:") + (on ? "on" : "off"));
      return Ok();
    };
    p.messageBox = [this](const std::string& t, const std::string& text, bool) {
      rec.add("box:" + t + ":" + text);
    };
    p.spawn = [this](const std::vector<std::string>& env) -> Result<std::unique_ptr<childProcess>> {
      childScript s;
      {
        std::lock_guard lock(scriptsMu);
        // The count before this spawn picks the script: with one script, the first spawn gets
        // index 0 and a second gets index 1, past the end, which exits with 0 at once. An
        // unexpected relaunch thus shows up in `spawns` and does not hang.
        int n = spawns.fetch_add(1);
        envs.push_back(env);
        s = n < static_cast<int>(scripts.size()) ? scripts[n]
                                                 : childScript([](childSide&) { return 0; });
      }
      // Recorded before the child's thread exists, so nothing the child sends can come ahead of it
      // in the events.
      rec.add("spawn");
      return std::unique_ptr<childProcess>(new fakeChild(std::move(s)));
    };
    d = std::make_shared<desktop>(std::move(p));
  }
  // The parts capture this harness, so the workers must be finished before its members go;
  // `shutdown` waits for them.
  ~launcherHarness() { d->shutdown(); }
  bool waitIdle() {
    // 500 rounds of 10 ms, so about five seconds before the test gives up.
    for (int i = 0; i < 500; ++i) {
      if (!d->active()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

command named(std::string action, int64_t seq = 0, int64_t version = 0) {
  command c;
  c.Action = std::move(action);
  c.Seq = seq;
  c.Version = version;
  return c;
}

TEST(Launcher, ServesCommandsAndEndsInOrder) {
  launcherHarness h;
  std::vector<response> got;
  h.scripts.push_back([&](childSide& c) {
    c.send(named("nativeWindow", 0, 0));  // ignored
    c.send(named("nativeWindow", 0, 77));
    c.send(named("snapshot", 1));
    c.send(named("pullPhone", 2));
    // The script leaves only after two responses, so both commands are answered before the output
    // closes. Their order is not fixed, which is why the checks below go by `Seq`.
    for (int i = 0; i < 2; ++i) {
      auto r = c.replies.nextResponse();
      if (r) got.push_back(*r);
    }
    return 0;
  });
  h.d->navigate(Context::Background(), "home", nullptr);
  ASSERT_TRUE(h.waitIdle());
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    if (r.Seq == 1) {
      EXPECT_EQ(WriteJson(r.Data), R"({"page":"x"})");
    } else {
      EXPECT_EQ(r.Seq, 2);
      EXPECT_EQ(r.Error, "该操作暂不可用");
    }
  }
  auto ev = h.rec.get();
  const std::vector<std::string> tail = {"stopPull", "capture:off", "taskbar:0:0"};
  // Stops the test before the fixed indexes and `end() - 3` could reach outside a short list.
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(ev[0], "spawn");
  // Being the second event also proves that the zero window was dropped; otherwise
  // "taskbar:0:4242" would stand here.
  EXPECT_EQ(ev[1], "taskbar:77:4242");
  EXPECT_EQ(std::vector<std::string>(ev.end() - 3, ev.end()), tail);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "taskbar:0:0"), 1);
  EXPECT_EQ(h.envs.at(0).back(), "WEBVIEW2_DEFAULT_BACKGROUND_COLOR=FF121318");
  EXPECT_EQ(h.spawns, 1);
}

TEST(Launcher, AFailedWindowShowsTheMessageBoxUnlessTheTrayIsGoing) {
  {
    launcherHarness h;
    h.scripts.push_back([](childSide&) { return 2; });
    h.d->navigate(Context::Background(), "home", nullptr);
    ASSERT_TRUE(h.waitIdle());
    auto ev = h.rec.get();
    EXPECT_NE(std::find(ev.begin(), ev.end(),
                        "box:Murvane:无法启动桌面窗口，请检查 WebKitGTK 运行库。托盘仍可使用。"),
              ev.end());
  }
  {
    launcherHarness h;
    auto [ctx, cancel] = WithCancel(Context::Background());
    Latch started;
    Latch release;
    h.scripts.push_back([&](childSide&) {
      // The cancel has to fall while the child runs: after its start, and before the release lets
      // it exit. The non-zero code would otherwise bring up the message box, as 2 did above.
      started.Fire();
      release.Wait();
      return 137;
    });
    h.d->navigate(ctx, "home", nullptr);
    ASSERT_TRUE(started.WaitFor(5s));
    cancel();
    release.Fire();
    ASSERT_TRUE(h.waitIdle());
    for (const auto& e : h.rec.get()) EXPECT_EQ(e.rfind("box:", 0), std::string::npos) << e;
  }
}

TEST(Launcher, ARequestWhileTheWindowEndsStartsANewOne) {
  launcherHarness h;
  Latch outputClosed;
  Latch release;
  h.scripts.push_back([&](childSide& c) {
    c.closeOut();  // the read loop ends; the process has not exited yet
    outputClosed.Fire();
    release.Wait();
    return 0;
  });
  Latch second;
  h.scripts.push_back([&](childSide&) {
    second.Fire();
    return 0;
  });
  h.d->navigate(Context::Background(), "home", nullptr);
  ASSERT_TRUE(outputClosed.WaitFor(5s));
  // Wait for the worker to pass its read loop.
  for (int i = 0; i < 200; ++i) {
    auto ev = h.rec.get();
    if (std::find(ev.begin(), ev.end(), "stopPull") != ev.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  // The first child is still held by `release`, so this request meets a worker that has left its
  // read loop but not finished.
  h.d->navigate(Context::Background(), "devices", nullptr);
  release.Fire();
  ASSERT_TRUE(second.WaitFor(5s)) << "the request opened a window";
  ASSERT_TRUE(h.waitIdle());
  EXPECT_EQ(h.spawns, 2);
  // The later request replaced "home", and it is still there because the fake children take no
  // page.
  EXPECT_EQ(h.d->takePage(), "devices");
}

TEST(Launcher, RequestsWhileTheWindowRunsAreNotRelaunched) {
  launcherHarness h;
  Latch running;
  Latch release;
  std::vector<std::string> pushes;
  h.scripts.push_back([&](childSide& c) {
    running.Fire();
    auto r = c.replies.nextResponse();  // the push of "live"
    if (r) pushes.push_back(r->Data.dump());
    release.Wait();
    return 0;
  });
  h.d->navigate(Context::Background(), "home", nullptr);
  h.d->navigate(Context::Background(), "network", nullptr);  // before the child started: no second
  ASSERT_TRUE(running.WaitFor(5s));
  h.d->navigate(Context::Background(), "home", nullptr);  // no push
  h.d->navigate(Context::Background(), "live", nullptr);  // push
  for (int i = 0; i < 200 && pushes.empty(); ++i) std::this_thread::sleep_for(10ms);
  release.Fire();
  ASSERT_TRUE(h.waitIdle());
  // Leaves time for a late relaunch to show before the spawns are counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.spawns, 1);
  // `dump` gives JSON text, so the string arrives with its quotes.
  EXPECT_EQ(pushes, (std::vector<std::string>{"\"refreshTransfers\""}));
  EXPECT_EQ(h.d->takePage(), "live");
  EXPECT_EQ(h.d->takePage(), "");
}

TEST(Launcher, NoRelaunchOnceTheTrayShutsDown) {
  launcherHarness h;
  Latch outputClosed;
  Latch release;
  h.scripts.push_back([&](childSide& c) {
    c.closeOut();
    outputClosed.Fire();
    release.Wait();
    return 0;
  });
  h.d->navigate(Context::Background(), "home", nullptr);
  ASSERT_TRUE(outputClosed.WaitFor(5s));
  for (int i = 0; i < 200; ++i) {
    auto ev = h.rec.get();
    if (std::find(ev.begin(), ev.end(), "stopPull") != ev.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  h.d->navigate(Context::Background(), "live", nullptr);
  // `shutdown` waits for the worker, which waits for a child held by `release`. Called on the
  // test's own thread it would never reach `release.Fire()`.
  std::thread stopper([&] { h.d->shutdown(); });
  // Gives `shutdown` time to begin before the worker reaches its last step, where the pending
  // "live" request would otherwise start a second window.
  std::this_thread::sleep_for(50ms);
  release.Fire();
  stopper.join();
  EXPECT_EQ(h.spawns, 1);
}

TEST(Launcher, NoticeTargetsReachThePageAsObjects) {
  launcherHarness h;
  h.scripts.push_back([](childSide&) { return 0; });
  app::sendNoticeTarget t;
  t.Group = 3;
  t.Batch = "b1";
  t.History = {"h1"};
  h.d->openSendNotice(Context::Background(), t);
  ASSERT_TRUE(h.waitIdle());
  EXPECT_EQ(
      WriteJson(h.d->takePage()),
      R"({"SendNotice":{"Group":3,"Batch":"b1","WaitID":"","DraftID":"","DeliveryID":"","History":["h1"]}})");
  // The trailing space fails the text test for ids. The whole target is then replaced by an empty
  // one, so `Group` falls from 3 to 0 and `History` becomes null, yet the page still opens.
  t.Batch = "b1 ";
  h.d->openSendNotice(Context::Background(), t);
  ASSERT_TRUE(h.waitIdle());
  EXPECT_EQ(
      WriteJson(h.d->takePage()),
      R"({"SendNotice":{"Group":0,"Batch":"","WaitID":"","DraftID":"","DeliveryID":"","History":null}})");
  h.d->navigate(Context::Background(), "pair", nullptr);
  ASSERT_TRUE(h.waitIdle());
  EXPECT_EQ(h.d->takePage(), "pair");
}

TEST(Launcher, LightStartAndNoWindowWithoutADisplay) {
  desktopParts p;
  p.startDark = [] { return false; };
  launcherHarness h(std::move(p));
  h.d->navigate(Context::Background(), "home", nullptr);
  ASSERT_TRUE(h.waitIdle());
  ASSERT_EQ(h.envs.size(), 1u);
  EXPECT_EQ(h.envs[0].back(), "WEBVIEW2_DEFAULT_BACKGROUND_COLOR=FFFFFFFF");

  desktopParts none;
  none.available = [] { return false; };
  int spawned = 0;
  none.spawn = [&](const std::vector<std::string>&) -> Result<std::unique_ptr<childProcess>> {
    ++spawned;
    return Fail("no");
  };
  // Built without the harness, which would overwrite `available` and `spawn`. It must be owned by
  // a `shared_ptr`, as the class derives from `enable_shared_from_this`.
  auto d = std::make_shared<desktop>(std::move(none));
  d->navigate(Context::Background(), "home", nullptr);
  EXPECT_FALSE(d->active());
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(d->takePage(), "") << "the request is not kept";
}

}  // namespace
}  // namespace murvane::desktop
