// The tray's desktop window launcher with the real headless murvane: the
// launch verb starts one `murvane --desktop-ui` (in its loopback page host,
// MURVANE_DESKTOP_SERVE) whose calls the tray answers; closing it starts a
// new one on the next verb; a window that fails shows the message box and
// leaves the tray running; stopping the tray ends the window silently.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "murvane_process.h"
#include "support/shell.h"

namespace murvane::e2e {
namespace {

constexpr const char* kWindowFailed =
    "message box: Murvane: 无法启动桌面窗口，请检查 WebKitGTK 运行库。托盘仍可使用。";

std::vector<std::string> nulSplit(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find('\0', at);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

std::vector<pid_t> windowChildren(pid_t tray) {
  std::vector<pid_t> out;
  for (pid_t c : childrenOf(tray)) {
    auto argv = nulSplit(ReadFile("/proc/" + std::to_string(c) + "/cmdline").value_or(""));
    if (argv.size() == 2 && argv[1] == "--desktop-ui") out.push_back(c);
  }
  return out;
}

std::string curl(const std::string& args) {
  return murvane::testing::Shell("curl -s --max-time 10 " + args + " 2>/dev/null");
}

class DesktopLauncherTest : public ::testing::Test {
 protected:
  // A resident tray whose configured theme is dark and whose own
  // environment asks for a light window.
  bool StartTray(const std::string& serve) {
    if (!tray_.Start() || !tray_.WaitListening()) return Note("first start");
    if (tray_.Stop() != 0) return Note("first stop");
    auto cfg = tray_.Config();
    cfg["theme"] = "dark";
    if (!WriteFileAtomic(tray_.data() / "config.json", WriteJson(cfg, {.indent = true}), 0600)) {
      return Note("config");
    }
    return tray_.Start(
               {"MURVANE_DESKTOP_SERVE=" + serve, "WEBVIEW2_DEFAULT_BACKGROUND_COLOR=FFFFFFFF"},
               {}) &&
           tray_.WaitListening(2);
  }
  bool Note(const char* what) {
    ADD_FAILURE() << what << "\n" << tray_.Log() << tray_.Output();
    return false;
  }
  fs::path UrlFile() const { return tray_.home() / "desktop-url"; }
  std::string WaitUrl() {
    std::string url;
    Eventually([&] {
      url = ReadFile(UrlFile()).value_or("");
      return !url.empty();
    });
    if (!url.empty() && url.back() == '\n') url.pop_back();
    return url;
  }

  MurvaneProcess tray_;
};

TEST_F(DesktopLauncherTest, OneWindowPerVerbItsCallsAnsweredAndANewOneAfterClose) {
  ASSERT_TRUE(StartTray(UrlFile().string()));
  // Two quick verbs: one window.
  std::thread second([&] { EXPECT_EQ(tray_.Launch({}), 0); });
  EXPECT_EQ(tray_.Launch({}), 0);
  second.join();
  std::string url = WaitUrl();
  ASSERT_FALSE(url.empty()) << tray_.Log();
  std::this_thread::sleep_for(300ms);
  auto windows = windowChildren(tray_.pid());
  ASSERT_EQ(windows.size(), 1u);
  pid_t child = windows[0];

  auto env = nulSplit(ReadFile("/proc/" + std::to_string(child) + "/environ").value_or(""));
  size_t entries = 0;
  for (const auto& e : env) entries += e.rfind("WEBVIEW2_DEFAULT_BACKGROUND_COLOR=", 0) == 0;
  EXPECT_EQ(entries, 1u);
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "WEBVIEW2_DEFAULT_BACKGROUND_COLOR=FF121318");
  // Only the channel and the standard streams reach the window.
  std::set<std::string> fds;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
    fds.insert(fd.path().filename().string());
  }
  EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));

  // A call reaches the tray's handler and comes back with its answer.
  std::string doc = curl("'" + url + "'");
  std::smatch m;
  std::regex keyCall("murvane\\('([0-9a-f]{48})'");
  ASSERT_TRUE(std::regex_search(doc, m, keyCall));
  std::string body = R"({"key":")" + m[1].str() + R"(","command":{"action":"snapshot"}})";
  auto answer = ParseJson(curl("-X POST --data '" + body + "' '" + url + "call'"));
  ASSERT_TRUE(answer && answer->contains("data")) << tray_.Log();
  EXPECT_EQ((*answer)["data"].size(), 51u);
  EXPECT_EQ((*answer)["data"]["serverMs"], -1);

  // The user closes the window: no message box; the next verb opens anew.
  std::error_code ec;
  fs::remove(UrlFile(), ec);
  EXPECT_EQ(curl("-X POST '" + url + "close'"), "{}");
  EXPECT_TRUE(Eventually([&] { return windowChildren(tray_.pid()).empty(); }, 10s));
  EXPECT_EQ(tray_.Launch({}), 0);
  std::string again = WaitUrl();
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, url);
  EXPECT_EQ(tray_.LogCount("message box:"), 0u) << tray_.Log();

  // Stopping the tray ends the window, silently.
  auto now = windowChildren(tray_.pid());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(tray_.Stop(), 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(now[0], 0) != 0; }, 10s));
  EXPECT_EQ(tray_.LogCount("message box:"), 0u) << tray_.Log();
}

TEST_F(DesktopLauncherTest, AWindowThatCannotStartShowsTheMessageBoxAndTheTrayGoesOn) {
  ASSERT_TRUE(StartTray((tray_.home() / "missing-folder" / "url").string()));
  EXPECT_EQ(tray_.Launch({}), 0);
  EXPECT_TRUE(tray_.WaitForLogLine(kWindowFailed)) << tray_.Log();
  EXPECT_TRUE(tray_.running());
  EXPECT_EQ(::kill(tray_.pid(), 0), 0);
  EXPECT_EQ(tray_.Launch({"--web-config"}), 0);
  EXPECT_TRUE(tray_.WaitForLogLine(kWindowFailed, 2)) << "the next verb tries again";
  EXPECT_EQ(tray_.Stop(), 0);
}

}  // namespace
}  // namespace murvane::e2e
