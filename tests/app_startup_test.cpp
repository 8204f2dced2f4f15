// The real murvane executable as one resident application: what a launch
// logs, second launches that end at once, the desktop entries of a first
// run, stop signals, the runtime folder's lock, the delivery log line and a
// first launch that sends files to another murvane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "murvane_process.h"
#include "platform/instance_socket.h"
#include "support/cert_fingerprint.h"
#include "support/ports.h"

namespace murvane {
namespace {

using namespace std::chrono_literals;
using e2e::MurvaneProcess;
using e2e::Shell;

constexpr const char* kShutdownLine = "Murvane shutting down...";
constexpr const char* kBalloon = "balloon: Murvane 纯局域网已就绪";
constexpr const char* kHomePage = "desktop window not available: page=home";

// A TCP port nobody listens on (on any interface), below the ephemeral
// range.
int FreePort() { return ::murvane::testing::FreeLowPort(INADDR_ANY); }

bool PortFree(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// Whether this process can take the instance's lock now.
bool LockFree(const MurvaneProcess& m) {
  fs::path lock = m.data() / "run" / "Murvane_Windows_SingleInstance.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Whether the main thread of pid blocks SIGTERM.
bool TermBlocked(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex("\nSigBlk:\\s*([0-9a-f]+)"))) {
    return false;
  }
  return (std::stoull(m[1].str(), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
}

// A hand-written configuration (so not a first run) on its own LAN port.
void WriteConfig(const MurvaneProcess& m, const std::string& extra = "") {
  fs::create_directories(m.data());
  std::string cfg = "{\"lan_port\": " + std::to_string(FreePort()) + extra + "}\n";
  ASSERT_TRUE(WriteFileAtomic(m.data() / "config.json", cfg, 0600));
}

TEST(AppStartup, ALaunchLogsItsStartAndGreetsOnlyWithoutAServer) {
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    bool home;
    bool balloon;
  };
  const Case cases[] = {
      {{}, "", true, true},
      {{"--tray"}, "", false, true},
      {{"--tray"}, ", \"server_url\": \"https://relay.invalid\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra + (c.args.empty() ? " (no arguments)" : " " + c.args[0]));
    MurvaneProcess m;
    WriteConfig(m, c.extra);
    ASSERT_TRUE(m.Start({}, c.args));
    ASSERT_TRUE(m.WaitListening()) << m.Log();
    if (c.balloon) {
      ASSERT_TRUE(m.WaitForLogLine(kBalloon)) << m.Log();
    } else {
      // The balloon would come 0.8 s after start.
      std::this_thread::sleep_for(2s);
    }
    ASSERT_EQ(m.Stop(), 0);
    std::string log = m.Log();
    size_t start = log.find("Murvane starting: device=…");
    size_t listening = log.find("LAN HTTPS receiver listening on port ");
    size_t discovery = log.find("UDP discovery");
    ASSERT_NE(start, std::string::npos);
    EXPECT_LT(start, listening);
    EXPECT_LT(listening, discovery);
    EXPECT_EQ(m.LogCount(kHomePage), c.home ? 1u : 0u);
    if (c.home) {
      EXPECT_LT(discovery, log.find(kHomePage));
    }
    EXPECT_EQ(m.LogCount(kBalloon), c.balloon ? 1u : 0u);
    EXPECT_EQ(m.LogCount(kShutdownLine), 1u);
  }
}

TEST(AppStartup, SecondLaunchesHandOverAndEndAtOnceWithoutStartingAgain) {
  MurvaneProcess m;
  WriteConfig(m);
  // Without a running instance: "--send" alone asks for files, and the
  // desktop window cannot be made without a display.
  EXPECT_EQ(m.Launch({"--send"}), 0);
  EXPECT_NE(m.Output().find("message box: Murvane: 请先选择文件"), std::string::npos) << m.Output();
  EXPECT_EQ(m.Launch({"--desktop-ui"}), 2);

  ASSERT_TRUE(m.Start({}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening()) << m.Log();
  // Its instance socket is served a little after the LAN server listens.
  auto socket = platform::pipeEndpoint(m.data() / "run");
  ASSERT_TRUE(socket);
  ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(fs::symlink_status(socket->path)); }));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--tray"}, {"--desktop-ui", "--x"}, {"--web-config"}}) {
    SCOPED_TRACE(args.empty() ? "(no arguments)" : args[0]);
    EXPECT_EQ(m.Launch(args, 3s), 0);
  }
  size_t before = m.Output().size();
  EXPECT_EQ(m.Launch({"--send"}), 0);
  EXPECT_NE(m.Output().find("message box: Murvane: 请先选择文件", before), std::string::npos);
  EXPECT_EQ(m.LogCount("Murvane starting"), 1u);
  // The verbs reached the running instance, which acted on them.
  EXPECT_TRUE(m.WaitForLogLine(kHomePage)) << m.Log();
  EXPECT_TRUE(m.WaitForLogLine("desktop window not available: page=network")) << m.Log();
  EXPECT_EQ(m.Stop(), 0);
}

// The Exec line of a desktop entry.
std::string ExecLine(const fs::path& entry) {
  std::string text = ReadFile(entry).value_or("");
  std::smatch m;
  return std::regex_search(text, m, std::regex("\nExec=([^\n]*)\n")) ? m[1].str() : "";
}

TEST(AppStartup, AFirstRunWritesBothDesktopEntriesOnce) {
  MurvaneProcess m;
  // The executable under a folder with a space, as the entries must quote.
  fs::path dir = m.home() / "my apps";
  fs::create_directories(dir);
  fs::path exe = dir / "murvane";
  std::error_code ec;
  fs::create_hard_link(MURVANE_BINARY, exe, ec);
  if (ec) {
    fs::copy_file(MURVANE_BINARY, exe, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  m.SetBinary(exe);
  fs::path autostart = m.home() / ".config" / "autostart" / "Murvane.desktop";
  fs::path sendto = m.home() / ".local" / "share" / "applications" / "murvane-sendto.desktop";

  ASSERT_TRUE(m.Start({}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening()) << m.Log();
  EXPECT_EQ(ExecLine(autostart), "\"" + exe.string() + "\" --tray");
  EXPECT_EQ(ExecLine(sendto), "\"" + exe.string() + "\" --send %F");
  ASSERT_EQ(m.Stop(), 0);

  // Removed by the user: a later start leaves them removed.
  fs::remove(autostart);
  fs::remove(sendto);
  ASSERT_TRUE(m.Start({}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening(2)) << m.Log();
  ASSERT_EQ(m.Stop(), 0);
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(sendto));

  // A configuration the user wrote is no first run.
  MurvaneProcess written;
  WriteConfig(written);
  ASSERT_TRUE(written.Start({}, {"--tray"}));
  ASSERT_TRUE(written.WaitListening()) << written.Log();
  ASSERT_EQ(written.Stop(), 0);
  EXPECT_FALSE(fs::exists(written.home() / ".config" / "autostart" / "Murvane.desktop"));
  EXPECT_FALSE(
      fs::exists(written.home() / ".local" / "share" / "applications" / "murvane-sendto.desktop"));
}

TEST(AppStartup, StopSignalsShutDownOnceAndLetEverythingGo) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    MurvaneProcess m;
    WriteConfig(m);
    ASSERT_TRUE(m.Start({}, {"--tray"}));
    ASSERT_TRUE(m.WaitForLogLine(kBalloon)) << m.Log();
    std::string port = m.Port();
    ASSERT_EQ(::kill(m.pid(), sig), 0);
    EXPECT_EQ(m.WaitExit(), 0);
    EXPECT_EQ(m.LogCount(kShutdownLine), 1u);
    EXPECT_TRUE(PortFree(port));
    EXPECT_TRUE(LockFree(m));
  }
  // A signal during start-up waits for the watcher and stops it the same.
  MurvaneProcess early;
  WriteConfig(early);
  ASSERT_TRUE(early.Start({}, {"--tray"}));
  std::this_thread::sleep_for(50ms);
  // A signal before the program's first instruction ends any process; a
  // slow loader (a sanitizer's) may still be there after 50 ms.
  ASSERT_TRUE(e2e::Eventually([&] { return TermBlocked(early.pid()); }));
  ASSERT_EQ(::kill(early.pid(), SIGTERM), 0);
  EXPECT_EQ(early.WaitExit(), 0);
  EXPECT_EQ(early.LogCount(kShutdownLine), 1u);
  EXPECT_TRUE(LockFree(early));
}

TEST(AppStartup, APushInFlightWhenTheStopComesIsAnsweredAndPublished) {
  MurvaneProcess m;
  WriteConfig(m);
  ASSERT_TRUE(m.Start({}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening()) << m.Log();
  std::string token = m.Config()["token"].get<std::string>();
  fs::path payload = m.home() / "payload.bin";
  std::string body(1'000'000, 'p');
  ASSERT_TRUE(WriteFileAtomic(payload, body, 0600));
  fs::path status = m.home() / "status.txt";
  // About two seconds on the way: the stop comes while it is in flight.
  std::string curl =
      "curl -sk --limit-rate 500k -o /dev/null -w '%{http_code}' --data-binary @" +
      payload.string() + " -H 'Authorization: Bearer " + token +
      "' -H 'X-Murvane-Kind: file' -H 'X-Murvane-Filename: late.bin'" +
      " -H 'X-Murvane-Size: " + std::to_string(body.size()) + "'" +
      " -H 'X-Murvane-From-Id: win-0a1b2c3d' -H 'X-Murvane-Batch-Id: b_aaaaaaaaaaaa'" +
      " https://127.0.0.1:" + m.Port() + "/api/v1/lan/push > " + status.string();
  std::thread push([&] { (void)Shell(curl); });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(m.pid(), SIGTERM), 0);
  push.join();
  EXPECT_EQ(m.WaitExit(), 0);
  EXPECT_EQ(ReadFile(status).value_or(""), "200");
  EXPECT_EQ(ReadFile(m.data() / "Received" / "late.bin").value_or("").size(), body.size());
  EXPECT_EQ(m.LogCount(kShutdownLine), 1u);
}

TEST(AppStartup, ARuntimeFolderOfAnotherUserLeavesTheTrayWithoutALock) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to give the folder to another user";
  }
  MurvaneProcess m;
  WriteConfig(m);
  fs::path runtime = m.home() / "xdg";
  fs::create_directories(runtime / "Murvane");
  ::chmod(runtime.c_str(), 0700);
  ASSERT_EQ(::chown((runtime / "Murvane").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(m.Start({"XDG_RUNTIME_DIR=" + runtime.string()}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening()) << m.Log();
  EXPECT_EQ(m.LogCount("single-instance lock unavailable: "), 1u) << m.Log();
  EXPECT_EQ(m.Stop(), 0);
}

// Two launches on one application data folder with different runtime
// folders: the second is a second instance (it ends, and never starts a
// tray that would write the same config.json).
TEST(AppStartup, ASecondInstanceOnTheSameDataFolderWithAnotherRuntimeFolderEnds) {
  MurvaneProcess m;
  WriteConfig(m);
  fs::path first = m.home() / "xdg-a";
  fs::path second = m.home() / "xdg-b";
  for (const auto& dir : {first, second}) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  ASSERT_TRUE(m.Start({"XDG_RUNTIME_DIR=" + first.string()}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening()) << m.Log();
  std::string status =
      Shell("env -i LOCALAPPDATA=" + m.home().string() + " HOME=" + m.home().string() +
            " PATH=/usr/bin:/bin XDG_RUNTIME_DIR=" + second.string() + " timeout -s KILL 20 " +
            MURVANE_BINARY + " --tray >/dev/null 2>&1; echo $?");
  EXPECT_EQ(status, "0\n");
  EXPECT_EQ(m.LogCount("Murvane starting"), 1u) << m.Log();
  EXPECT_EQ(m.Stop(), 0);
}

TEST(AppStartup, TheDeliveryLineNamesTheBatchByItsDigest) {
  MurvaneProcess m;
  WriteConfig(m);
  ASSERT_TRUE(m.Start({}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening()) << m.Log();
  std::string token = m.Config()["token"].get<std::string>();
  std::string curl =
      "curl -sk -o /dev/null -w '%{http_code}' --data-binary 'hello there'"
      " -H 'Authorization: Bearer " +
      token +
      "' -H 'X-Murvane-Kind: text' -H 'X-Murvane-Size: 11'"
      " -H 'X-Murvane-From-Id: win-0a1b2c3d' -H 'X-Murvane-Batch-Id: b_0123456789ab'"
      " -H 'X-Murvane-Batch-Index: 0' -H 'X-Murvane-Batch-Total: 1'"
      " https://127.0.0.1:" +
      m.Port() + "/api/v1/lan/push";
  ASSERT_EQ(Shell(curl), "200");
  ASSERT_TRUE(m.WaitForLogLine("delivery batch=")) << m.Log();
  std::string digest = Shell("printf %s b_0123456789ab | sha256sum | cut -c1-12");
  digest.erase(digest.find_last_not_of('\n') + 1);
  ASSERT_EQ(digest.size(), 12u);
  EXPECT_EQ(m.LogCount("delivery batch=" + digest + " "), 1u) << m.Log();
  EXPECT_EQ(m.Log().find("b_0123456789ab"), std::string::npos);
  EXPECT_EQ(m.Stop(), 0);
}

TEST(AppStartup, AFirstLaunchWithFilesSendsThemToTheDefaultTarget) {
  const std::string token = "Tok3nSharedByBothPCsOfThisTest01";
  MurvaneProcess b;
  WriteConfig(b, ", \"token\": \"" + token + "\"");
  ASSERT_TRUE(b.Start({}, {"--tray"}));
  ASSERT_TRUE(b.WaitListening()) << b.Log();
  std::string bID = b.Config()["device_id"].get<std::string>();
  std::string fp = murvane::testing::CertPemFingerprint(b.data() / "cert.pem");
  ASSERT_EQ(fp.size(), 64u);

  MurvaneProcess a;
  fs::path file = a.home() / "notes.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "from the first launch\n", 0600));
  WriteConfig(a, ", \"token\": \"" + token + "\", \"default_target_id\": \"" + bID +
                     "\", \"routes\": {\"" + bID + "\": {\"mask\": 1, \"address\": \"127.0.0.1:" +
                     b.Port() + "\", \"fingerprint\": \"" + fp + "\", \"name\": \"PC B\"}}");
  ASSERT_TRUE(a.Start({}, {"--send", file.string()}));
  fs::path landed = b.data() / "Received" / "notes.txt";
  EXPECT_TRUE(e2e::Eventually([&] { return fs::exists(landed); }, 30s)) << "A:\n"
                                                                        << a.Log() << "\nB:\n"
                                                                        << b.Log();
  EXPECT_EQ(ReadFile(landed).value_or(""), "from the first launch\n");
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

// A send to the default target, known only by its LAN route and away: no
// device is online, and the tray says so with its no-online notice (the
// headless tray logs it as a balloon).
TEST(AppStartup, ASendToAnAwayLANOnlyDeviceShowsTheNoOnlineNotice) {
  MurvaneProcess a;
  fs::path file = a.home() / "away.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "nobody is there\n", 0600));
  const std::string peer = "win-0a1b2c3d";
  WriteConfig(a, ", \"token\": \"Tok3nOfAnAwayPeerOnlyOnTheLAN001\", \"default_target_id\": \"" +
                     peer + "\", \"routes\": {\"" + peer +
                     "\": {\"mask\": 1, \"address\": \"127.0.0.1:" + std::to_string(FreePort()) +
                     "\", \"fingerprint\": \"" + std::string(64, 'c') + "\", \"name\": \"PC B\"}}");
  ASSERT_TRUE(a.Start({}, {"--send", file.string()}));
  EXPECT_TRUE(a.WaitForLogLine("balloon: Murvane 发送失败")) << a.Log();
  EXPECT_EQ(a.LogCount("balloon: Murvane 发送失败"), 1u) << a.Log();
  EXPECT_EQ(a.Stop(), 0);
}

}  // namespace
}  // namespace murvane
