#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config_json.h"
#include "config/hotkeys.h"
#include "core/crypto.h"

namespace murvane::config {
namespace {

using ::testing::HasSubstr;

// A record as a user's machine holds it after normalisation.
Config Normalised() {
  Config c;
  c.DeviceID = "win-0a1b2c3d";
  c.DeviceName = "desk";
  c.Token = "abcdefghijklmnopqrstuvwxyz012345";
  EXPECT_TRUE(c.Normalize().has_value());
  return c;
}

class FailingRandom {
 public:
  FailingRandom() {
    SetRandomSourceForTesting([](std::span<uint8_t>) { return Status(Fail("no entropy")); });
  }
  ~FailingRandom() { SetRandomSourceForTesting(nullptr); }
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;
};

TEST(ValidServerURL, Cases) {
  struct Case {
    const char* url;
    bool valid;
  };
  const Case cases[] = {
      {"https://relay.example.com", true},
      {"http://relay.example.com:8080/base/path", true},
      {"HTTPS://relay.example.com", true},
      {"HtTp://relay.example.com", true},
      {"https://relay.example.com.", true},
      {"https://中文.例子", true},
      {"https://xn--fsq.example", true},
      {"https://10.0.0.1:443", true},
      {"https://1.2.3", true},
      {"https://[::1]:8443", true},
      {"https://[fe80::1%25eth0]", true},
      {"https://relay.example.com:080", true},
      {"https://a/%41", true},
      {"", false},
      {"relay.example.com", false},
      {"ftp://relay.example.com", false},
      {"https://relay.example.com/?q=1", false},
      {"https://relay.example.com/#top", false},
      {"https://relay.example.com\\x", false},
      {"https://relay example.com", false},
      {"https://relay.example.com/\t", false},
      {"https://user:pw@relay.example.com", false},
      {"https://user@relay.example.com", false},
      {"https://relay.example.com:0", false},
      {"https://relay.example.com:65536", false},
      {"https://relay.example.com:99999999999999999999", false},
      {"https://relay.example.com:", false},
      {"https://relay.example.com:8a", false},
      {"https://-relay.example.com", false},
      {"https://relay-.example.com", false},
      {"https://relay..example.com", false},
      {"https://.", false},
      {"https://", false},
      {"https:///path", false},
      {"https:relay.example.com", false},
      {"https://:443", false},
      {"https://relay_1.example.com", false},
      {"https://1.2.3.256", false},
      {"https://01.2.3.4", false},
      {"https://[1.2.3.4]", false},
      {"https://[::1", false},
      {"https://[::1]x", false},
      {"https://[fe80::1%25]", false},
      {"https://[]", false},
      {"https://a/%zz", false},
      {"https://\x01host", false},
      {"https://r\xffx.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidServerURL(c.url), c.valid) << c.url;
  }
}

TEST(ValidServerURL, LabelAndNameLengths) {
  std::string label63(63, 'a');
  std::string label64(64, 'a');
  EXPECT_TRUE(ValidServerURL("https://" + label63 + ".com"));
  EXPECT_FALSE(ValidServerURL("https://" + label64 + ".com"));
  // 253 bytes of name, with and without the one trailing dot allowed.
  std::string name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(ValidServerURL("https://" + name));
  EXPECT_TRUE(ValidServerURL("https://" + name + "."));
  EXPECT_FALSE(ValidServerURL("https://" + name + "b"));
}

TEST(ParseSendNoticeSettings, Cases) {
  struct Case {
    const char* text;
    bool ok;
    SendNoticeSettings want;
  };
  const Case cases[] = {
      {R"({"enabled":true,"start":false,"failure":true,"success":false,"sound":true})",
       true,
       {true, false, true, false, true, true}},
      {R"({"sound":false,"success":true,"failure":false,"start":true,"enabled":false})",
       true,
       {false, true, false, true, false, true}},
      {R"({"enabled":true,"start":false,"failure":true,"success":false})", false, {}},
      {R"({"enabled":true,"start":false,"failure":true,"success":false,"sound":true,"x":true})",
       false,
       {}},
      {R"({"enabled":true,"start":null,"failure":true,"success":false,"sound":true})", false, {}},
      {R"({"enabled":true,"start":1,"failure":true,"success":false,"sound":true})", false, {}},
      {R"({"enabled":true,"start":false,"failure":true,"success":false,"volume":true})", false, {}},
      {R"([true,true,true,true,true])", false, {}},
      {"null", false, {}},
      {"{", false, {}},
  };
  for (const auto& c : cases) {
    SendNoticeSettings got = ParseSendNoticeSettings(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.enabled, c.want.enabled) << c.text;
    EXPECT_EQ(got.start, c.want.start) << c.text;
    EXPECT_EQ(got.failure, c.want.failure) << c.text;
    EXPECT_EQ(got.success, c.want.success) << c.text;
    EXPECT_EQ(got.sound, c.want.sound) << c.text;
  }
}

TEST(SendNotices, DefaultsWhenAbsentAndSetStoresNewRecord) {
  Config c;
  EXPECT_EQ(c.SendNotices(), SendNoticePreferences{});
  c.SetSendNotices(false, true, false, false, false);
  ASSERT_TRUE(c.WindowsSendNotices.has_value());
  EXPECT_EQ(*c.WindowsSendNotices, (SendNoticePreferences{false, true, false, false, false}));
  EXPECT_EQ(c.SendNotices(), *c.WindowsSendNotices);
}

TEST(Hidden, ListedAndNonEmptyOnly) {
  Config c;
  c.HiddenDeviceIDs = {"phone", ""};
  EXPECT_TRUE(c.Hidden("phone"));
  EXPECT_FALSE(c.Hidden("tablet"));
  EXPECT_FALSE(c.Hidden(""));
}

TEST(NetworkConfig, EmptiesServerWhenDisconnectedOrInvalid) {
  Config c;
  c.ServerURL = "https://relay.example.com";
  EXPECT_EQ(NetworkConfig(c).ServerURL, "https://relay.example.com");
  c.Disconnect = true;
  Config view = NetworkConfig(c);
  EXPECT_EQ(view.ServerURL, "");
  EXPECT_TRUE(view.Disconnect);
  EXPECT_EQ(c.ServerURL, "https://relay.example.com");  // the input is a copy
  c.Disconnect = false;
  c.ServerURL = "https://relay.example.com/?x";
  EXPECT_EQ(NetworkConfig(c).ServerURL, "");
}

TEST(Clone, NestedMapsAreIndependent) {
  Config c = Normalised();
  c.Routes["peer"].Address = "10.0.0.2:18443";
  c.WindowsGroups["g"].Peers["peer"].Name = "phone";
  c.WindowsGroups["g"].Hidden = {"x"};
  Config copy = c.clone();
  copy.Routes["peer"].Address = "changed";
  copy.WindowsGroups["g"].Peers["peer"].Name = "changed";
  copy.WindowsGroups["g"].Hidden.push_back("y");
  copy.WindowsSendNotices->sound = false;
  EXPECT_EQ(c.Routes["peer"].Address, "10.0.0.2:18443");
  EXPECT_EQ(c.WindowsGroups["g"].Peers["peer"].Name, "phone");
  EXPECT_EQ(c.WindowsGroups["g"].Hidden.size(), 1u);
  EXPECT_TRUE(c.WindowsSendNotices->sound);
}

TEST(Normalize, Rules) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"bad drop percent",
       [](Config& c) {
         c.DropPosition = {"left", 101};
       },
       [](const Config& c) {
         EXPECT_EQ(c.DropPosition, (DropPosition{"top", 50}));
       }},
      {"drop edge is case sensitive",
       [](Config& c) {
         c.DropPosition = {"Left", 10};
       },
       [](const Config& c) {
         EXPECT_EQ(c.DropPosition, (DropPosition{"top", 50}));
       }},
      {"valid drop kept",
       [](Config& c) {
         c.DropPosition = {"bottom", 0};
       },
       [](const Config& c) {
         EXPECT_EQ(c.DropPosition, (DropPosition{"bottom", 0}));
       }},
      {"taskbar scope", [](Config& c) { c.TaskbarScope = "Send"; },
       [](const Config& c) { EXPECT_EQ(c.TaskbarScope, "all"); }},
      {"taskbar colour kept", [](Config& c) { c.TaskbarColor = "#a0B1c2"; },
       [](const Config& c) { EXPECT_EQ(c.TaskbarColor, "#a0B1c2"); }},
      {"taskbar colour bad", [](Config& c) { c.TaskbarColor = "#a0B1cg"; },
       [](const Config& c) { EXPECT_EQ(c.TaskbarColor, "#FF8A1F"); }},
      {"taskbar colour short", [](Config& c) { c.TaskbarColor = "#fff"; },
       [](const Config& c) { EXPECT_EQ(c.TaskbarColor, "#FF8A1F"); }},
      {"accent kept", [](Config& c) { c.Accent = "teal"; },
       [](const Config& c) { EXPECT_EQ(c.Accent, "teal"); }},
      {"device id trimmed", [](Config& c) { c.DeviceID = " win-1 \u3000"; },
       [](const Config& c) { EXPECT_EQ(c.DeviceID, "win-1"); }},
      {"blank device id generated", [](Config& c) { c.DeviceID = "  "; },
       [](const Config& c) {
         EXPECT_THAT(c.DeviceID, ::testing::MatchesRegex("win-[0-9a-f]{8}"));
       }},
      {"device name trimmed", [](Config& c) { c.DeviceName = "\tdesk\n"; },
       [](const Config& c) { EXPECT_EQ(c.DeviceName, "desk"); }},
      {"server url slashes", [](Config& c) { c.ServerURL = "https://relay.example.com/base///"; },
       [](const Config& c) { EXPECT_EQ(c.ServerURL, "https://relay.example.com/base"); }},
      {"invalid server url kept", [](Config& c) { c.ServerURL = "https://x/?a=1/"; },
       [](const Config& c) { EXPECT_EQ(c.ServerURL, "https://x/?a=1/"); }},
      {"token trimmed", [](Config& c) { c.Token = " tok "; },
       [](const Config& c) { EXPECT_EQ(c.Token, "tok"); }},
      {"hidden default target cleared",
       [](Config& c) {
         c.DefaultTargetID = " phone ";
         c.HiddenDeviceIDs = {"phone"};
       },
       [](const Config& c) { EXPECT_EQ(c.DefaultTargetID, ""); }},
      {"removed default target cleared",
       [](Config& c) {
         c.DefaultTargetID = "phone";
         c.WindowsPeers["phone"].Removed = true;
       },
       [](const Config& c) { EXPECT_EQ(c.DefaultTargetID, ""); }},
      {"listed default target trimmed", [](Config& c) { c.DefaultTargetID = " phone "; },
       [](const Config& c) { EXPECT_EQ(c.DefaultTargetID, "phone"); }},
      {"lan port too big", [](Config& c) { c.LANPort = 65536; },
       [](const Config& c) { EXPECT_EQ(c.LANPort, 18443); }},
      {"lan port kept", [](Config& c) { c.LANPort = 1; },
       [](const Config& c) { EXPECT_EQ(c.LANPort, 1); }},
      {"batch mode", [](Config& c) { c.BatchMode = "Immediate"; },
       [](const Config& c) { EXPECT_EQ(c.BatchMode, "atomic"); }},
      {"single image mode", [](Config& c) { c.SingleImageMode = "png"; },
       [](const Config& c) { EXPECT_EQ(c.SingleImageMode, "bitmap"); }},
      {"cache limits",
       [](Config& c) {
         c.CacheRetentionDays = 0;
         c.CacheMaxMB = -5;
       },
       [](const Config& c) {
         EXPECT_EQ(c.CacheRetentionDays, 7);
         EXPECT_EQ(c.CacheMaxMB, 2048);
       }},
      {"relay threads low", [](Config& c) { c.RelayMaxThreads = -1; },
       [](const Config& c) { EXPECT_EQ(c.RelayMaxThreads, 6); }},
      {"relay threads cap", [](Config& c) { c.RelayMaxThreads = 13; },
       [](const Config& c) { EXPECT_EQ(c.RelayMaxThreads, 12); }},
      {"drag trigger canonical", [](Config& c) { c.QuickSendHotkey = " alt + mouseright "; },
       [](const Config& c) {
         EXPECT_EQ(c.QuickSendHotkey, "Alt+MouseRight");
         EXPECT_TRUE(c.HotkeyEnabled);
       }},
      {"unparsable drag trigger", [](Config& c) { c.QuickSendHotkey = "Ctrl+Q+W"; },
       [](const Config& c) {
         EXPECT_EQ(c.QuickSendHotkey, "Ctrl+Shift+MouseLeft");
         EXPECT_TRUE(c.HotkeyEnabled);
       }},
      {"keyboard trigger moves to clipboard key",
       [](Config& c) { c.QuickSendHotkey = "alt+ctrl+k"; },
       [](const Config& c) {
         EXPECT_EQ(c.ClipboardKey, "Ctrl+Alt+K");
         EXPECT_FALSE(c.HotkeyEnabled);
         EXPECT_EQ(c.QuickSendHotkey, "Ctrl+Shift+MouseLeft");
       }},
      {"keyboard trigger keeps an existing clipboard key",
       [](Config& c) {
         c.QuickSendHotkey = "Ctrl+Alt+K";
         c.ClipboardKey = "Ctrl+Alt+V";
       },
       [](const Config& c) {
         EXPECT_EQ(c.ClipboardKey, "Ctrl+Alt+V");
         EXPECT_FALSE(c.HotkeyEnabled);
         EXPECT_EQ(c.QuickSendHotkey, "Ctrl+Shift+MouseLeft");
       }},
      {"middle button trigger is not a drag trigger",
       [](Config& c) { c.QuickSendHotkey = "Ctrl+MouseMiddle"; },
       [](const Config& c) {
         EXPECT_EQ(c.ClipboardKey, "");
         EXPECT_FALSE(c.HotkeyEnabled);
         EXPECT_EQ(c.QuickSendHotkey, "Ctrl+Shift+MouseLeft");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Normalised();
    tc.edit(c);
    ASSERT_TRUE(c.Normalize().has_value());
    tc.check(c);
    // A second pass changes nothing: a saved record reloads unchanged.
    Config again = c;
    ASSERT_TRUE(again.Normalize().has_value());
    EXPECT_TRUE(again == c);
  }
}

TEST(Normalize, FillsNoticesAndLeavesOtherKeysAlone) {
  Config c = Normalised();
  c.WindowsSendNotices.reset();
  c.Theme = "anything at all";
  c.PullKey = "not a shortcut";
  c.MacRemovedDeviceIDs = {{"x", true}};
  ASSERT_TRUE(c.Normalize().has_value());
  EXPECT_EQ(c.WindowsSendNotices, SendNoticePreferences{});
  EXPECT_EQ(c.Theme, "anything at all");
  EXPECT_EQ(c.PullKey, "not a shortcut");
  EXPECT_EQ(c.MacRemovedDeviceIDs.size(), 1u);
}

TEST(Identity, TokenAndDeviceID) {
  auto token = GenerateToken();
  ASSERT_TRUE(token.has_value());
  EXPECT_THAT(*token, ::testing::MatchesRegex("[A-Za-z0-9_-]{32}"));
  auto other = GenerateToken();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*token, *other);
  EXPECT_THAT(GenerateDeviceID(), ::testing::MatchesRegex("win-[0-9a-f]{8}"));
  EXPECT_FALSE(defaultDeviceName().empty());
}

TEST(Identity, FailingRandomSource) {
  FailingRandom failing;
  EXPECT_EQ(GenerateDeviceID(), "win-00000000");
  auto token = GenerateToken();
  ASSERT_FALSE(token.has_value());
  EXPECT_THAT(token.error().message(), HasSubstr("no entropy"));
  EXPECT_FALSE(DefaultConfig().has_value());
  // A record with an empty token cannot be normalised into a saveable one.
  Config c = Normalised();
  c.Token = " ";
  EXPECT_FALSE(c.Normalize().has_value());
}

TEST(DefaultConfig, FirstRunValues) {
  auto c = DefaultConfig();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->SendLANOnly);
  EXPECT_EQ(c->DropPosition, (DropPosition{"top", 50}));
  EXPECT_EQ(c->TaskbarScope, "all");
  EXPECT_EQ(c->TaskbarColor, "#FF8A1F");
  EXPECT_EQ(c->WindowsSendNotices, SendNoticePreferences{});
  EXPECT_EQ(c->DeviceName, defaultDeviceName());
  EXPECT_EQ(c->Token.size(), 32u);
  EXPECT_FALSE(c->HotkeysGlobal);
  Config normalised = *c;
  ASSERT_TRUE(normalised.Normalize().has_value());
  EXPECT_TRUE(normalised == *c);
}

TEST(ConfigJson, NestedRecordsKeyOrderAndOmitRules) {
  Route r;
  EXPECT_EQ(WriteJson(ToJson(r)), R"({"rev":0,"mask":0})");
  r = Route{1, 3, 5, "w", "10.0.0.2:1", "fp", "n", 2, 3, 4, "s", 6, 7, 8};
  EXPECT_EQ(WriteJson(ToJson(r)),
            R"({"rev":1,"mask":3,"edit":5,"waiting":"w","address":"10.0.0.2:1","fingerprint":"fp",)"
            R"("name":"n","a":2,"b":3,"at":4,"source":"s","conflict":6,"other_a":7,"other_b":8})");
  EXPECT_EQ(WriteJson(ToJson(Policy{})), R"({"mask":0,"a":0,"b":0,"at":0,"source":""})");
  EXPECT_EQ(WriteJson(ToJson(PeerState{})), R"({"version":0})");
  EXPECT_EQ(WriteJson(ToJson(PeerState{4, 3, true, true, "n", "android"})),
            R"({"version":4,"last_removal":3,"removed":true,"added":true,"name":"n",)"
            R"("platform":"android"})");
  EXPECT_EQ(WriteJson(ToJson(peerGroup{})), "{}");
  peerGroup g;
  g.Peers["p"] = PeerState{};
  g.Hidden = {"h"};
  g.Aliases = {{"p", "a"}};
  g.Pinned = {{"p", true}};
  g.Routes["p"] = Route{};
  g.Target = "p";
  g.Confirm = 2;
  EXPECT_EQ(WriteJson(ToJson(g)),
            R"({"peers":{"p":{"version":0}},"hidden":["h"],"aliases":{"p":"a"},)"
            R"("pinned":{"p":true},"routes":{"p":{"rev":0,"mask":0}},"target":"p","confirm":2})");
}

TEST(ConfigJson, MapKeysInByteOrderAndHtmlEscaped) {
  Config c = Normalised();
  c.Aliases = {{"b", "x"}, {"a", "y"}, {"Z", "z"}, {"\xc3\xa9", "e"}};
  c.Theme = "<a&b>";
  OrderedJson j = ToJson(c);
  std::string keys;
  for (const auto& [k, v] : j["device_aliases"].items()) {
    keys += k + ",";
  }
  EXPECT_EQ(keys, "Z,a,b,\xc3\xa9,");
  EXPECT_THAT(EncodeConfig(c), HasSubstr(R"("theme": "\u003ca\u0026b\u003e")"));
}

TEST(ConfigJson, DropPositionLeftOutOnlyWhenBothZero) {
  Config c;
  EXPECT_FALSE(ToJson(c).contains("windows_drop_position"));
  c.DropPosition = {"", 5};
  EXPECT_TRUE(ToJson(c).contains("windows_drop_position"));
  c.DropPosition = {"top", 0};
  EXPECT_EQ(WriteJson(ToJson(c)["windows_drop_position"]), R"({"edge":"top","percent":0})");
}

TEST(ConfigJson, RoundTripKeepsEveryField) {
  Config c = Normalised();
  c.MacNetworkInitialized = true;
  c.MacRemovedDeviceIDs = {{"m", true}, {"n", false}};
  Route& r = c.Routes["peer"];
  r.Revision = 1;
  r.Mask = 3;
  r.Address = "10.0.0.2:18443";
  r.Fingerprint = "fp";
  r.Name = "Phone";
  r.A = 1;
  r.At = 9;
  r.Source = "win-0a1b2c3d";
  c.Disconnect = true;
  c.DisableClipboardWrite = true;
  c.ReceiptEpoch = 18446744073709551615ull;
  c.JoinedGroup = true;
  c.ReceiveDir = "/home/u/Received";
  c.Theme = "dark";
  c.DefaultTargetID = "peer";
  c.DefaultPullID = "peer";
  c.PullBinding = "b";
  c.PullFingerprint = "fp";
  c.SendLANOnly = true;
  c.HiddenDeviceIDs = {"h1", "h2"};
  c.Aliases = {{"peer", "Phone"}};
  c.Pinned = {{"peer", true}};
  c.FilesKey = "Ctrl+Alt+F";
  c.ClipboardKey = "Ctrl+Alt+C";
  c.PullKey = "Ctrl+Alt+P";
  c.HotkeysGlobal = true;
  c.AutoSyncClipboardText = true;
  c.AutoSyncClipboardImage = true;
  c.SetSendNotices(false, true, false, true, false);
  c.WindowsPeers["peer"] = PeerState{3, 2, false, true, "Phone", "android"};
  c.WindowsListVersion = 3;
  c.WindowsConfirm = 2;
  c.WindowsGroups["g0"].Routes["old"] = Route{};
  c.WindowsGroups["g0"].Hidden = {"x"};
  // Bound to its own group and pull source, or the load would rebind them.
  c.WindowsGroup = WindowsGroupKey(c);
  c.PullBinding = pullBinding(c, "peer");
  auto decoded = unmarshalConfigWithDefaults(EncodeConfig(c));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_TRUE(decoded->config == c);
  EXPECT_FALSE(decoded->changed);
}

TEST(ConfigJson, DecodeDefaultsNullsAndNotices) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"empty object takes the absent column", "{}",
       [](const Config& c) {
         EXPECT_EQ(c.LANPort, 18443);
         EXPECT_EQ(c.Accent, "indigo");
         EXPECT_TRUE(c.HotkeyEnabled);
         EXPECT_FALSE(c.SendLANOnly);
         EXPECT_FALSE(c.HotkeysGlobal);
       }},
      {"null keeps the default", R"({"lan_port":null,"hotkey_enabled":null,"accent":null})",
       [](const Config& c) {
         EXPECT_EQ(c.LANPort, 18443);
         EXPECT_TRUE(c.HotkeyEnabled);
         EXPECT_EQ(c.Accent, "indigo");
       }},
      {"notices: absent keys take defaults",
       R"({"windows_send_notices":{"start":true,"sound":null}})",
       [](const Config& c) {
         EXPECT_EQ(c.WindowsSendNotices, (SendNoticePreferences{true, true, true, true, true}));
       }},
      {"notices: all false is kept",
       R"({"windows_send_notices":{"enabled":false,"failure":false,)"
       R"("success":false,"sound":false}})",
       [](const Config& c) {
         EXPECT_EQ(c.WindowsSendNotices,
                   (SendNoticePreferences{false, false, false, false, false}));
       }},
      {"notices: null is absent, then the defaults", R"({"windows_send_notices":null})",
       [](const Config& c) { EXPECT_EQ(c.WindowsSendNotices, SendNoticePreferences{}); }},
      {"hotkeys_global absent: on with a files key", R"({"files_key":"Ctrl+Alt+F"})",
       [](const Config& c) { EXPECT_TRUE(c.HotkeysGlobal); }},
      {"hotkeys_global absent: on with a moved legacy trigger",
       R"({"quick_send_hotkey":"Ctrl+Alt+K"})",
       [](const Config& c) {
         EXPECT_EQ(c.ClipboardKey, "Ctrl+Alt+K");
         EXPECT_TRUE(c.HotkeysGlobal);
       }},
      {"hotkeys_global present stays", R"({"files_key":"Ctrl+Alt+F","hotkeys_global":false})",
       [](const Config& c) { EXPECT_FALSE(c.HotkeysGlobal); }},
      {"unknown keys ignored", R"({"no_such_key":[1,2],"theme":"t"})",
       [](const Config& c) { EXPECT_EQ(c.Theme, "t"); }},
      {"null file is an empty record", "null",
       [](const Config& c) { EXPECT_EQ(c.LANPort, 18443); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto decoded = unmarshalConfigWithDefaults(tc.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    tc.check(decoded->config);
    EXPECT_TRUE(decoded->changed);  // every one of these lacks a late key
  }
}

TEST(ConfigJson, ChangedFlag) {
  std::string complete = EncodeConfig(Normalised());
  auto same = unmarshalConfigWithDefaults(complete);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->changed);

  // An unknown key alone is not a change; it is dropped at the next save.
  std::string with_unknown = complete;
  with_unknown.insert(1, "\"legacy\": 1,");
  auto unknown = unmarshalConfigWithDefaults(with_unknown);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->changed);

  Config port = Normalised();
  port.LANPort = 0;
  auto normalised = unmarshalConfigWithDefaults(EncodeConfig(port));
  ASSERT_TRUE(normalised.has_value());
  EXPECT_TRUE(normalised->changed);
  EXPECT_EQ(normalised->config.LANPort, 18443);
}

TEST(ConfigJson, StrictTypes) {
  const char* bad[] = {
      R"({"lan_port":"18443"})",
      R"({"lan_port":1.5})",
      R"({"lan_port":18443.0})",
      R"({"windows_receipt_epoch":-1})",
      R"({"hotkey_enabled":"true"})",
      R"({"routes":{"p":{"mask":"1"}}})",
      R"({"routes":[]})",
      R"({"hidden_device_ids":"a"})",
      R"({"windows_peers":{"p":{"version":-2}}})",
      R"({"windows_drop_position":{"percent":"5"}})",
      R"({"windows_send_notices":{"enabled":1}})",
      R"({"windows_send_notices":true})",
      R"({"windows_groups":{"g":{"confirm":1.5}}})",
      R"([])",
      R"({"theme":"a"} x)",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(unmarshalConfigWithDefaults(text).has_value()) << text;
  }
}

TEST(Hotkeys, ParseAndCanonical) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"ctrl + shift + mouseleft", "Ctrl+Shift+MouseLeft"},
      {"CONTROL+SHIFT+LBUTTON", "Ctrl+Shift+MouseLeft"},
      {"Ctrl+Shift+鼠标左键", "Ctrl+Shift+MouseLeft"},
      {"Shift+Ctrl+F5", "Ctrl+Shift+F5"},
      {"F7", "F7"},
      {"Ctrl+Left", "Ctrl+MouseLeft"},
      {"alt+right", "Alt+MouseRight"},
      {"Ctrl+中键", "Ctrl+MouseMiddle"},
      {"Ctrl++K", "Ctrl+K"},
      {"Ctrl+Ctrl+A", "Ctrl+A"},
      {"alt+ctrl+shift+9", "Ctrl+Shift+Alt+9"},
      {"A", nullptr},
      {"MouseLeft", nullptr},
      {"Ctrl+A+B", nullptr},
      {"Ctrl+MouseLeft+MouseRight", nullptr},
      {"Ctrl+F13", nullptr},
      {"Ctrl+F0", nullptr},
      {"Ctrl+Space", nullptr},
      {"Ctrl+Shift", nullptr},
      {"  ", nullptr},
  };
  for (const auto& c : cases) {
    auto spec = ParseHotkey(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(spec.has_value()) << c.text;
      EXPECT_EQ(NormalizeHotkey(c.text), "Ctrl+Shift+MouseLeft") << c.text;
    } else {
      ASSERT_TRUE(spec.has_value()) << c.text << ": " << spec.error().message();
      EXPECT_EQ(spec->Canonical(), c.canonical) << c.text;
      EXPECT_EQ(NormalizeHotkey(c.text), c.canonical) << c.text;
    }
  }
}

TEST(Hotkeys, ParsedFieldsAndMessages) {
  auto k = ParseHotkey("Ctrl+Alt+k");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->KeyName, "K");
  EXPECT_EQ(k->VKCode, 0x4Bu);
  EXPECT_FALSE(k->IsMouse());
  EXPECT_FALSE(k->IsDragTrigger());
  auto f12 = ParseHotkey("f12");
  ASSERT_TRUE(f12.has_value());
  EXPECT_EQ(f12->VKCode, 0x7Bu);
  auto right = ParseHotkey("Shift+RBUTTON");
  ASSERT_TRUE(right.has_value());
  EXPECT_TRUE(right->IsDragTrigger());
  EXPECT_EQ(right->VKCode, 0u);
  auto middle = ParseHotkey("Shift+mbutton");
  ASSERT_TRUE(middle.has_value());
  EXPECT_TRUE(middle->IsMouse());
  EXPECT_FALSE(middle->IsDragTrigger());

  EXPECT_EQ(ParseHotkey("").error().message(), "热键不能为空");
  EXPECT_EQ(ParseHotkey("Ctrl+A+b").error().message(), "重复的触发键: \"b\"");
  EXPECT_EQ(ParseHotkey("Ctrl+Tab").error().message(), "不支持的热键按键: \"Tab\"");
  EXPECT_EQ(ParseHotkey("Ctrl+Alt").error().message(), "请指定鼠标键（左/中/右键）或键盘按键");
  EXPECT_EQ(ParseHotkey("K").error().message(),
            "热键至少需要包含 Ctrl、Shift 或 Alt 中的一个修饰键");
}

}  // namespace
}  // namespace murvane::config
