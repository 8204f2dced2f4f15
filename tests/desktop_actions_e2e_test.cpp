// The tray's answers to the desktop window with the real headless murvane:
// the window runs in its loopback page host (MURVANE_DESKTOP_SERVE), and
// every call below goes through the host's bridge to the tray's action
// handler, exactly as the page's own calls do. Checked: the snapshot's
// keys, the page request it carries, a table of small answers, and "quit",
// which ends the tray with status 0.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "murvane_process.h"
#include "support/shell.h"

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChangedList = "设备组、服务器或通道已更改，请重新发送";

class DesktopActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tray_.Start({"MURVANE_DESKTOP_SERVE=" + UrlFile().string()}, {}) &&
                tray_.WaitListening())
        << tray_.Log();
    ASSERT_EQ(tray_.Launch({}), 0);
    Eventually([&] {
      url_ = ReadFile(UrlFile()).value_or("");
      return !url_.empty();
    });
    if (!url_.empty() && url_.back() == '\n') url_.pop_back();
    ASSERT_FALSE(url_.empty()) << tray_.Log();
    std::string doc = Curl("'" + url_ + "'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(doc, m, std::regex("murvane\\('([0-9a-f]{48})'")));
    key_ = m[1].str();
  }

  fs::path UrlFile() const { return tray_.home() / "desktop-url"; }
  static std::string Curl(const std::string& args) {
    return murvane::testing::Shell("curl -s --max-time 20 " + args + " 2>/dev/null");
  }

  // The bridge's answer to one command: {"data": ...} or {"error": text}.
  OrderedJson Call(OrderedJson command) {
    OrderedJson body = OrderedJson::object();
    body["key"] = key_;
    body["command"] = std::move(command);
    const fs::path file = tray_.home() / "call.json";
    EXPECT_TRUE(WriteFileAtomic(file, WriteJson(body), 0600));
    auto answer = ParseJson(Curl("-X POST --data @'" + file.string() + "' '" + url_ + "call'"));
    return answer ? *answer : OrderedJson(nullptr);
  }

  MurvaneProcess tray_;
  std::string url_;
  std::string key_;
};

TEST_F(DesktopActionsTest, SnapshotSmallAnswersAndQuit) {
  auto snap = Call({{"action", "snapshot"}});
  ASSERT_TRUE(snap.contains("data")) << snap.dump() << tray_.Log();
  const OrderedJson& s = snap["data"];
  EXPECT_EQ(s.size(), 51u);
  for (const char* k : {"devices", "sendNotices", "serverMs", "page", "listVersion", "sendGroup"}) {
    EXPECT_TRUE(s.contains(k)) << k;
  }
  EXPECT_EQ(s["sendNotices"]["start"], false);
  EXPECT_EQ(s["serverMs"], -1);
  const int64_t group = s["sendGroup"];
  const std::string server = s["server"];
  const auto token = tray_.Config()["token"].get<std::string>();

  // A second launch asking for the network settings reaches the next
  // snapshot, once.
  ASSERT_EQ(tray_.Launch({"--web-config"}), 0);
  EXPECT_TRUE(Eventually(
      [&] {
        return Call({{"action", "snapshot"}})["data"]["page"] == "network";
      },
      10s));
  EXPECT_EQ(Call({{"action", "snapshot"}})["data"]["page"], "");

  struct row {
    OrderedJson command;
    OrderedJson want;  // the whole bridge answer
  };
  const row rows[] = {
      {{{"action", "token"}, {"state", "connection"}, {"version", -1}, {"address", server}},
       {{"error", "服务器或设备组已变化，请重新打开网络与传输"}}},
      {{{"action", "token"}, {"state", "connection"}, {"version", group}, {"address", server}},
       {{"data", token}}},
      {{{"action", "pairInfo"}, {"version", group + 1}}, {{"error", kChangedList}}},
      {{{"action", "dismissReceived"}, {"id", "12345678901"}, {"value", std::string(32, 'a')}},
       {{"error", "局域网接收记录已变化，请刷新后重试"}}},
      {{{"action", "control"}, {"state", "stopped"}}, {{"data", nullptr}}},
      {{{"action", "cancelPhone"}}, {{"data", nullptr}}},
      {{{"action", "noSuchAction"}}, {{"data", nullptr}}},
      {{{"action", "cancelWait"}}, {{"error", kChangedList}}},
      {{{"action", "useWAN"}}, {{"error", kChangedList}}},
      {{{"action", "exitStatus"}}, {{"data", false}}},
      // The settings reach the preferences and the shortcut saving.
      {{{"action", "port"}, {"mask", 65536}}, {{"error", "局域网端口范围为 1–65535"}}},
      {{{"action", "shortcutSettings"}, {"value", "not a shortcut record"}},
       {{"error", "无效的快捷键设置"}}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Call(r.command), r.want) << r.command.dump();
  }

  auto system = Call({{"action", "system"}});
  ASSERT_TRUE(system.contains("data")) << system.dump();
  EXPECT_TRUE(system["data"]["autostart"].is_boolean()) << system.dump();

  auto pair = Call({{"action", "pairInfo"}, {"version", group}});
  ASSERT_TRUE(pair.contains("data")) << pair.dump();
  const std::string uri = pair["data"]["uri"];
  EXPECT_EQ(uri.rfind("murvane://pair?", 0), 0u) << uri;
  EXPECT_FALSE(pair["data"]["png"].get<std::string>().empty());
  EXPECT_EQ(Call({{"action", "pairURI"}}), OrderedJson({{"data", uri}}));

  auto refreshed = Call({{"action", "refresh"}});
  ASSERT_TRUE(refreshed.contains("data")) << refreshed.dump();
  EXPECT_LE(refreshed["data"]["online"].get<int64_t>(),
            refreshed["data"]["visible"].get<int64_t>());
  auto cleaned = Call({{"action", "clean"}});
  ASSERT_TRUE(cleaned.contains("data")) << cleaned.dump();
  EXPECT_TRUE(cleaned["data"]["RemovedDirs"].is_number_integer());
  EXPECT_TRUE(cleaned["data"]["FreedBytes"].is_number_integer());
  auto history = Call({{"action", "history"}});
  ASSERT_TRUE(history.contains("data")) << history.dump();
  EXPECT_TRUE(history["data"].contains("version"));

  // The log never carries the group's key.
  EXPECT_EQ(tray_.Log().find(token), std::string::npos);

  // The exit runs on a task of its own and ends the window too, so the
  // answer (null) may be overtaken by the window's end.
  auto quit = Call({{"action", "quit"}});
  EXPECT_TRUE(quit == OrderedJson({{"data", nullptr}}) || quit.is_null()) << quit.dump();
  EXPECT_EQ(tray_.WaitExit(20s), 0) << tray_.Log();
  EXPECT_GE(tray_.LogCount("Murvane shutting down..."), 1u) << tray_.Log();
}

}  // namespace
}  // namespace murvane::e2e
