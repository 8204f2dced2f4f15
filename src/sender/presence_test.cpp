#include "sender/presence.h"

#include <gtest/gtest.h>

#include "sender/internal.h"
#include "sender/relay_test_util.h"

namespace murvane::sender {
namespace {

standin::Answer Devices(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

class PresenceTest : public testing::RelayFixture {
 public:
  Result<Presence> Ask(const std::string& pin = "") {
    auto p = engineOf(NewPresenceClient(Cfg(), Opts()));
    return p->ResolvePresence(Context::Background(), "peer-1", pin);
  }
};

TEST_F(PresenceTest, AnOnlineEntryWithTheSameIdentity) {
  server->Script("/api/v1/devices",
                 Devices(200, R"({"ok":true,"devices":[{"device_id":"other","online":false},)"
                              R"({"device_id":"peer-1","online":true,"lan_cert_fp":"ab12cd"}]})"));
  auto p = Ask("AB12CD");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Online);
  EXPECT_EQ(p->Fingerprint, "ab12cd");
  auto log = server->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].headers.Value("Authorization"), "Bearer tok-123");
  EXPECT_EQ(log[0].headers.Value("Cache-Control"), "no-cache");
}

TEST_F(PresenceTest, RepliesThatCannotBeTrusted) {
  struct Case {
    const char* name;
    standin::Answer answer;
    const Error* want;
  };
  const std::string ok = R"("device_id":"peer-1","online":true)";
  std::vector<Case> cases = {
      {"devices and Devices",
       Devices(200, R"({"ok":true,"devices":[{)" + ok + R"(}],"Devices":[]})"),
       &ErrPresenceUnknown},
      {"online null",
       Devices(200, R"({"ok":true,"devices":[{"device_id":"peer-1","online":null}]})"),
       &ErrPresenceUnknown},
      {"online missing", Devices(200, R"({"ok":true,"devices":[{"device_id":"peer-1"}]})"),
       &ErrPresenceUnknown},
      {"ok false", Devices(200, R"({"ok":false,"devices":[{)" + ok + "}]}"), &ErrPresenceUnknown},
      {"two entries", Devices(200, R"({"ok":true,"devices":[{)" + ok + "},{" + ok + "}]}"),
       &ErrIdentityConflict},
      {"another entry repeats a key",
       Devices(200,
               R"({"ok":true,"devices":[{"device_id":"x","name":"a","NAME":"b"},{)" + ok + "}]}"),
       &ErrIdentityConflict},
      {"redirect",
       {.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = ""},
       &ErrPresenceUnreachable},
      {"forbidden", Devices(403, R"({"ok":false,"code":"FORBIDDEN"})"), &ErrPresenceRefused},
      {"server error", Devices(500, "oops"), &ErrPresenceUnreachable},
      {"no entry", Devices(200, R"({"ok":true,"devices":[{"device_id":"x","online":true}]})"),
       &ErrPresenceMissing},
      {"other fingerprint",
       Devices(200, R"({"ok":true,"devices":[{)" + ok + R"(,"lan_cert_fp":"ffff"}]})"),
       &ErrIdentityConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Script("/api/v1/devices", c.answer);
    auto p = Ask("ab12");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(*c.want)) << p.error().message();
  }
  EXPECT_EQ(server->Count("/elsewhere"), 0u) << "a redirect is not followed";
}

TEST_F(PresenceTest, WithoutAPinTheStoredRouteFingerprintCounts) {
  Change([](config::Config& c) { c.Routes["peer-1"].Fingerprint = "AAAA"; });
  server->Script("/api/v1/devices",
                 Devices(200, R"({"ok":true,"devices":[{"device_id":"peer-1","online":false,)"
                              R"("lan_cert_fp":"bbbb"}]})"));
  auto conflict = Ask();
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(ErrIdentityConflict));
  Change([](config::Config& c) { c.Routes["peer-1"].Fingerprint = "BBBB"; });
  auto p = engineOf(NewPresenceClient(Cfg(), Opts()));
  auto online = p->CheckPresence(Context::Background(), "peer-1");
  ASSERT_TRUE(online) << online.error().message();
  EXPECT_FALSE(*online);
}

TEST_F(PresenceTest, HiddenOrRemovedDevicesAreNeverAsked) {
  Change([](config::Config& c) { c.HiddenDeviceIDs.push_back("peer-1"); });
  auto hidden = Ask();
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(hidden.error().Is(ErrPresenceUnknown));
  Change([](config::Config& c) {
    c.HiddenDeviceIDs.clear();
    c.WindowsPeers["peer-1"].Removed = true;
  });
  auto removed = Ask();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(ErrPresenceUnknown));
  EXPECT_EQ(server->Log().size(), 0u);
}

}  // namespace
}  // namespace murvane::sender
