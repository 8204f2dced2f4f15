// The desktop window's pages against the real program: A, a headless
// murvane with its window in the loopback page host (MURVANE_DESKTOP_SERVE),
// and B, a real murvane in a second network namespace joined by a veth pair
// and found by discovery. Both names of B are markup, to show that the pages
// write them as text. E is a Windows device A lists but never sees, whose
// route allows the relay only. Once A lists B on the LAN, the page test
// (desktop/pages_real.test.mjs, headless Chromium driven by role and text)
// runs inside A's namespace with the page's address and A's files in its
// environment.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "paired_murvane.h"
#include "support/netns.h"
#include "support/shell.h"

namespace murvane::e2e {
namespace {

using murvane::testing::EnterNetns;
using murvane::testing::InNetns;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "mvpage-";
constexpr const char* kEvil = "<img src=x onerror=\"window.__pwned=1\">B";
constexpr const char* kAddressA = "10.232.48.1";
constexpr const char* kLinkA = "mvp0";  // A's end of the veth pair
constexpr const char* kDeviceE = "win-e0000005";

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A single-quoted shell word.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class DesktopPagesRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!Sh("command -v ip") || !Sh("command -v tc") || !Sh("command -v curl")) {
      GTEST_SKIP() << "needs ip, tc and curl";
    }
    murvane::testing::RemoveStaleNamespaces(kPrefix);
    const std::string tag = kPrefix + std::to_string(::getpid());
    nsA_ = tag + "-a";
    nsB_ = tag + "-b";
    if (!Sh("ip netns add " + nsA_)) GTEST_SKIP() << "creating a network namespace is refused";
    created_ = true;
    ASSERT_TRUE(Sh("ip netns add " + nsB_));
    for (const auto& cmd : std::vector<std::string>{
             "ip -n " + nsA_ + " link add " + kLinkA + " type veth peer name mvp1 netns " + nsB_,
             "ip -n " + nsA_ + " link set lo up", "ip -n " + nsB_ + " link set lo up",
             "ip -n " + nsA_ + " link set " + kLinkA + " up", "ip -n " + nsB_ + " link set mvp1 up",
             "ip -n " + nsA_ + " addr add " + std::string(kAddressA) + "/24 dev " + kLinkA,
             "ip -n " + nsB_ + " addr add 10.232.48.2/24 dev mvp1"}) {
      ASSERT_TRUE(Sh(cmd)) << cmd;
    }
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_TRUE(EnterNetns(nsA_));

    ASSERT_TRUE(a_.Prepare() && b_.Prepare());
    a_.settings["send_lan_only"] = true;
    a_.RouteTo(b_, 1, kEvil);
    a_.settings["routes"][b_.id].erase("address");  // left to discovery
    a_.settings["default_target_id"] = b_.id;
    OrderedJson peers = OrderedJson::object();
    peers[b_.id] = {{"version", 1}, {"added", true}, {"name", kEvil}};
    // E's name and platform come from its list entry: a route of its own
    // with a name would list it as a route-only device without a platform.
    peers[kDeviceE] = {{"version", 1}, {"added", true}, {"name", "E"}, {"platform", "windows"}};
    a_.settings["routes"][kDeviceE] = {{"rev", 1}, {"mask", 4}};
    a_.settings["windows_peers"] = peers;
    a_.settings["taskbar_color"] = "#22c55e";  // shown in upper case

    b_.RouteTo(a_, 1, "A");
    b_.settings["routes"][a_.id]["address"] =
        std::string(kAddressA) + ":" + std::to_string(a_.port);
    bool launchedB = false;
    ASSERT_TRUE(InNetns(nsB_, [&] { launchedB = b_.Launch(); }));
    ASSERT_TRUE(launchedB) << b_.proc.Log();

    ASSERT_TRUE(a_.Launch({"MURVANE_DESKTOP_SERVE=" + UrlFile().string()})) << a_.proc.Log();
    ASSERT_EQ(a_.proc.Launch({}), 0);
    Eventually([&] {
      url_ = ReadFile(UrlFile()).value_or("");
      return !url_.empty();
    });
    if (!url_.empty() && url_.back() == '\n') url_.pop_back();
    ASSERT_FALSE(url_.empty()) << a_.proc.Log();
  }

  void TearDown() override {
    a_.proc.Kill();
    b_.proc.Kill();
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    if (created_) {
      Sh("ip netns del " + nsA_);
      Sh("ip netns del " + nsB_);
    }
  }

  fs::path UrlFile() const { return a_.proc.home() / "desktop-url"; }

  std::string nsA_, nsB_;
  bool created_ = false;
  int home_ = -1;
  PairedDevice a_{"win-a0000001", "A"};
  PairedDevice b_{"win-b0000002", kEvil};
  std::string url_;
};

TEST_F(DesktopPagesRealTest, PagesDrivenAsAUserClicks) {
  // The page test runs in A's namespace (this thread is in it): Chromium
  // reaches the loopback host, and A's pid tells it whether A still runs.
  const std::string cmd = "MURVANE_PAGE_URL=" + Quote(url_) +
                          " MURVANE_A_CONFIG=" + Quote((a_.proc.data() / "config.json").string()) +
                          " MURVANE_A_PID=" + std::to_string(a_.proc.pid()) +
                          " MURVANE_A_ADDRESS=" + kAddressA + " MURVANE_A_LINK=" + kLinkA +
                          " MURVANE_B_ID=" + b_.id + " MURVANE_B_PORT=" + std::to_string(b_.port) +
                          " MURVANE_B_RECEIVED=" + Quote(b_.received("").string()) +
                          " MURVANE_E_ID=" + kDeviceE + " timeout 270 sh " +
                          Quote(MURVANE_PAGE_RUNNER) + " " + Quote(MURVANE_BUILD_DIR) + " " +
                          Quote(MURVANE_BINARY) + " " + Quote(MURVANE_PAGE_TEST) + " 2>&1";
  const auto run = murvane::testing::RunShell(cmd);
  if (run.code == 77) GTEST_SKIP() << run.out;
  std::fputs(run.out.c_str(), stdout);  // the page steps, for the test log
  EXPECT_EQ(run.code, 0) << run.out << "\n--- A ---\n"
                         << a_.proc.Log() << "\n--- B ---\n"
                         << b_.proc.Log();
  EXPECT_EQ(::kill(a_.proc.pid(), 0), 0) << "A still runs after the quit dialog's cancel";
}

}  // namespace
}  // namespace murvane::e2e
