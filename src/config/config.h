// Config: every persisted setting of the client, one value per key of
// config.json, in the order of the keys in the file.
//
// A Config is a plain value: copies are deep (maps, lists and the notice
// record are duplicated), so a copy handed out by the store may be changed
// freely. Maps are std::map, so their keys are in ascending byte order.
// An absent map or list is the empty one: both are left out of the file under
// omitempty, and no rule tells them apart. The notice preferences are the one
// record whose absence is kept (std::nullopt), because an absent record and
// one with all five values false mean different things.
//
//   auto cfg = config::DefaultConfig();
//   if (!cfg) return Fail(cfg.error());
//   if (auto st = cfg->Normalize(); !st) return Fail(st.error());
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/result.h"

namespace murvane::config {

inline constexpr int64_t kDefaultLANPort = 18443;
inline constexpr int64_t kDefaultCacheRetentionDays = 7;
inline constexpr int64_t kDefaultCacheMaxMB = 2048;
inline constexpr int64_t kDefaultRelayMaxThreads = 6;
inline constexpr int64_t kMaxRelayMaxThreads = 12;
inline constexpr std::string_view kDefaultAccent = "indigo";
inline constexpr std::string_view kDefaultBatchMode = "atomic";
inline constexpr std::string_view kDefaultSingleImageMode = "bitmap";
inline constexpr std::string_view kDefaultQuickSendHotkey = "Ctrl+Shift+MouseLeft";
inline constexpr std::string_view kDefaultTaskbarScope = "all";
inline constexpr std::string_view kDefaultTaskbarColor = "#FF8A1F";
inline constexpr std::string_view kDefaultDropEdge = "top";
inline constexpr int64_t kDefaultDropPercent = 50;
inline constexpr std::string_view kFallbackDeviceID = "win-00000000";
inline constexpr std::string_view kFallbackDeviceName = "Windows-PC";

// Drop-zone position: an edge of the screen and the place along it.
struct DropPosition {
  std::string edge;     // "top", "left", "right" or "bottom"
  int64_t percent = 0;  // 0..100

  // The edge is one of the four words (exact, lower case), percent in 0..100.
  [[nodiscard]] bool Valid() const;
  // Both fields zero: the key is left out of the file.
  [[nodiscard]] bool IsZero() const { return edge.empty() && percent == 0; }

  friend bool operator==(const DropPosition&, const DropPosition&) = default;
};

// Which send notices are shown. Decoding fills absent keys with the defaults.
struct SendNoticePreferences {
  bool enabled = true;
  bool start = false;
  bool failure = true;
  bool success = true;
  bool sound = true;

  friend bool operator==(const SendNoticePreferences&, const SendNoticePreferences&) = default;
};

struct Config {
  bool MacNetworkInitialized = false;                       // mac_network_initialized
  std::map<std::string, bool> MacRemovedDeviceIDs;          // mac_removed_device_ids
  std::map<std::string, Route> Routes;                      // routes
  bool Disconnect = false;                                  // disconnect
  bool DisableClipboardWrite = false;                       // disable_clipboard_write
  uint64_t ReceiptEpoch = 0;                                // windows_receipt_epoch
  bool JoinedGroup = false;                                 // joined_group
  std::string ReceiveDir;                                   // receive_dir
  std::string Theme;                                        // theme
  config::DropPosition DropPosition;                        // windows_drop_position
  std::string Accent{kDefaultAccent};                       // accent
  std::string TaskbarScope;                                 // taskbar_scope
  std::string TaskbarColor;                                 // taskbar_color
  std::string DeviceID;                                     // device_id
  std::string DeviceName;                                   // device_name
  std::string ServerURL;                                    // server_url
  std::string Token;                                        // token
  int64_t LANPort = kDefaultLANPort;                        // lan_port
  std::string BatchMode{kDefaultBatchMode};                 // batch_mode
  std::string SingleImageMode{kDefaultSingleImageMode};     // single_image_mode
  int64_t CacheRetentionDays = kDefaultCacheRetentionDays;  // cache_retention_days
  int64_t CacheMaxMB = kDefaultCacheMaxMB;                  // cache_max_mb
  std::string DefaultTargetID;                              // default_target_id
  std::string DefaultPullID;                                // default_pull_id
  std::string PullBinding;                                  // pull_binding
  std::string PullFingerprint;                              // pull_fingerprint
  bool SendLANOnly = false;                                 // send_lan_only
  std::vector<std::string> HiddenDeviceIDs;                 // hidden_device_ids
  std::map<std::string, std::string> Aliases;               // device_aliases
  std::map<std::string, bool> Pinned;                       // pinned_devices
  std::string FilesKey;                                     // files_key
  std::string ClipboardKey;                                 // clipboard_key
  std::string PullKey;                                      // pull_key
  bool HotkeysGlobal = false;                               // hotkeys_global
  bool AutoSyncClipboardText = false;                       // auto_sync_clipboard_text
  bool AutoSyncClipboardImage = false;                      // auto_sync_clipboard_image
  bool HotkeyEnabled = true;                                // hotkey_enabled
  std::string QuickSendHotkey{kDefaultQuickSendHotkey};     // quick_send_hotkey
  int64_t RelayMaxThreads = kDefaultRelayMaxThreads;        // relay_max_threads
  std::optional<SendNoticePreferences> WindowsSendNotices;  // windows_send_notices
  std::map<std::string, PeerState> WindowsPeers;            // windows_peers
  uint64_t WindowsListVersion = 0;                          // windows_list_version
  uint64_t WindowsConfirm = 0;                              // windows_confirm
  std::string WindowsGroup;                                 // windows_group
  std::map<std::string, peerGroup> WindowsGroups;           // windows_groups

  // In memory only: raised when the pairing identity changes; 0 at start.
  uint64_t GroupGeneration = 0;

  // Applies the normalisation rules in order. Fails only when a token has to
  // be generated and the random source fails; the record is then partly
  // normalised and must not be saved.
  [[nodiscard]] Status Normalize();

  // A deep copy (every member is a value, so this is a plain copy).
  [[nodiscard]] Config clone() const { return *this; }

  // True when peer is non-empty and listed in hidden_device_ids.
  [[nodiscard]] bool Hidden(std::string_view peer) const;

  // The notice preferences, or the defaults when absent.
  [[nodiscard]] SendNoticePreferences SendNotices() const;
  void SetSendNotices(bool enabled, bool start, bool failure, bool success, bool sound);

  friend bool operator==(const Config&, const Config&) = default;
};

// The first-run record: decode defaults plus a new identity, LAN-only sends,
// the default drop position, taskbar options and notice preferences. Fails
// when no token can be generated.
[[nodiscard]] Result<Config> DefaultConfig();

// The record as the network code sees it: server_url emptied when the server
// is switched off or the address fails ValidServerURL.
[[nodiscard]] Config NetworkConfig(const Config& c);

// The five notice preferences from the desktop window's settings text.
struct SendNoticeSettings {
  bool enabled = false;
  bool start = false;
  bool failure = false;
  bool success = false;
  bool sound = false;
  bool ok = false;
};
[[nodiscard]] SendNoticeSettings ParseSendNoticeSettings(std::string_view text);

// True for an http or https address with a valid host (see server_url.cpp).
[[nodiscard]] bool ValidServerURL(std::string_view text);
// A server address without its trailing "/" characters.
[[nodiscard]] std::string_view TrimTrailingSlashes(std::string_view url);

// "win-" and 8 lower-case hex digits; "win-00000000" when there is no
// randomness to be had.
[[nodiscard]] std::string GenerateDeviceID();
// 24 random bytes, URL-safe Base64 without padding (32 characters). Fails
// when the random source fails: a token is never a fixed or derived value.
[[nodiscard]] Result<std::string> GenerateToken();
// The host name, trimmed; "Windows-PC" when there is none.
[[nodiscard]] std::string defaultDeviceName();

}  // namespace murvane::config
