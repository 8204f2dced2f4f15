// The real start-up in this process with a tray that records its balloons,
// and the tray's pull command (OnPullClipboard) against a scripted phone
// over real TLS: the default source's text reaches the clipboard, a copy
// made meanwhile is kept, a consent pull is confirmed through this PC's
// real LAN server (its prompt shown as a balloon), and the trace lines keep
// their one form.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "app/peers/peer_book.h"
#include "app/send/send_flow_test_util.h"
#include "app/startup/startup.h"
#include "app/startup/tray_app.h"
#include "clipboard/win_clipboard.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "config/store.h"
#include "core/files.h"
#include "core/test_temp_dir.h"
#include "net/direct_client.h"
#include "phoneclip/pull_test_util.h"
#include "phoneclip/scripted_source.h"
#include "platform/clipboard_memory.h"
#include "platform/desktop_entries.h"
#include "tests/support/cert_fingerprint.h"

namespace murvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using phoneclip::testing::ScriptedSource;
using phoneclip::testing::SeenRequest;
using phoneclip::testing::SourceConn;

// A tray whose loop runs until Quit and whose balloons are kept.
class BalloonTray final : public App {
 public:
  // ready fires first because the test waits for it before it uses the callbacks. The loop then
  // blocks until Quit, and stopped tells those waiting that it has ended.
  Status Run() override {
    ready().Fire();
    quit_.Wait();
    stopped().Fire();
    return Ok();
  }
  // Runs the action at once on the calling thread, since there is no UI thread here. Whatever is
  // posted is done when this returns.
  void postUI(std::function<void()> action) override { action(); }
  void Quit() override { quit_.Fire(); }
  void ShowNotification(const std::string& title, const std::string& text) override {
    // Balloons may be raised from another thread than the one that reads them, hence the lock here
    // and the copy returned by balloons().
    std::lock_guard lock(mu_);
    balloons_.emplace_back(title, text);
  }
  void ShowSendNotification(const std::string&, const std::string&, bool,
                            const std::string&) override {}
  void UpdateStatus(bool, const std::string&) override {}
  void SetHotkeyConfig(bool, const std::string&) override {}
  void RefreshDropTheme() override {}
  void ShowDropZone() override {}
  Status ApplyShortcuts(const config::Config&, std::function<Status()>) override { return Ok(); }
  Status SetShortcutCapture(bool) override { return Ok(); }
  void SetDesktopWindow(uint64_t, int64_t) override {}
  void PreviewDropZone(const std::string&, int, bool) override {}
  void ShowNoOnlineDevices(const std::string&) override {}

  std::vector<std::pair<std::string, std::string>> balloons() {
    std::lock_guard lock(mu_);
    return balloons_;
  }

 private:
  Latch quit_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> balloons_;
};

TEST(PullStartupTest, TheTrayCommandPullsFromTheDefaultPhone) {
  ::unsetenv("XDG_RUNTIME_DIR");
  murvane::testing::TempDir home;
  const fs::path data = home.path() / "Murvane";
  fs::create_directories(data);
  ScriptedSource phone(true);
  phone.AnswerPing("P", R"(,"clipboard_pull_supported":true)");
  std::mutex answerMu;
  std::function<void(SourceConn&)> answer;
  phone.Handle("/api/v1/lan/clipboard", [&](const SeenRequest&, SourceConn& c) {
    std::function<void(SourceConn&)> a;
    {
      std::lock_guard lock(answerMu);
      // Copied under the lock and called outside it, so the test can give each pull its own answer
      // without the lock being held while the reply is written.
      a = answer;
    }
    a(c);
  });

  auto made = config::DefaultConfig();
  ASSERT_TRUE(made);
  config::Config cfg = *made;
  // Fixed in advance because the scripted phone later calls this PC's LAN server on the same port.
  cfg.LANPort = testing::ClosedPort();
  cfg.WindowsPeers["P"].Added = true;
  cfg.WindowsPeers["P"].Name = "Phone";
  cfg.WindowsPeers["P"].Platform = "android";
  config::Route r;
  r.Mask = 5;
  r.Address = phone.Addr();
  r.Fingerprint = phone.Fingerprint();
  r.Name = "Phone";
  cfg.Routes["P"] = r;
  config::SetPullSource(cfg, "P", "");
  // Written before start-up, because runMurvane is given only the path and must find the phone,
  // its route and the default source there.
  ASSERT_TRUE(config::SaveToPath(data / "config.json", cfg));
  // The phone has been seen before: the peer book remembers its platform.
  peerOrder order;
  // Group and list version are taken from the same config, so the book on disk belongs to the
  // group that is started. The platform in it matters because a device without one is blocked as a
  // source.
  order.Group = config::WindowsGroupKey(cfg);
  order.Known = {{"P", "Phone", "android"}};
  order.ListVersion = cfg.WindowsListVersion;
  ASSERT_TRUE(WriteFileAtomic(data / kPeerBookFileName, encodePeerOrder(order), 0600));
  ASSERT_EQ(cfg.DefaultPullID, "P");

  // Holds its own copy of the device id. The headers name sender and receiver, so the reply is
  // addressed from P to this PC.
  auto reply = [self = cfg.DeviceID](const std::string& text) {
    return phoneclip::testing::Reply(200,
                                     {{"X-Murvane-From-Id", "P"},
                                      {"X-Murvane-To-Id", self},
                                      {"X-Murvane-Kind", "text"},
                                      {"X-Murvane-Mime", "text/plain"}},
                                     text);
  };
  // One store shared by the app and by clip below, which is how the test sees what the app wrote
  // and can place a copy of its own.
  auto memory = std::make_shared<platform::MemoryClipboard>();
  std::shared_ptr<BalloonTray> tray;
  std::mutex trayMu;
  auto stop = stopRequest::Make();
  startupParts parts;
  parts.appData = data;
  parts.configPath = data / "config.json";
  parts.portablePath = fs::path();
  parts.clipboard = [memory] { return memory; };
  parts.makeApp = [&](const std::string&) {
    auto t = std::make_shared<BalloonTray>();
    std::lock_guard lock(trayMu);
    // makeApp is called on the thread that runs the app, while the test polls tray from its own,
    // so both take trayMu.
    tray = t;
    return std::shared_ptr<App>(t);
  };
  parts.autostart = [&] { return platform::Autostart::For(home.path() / "cfg", "/x"); };
  parts.sendto = [&] { return platform::SendToEntry::For(home.path() / "share", "/x"); };
  parts.discoveryAddr = "127.0.0.1:0";
  parts.watchSignals = false;
  parts.stop = stop;
  // runMurvane returns only once a stop is requested, so it needs its own thread. The exit code is
  // checked there.
  std::thread run([&] { EXPECT_EQ(runMurvane({"--tray"}, std::move(parts)), 0); });
  std::shared_ptr<BalloonTray> t;
  // Up to 4000 waits of 5 ms, about 20 seconds, for the app to create its tray.
  for (int i = 0; i < 4000 && !t; ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(trayMu);
    t = tray;
  }
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->ready().WaitFor(20s));
  clipboard::WinClipboard clip(memory);

  // The phone's text lands on the clipboard.
  {
    std::lock_guard lock(answerMu);
    answer = [&](SourceConn& c) { c.Write(reply("from the phone")); };
  }
  // The clipboard is read directly afterwards, with no wait, so the test depends on the callback
  // returning only when the pull is finished.
  t->cb.OnPullClipboard();
  auto content = clip.Read();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Text, "from the phone");
  // A copy made before the answer arrives stays.
  {
    std::lock_guard lock(answerMu);
    // The order matters: the copy is made after the pull has started and before its text arrives,
    // which is the case where the pulled text must not overwrite it.
    answer = [&](SourceConn& c) {
      (void)clip.WriteText("copied meanwhile");
      c.Write(reply("second"));
    };
  }
  t->cb.OnPullClipboard();
  content = clip.Read();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Text, "copied meanwhile");

  // Consent: the phone reports the pull pending, asks this PC's real LAN
  // server about it (pending, a second pending, confirm), then answers.
  net::DirectClient callback;
  // Read only now, after start-up, and used to pin the connection back to this PC's LAN server.
  const std::string lanFingerprint = murvane::testing::CertPemFingerprint(data / "cert.pem");
  ASSERT_FALSE(lanFingerprint.empty());
  std::vector<int> reverse;
  auto ask = [&](const std::string& kind, const std::string& pullID) {
    net::Request req;
    req.method = "HEAD";
    req.url = "https://127.0.0.1:" + std::to_string(cfg.LANPort) + "/api/v1/lan/clipboard/" + kind;
    req.tls.pinned_fingerprint = lanFingerprint;
    req.headers.Add("Authorization", "Bearer " + cfg.Token);
    req.headers.Add("X-Murvane-From-Id", "P");
    req.headers.Add("X-Murvane-To-Id", cfg.DeviceID);
    req.headers.Add("X-Murvane-Pull-Id", pullID);
    auto answered = callback.Fetch(Context::Background(), std::move(req), 0);
    // A request that fails altogether is kept as -1, so it shows up in the comparison below
    // instead of vanishing.
    reverse.push_back(answered ? answered->status : -1);
  };
  // Takes the place of the earlier handler for this path. It sends an interim 102 response first
  // and the final reply later on the same connection, once the reverse requests are done.
  phone.Handle("/api/v1/lan/clipboard", [&](const SeenRequest& seen, SourceConn& c) {
    c.Write(
        "HTTP/1.1 102 Processing\r\nX-Murvane-Pull-State: pending\r\nX-Murvane-From-Id: "
        "P\r\nX-Murvane-To-Id: " +
        cfg.DeviceID + "\r\nX-Murvane-Pull-Hint: open\r\n\r\n");
    // The id comes from the request itself, because the LAN server has to recognise the pull it is
    // asked about.
    const std::string id(seen.headers.Get("X-Murvane-Pull-Id").value_or(""));
    ask("pending", id);
    ask("pending", id);
    ask("confirm", id);
    c.Write(reply("after consent"));
  });
  t->cb.OnPullClipboard();
  content = clip.Read();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Text, "after consent");
  // The first pending is accepted with 204, the repeated one is refused with 403, and the confirm
  // still succeeds with 204: the refusal does not spoil the running pull.
  EXPECT_EQ(reverse, (std::vector<int>{204, 403, 204}));

  // The app is stopped and joined before the log and the balloons are read, so both are complete.
  stop->request();
  run.join();
  std::string log = ReadFile(data / "murvane.log").value_or("");
  // Three pulls give four balloons in exactly this order; the consent pull adds its prompt before
  // its result.
  EXPECT_EQ(t->balloons(), (std::vector<std::pair<std::string, std::string>>{
                               {"拉取剪贴板", "已将文本写入本机剪贴板"},
                               {"拉取剪贴板", "本机剪贴板已有新内容，未覆盖"},
                               {"拉取剪贴板", "请打开手机 Murvane 确认"},
                               {"拉取剪贴板", "已将文本写入本机剪贴板"}}))
      << log;
  // Request and target appear as 12 hex digits, with a dash for a request that has none yet. The
  // time left may be negative, when a stage ends after its deadline.
  const std::regex form(
      "pull op=\\d+ request=([0-9a-f]{12}|-) target=[0-9a-f]{12} via=(lan|relay|-) stage=\\w+ "
      "result=\\w+ elapsed_ms=\\d+ left_ms=-?\\d+ first=(-|\\w+/\\w+)");
  size_t lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("pull op=");
    if (at == std::string::npos) {
      continue;
    }
    ++lines;
    EXPECT_TRUE(std::regex_match(line.substr(at), form)) << line;
    // The full device id must not turn up anywhere in a trace line, not even before the part the
    // pattern covers.
    EXPECT_EQ(line.find(cfg.DeviceID), std::string::npos) << line;
  }
  EXPECT_GE(lines, 8u) << log;
  for (const char* stage : {"stage=prompt result=open", "stage=reverse_check result=verified",
                            "stage=body result=verified", "stage=write result=ok"}) {
    EXPECT_NE(log.find(stage), std::string::npos) << stage << "\n" << log;
  }
}

}  // namespace
}  // namespace murvane::app
