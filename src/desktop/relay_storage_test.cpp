#include "desktop/relay_storage.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"
#include "net/direct_client.h"

namespace murvane::desktop {
namespace {

TEST(RelayLimits, Bounds) {
  struct row {
    std::string text;
    int64_t lo, hi;
    std::optional<int64_t> want;
  };
  const row rows[] = {
      {"50", kRelayMinMB, kRelayMaxMB, 50},
      {" \t50 ", kRelayMinMB, kRelayMaxMB, 50},
      {"49", kRelayMinMB, kRelayMaxMB, std::nullopt},
      {"8796093022207", kRelayMinMB, kRelayMaxMB, 8796093022207},
      {"8796093022208", kRelayMinMB, kRelayMaxMB, std::nullopt},
      {"99999999999999999999", kRelayMinMB, kRelayMaxMB, std::nullopt},
      {"2562047", kRelayMinHours, kRelayMaxHours, 2562047},
      {"2562048", kRelayMinHours, kRelayMaxHours, std::nullopt},
      {"0", kRelayMinHours, kRelayMaxHours, std::nullopt},
      {"-1", kRelayMinHours, kRelayMaxHours, std::nullopt},
      {"1.5", kRelayMinHours, kRelayMaxHours, std::nullopt},
      {"0x10", kRelayMinHours, kRelayMaxHours, std::nullopt},
      {"", kRelayMinHours, kRelayMaxHours, std::nullopt},
      {"1 2", kRelayMinHours, kRelayMaxHours, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parseRelayLimit(r.text, r.lo, r.hi), r.want) << "'" << r.text << "'";
  }
  EXPECT_EQ(kRelayMaxMB, 8796093022207);
}

// Refusals that never reach the server: the sender aims at a closed port.
TEST(RelayAction, RefusalsBeforeAnyCall) {
  murvane::testing::TempDir dir;
  config::Config cfg;
  cfg.DeviceID = "win-0000000a";
  cfg.Token = "tok";
  cfg.ServerURL = "https://127.0.0.1:1";
  config::Store store(dir.path() / "config.json", cfg);
  app::outbox box({.client = &net::DefaultDirectClient()});
  int made = 0;
  const boundSenderFn bound = [&made](const config::Config&) -> std::shared_ptr<sender::Sender> {
    ++made;
    return nullptr;
  };
  auto run = [&](app::command cmd) {
    auto r = desktopRelayAction(Context::Background(), store, box, nullptr, cmd, bound);
    return r ? std::string() : r.error().message();
  };
  auto cmd = [](std::string action, std::string value, std::string address = "") {
    app::command c;
    c.Action = std::move(action);
    c.Value = std::move(value);
    c.Address = std::move(address);
    return c;
  };
  auto bindTo = [&](app::command c, int64_t version, std::string server) {
    c.State = "bound";
    c.Version = version;
    c.ID = std::move(server);
    return c;
  };
  const std::string mbText = "VPS 暂存容量须为至少 50 MB 的有效整数";
  const std::string hoursText = "VPS 暂存期限须为至少 1 小时的有效整数";
  struct row {
    const char* name;
    app::command cmd;
    std::string want;
  };
  const row rows[] = {
      {"49 MB", cmd("vps", "49", "24"), mbText},
      {"only hours: the empty MB is no number", cmd("vps", "", "24"), mbText},
      {"0 hours", cmd("vps", "50", "0"), hoursText},
      {"one hour above the bound", cmd("vps", "50", "2562048"), hoursText},
      {"MB above the bound", cmd("vps", "8796093022208", "1"), mbText},
      {"revoke with a slash", cmd("revoke", "a/b"), "缺少有效的暂存文件编号"},
      {"revoke with a backslash", cmd("revoke", "a\\b"), "缺少有效的暂存文件编号"},
      {"revoke ..", cmd("revoke", " .. "), "缺少有效的暂存文件编号"},
      {"revoke blank", cmd("revoke", "  "), "缺少有效的暂存文件编号"},
      {"bound to a former server", bindTo(cmd("vps", ""), 0, "https://old.example"),
       "服务器或设备组已变化，请重新打开网络与传输"},
      {"bound with version -1", bindTo(cmd("vps", ""), -1, cfg.ServerURL),
       "服务器或设备组已变化，请重新打开网络与传输"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r.cmd), r.want);
  }
  EXPECT_EQ(made, 0);

  // Disconnected, or without a token: every action is refused first.
  for (auto change : std::vector<std::function<void(config::Config&)>>{
           [](config::Config& c) { c.Disconnect = true; },
           [](config::Config& c) {
             c.Disconnect = false;
             c.ServerURL = "";
           }}) {
    ASSERT_TRUE(store.Update(change));
    for (const char* action : {"vps", "pending", "revoke"}) {
      EXPECT_EQ(run(cmd(action, "x")), "请先配置并启用服务器") << action;
    }
  }
}

}  // namespace
}  // namespace murvane::desktop
