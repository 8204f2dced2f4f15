/*
 * Runs the preference and settings actions against a real configuration store in a temporary
 * directory, comparing each answer with what ends up in the file. The rows of a table share one
 * store, so later rows build on values that earlier ones saved, and a refused row must leave the
 * configuration equal to what it was. The file is read through a second store opened on the same
 * path, so a change that stayed in memory would show. The settings fixture extends the first one
 * and fills in the current group generation for connection commands.
 */
#include "desktop/preferences.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/test_temp_dir.h"

namespace murvane::desktop {
namespace {

namespace fs = std::filesystem;

// A real store on disk, made as a first start makes it.
class PreferencesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so a failed open never reaches the code that
  // dereferences store_.
  void SetUp() override {
    auto opened = config::OpenStore(dir_.path() / "config.json", "");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
  }

  // The error text, "" for success.
  std::string Run(const app::command& cmd) {
    // This is the two-argument form, which takes currentUserEntries() for "autostart" and
    // "sendTo". Rows with those two switches don't belong here, as they would act on the entries
    // of whoever runs the test.
    auto st = setDesktopPreference(*store_, cmd);
    return st ? "" : st.error().message();
  }
  // The configuration as a fresh start would read it from the file.
  config::Config OnDisk() {
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed open is recorded
    // and the test goes on with a default configuration.
    auto opened = config::OpenStore(dir_.path() / "config.json", "");
    EXPECT_TRUE(opened);
    return opened ? opened->store->Get() : config::Config{};
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  murvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
};

app::command Cmd(std::string action) {
  app::command c;
  c.Action = std::move(action);
  return c;
}
// "port" and "threads" read their number from Mask.
app::command WithMask(std::string action, int64_t mask) {
  auto c = Cmd(std::move(action));
  c.Mask = mask;
  return c;
}
// The meaning of the two texts depends on the action: theme and accent for "appearance", scope and
// colour for "taskbarSettings", JSON and page for "limits".
app::command WithValue(std::string action, std::string value, std::string state = "") {
  auto c = Cmd(std::move(action));
  c.Value = std::move(value);
  c.State = std::move(state);
  return c;
}
app::command Toggle(std::string id, bool on) {
  auto c = Cmd("toggle");
  c.ID = std::move(id);
  c.Flag = on;
  return c;
}
app::command Drag(std::string gesture, bool on) {
  auto c = WithValue("dragSettings", std::move(gesture));
  c.Flag = on;
  return c;
}

// Each row runs on the store the rows before it left; a refused row must
// leave the file exactly as it was.
TEST_F(PreferencesTest, ValuesAreCheckedInFullBeforeOneUpdate) {
  using Check = std::function<void(const config::Config&)>;
  // An empty want means the row must succeed, and then check is required; a refused row has
  // nullptr there.
  struct row {
    const char* name;
    app::command cmd;
    std::string want;
    Check check;
  };
  // The values are mixed on purpose: were two keys with different values swapped, the comparison
  // further down would fail.
  const std::string fiveNotices =
      R"({"enabled":true,"start":true,"failure":false,"success":true,"sound":false})";
  // The order matters. The storage row expects port 65535 and 3 threads from the rows above it,
  // the accent row expects the dark theme, and the last drag row expects the gesture stored just
  // before.
  const row rows[] = {
      {"port 0", WithMask("port", 0), "局域网端口范围为 1–65535", nullptr},
      {"port 65536", WithMask("port", 65536), "局域网端口范围为 1–65535", nullptr},
      {"port 65535", WithMask("port", 65535), "",
       [](const config::Config& c) { EXPECT_EQ(c.LANPort, 65535); }},
      {"threads 13", WithMask("threads", 13), "中转线程数范围为 1–12", nullptr},
      {"threads 0", WithMask("threads", 0), "中转线程数范围为 1–12", nullptr},
      {"threads 3", WithMask("threads", 3), "",
       [](const config::Config& c) { EXPECT_EQ(c.RelayMaxThreads, 3); }},
      {"storage limits, keys in any case",
       WithValue("limits", R"({"cacheDays":30,"CACHEMB":64,"other":"x"})", "storage"), "",
       [](const config::Config& c) {
         // With State "storage" only the two cache values change. "CACHEMB" is matched whatever
         // its case, the extra key "other" is ignored, and port and threads keep what earlier rows
         // stored.
         EXPECT_EQ(c.CacheRetentionDays, 30);
         EXPECT_EQ(c.CacheMaxMB, 64);
         EXPECT_EQ(c.LANPort, 65535);
         EXPECT_EQ(c.RelayMaxThreads, 3);
       }},
      {"all limits: a missing port reads 0",
       WithValue("limits", R"({"cacheDays":30,"cacheMB":64})"), "局域网端口范围为 1–65535",
       nullptr},
      {"all limits: a null port reads 0",
       WithValue("limits", R"({"lanPort":null,"cacheDays":30,"cacheMB":64,"relayThreads":2})"),
       "局域网端口范围为 1–65535", nullptr},
      {"cacheMB 63", WithValue("limits", R"({"cacheDays":30,"cacheMB":63})", "storage"),
       "缓存容量范围为 64–102400 MiB", nullptr},
      {"cacheDays 366", WithValue("limits", R"({"cacheDays":366,"cacheMB":64})", "storage"),
       "缓存与传输记录保留期限为 1–365 天", nullptr},
      {"cacheDays as text", WithValue("limits", R"({"cacheDays":"30","cacheMB":64})", "storage"),
       "端口、缓存和线程数必须为整数", nullptr},
      {"cacheDays 1.5", WithValue("limits", R"({"cacheDays":1.5,"cacheMB":64})", "storage"),
       "端口、缓存和线程数必须为整数", nullptr},
      {"limits not an object", WithValue("limits", "[1]", "storage"),
       "端口、缓存和线程数必须为整数", nullptr},
      {"unknown storage state", WithValue("limits", R"({"cacheDays":3,"cacheMB":64})", "disk"),
       "未知的存储设置", nullptr},
      {"all limits",
       WithValue("limits", R"({"LanPort":18000,"cachedays":2,"cachemb":128,"relaythreads":12})"),
       "",
       [](const config::Config& c) {
         // An empty State stores all four at once, again with keys in mixed case.
         EXPECT_EQ(c.LANPort, 18000);
         EXPECT_EQ(c.CacheRetentionDays, 2);
         EXPECT_EQ(c.CacheMaxMB, 128);
         EXPECT_EQ(c.RelayMaxThreads, 12);
       }},
      {"unknown switch", Toggle("nope", true), "未知的设置项", nullptr},
      {"lanOnly off", Toggle("lanOnly", false), "",
       [](const config::Config& c) { EXPECT_FALSE(c.SendLANOnly); }},
      {"disconnect", Toggle("disconnect", true), "",
       [](const config::Config& c) { EXPECT_TRUE(c.Disconnect); }},
      {"autoCopy off", Toggle("autoCopy", false), "",
       [](const config::Config& c) { EXPECT_TRUE(c.DisableClipboardWrite); }},
      {"atomic off", Toggle("atomic", false), "",
       [](const config::Config& c) { EXPECT_EQ(c.BatchMode, "immediate"); }},
      {"bitmap off", Toggle("bitmap", false), "",
       [](const config::Config& c) { EXPECT_EQ(c.SingleImageMode, "file"); }},
      {"theme dark", WithValue("appearance", "dark"), "",
       [](const config::Config& c) { EXPECT_EQ(c.Theme, "dark"); }},
      {"accent teal keeps the theme", WithValue("appearance", "", "teal"), "",
       [](const config::Config& c) {
         // An empty Value leaves the theme alone, so an accent can be set by itself; only both
         // fields empty is refused.
         EXPECT_EQ(c.Theme, "dark");
         EXPECT_EQ(c.Accent, "teal");
       }},
      {"both appearance fields empty", WithValue("appearance", ""), "无效的主题", nullptr},
      {"theme in capitals", WithValue("appearance", "Dark"), "无效的主题", nullptr},
      {"unknown accent", WithValue("appearance", "light", "blue"), "无效的强调色", nullptr},
      {"taskbar colour in lower case", WithValue("taskbarSettings", "send", "#ff8a1f"), "",
       [](const config::Config& c) {
         // The colour is stored in upper case. Among the refused rows below, "ff8a1f0" has the
         // same seven characters as a valid colour, so a check of length alone would let it
         // through.
         EXPECT_EQ(c.TaskbarScope, "send");
         EXPECT_EQ(c.TaskbarColor, "#FF8A1F");
       }},
      {"taskbar colour of five digits", WithValue("taskbarSettings", "all", "#ff8a1"),
       "无效的任务栏统计范围或颜色", nullptr},
      {"taskbar colour without #", WithValue("taskbarSettings", "all", "ff8a1f0"),
       "无效的任务栏统计范围或颜色", nullptr},
      {"taskbar scope unknown", WithValue("taskbarSettings", "both", "#000000"),
       "无效的任务栏统计范围或颜色", nullptr},
      {"four notice keys",
       WithValue("sendNoticeSettings",
                 R"({"enabled":true,"start":true,"failure":false,"success":true})"),
       "无效的发送通知设置", nullptr},
      {"a null notice value",
       WithValue("sendNoticeSettings",
                 R"({"enabled":true,"start":null,"failure":false,"success":true,"sound":true})"),
       "无效的发送通知设置", nullptr},
      {"five notice keys", WithValue("sendNoticeSettings", fiveNotices), "",
       [](const config::Config& c) {
         // Guards the dereference that follows; in this lambda a failed assertion returns from the
         // lambda, not from the test.
         ASSERT_TRUE(c.WindowsSendNotices);
         EXPECT_EQ(*c.WindowsSendNotices,
                   (config::SendNoticePreferences{true, true, false, true, false}));
       }},
      {"a keyboard gesture", Drag("Ctrl+A", true), "请选择有效的鼠标拖拽组合", nullptr},
      {"the middle button", Drag("Ctrl+MouseMiddle", true), "请选择有效的鼠标拖拽组合", nullptr},
      {"on without a gesture", Drag("  ", true), "请设置拖拽浮窗快捷键", nullptr},
      {"a gesture made canonical", Drag(" control+alt+lbutton ", true), "",
       [](const config::Config& c) {
         // Spaces are trimmed and other spellings replaced: "control" becomes "Ctrl" and "lbutton"
         // becomes "MouseLeft".
         EXPECT_EQ(c.QuickSendHotkey, "Ctrl+Alt+MouseLeft");
         EXPECT_TRUE(c.HotkeyEnabled);
       }},
      {"off with no gesture keeps the stored one", Drag("", false), "",
       [](const config::Config& c) {
         // A blank gesture is refused only when switching on. Switching off keeps the stored one,
         // so "dragEnabled" in the next row has a gesture to turn on again.
         EXPECT_FALSE(c.HotkeyEnabled);
         EXPECT_EQ(c.QuickSendHotkey, "Ctrl+Alt+MouseLeft");
       }},
      {"dragEnabled", Toggle("dragEnabled", true), "",
       [](const config::Config& c) { EXPECT_TRUE(c.HotkeyEnabled); }},
      {"an unknown action", Cmd("volume"), "未知的设置操作", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Taken anew for each row, because accepted rows before it have changed the file.
    const config::Config before = OnDisk();
    EXPECT_EQ(Run(r.cmd), r.want);
    const config::Config after = OnDisk();
    if (!r.want.empty()) {
      EXPECT_EQ(after, before);
      continue;
    }
    // Calling an empty std::function throws, so a success row without a check is reported here
    // instead.
    ASSERT_TRUE(r.check);
    // The same check runs on the file and on the live store, so the two can't drift apart
    // unnoticed.
    r.check(after);
    r.check(store_->Get());
  }
}

// The two system switches act on the entries and never on the file.
TEST_F(PreferencesTest, SystemSwitchesFollowTheirEntries) {
  // Both entries are built from the temporary directory and passed to the three-argument form, so
  // these switches don't act on currentUserEntries().
  const systemEntries entries{
      platform::Autostart::For(dir_.path() / "cfg", "/opt/murvane/murvane"),
      platform::SendToEntry::For(dir_.path() / "data", "/opt/murvane/murvane")};
  const config::Config before = OnDisk();
  auto sys = desktopSystemSettings(entries);
  ASSERT_TRUE(sys) << sys.error().message();
  // The comparison is on text, so the order of the keys counts as well.
  EXPECT_EQ(sys->dump(), R"({"autostart":false,"sendTo":false})");

  ASSERT_TRUE(setDesktopPreference(*store_, Toggle("autostart", true), entries));
  EXPECT_TRUE(fs::exists(entries.autostart.file()));
  ASSERT_TRUE(setDesktopPreference(*store_, Toggle("sendTo", true), entries));
  sys = desktopSystemSettings(entries);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->dump(), R"({"autostart":true,"sendTo":true})");
  ASSERT_TRUE(setDesktopPreference(*store_, Toggle("autostart", false), entries));
  EXPECT_FALSE(fs::exists(entries.autostart.file()));
  // "sendTo" is still on at this point, so equality shows that its state is not kept in the
  // configuration.
  EXPECT_EQ(OnDisk(), before);

  // An entry that cannot be read is reported, wrapped.
  fs::create_directories(entries.autostart.file());
  // A directory now stands at the path of the file that switching off removed, so reading the
  // entry fails without relying on file permissions.
  auto broken = desktopSystemSettings(entries);
  ASSERT_FALSE(broken);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the size
  // check after it demands that a cause follows the prefix.
  EXPECT_EQ(broken.error().message().rfind("无法读取开机启动状态：", 0), 0u)
      << broken.error().message();
  EXPECT_GT(broken.error().message().size(), std::string("无法读取开机启动状态：").size());
}

class SettingsTest : public PreferencesTest {
 protected:
  // The fixture doesn't create this staging path itself.
  Result<OrderedJson> Settings(const app::command& cmd) {
    return desktopSettings(*store_, cmd, dir_.path() / "app" / "staging" / "run");
  }
  std::string Err(const app::command& cmd) {
    auto r = Settings(cmd);
    return r ? "" : r.error().message();
  }
  // address is what the editor wants to save, oldAddress what it was opened with. The generation
  // is read when the command is built, so build it after any save it should match.
  app::command Connection(std::string address, std::string oldAddress, std::string token = "") {
    auto c = Cmd("settings");
    c.State = "connection";
    c.Value = std::move(address);
    c.Address = std::move(oldAddress);
    c.Token = std::move(token);
    c.Version = static_cast<int64_t>(store_->Get().GroupGeneration);
    return c;
  }
};

TEST_F(SettingsTest, NameAndFolder) {
  const fs::path target = dir_.path() / "inbox";
  struct row {
    const char* name;
    std::string state, alias, address;
    std::string want;
  };
  // The blank name contains a tab and a full-width space, so trimming has to go beyond ASCII. In
  // the "local" row the name is valid but the folder is not, and the name must not be saved
  // either.
  const row rows[] = {
      {"unknown page", "colours", "x", "", "未知的设置页"},
      {"blank name", "rename", " \t　", "", "请填写本机名称"},
      {"relative folder", "directory", "", "rel/dir", "请选择完整保存路径"},
      {"empty folder", "local", "PC", "", "请选择完整保存路径"},
      {"folder with dot elements", "directory", "", target.string() + "/./", ""},
      {"name trimmed", "rename", "  书房电脑 ", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const config::Config before = OnDisk();
    auto cmd = Cmd("settings");
    cmd.State = r.state;
    cmd.Alias = r.alias;
    cmd.Address = r.address;
    EXPECT_EQ(Err(cmd), r.want);
    if (!r.want.empty()) {
      EXPECT_EQ(OnDisk(), before);
    }
  }
  const config::Config c = OnDisk();
  // "inbox/./" is stored as "inbox", with neither dot element nor trailing separator. The test
  // never makes the folder, so its existence shows that the action did.
  EXPECT_EQ(c.ReceiveDir, target.string());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(c.DeviceName, "书房电脑");
}

TEST_F(SettingsTest, TheConnectionEditorSavesOnlyWhatItOpenedWith) {
  const std::string oldToken = store_->Get().Token;
  // Were the first key empty, the later comparison could not tell a kept key from a lost one.
  ASSERT_FALSE(oldToken.empty());

  // A new address with an empty key keeps the stored key.
  auto saved = Settings(Connection("https://relay.example:8443/base", "", "  "));
  ASSERT_TRUE(saved) << saved.error().message();
  const config::Config c = OnDisk();
  EXPECT_EQ(c.ServerURL, "https://relay.example:8443/base");
  EXPECT_EQ(c.Token, oldToken);
  EXPECT_EQ((*saved)["address"], "https://relay.example:8443/base");
  // The answered version is the generation after the save, which an editor needs as the binding of
  // its next save.
  EXPECT_EQ((*saved)["version"], store_->Get().GroupGeneration);

  struct row {
    const char* name;
    app::command cmd;
    std::string want;
  };
  // The address is the current one, so only the version can cause the refusal.
  auto staleVersion = Connection("https://b.example", "https://relay.example:8443/base");
  staleVersion.Version = -1;
  // Each row is wrong in one respect: the first has a valid binding and a bad address, the second
  // a current version but an outdated old address.
  const row rows[] = {
      {"not http", Connection("ftp://x", "https://relay.example:8443/base"),
       "请输入有效的 HTTP 或 HTTPS 地址，可含路径和 1–65535 "
       "端口，不能含用户信息、空格、查询或片段"},
      {"an old address", Connection("https://b.example", ""),
       "服务器或设备组已变化，请重新打开网络与传输"},
      {"version -1", staleVersion, "服务器或设备组已变化，请重新打开网络与传输"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Err(r.cmd), r.want);
    EXPECT_EQ(OnDisk(), c);
  }

  // The key, trimmed, replaces the stored one; "network" sets the switch.
  auto net = Cmd("settings");
  // No Version or Address is set, since "network" saves without the editor's binding.
  net.State = "network";
  net.Value = "";
  net.Token = " new-key ";
  net.Flag = true;
  auto answer = Settings(net);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->is_null());
  const config::Config after = OnDisk();
  // An empty address is stored as given and clears the server, unlike an empty key in the
  // connection editor, which keeps the old one.
  EXPECT_EQ(after.ServerURL, "");
  EXPECT_EQ(after.Token, "new-key");
  EXPECT_TRUE(after.Disconnect);
}

}  // namespace
}  // namespace murvane::desktop
