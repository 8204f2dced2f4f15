#include "config/config_json.h"

#include <array>

namespace murvane::config {
namespace {

// Sets key only when the value is not empty (the omitempty rule).
void PutString(OrderedJson& o, const char* key, const std::string& v, bool omit_empty) {
  if (!omit_empty || !v.empty()) {
    o[key] = v;
  }
}
template <typename Int>
void PutInt(OrderedJson& o, const char* key, Int v, bool omit_empty) {
  if (!omit_empty || v != 0) {
    o[key] = v;
  }
}
void PutBool(OrderedJson& o, const char* key, bool v, bool omit_empty) {
  if (!omit_empty || v) {
    o[key] = v;
  }
}

template <typename T>
OrderedJson MapToJson(const std::map<std::string, T>& m) {
  OrderedJson o = OrderedJson::object();
  // std::map iterates in byte order, which is the order of the file.
  for (const auto& [key, value] : m) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
      o[key] = value;
    } else {
      o[key] = ToJson(value);
    }
  }
  return o;
}

template <typename T>
void PutMap(OrderedJson& o, const char* key, const std::map<std::string, T>& m) {
  if (!m.empty()) {
    o[key] = MapToJson(m);
  }
}

void PutList(OrderedJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& s : v) {
      a.push_back(s);
    }
    o[key] = std::move(a);
  }
}

}  // namespace

OrderedJson ToJson(const Policy& p) {
  OrderedJson o = OrderedJson::object();
  o["mask"] = p.Mask;
  o["a"] = p.A;
  o["b"] = p.B;
  o["at"] = p.At;
  o["source"] = p.Source;
  return o;
}

OrderedJson ToJson(const Route& r) {
  OrderedJson o = OrderedJson::object();
  o["rev"] = r.Revision;
  o["mask"] = r.Mask;
  PutInt(o, "edit", r.Edit, true);
  PutString(o, "waiting", r.Waiting, true);
  PutString(o, "address", r.Address, true);
  PutString(o, "fingerprint", r.Fingerprint, true);
  PutString(o, "name", r.Name, true);
  PutInt(o, "a", r.A, true);
  PutInt(o, "b", r.B, true);
  PutInt(o, "at", r.At, true);
  PutString(o, "source", r.Source, true);
  PutInt(o, "conflict", r.Conflict, true);
  PutInt(o, "other_a", r.OtherA, true);
  PutInt(o, "other_b", r.OtherB, true);
  return o;
}

OrderedJson ToJson(const PeerState& s) {
  OrderedJson o = OrderedJson::object();
  o["version"] = s.Version;
  PutInt(o, "last_removal", s.LastRemoval, true);
  PutBool(o, "removed", s.Removed, true);
  PutBool(o, "added", s.Added, true);
  PutString(o, "name", s.Name, true);
  PutString(o, "platform", s.Platform, true);
  return o;
}

OrderedJson ToJson(const peerGroup& g) {
  OrderedJson o = OrderedJson::object();
  PutMap(o, "peers", g.Peers);
  PutList(o, "hidden", g.Hidden);
  PutMap(o, "aliases", g.Aliases);
  PutMap(o, "pinned", g.Pinned);
  PutMap(o, "routes", g.Routes);
  PutString(o, "target", g.Target, true);
  PutInt(o, "confirm", g.Confirm, true);
  return o;
}

OrderedJson ToJson(const DropPosition& d) {
  OrderedJson o = OrderedJson::object();
  o["edge"] = d.edge;
  o["percent"] = d.percent;
  return o;
}

OrderedJson ToJson(const SendNoticePreferences& n) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = n.enabled;
  o["start"] = n.start;
  o["failure"] = n.failure;
  o["success"] = n.success;
  o["sound"] = n.sound;
  return o;
}

OrderedJson ToJson(const Config& c) {
  OrderedJson o = OrderedJson::object();
  PutBool(o, "mac_network_initialized", c.MacNetworkInitialized, true);
  PutMap(o, "mac_removed_device_ids", c.MacRemovedDeviceIDs);
  PutMap(o, "routes", c.Routes);
  PutBool(o, "disconnect", c.Disconnect, true);
  PutBool(o, "disable_clipboard_write", c.DisableClipboardWrite, true);
  PutInt(o, "windows_receipt_epoch", c.ReceiptEpoch, true);
  PutBool(o, "joined_group", c.JoinedGroup, true);
  PutString(o, "receive_dir", c.ReceiveDir, true);
  PutString(o, "theme", c.Theme, true);
  if (!c.DropPosition.IsZero()) {
    o["windows_drop_position"] = ToJson(c.DropPosition);
  }
  PutString(o, "accent", c.Accent, true);
  PutString(o, "taskbar_scope", c.TaskbarScope, true);
  PutString(o, "taskbar_color", c.TaskbarColor, true);
  PutString(o, "device_id", c.DeviceID, false);
  PutString(o, "device_name", c.DeviceName, false);
  PutString(o, "server_url", c.ServerURL, false);
  PutString(o, "token", c.Token, false);
  PutInt(o, "lan_port", c.LANPort, false);
  PutString(o, "batch_mode", c.BatchMode, false);
  PutString(o, "single_image_mode", c.SingleImageMode, false);
  PutInt(o, "cache_retention_days", c.CacheRetentionDays, false);
  PutInt(o, "cache_max_mb", c.CacheMaxMB, false);
  PutString(o, "default_target_id", c.DefaultTargetID, true);
  PutString(o, "default_pull_id", c.DefaultPullID, true);
  PutString(o, "pull_binding", c.PullBinding, true);
  PutString(o, "pull_fingerprint", c.PullFingerprint, true);
  PutBool(o, "send_lan_only", c.SendLANOnly, true);
  PutList(o, "hidden_device_ids", c.HiddenDeviceIDs);
  PutMap(o, "device_aliases", c.Aliases);
  PutMap(o, "pinned_devices", c.Pinned);
  PutString(o, "files_key", c.FilesKey, true);
  PutString(o, "clipboard_key", c.ClipboardKey, true);
  PutString(o, "pull_key", c.PullKey, false);
  PutBool(o, "hotkeys_global", c.HotkeysGlobal, false);
  PutBool(o, "auto_sync_clipboard_text", c.AutoSyncClipboardText, false);
  PutBool(o, "auto_sync_clipboard_image", c.AutoSyncClipboardImage, false);
  PutBool(o, "hotkey_enabled", c.HotkeyEnabled, false);
  PutString(o, "quick_send_hotkey", c.QuickSendHotkey, false);
  PutInt(o, "relay_max_threads", c.RelayMaxThreads, false);
  if (c.WindowsSendNotices) {
    o["windows_send_notices"] = ToJson(*c.WindowsSendNotices);
  }
  PutMap(o, "windows_peers", c.WindowsPeers);
  PutInt(o, "windows_list_version", c.WindowsListVersion, true);
  PutInt(o, "windows_confirm", c.WindowsConfirm, true);
  PutString(o, "windows_group", c.WindowsGroup, true);
  PutMap(o, "windows_groups", c.WindowsGroups);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, Policy& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  Status st = ReadField(v, "mask", out.Mask, where);
  if (st) st = ReadField(v, "a", out.A, where);
  if (st) st = ReadField(v, "b", out.B, where);
  if (st) st = ReadField(v, "at", out.At, where);
  if (st) st = ReadField(v, "source", out.Source, where);
  return st;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, Route& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  Status st = ReadField(v, "rev", out.Revision, where);
  if (st) st = ReadField(v, "mask", out.Mask, where);
  if (st) st = ReadField(v, "edit", out.Edit, where);
  if (st) st = ReadField(v, "waiting", out.Waiting, where);
  if (st) st = ReadField(v, "address", out.Address, where);
  if (st) st = ReadField(v, "fingerprint", out.Fingerprint, where);
  if (st) st = ReadField(v, "name", out.Name, where);
  if (st) st = ReadField(v, "a", out.A, where);
  if (st) st = ReadField(v, "b", out.B, where);
  if (st) st = ReadField(v, "at", out.At, where);
  if (st) st = ReadField(v, "source", out.Source, where);
  if (st) st = ReadField(v, "conflict", out.Conflict, where);
  if (st) st = ReadField(v, "other_a", out.OtherA, where);
  if (st) st = ReadField(v, "other_b", out.OtherB, where);
  return st;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, PeerState& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  Status st = ReadField(v, "version", out.Version, where);
  if (st) st = ReadField(v, "last_removal", out.LastRemoval, where);
  if (st) st = ReadField(v, "removed", out.Removed, where);
  if (st) st = ReadField(v, "added", out.Added, where);
  if (st) st = ReadField(v, "name", out.Name, where);
  if (st) st = ReadField(v, "platform", out.Platform, where);
  return st;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, peerGroup& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  Status st = ReadField(v, "peers", out.Peers, where);
  if (st) st = ReadField(v, "hidden", out.Hidden, where);
  if (st) st = ReadField(v, "aliases", out.Aliases, where);
  if (st) st = ReadField(v, "pinned", out.Pinned, where);
  if (st) st = ReadField(v, "routes", out.Routes, where);
  if (st) st = ReadField(v, "target", out.Target, where);
  if (st) st = ReadField(v, "confirm", out.Confirm, where);
  return st;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, DropPosition& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  Status st = ReadField(v, "edge", out.edge, where);
  if (st) st = ReadField(v, "percent", out.percent, where);
  return st;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, SendNoticePreferences& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  SendNoticePreferences prefs;  // absent keys take the defaults
  Status st = ReadField(v, "enabled", prefs.enabled, where);
  if (st) st = ReadField(v, "start", prefs.start, where);
  if (st) st = ReadField(v, "failure", prefs.failure, where);
  if (st) st = ReadField(v, "success", prefs.success, where);
  if (st) st = ReadField(v, "sound", prefs.sound, where);
  if (st) out = prefs;
  return st;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, Config& c) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  // Field errors name the key as "config.<key>".
  auto f = [&](const char* key, auto& field) { return ReadField(v, key, field, where); };
  Status st = f("mac_network_initialized", c.MacNetworkInitialized);
  if (st) st = f("mac_removed_device_ids", c.MacRemovedDeviceIDs);
  if (st) st = f("routes", c.Routes);
  if (st) st = f("disconnect", c.Disconnect);
  if (st) st = f("disable_clipboard_write", c.DisableClipboardWrite);
  if (st) st = f("windows_receipt_epoch", c.ReceiptEpoch);
  if (st) st = f("joined_group", c.JoinedGroup);
  if (st) st = f("receive_dir", c.ReceiveDir);
  if (st) st = f("theme", c.Theme);
  if (st) st = f("windows_drop_position", c.DropPosition);
  if (st) st = f("accent", c.Accent);
  if (st) st = f("taskbar_scope", c.TaskbarScope);
  if (st) st = f("taskbar_color", c.TaskbarColor);
  if (st) st = f("device_id", c.DeviceID);
  if (st) st = f("device_name", c.DeviceName);
  if (st) st = f("server_url", c.ServerURL);
  if (st) st = f("token", c.Token);
  if (st) st = f("lan_port", c.LANPort);
  if (st) st = f("batch_mode", c.BatchMode);
  if (st) st = f("single_image_mode", c.SingleImageMode);
  if (st) st = f("cache_retention_days", c.CacheRetentionDays);
  if (st) st = f("cache_max_mb", c.CacheMaxMB);
  if (st) st = f("default_target_id", c.DefaultTargetID);
  if (st) st = f("default_pull_id", c.DefaultPullID);
  if (st) st = f("pull_binding", c.PullBinding);
  if (st) st = f("pull_fingerprint", c.PullFingerprint);
  if (st) st = f("send_lan_only", c.SendLANOnly);
  if (st) st = f("hidden_device_ids", c.HiddenDeviceIDs);
  if (st) st = f("device_aliases", c.Aliases);
  if (st) st = f("pinned_devices", c.Pinned);
  if (st) st = f("files_key", c.FilesKey);
  if (st) st = f("clipboard_key", c.ClipboardKey);
  if (st) st = f("pull_key", c.PullKey);
  if (st) st = f("hotkeys_global", c.HotkeysGlobal);
  if (st) st = f("auto_sync_clipboard_text", c.AutoSyncClipboardText);
  if (st) st = f("auto_sync_clipboard_image", c.AutoSyncClipboardImage);
  if (st) st = f("hotkey_enabled", c.HotkeyEnabled);
  if (st) st = f("quick_send_hotkey", c.QuickSendHotkey);
  if (st) st = f("relay_max_threads", c.RelayMaxThreads);
  if (st) st = f("windows_send_notices", c.WindowsSendNotices);
  if (st) st = f("windows_peers", c.WindowsPeers);
  if (st) st = f("windows_list_version", c.WindowsListVersion);
  if (st) st = f("windows_confirm", c.WindowsConfirm);
  if (st) st = f("windows_group", c.WindowsGroup);
  if (st) st = f("windows_groups", c.WindowsGroups);
  return st;
}

std::string EncodeConfig(const Config& c) {
  return WriteJson(ToJson(c), JsonStyle{.indent = true, .final_newline = true});
}

Result<DecodedConfig> unmarshalConfigWithDefaults(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) {
    return Fail(parsed.error());
  }
  DecodedConfig out;
  if (auto st = DecodeJson(*parsed, "config", out.config); !st) {
    return Fail(st.error());
  }

  // Which of the keys that older files lack are there at all (a null counts
  // as present, as it does for any decoder of a generic object).
  static constexpr std::array<const char*, 4> kLateKeys = {"hotkey_enabled", "quick_send_hotkey",
                                                           "relay_max_threads", "hotkeys_global"};
  std::array<bool, 4> present{};
  for (size_t i = 0; i < kLateKeys.size(); ++i) {
    present[i] = parsed->is_object() && parsed->contains(kLateKeys[i]);
  }
  bool hotkeys_global_present = present[3];

  Config before = out.config.clone();
  if (auto st = out.config.Normalize(); !st) {
    return Fail(st.error());
  }
  if (!hotkeys_global_present) {
    out.config.HotkeysGlobal = !out.config.FilesKey.empty() || !out.config.ClipboardKey.empty();
  }
  bool all_present = present[0] && present[1] && present[2] && present[3];
  out.changed = !(out.config == before) || !all_present;
  return out;
}

}  // namespace murvane::config
