/*
 * Turns the commands of the settings pages into changes of the stored configuration or of the
 * user's system entries. setDesktopPreference goes through dispatch, which picks one setter by the
 * command's Action; the setter checks its input before it writes, so a refused value leaves the
 * store as it was. Autostart and "send to" are kept outside the store, and desktopSystemSettings
 * reads them back. desktopSettings saves the server, folder and name groups in a single update,
 * and for "connection" it compares the editor's binding inside that update.
 */
#include "desktop/preferences.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/startup/receive_folders.h"
#include "config/hotkeys.h"
#include "config/peer_groups.h"
#include "core/text.h"
#include "desktop/device_messages.h"
#include "desktop/preference_messages.h"

namespace murvane::desktop {

namespace {

// Both ends of these ranges are allowed. The port, cache-days and cache-size texts in prefmsg
// spell their limits out, so a changed bound needs its text changed as well; the thread text is
// built from the constants.
constexpr int64_t kMaxPort = 65535;
constexpr int64_t kMinThreads = 1;
constexpr int64_t kMaxThreads = config::kMaxRelayMaxThreads;
constexpr int64_t kMaxCacheDays = 365;
constexpr int64_t kMinCacheMB = 64;
constexpr int64_t kMaxCacheMB = 102400;

bool isOneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

std::string threadsRangeText() {
  return "中转线程数范围为 " + std::to_string(kMinThreads) + "–" + std::to_string(kMaxThreads);
}

// The answer of a change: nothing, or the store's error.
Status stored(const Result<config::Config>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

Status update(config::Store& store, const std::function<void(config::Config&)>& fn) {
  return stored(store.Update(fn));
}

// --- "hide" ---

// Hides or shows cmd.ID; false when it already is as asked.
bool applyHidden(config::Config& c, const app::command& cmd) {
  const bool hidden = c.Hidden(cmd.ID);
  // Adding only when the ID is not yet hidden keeps it from being listed twice.
  if (cmd.Flag && !hidden) {
    c.HiddenDeviceIDs.push_back(cmd.ID);
    return true;
  }
  // Showing a device again also hands it to AddWindowsPeer, with the name from its route, or an
  // empty name when no route is known.
  if (!cmd.Flag && hidden) {
    std::string name;
    if (auto route = c.Routes.find(cmd.ID); route != c.Routes.end()) name = route->second.Name;
    config::AddWindowsPeer(c, cmd.ID, name, "");
    std::erase(c.HiddenDeviceIDs, cmd.ID);
    return true;
  }
  // Nothing to change, such as hiding a device that is hidden already.
  return false;
}

Status setHidden(config::Store& store, const app::command& cmd) {
  // A device cannot hide itself, and an empty ID names no device.
  if (cmd.ID.empty() || cmd.ID == store.Get().DeviceID) {
    return Fail(messages::kChooseOtherDevice);
  }
  return app::updateDesktopPeerIf(
      store, [&](config::Config& c) { return applyHidden(c, cmd); }, cmd);
}

// --- "port", "threads" ---

Status setPort(config::Store& store, const app::command& cmd) {
  // The number travels in Mask, here as in setThreads. 0 is refused and 65535 is accepted.
  if (!inRange(cmd.Mask, 1, kMaxPort)) return Fail(prefmsg::kPortRange);
  return update(store, [&](config::Config& c) { c.LANPort = cmd.Mask; });
}

Status setThreads(config::Store& store, const app::command& cmd) {
  if (!inRange(cmd.Mask, kMinThreads, kMaxThreads)) return Fail(threadsRangeText());
  return update(store, [&](config::Config& c) { c.RelayMaxThreads = cmd.Mask; });
}

// --- "limits" ---

struct storageLimits {
  int64_t LANPort = 0;
  int64_t CacheDays = 0;
  int64_t CacheMB = 0;
  int64_t RelayThreads = 0;
};

// The four numbers of a limits text. Keys match without regard to case,
// other keys are ignored, a missing or null one reads 0; a value that is
// not an integer (1.5, "30", true) refuses the whole text.
std::optional<storageLimits> parseLimits(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  storageLimits out;
  // Each entry points into out, so decoding a value fills the result directly.
  const std::array<std::pair<std::string_view, int64_t*>, 4> fields = {{
      {"LANPort", &out.LANPort},
      {"CacheDays", &out.CacheDays},
      {"CacheMB", &out.CacheMB},
      {"RelayThreads", &out.RelayThreads},
  }};
  // Two spellings of one name share a slot and the later one wins: {"CacheMB": 64, "cachemb": 128}
  // gives 128.
  for (const auto& [key, value] : parsed->items()) {
    for (const auto& [name, slot] : fields) {
      if (!EqualFoldAscii(key, name)) continue;
      if (value.is_null()) {
        *slot = 0;
      } else if (!DecodeJson(value, name, *slot)) {
        return std::nullopt;
      }
    }
  }
  return out;
}

// An empty State saves all four numbers, "storage" only the two cache ones. A field missing from
// the text was read as 0, which lies below every minimum here, so a missing number that is needed
// is refused by its range check and never stored. With "storage" the port and thread numbers may
// be missing or out of range, but one that is not an integer still refuses the text.
Status setLimits(config::Store& store, const app::command& cmd) {
  auto limits = parseLimits(cmd.Value);
  if (!limits) return Fail(prefmsg::kLimitsIntegers);
  if (!cmd.State.empty() && cmd.State != "storage") return Fail(prefmsg::kUnknownStorage);
  const bool all = cmd.State.empty();
  if (all && !inRange(limits->LANPort, 1, kMaxPort)) return Fail(prefmsg::kPortRange);
  if (!inRange(limits->CacheDays, 1, kMaxCacheDays)) return Fail(prefmsg::kCacheDaysRange);
  if (!inRange(limits->CacheMB, kMinCacheMB, kMaxCacheMB)) return Fail(prefmsg::kCacheMBRange);
  if (all && !inRange(limits->RelayThreads, kMinThreads, kMaxThreads)) {
    return Fail(threadsRangeText());
  }
  // One update for the whole set, so the numbers are saved together.
  return update(store, [&](config::Config& c) {
    c.CacheRetentionDays = limits->CacheDays;
    c.CacheMaxMB = limits->CacheMB;
    if (all) {
      c.LANPort = limits->LANPort;
      c.RelayMaxThreads = limits->RelayThreads;
    }
  });
}

// --- "toggle" ---

Status setSwitch(config::Store& store, const app::command& cmd, const systemEntries* entries) {
  const bool on = cmd.Flag;
  const std::string& id = cmd.ID;
  // These two answer with the system entry's own status and leave the store alone. Without entries
  // from the caller, those of the current user are looked up.
  if (id == "autostart" || id == "sendTo") {
    const systemEntries current = entries ? *entries : currentUserEntries();
    return (id == "autostart" ? current.autostart : current.sendTo).SetEnabled(on);
  }
  // The branches only choose the change. An unknown ID returns before the store is touched.
  std::function<void(config::Config&)> change;
  if (id == "disconnect") {
    change = [on](config::Config& c) { c.Disconnect = on; };
  } else if (id == "lanOnly") {
    change = [on](config::Config& c) { c.SendLANOnly = on; };
  } else if (id == "autoCopy") {
    // The stored setting has the opposite sense: switching autoCopy on stores false.
    change = [on](config::Config& c) { c.DisableClipboardWrite = !on; };
  } else if (id == "atomic") {
    change = [on](config::Config& c) { c.BatchMode = on ? "atomic" : "immediate"; };
  } else if (id == "bitmap") {
    change = [on](config::Config& c) { c.SingleImageMode = on ? "bitmap" : "file"; };
  } else if (id == "dragEnabled") {
    change = [on](config::Config& c) { c.HotkeyEnabled = on; };
  } else {
    return Fail(prefmsg::kUnknownSwitch);
  }
  return update(store, change);
}

// --- "appearance" ---

Status setAppearance(config::Store& store, const app::command& cmd) {
  const std::string& theme = cmd.Value;
  const std::string& accent = cmd.State;
  // An empty theme passes only when an accent is given. Theme "" with accent "teal" changes the
  // accent alone, while both empty is refused as an invalid theme.
  if ((!theme.empty() || accent.empty()) && !isOneOf(theme, {"system", "dark", "light"})) {
    return Fail(prefmsg::kInvalidTheme);
  }
  if (!accent.empty() && !isOneOf(accent, {"indigo", "violet", "teal", "green", "rose", "amber"})) {
    return Fail(prefmsg::kInvalidAccent);
  }
  // A part left empty keeps its stored value.
  return update(store, [&](config::Config& c) {
    if (!theme.empty()) c.Theme = theme;
    if (!accent.empty()) c.Accent = accent;
  });
}

// --- "dragSettings" ---

Status setDragSettings(config::Store& store, const app::command& cmd) {
  // A gesture that is given must be valid even when dragging is being switched off. An empty or
  // blank one is accepted only with Flag false, and the stored gesture then stays for later.
  // Switching on needs a gesture in the command itself; the stored one is not consulted.
  std::string gesture(TrimSpace(cmd.Value));
  if (!gesture.empty()) {
    auto spec = config::ParseHotkey(gesture);
    if (!spec || !spec->IsDragTrigger()) return Fail(prefmsg::kInvalidDragGesture);
    // The canonical form is stored, not the text as it was typed.
    gesture = spec->Canonical();
  }
  if (cmd.Flag && gesture.empty()) return Fail(prefmsg::kNeedDragGesture);
  return update(store, [&](config::Config& c) {
    c.HotkeyEnabled = cmd.Flag;
    if (!gesture.empty()) c.QuickSendHotkey = gesture;
  });
}

// --- "taskbarSettings" ---

bool validTaskbarColor(std::string_view c) {
  // "#1a2b3c" passes and "#1a2" does not. The size is tested first, so c[0] is never read from an
  // empty text, and the cast is needed because isxdigit is undefined for negative char values.
  return c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), [](char ch) {
           return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
         });
}

Status setTaskbar(config::Store& store, const app::command& cmd) {
  if (!isOneOf(cmd.Value, {"all", "send", "receive"}) || !validTaskbarColor(cmd.State)) {
    return Fail(prefmsg::kInvalidTaskbar);
  }
  std::string colour = cmd.State;
  // Colours are stored in upper case: "#1a2b3c" becomes "#1A2B3C".
  std::transform(colour.begin(), colour.end(), colour.begin(), [](char ch) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  });
  return update(store, [&](config::Config& c) {
    c.TaskbarScope = cmd.Value;
    c.TaskbarColor = colour;
  });
}

// --- "sendNoticeSettings" ---

Status setSendNotices(config::Store& store, const app::command& cmd) {
  const config::SendNoticeSettings s = config::ParseSendNoticeSettings(cmd.Value);
  if (!s.ok) return Fail(prefmsg::kInvalidSendNotices);
  return update(store, [&](config::Config& c) {
    // The five switches are replaced together; ok only tells whether the text could be parsed and
    // is not stored.
    c.WindowsSendNotices = config::SendNoticePreferences{.enabled = s.enabled,
                                                         .start = s.start,
                                                         .failure = s.failure,
                                                         .success = s.success,
                                                         .sound = s.sound};
  });
}

// entries matters to "toggle" alone; null means the current user's entries.
Status dispatch(config::Store& store, const app::command& cmd, const systemEntries* entries) {
  const std::string_view a = cmd.Action;
  if (a == app::kActionHide) return setHidden(store, cmd);
  if (a == "port") return setPort(store, cmd);
  if (a == "threads") return setThreads(store, cmd);
  if (a == "limits") return setLimits(store, cmd);
  if (a == "toggle") return setSwitch(store, cmd, entries);
  if (a == "appearance") return setAppearance(store, cmd);
  if (a == "dragSettings") return setDragSettings(store, cmd);
  if (a == "taskbarSettings") return setTaskbar(store, cmd);
  if (a == "sendNoticeSettings") return setSendNotices(store, cmd);
  return Fail(messages::kUnknownPreference);
}

// --- "settings" ---

struct settingsGroups {
  bool network = false;
  bool directory = false;
  bool name = false;
};

// "connection" and "network" give the same group here, and desktopSettings tells them apart by
// State. nullopt marks an unknown page, which differs from the empty State that selects all three
// groups.
std::optional<settingsGroups> groupsOf(std::string_view state) {
  if (state == "connection" || state == "network") return settingsGroups{.network = true};
  if (state == "directory") return settingsGroups{.directory = true};
  if (state == "rename") return settingsGroups{.name = true};
  if (state == "local") return settingsGroups{.directory = true, .name = true};
  if (state.empty()) return settingsGroups{.network = true, .directory = true, .name = true};
  return std::nullopt;
}

// The path with redundant separators and dot elements removed lexically,
// and no trailing separator but for the root itself.
std::string cleanPath(const std::string& path) {
  // "/srv/a/../b//" normalizes to "/srv/b/" and the loop then makes it "/srv/b". The size test
  // keeps "/" from becoming empty. Nothing is looked up on disk, so symbolic links are not
  // resolved.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

systemEntries currentUserEntries() {
  return {platform::Autostart::ForCurrentUser(), platform::SendToEntry::ForCurrentUser()};
}

Status setDesktopPreference(config::Store& store, const app::command& cmd) {
  return dispatch(store, cmd, nullptr);
}

// Works on the caller's entries instead of the current user's. They are used only during the call,
// so a temporary will do.
Status setDesktopPreference(config::Store& store, const app::command& cmd,
                            const systemEntries& entries) {
  return dispatch(store, cmd, &entries);
}

Result<OrderedJson> desktopSystemSettings() { return desktopSystemSettings(currentUserEntries()); }

// Both states or an error: if either cannot be read, the answer names that one and keeps the
// original error as its cause. Autostart is read first, so its error wins when both fail.
Result<OrderedJson> desktopSystemSettings(const systemEntries& entries) {
  auto autostart = entries.autostart.IsEnabled();
  if (!autostart) {
    return Fail(Error::WithCause(prefmsg::kReadAutostartFailed + autostart.error().message(),
                                 autostart.error()));
  }
  auto sendTo = entries.sendTo.IsEnabled();
  if (!sendTo) {
    return Fail(
        Error::WithCause(prefmsg::kReadSendToFailed + sendTo.error().message(), sendTo.error()));
  }
  OrderedJson out = OrderedJson::object();
  out["autostart"] = *autostart;
  out["sendTo"] = *sendTo;
  return out;
}

// The meaning of Address depends on State: for "connection" it is the server address the editor
// was opened with, for the pages with a folder it is the new folder. No State selects both uses.
// The new server address is in Value.
Result<OrderedJson> desktopSettings(config::Store& store, const app::command& cmd,
                                    const std::filesystem::path& stagingRoot) {
  // 1.
  auto groups = groupsOf(cmd.State);
  if (!groups) return Fail(prefmsg::kUnknownSettingsPage);
  // "connection" differs from "network" in three ways: it checks the editor's binding, leaves
  // Disconnect alone and answers with the new binding.
  const bool connection = cmd.State == "connection";
  // 2.
  const std::string token(TrimSpace(cmd.Token));
  const std::string alias(TrimSpace(cmd.Alias));
  // 3. An empty address means no server: LAN only.
  if (groups->network && !cmd.Value.empty() && !config::ValidServerURL(cmd.Value)) {
    return Fail(prefmsg::kInvalidServerURL);
  }
  // 4.
  if (cmd.State == "rename" && alias.empty()) return Fail(prefmsg::kNeedDeviceName);
  // 5.
  std::string dir;
  if (groups->directory) {
    // An empty path is not absolute, so it is refused here too.
    if (!std::filesystem::path(cmd.Address).is_absolute()) {
      return Fail(prefmsg::kNeedAbsoluteDir);
    }
    // Cleaned before it is prepared, so the folder that is prepared and the one that is stored are
    // the same text. A failure to prepare it returns before the update, and nothing is saved, not
    // even the other groups.
    dir = cleanPath(cmd.Address);
    if (auto st = app::prepareReceiveDir(stagingRoot, dir, true); !st) return Fail(st.error());
  }
  // 6. The editor's binding is checked again inside the update, so a change
  // made by another window meanwhile is refused, not overwritten.
  bool stale = false;
  auto next = store.updateIf([&](config::Config& c) {
    if (groups->network) {
      if (connection) {
        // The sign is tested before the cast, as -1 would turn into 18446744073709551615 instead
        // of being recognized as no valid generation.
        if (cmd.Version < 0 || static_cast<uint64_t>(cmd.Version) != c.GroupGeneration ||
            cmd.Address != c.ServerURL) {
          stale = true;
          return false;
        }
      } else {
        c.Disconnect = cmd.Flag;
      }
      c.ServerURL = cmd.Value;
      // A blank token keeps the stored one, so saving another address does not clear it.
      if (!token.empty()) c.Token = token;
    }
    if (groups->directory) c.ReceiveDir = dir;
    // A blank name is refused only on the "rename" page; with the other pages it leaves the device
    // name unchanged.
    if (groups->name && !alias.empty()) c.DeviceName = alias;
    return true;
  });
  // A refusal inside the update is not an error of the store, so it is carried out in stale and
  // looked at after the store's own errors.
  if (!next) return Fail(next.error());
  if (stale) return Fail(prefmsg::kChangedServer);
  // 7.
  if (!connection) return OrderedJson();
  OrderedJson out = OrderedJson::object();
  // Read from the configuration as saved, so the editor can send this pair back as its binding for
  // the next change.
  out["address"] = next->ServerURL;
  out["version"] = next->GroupGeneration;
  return out;
}

}  // namespace murvane::desktop
