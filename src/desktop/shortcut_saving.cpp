#include "desktop/shortcut_saving.h"

#include <array>
#include <optional>
#include <string>

#include "config/hotkeys.h"
#include "core/json.h"
#include "desktop/preference_messages.h"

namespace murvane::desktop {

namespace {

struct shortcutRequest {
  std::string files;
  std::string clipboard;
  std::string pull;
  bool global = false;
  bool confirmed = false;
};

constexpr std::array<const char*, 5> kKeys = {"files", "clipboard", "pull", "global", "confirmed"};

// Both decodings: the five keys present and not null, no other key, then
// three texts and two booleans.
std::optional<shortcutRequest> decodeRequest(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object() || parsed->size() != kKeys.size()) return std::nullopt;
  for (const char* key : kKeys) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return std::nullopt;
  }
  const OrderedJson& j = *parsed;
  if (!j["files"].is_string() || !j["clipboard"].is_string() || !j["pull"].is_string() ||
      !j["global"].is_boolean() || !j["confirmed"].is_boolean()) {
    return std::nullopt;
  }
  return shortcutRequest{j["files"].get<std::string>(), j["clipboard"].get<std::string>(),
                         j["pull"].get<std::string>(), j["global"].get<bool>(),
                         j["confirmed"].get<bool>()};
}

bool sameShortcuts(const config::Config& a, const config::Config& b) {
  return a.FilesKey == b.FilesKey && a.ClipboardKey == b.ClipboardKey && a.PullKey == b.PullKey &&
         a.HotkeysGlobal == b.HotkeysGlobal;
}

// The save run by the shortcut service between detaching the old
// registrations and committing the new ones.
Status saveIfUnchanged(config::Store& store, const config::Config& current,
                       const config::Config& next) {
  bool changed = false;
  auto saved = store.updateIf([&](config::Config& c) {
    if (!sameShortcuts(c, current)) {
      changed = true;
      return false;
    }
    c.FilesKey = next.FilesKey;
    c.ClipboardKey = next.ClipboardKey;
    c.PullKey = next.PullKey;
    c.HotkeysGlobal = next.HotkeysGlobal;
    return true;
  });
  if (!saved) return Fail(prefmsg::kSaveShortcutsFailed);
  if (changed) return Fail(prefmsg::kShortcutsChanged);
  return Ok();
}

}  // namespace

Status saveShortcuts(shortcutSaver& saver, config::Store& store, std::string_view request) {
  // 1, 2.
  auto req = decodeRequest(request);
  if (!req) return Fail(prefmsg::kInvalidShortcuts);
  // 3.
  auto texts = config::ValidateShortcuts(req->files, req->clipboard, req->pull);
  if (!texts) return Fail(texts.error());
  // 4.
  if (!saver.apply) return Fail(prefmsg::kShortcutsUnavailable);
  // 5.
  std::lock_guard lock(saver.mu);
  // 6.
  const config::Config current = store.Get();
  config::Config next = current;
  next.FilesKey = texts->files;
  next.ClipboardKey = texts->clipboard;
  next.PullKey = texts->pull;
  next.HotkeysGlobal = req->global;
  // 7. Keeping an unchanged global set needs no new confirmation.
  if (req->global && !req->confirmed && !sameShortcuts(current, next)) {
    return Fail(prefmsg::kConfirmGlobal);
  }
  // 8.
  return saver.apply(next,
                     [&store, current, next] { return saveIfUnchanged(store, current, next); });
}

}  // namespace murvane::desktop
