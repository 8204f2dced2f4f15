// The desktop entries and send notices of the real murvane, from outside:
// what a first start writes (and what GIO then finds for notice
// addresses), the texts of a start without a home, the send notice whose
// click opens the send under Xvfb with a private session bus, a stand-in
// notification server and a panel, and the tray menu's autostart check as
// the desktop's own settings change the entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "notify_server/notify_server.h"
#include "paired_murvane.h"
#include "support/eventually.h"
#include "support/xvfb.h"
#include "tray_host/tray_host.h"
#include "tray_x11.h"

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr uid_t kNobody = 65534;

// The value of key in a desktop entry's text ("" when absent).
std::string KeyOf(const std::string& text, const std::string& key) {
  for (const auto& line : LinesWith(text, key + "=")) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::string Entry(const fs::path& p) { return ReadFile(p).value_or(""); }

TEST(ToastsAutostartE2E, AFirstStartWritesTheEntriesAndTheHandlerGioFinds) {
  MurvaneProcess m;
  ASSERT_TRUE(m.Start({}, {"--tray"}));
  ASSERT_TRUE(m.WaitListening()) << m.Log();
  const std::string exe = fs::canonical(MURVANE_BINARY).string();
  const fs::path home = m.home();
  // The handler is written when the tray is built, after the LAN server
  // listens.
  const std::string defaultLine =
      "[Default Applications]\nx-scheme-handler/murvane-notice=murvane-notice.desktop\n";
  ASSERT_TRUE(Eventually(
      [&] { return Entry(home / ".config/mimeapps.list").find(defaultLine) != std::string::npos; },
      20s))
      << m.Log();

  const std::string autostart = Entry(home / ".config/autostart/Murvane.desktop");
  EXPECT_EQ(KeyOf(autostart, "Exec"), "\"" + exe + "\" --tray") << autostart;

  const std::string sendto = Entry(home / ".local/share/applications/murvane-sendto.desktop");
  EXPECT_EQ(KeyOf(sendto, "Exec"), "\"" + exe + "\" --send %F") << sendto;
  EXPECT_EQ(KeyOf(sendto, "Comment"), "使用 Murvane 发送文件到默认目标设备");
  EXPECT_EQ(KeyOf(sendto, "Path"), fs::path(exe).parent_path().string());
  ASSERT_EQ(KeyOf(sendto, "Icon"), "murvane");
  for (const char* size : {"32x32", "256x256"}) {
    auto png = ReadFile(home / ".local/share/icons/hicolor" / size / "apps/murvane.png");
    ASSERT_TRUE(png) << size;
    EXPECT_EQ(png->rfind("\x89PNG\r\n\x1a\n", 0), 0u) << size;
  }

  const std::string handler = Entry(home / ".local/share/applications/murvane-notice.desktop");
  EXPECT_EQ(KeyOf(handler, "Type"), "Application");
  EXPECT_EQ(KeyOf(handler, "Name"), "Murvane");
  EXPECT_EQ(KeyOf(handler, "Exec"), "\"" + exe + "\" --murvane-notice %u");
  EXPECT_EQ(KeyOf(handler, "MimeType"), "x-scheme-handler/murvane-notice;");
  EXPECT_EQ(KeyOf(handler, "NoDisplay"), "true");

  // GIO, as any application asks it.
  const std::string gio =
      Shell("env -i HOME=" + home.string() + " PATH=/usr/bin:/bin /usr/bin/gio mime " +
            "x-scheme-handler/murvane-notice 2>&1");
  const auto defaults = LinesWith(gio, "Default application for");
  ASSERT_EQ(defaults.size(), 1u) << gio;
  EXPECT_NE(defaults[0].find("x-scheme-handler/murvane-notice"), std::string::npos) << gio;
  EXPECT_TRUE(defaults[0].ends_with(": murvane-notice.desktop")) << gio;
  EXPECT_EQ(m.LogCount("register notice handler"), 0u) << m.Log();
  EXPECT_EQ(m.Stop(), 0);
}

TEST(ToastsAutostartE2E, AStartWithoutHomeOrXdgFoldersWritesNothingAndSaysWhy) {
  // An unprivileged user: were "/" taken for the home, nothing could hide it.
  char pattern[] = "/tmp/murvane-nohome-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  // The program starts from a folder the user can read: beside the build's
  // binary (a checkout perhaps inside a private folder) its portable
  // configuration could be unreadable, and that is a failed start.
  const fs::path binary = dir / "murvane";
  std::error_code linkError;
  fs::create_hard_link(MURVANE_BINARY, binary, linkError);
  if (linkError) {
    ASSERT_TRUE(fs::copy_file(MURVANE_BINARY, binary));
  }
  pid_t pid = murvane::testing::SpawnChild(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary.string(),
       "--tray"},
      {.env = std::vector<std::string>{"LOCALAPPDATA=" + dir.string(), "PATH=/usr/bin:/bin"},
       .out = (dir / "stdio.txt").string(),
       .errToOut = true});
  ASSERT_GT(pid, 0);
  const fs::path log = dir / "Murvane" / "murvane.log";
  auto logText = [&] { return ReadFile(log).value_or(""); };
  // The handler is written last, when the tray is built.
  EXPECT_TRUE(Eventually(
      [&] { return logText().find("register notice handler: ") != std::string::npos; }, 30s))
      << logText() << ReadFile(dir / "stdio.txt").value_or("");
  const std::string text = logText();
  EXPECT_NE(text.find("enable autostart: open autostart dir: neither XDG_CONFIG_HOME nor HOME "
                      "is an absolute path"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("enable Explorer SendTo: resolve data dir: neither XDG_DATA_HOME nor HOME "
                      "is an absolute path"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("register notice handler: resolve data dir: "), std::string::npos) << text;
  EXPECT_EQ(murvane::testing::StopChild(pid, 20s), 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A desktop: the display, the private bus, the notification server and
// the panel.
struct desktop {
  testing::Xvfb x{"1280x1024x24"};
  std::unique_ptr<notify::PrivateBus> bus;
  std::unique_ptr<notify::Server> notices;
  std::unique_ptr<trayhost::Host> host;
  std::unique_ptr<traytest::XDisplay> held;  // the server resets without clients

  bool Start() {
    if (!x.ok()) return false;
    held = std::make_unique<traytest::XDisplay>(x.display());
    auto b = notify::PrivateBus::Start();
    if (!held->ok() || !b) return false;
    bus = std::move(*b);
    auto n = notify::Server::Start(bus->address(), {});
    auto h = trayhost::Host::Start(bus->address());
    if (!n || !h) return false;
    notices = std::move(*n);
    host = std::move(*h);
    return true;
  }
  [[nodiscard]] std::vector<std::string> env() const {
    return {"DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address()};
  }
  // The Notify calls so far, in order (the server numbers them from 1).
  [[nodiscard]] std::vector<std::string> notifies() const {
    std::vector<std::string> out;
    for (const auto& c : notices->Calls()) {
      if (c.method == "Notify") out.push_back(c.args);
    }
    return out;
  }
  // The id of the first Notify from index on that holds text, or 0.
  [[nodiscard]] uint32_t idOf(const std::string& text, size_t from = 0) const {
    auto all = notifies();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) return static_cast<uint32_t>(i + 1);
    }
    return 0;
  }
};

struct pairedDesktop {
  desktop desk;
  PairedDevice a{"win-a0000001", "A"};
  PairedDevice b{"win-b0000002", "B"};
  bool Start() {
    if (!desk.Start() || !a.Prepare() || !b.Prepare()) return false;
    a.RouteTo(b, 1, "Bee");
    b.RouteTo(a, 1, "Aye");
    a.settings["default_target_id"] = b.id;
    return b.Launch() && a.Launch(desk.env()) && desk.host->WaitForItem(20s).has_value();
  }
};

bool skipWithoutDisplay() { return !testing::Xvfb::Installed(); }

TEST(ToastsAutostartE2E, ASendNoticeOpensItsSendWhileTheHandlerLeadsHere) {
  if (skipWithoutDisplay()) GTEST_SKIP() << "Xvfb missing";
  pairedDesktop p;
  ASSERT_TRUE(p.Start()) << p.a.proc.Log();
  const fs::path file = p.a.proc.home() / "f.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "hello", 0600));
  const std::string shown = "'已送达', 'Bee · 文件 1 项', ";

  // Sends f and returns the index of its notice among the Notify calls.
  auto sendAndWait = [&](size_t sends) -> size_t {
    const size_t before = p.desk.notifies().size();
    EXPECT_EQ(p.a.proc.Launch({"--send", file.string()}), 0);
    EXPECT_TRUE(Eventually([&] { return p.desk.idOf(shown, before) != 0; }, 30s))
        << p.a.proc.Log() << "\nsend " << sends;
    return p.desk.idOf(shown, before) - 1;
  };

  const size_t first = sendAndWait(1);
  ASSERT_LT(first, p.desk.notifies().size());
  EXPECT_NE(p.desk.notifies()[first].find("['default', '查看']"), std::string::npos)
      << p.desk.notifies()[first];
  // The server's click: A opens that send in its desktop window.
  std::this_thread::sleep_for(200ms);  // the reply (and its id) is in
  p.desk.notices->EmitActionInvoked(static_cast<uint32_t>(first + 1), "default");
  EXPECT_TRUE(p.a.proc.WaitForLogLine("desktop window: page=notice")) << p.a.proc.Log();

  // The handler entry now runs another program: the next notice has no click.
  const fs::path handler = p.a.proc.home() / ".local/share/applications/murvane-notice.desktop";
  const std::string original = Entry(handler);
  std::string other = original;
  const std::string exec = "Exec=" + KeyOf(original, "Exec");
  ASSERT_NE(other.find(exec), std::string::npos) << original;
  other.replace(other.find(exec), exec.size(), "Exec=/usr/bin/true --murvane-notice %u");
  ASSERT_TRUE(WriteFileAtomic(handler, other, 0644));
  const size_t second = sendAndWait(2);
  EXPECT_NE(p.desk.notifies()[second].find("@as []"), std::string::npos)
      << p.desk.notifies()[second];

  // Restored: with it again.
  ASSERT_TRUE(WriteFileAtomic(handler, original, 0644));
  const size_t third = sendAndWait(3);
  EXPECT_NE(p.desk.notifies()[third].find("['default', '查看']"), std::string::npos)
      << p.desk.notifies()[third];
  EXPECT_EQ(p.a.proc.Stop(), 0);
}

TEST(ToastsAutostartE2E, TheMenusAutostartCheckReadsTheEntryAsTheDesktopDoes) {
  if (skipWithoutDisplay()) GTEST_SKIP() << "Xvfb missing";
  pairedDesktop p;
  ASSERT_TRUE(p.Start()) << p.a.proc.Log();
  const fs::path entry = p.a.proc.home() / ".config/autostart/Murvane.desktop";
  auto check = [&]() -> int {
    auto menu = p.desk.host->OpenMenu();
    if (!menu) return -2;
    const auto* item = trayhost::FindLabel(*menu, "开机自动启动");
    return item ? item->toggleState : -3;
  };
  auto toggle = [&] {
    auto menu = p.desk.host->OpenMenu();
    ASSERT_TRUE(menu);
    const auto* item = trayhost::FindLabel(*menu, "开机自动启动");
    ASSERT_TRUE(item);
    ASSERT_TRUE(p.desk.host->Click(item->id));
  };
  auto balloon = [&](const std::string& title, size_t from) {
    return Eventually([&] { return p.desk.idOf("'" + title + "'", from) != 0; }, 10s);
  };

  ASSERT_EQ(check(), 0) << "no entry yet";
  size_t from = p.desk.notifies().size();
  toggle();
  ASSERT_TRUE(balloon("Murvane 开机自启已开启", from));
  const std::string written = Entry(entry);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(check(), 1) << "the entry as written";

  auto replaced = [&](const std::string& what, const std::string& to) {
    std::string t = written;
    if (auto at = t.find(what); at != std::string::npos) t.replace(at, what.size(), to);
    return t;
  };
  const std::string exec = "Exec=" + KeyOf(written, "Exec") + "\n";
  struct readCase {
    const char* name;
    std::string text;
    int on;
  };
  const readCase cases[] = {
      {"Hidden=true", written + "Hidden=true\n", 0},
      {"X-GNOME-Autostart-enabled=false",
       replaced("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"), 0},
      {"a blank Exec", replaced(exec, "Exec= \n"), 0},
      {"Hidden=false", written + "Hidden=false\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(entry, c.text, 0644));
    EXPECT_EQ(check(), c.on);
  }

  // A folder in its place: off, and switching says the check failed.
  fs::remove(entry);
  fs::create_directories(entry);
  EXPECT_EQ(check(), 0);
  from = p.desk.notifies().size();
  toggle();
  EXPECT_TRUE(balloon("Murvane 开机自启检测失败", from)) << p.a.proc.Log();
  fs::remove(entry);

  // Hidden, switched on: the whole entry is written again.
  ASSERT_TRUE(WriteFileAtomic(entry, written + "Hidden=true\n", 0644));
  from = p.desk.notifies().size();
  toggle();
  ASSERT_TRUE(balloon("Murvane 开机自启已开启", from));
  EXPECT_EQ(Entry(entry), written);
  EXPECT_EQ(Entry(entry).find("Hidden"), std::string::npos);

  // Again: off, the entry gone.
  from = p.desk.notifies().size();
  toggle();
  ASSERT_TRUE(balloon("Murvane 开机自启已关闭", from));
  EXPECT_NE(p.desk.notifies()[p.desk.idOf("'Murvane 开机自启已关闭'", from) - 1].find(
                "已从当前用户启动项移除"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(p.a.proc.Stop(), 0);
}

}  // namespace
}  // namespace murvane::e2e
