#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "config/hotkeys.h"
#include "config/peer_groups.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"

namespace murvane::config {
namespace {

bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ValidTaskbarColor(std::string_view c) {
  return c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), IsHexDigit);
}

void TrimInPlace(std::string& s) { s = std::string(TrimSpace(s)); }

}  // namespace

bool DropPosition::Valid() const {
  return IsOneOf(edge, {"top", "left", "right", "bottom"}) && percent >= 0 && percent <= 100;
}

Status Config::Normalize() {
  // N1
  if (!DropPosition.Valid()) {
    DropPosition = {std::string(kDefaultDropEdge), kDefaultDropPercent};
  }
  // N2
  if (!IsOneOf(TaskbarScope, {"all", "send", "receive"})) {
    TaskbarScope = std::string(kDefaultTaskbarScope);
  }
  if (!ValidTaskbarColor(TaskbarColor)) {
    TaskbarColor = std::string(kDefaultTaskbarColor);
  }
  // N3
  if (!WindowsSendNotices) {
    WindowsSendNotices = SendNoticePreferences{};
  }
  // N4
  if (!IsOneOf(Accent, {"rose", "teal", "amber", "green", "indigo", "violet"})) {
    Accent = std::string(kDefaultAccent);
  }
  // N5
  TrimInPlace(DeviceID);
  if (DeviceID.empty()) {
    DeviceID = GenerateDeviceID();
  }
  // N6
  TrimInPlace(DeviceName);
  if (DeviceName.empty()) {
    DeviceName = defaultDeviceName();
  }
  // N7: an address that fails the test is kept as written; the network view
  // ignores it.
  if (ValidServerURL(ServerURL)) {
    ServerURL = std::string(TrimTrailingSlashes(TrimSpace(ServerURL)));
  }
  // N8
  TrimInPlace(Token);
  if (Token.empty()) {
    auto token = GenerateToken();
    if (!token) {
      return Fail(token.error());
    }
    Token = std::move(*token);
  }
  // N9
  bindWindowsGroup(*this);
  validatePullSource(*this);
  // N10
  TrimInPlace(DefaultTargetID);
  if (!DefaultTargetID.empty()) {
    if (Hidden(DefaultTargetID) || WindowsRemoved(*this, DefaultTargetID)) {
      DefaultTargetID.clear();
    }
  }
  // N11
  if (LANPort < 1 || LANPort > 65535) {
    LANPort = kDefaultLANPort;
  }
  // N12
  if (!IsOneOf(BatchMode, {"atomic", "immediate"})) {
    BatchMode = std::string(kDefaultBatchMode);
  }
  // N13
  if (!IsOneOf(SingleImageMode, {"bitmap", "file"})) {
    SingleImageMode = std::string(kDefaultSingleImageMode);
  }
  // N14
  if (CacheRetentionDays <= 0) {
    CacheRetentionDays = kDefaultCacheRetentionDays;
  }
  if (CacheMaxMB <= 0) {
    CacheMaxMB = kDefaultCacheMaxMB;
  }
  // N15
  QuickSendHotkey = NormalizeHotkey(QuickSendHotkey);
  // N16: a keyboard trigger from older versions becomes the clipboard
  // shortcut, and the drag trigger goes back to its default.
  if (auto spec = ParseHotkey(QuickSendHotkey); spec && !spec->IsDragTrigger()) {
    if (HotkeyEnabled && !spec->IsMouse() && ClipboardKey.empty()) {
      ClipboardKey = spec->Canonical();
    }
    HotkeyEnabled = false;
    QuickSendHotkey = std::string(kDefaultQuickSendHotkey);
  }
  // N17
  if (RelayMaxThreads <= 0) {
    RelayMaxThreads = kDefaultRelayMaxThreads;
  } else if (RelayMaxThreads > kMaxRelayMaxThreads) {
    RelayMaxThreads = kMaxRelayMaxThreads;
  }
  return Ok();
}

bool Config::Hidden(std::string_view peer) const {
  return !peer.empty() &&
         std::find(HiddenDeviceIDs.begin(), HiddenDeviceIDs.end(), peer) != HiddenDeviceIDs.end();
}

SendNoticePreferences Config::SendNotices() const {
  return WindowsSendNotices.value_or(SendNoticePreferences{});
}

void Config::SetSendNotices(bool enabled, bool start, bool failure, bool success, bool sound) {
  WindowsSendNotices = SendNoticePreferences{enabled, start, failure, success, sound};
}

Result<Config> DefaultConfig() {
  Config c;
  c.DeviceID = GenerateDeviceID();
  c.DeviceName = defaultDeviceName();
  auto token = GenerateToken();
  if (!token) {
    return Fail(token.error());
  }
  c.Token = std::move(*token);
  c.SendLANOnly = true;
  c.DropPosition = {std::string(kDefaultDropEdge), kDefaultDropPercent};
  c.TaskbarScope = std::string(kDefaultTaskbarScope);
  c.TaskbarColor = std::string(kDefaultTaskbarColor);
  c.WindowsSendNotices = SendNoticePreferences{};
  return c;
}

Config NetworkConfig(const Config& c) {
  Config out = c.clone();
  if (out.Disconnect || !ValidServerURL(out.ServerURL)) {
    out.ServerURL.clear();
  }
  return out;
}

SendNoticeSettings ParseSendNoticeSettings(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object() || parsed->size() != 5) {
    return {};
  }
  static constexpr std::array<const char*, 5> kKeys = {"enabled", "start", "failure", "success",
                                                       "sound"};
  std::array<bool, 5> values{};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    auto it = parsed->find(kKeys[i]);
    if (it == parsed->end() || !it->is_boolean()) {
      return {};
    }
    values[i] = it->get<bool>();
  }
  return {values[0], values[1], values[2], values[3], values[4], true};
}

std::string GenerateDeviceID() {
  std::array<uint8_t, 4> bytes{};
  if (!SecureRandom(bytes)) {
    return std::string(kFallbackDeviceID);
  }
  return "win-" + HexEncode(bytes);
}

Result<std::string> GenerateToken() {
  std::array<uint8_t, 24> bytes{};
  if (auto st = SecureRandom(bytes); !st) {
    return Fail(Error::Wrap("generate token", st.error()));
  }
  return Base64UrlEncode(bytes);
}

std::string defaultDeviceName() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) {
    return std::string(kFallbackDeviceName);
  }
  std::string_view name = TrimSpace(std::string_view(buf.data()));
  if (name.empty()) {
    return std::string(kFallbackDeviceName);
  }
  return std::string(name);
}

}  // namespace murvane::config
