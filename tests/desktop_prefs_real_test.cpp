// The settings pages against the real program, the whole run inside one
// network namespace of the test's own (only loopback up): an Xvfb display
// with a private session bus and a recording notification server, on which
// the page test (desktop/prefs_real.test.mjs) starts the real murvane-relay
// on loopback and A, a real murvane with its GTK tray and its window in the
// loopback page host (MURVANE_DESKTOP_SERVE), and drives A's page in
// headless Chromium. The test reads A's drop zone from the X server with
// xdotool and xwininfo, a second X client, and pushes a file to A over the
// LAN with the tracked send tool as a peer of A's group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "notify_server/notify_server.h"
#include "paired_murvane.h"
#include "support/shell.h"
#include "support/xvfb.h"

namespace murvane::e2e {
namespace {

namespace fs = std::filesystem;

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

// A single-quoted shell word.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(DesktopPrefsReal, SettingsTakeEffectOnTheRealProgram) {
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/xprop",
                           "/usr/bin/zbarimg", "/usr/bin/dbus-daemon"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << "needs " << tool;
  }
  if (!testing::Xvfb::Installed()) GTEST_SKIP() << "needs Xvfb and xclip";
  // Servers starting at once may race for a display number: try again.
  std::unique_ptr<testing::Xvfb> x;
  for (int i = 0; i < 5 && (!x || !x->ok()); ++i) {
    x = std::make_unique<testing::Xvfb>("1280x1024x24");
  }
  ASSERT_TRUE(x->ok());
  auto bus = notify::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message();
  auto notices = notify::Server::Start((*bus)->address(), {});
  ASSERT_TRUE(notices) << notices.error().message();

  const std::string cmd = "MURVANE_TEST_DISPLAY=" + Quote(x->display()) +
                          " MURVANE_TEST_BUS=" + Quote((*bus)->address()) +
                          " MURVANE_RELAY_BINARY=" + Quote(MURVANE_RELAY_BINARY) +
                          " MURVANE_LAN_TOOL=" + Quote(TRACKED_SEND_TOOL) +
                          " MURVANE_OUTSIDE_PID=" + std::to_string(::getppid()) +
                          " timeout 400 sh " + Quote(MURVANE_PAGE_RUNNER) + " " +
                          Quote(MURVANE_BUILD_DIR) + " " + Quote(MURVANE_BINARY) + " " +
                          Quote(MURVANE_PAGE_TEST) + " 2>&1";
  const auto run = murvane::testing::RunShell(cmd);
  if (run.code == 77) GTEST_SKIP() << run.out;
  std::fputs(run.out.c_str(), stdout);  // the page steps, for the test log
  EXPECT_EQ(run.code, 0) << run.out;
}

}  // namespace
}  // namespace murvane::e2e
