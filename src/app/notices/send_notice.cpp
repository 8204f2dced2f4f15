/*
 * Turns the error that ended a send into at most one message for the user, and picks the text that
 * stands for a device in messages. An error is matched first against the silent ends, then against
 * the one error that has a hook of its own; the rest become a reason text for the hub or, with no
 * hub, for the balloon hook. Device labels come from the settings and are screened before use.
 */
#include "app/notices/send_notice.h"

#include "app/errors.h"
#include "app/messages.h"
#include "app/notices/notice_hub.h"
#include "app/notices/notice_messages.h"
#include "app/send/send_flow.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/text.h"

namespace murvane::app {

namespace {

constexpr std::string_view kFailedTitle = messages::kSendFailedTitle;

bool usableName(std::string_view name, const std::string& peer, const config::Config& cfg) {
  // The limit counts runes, not bytes: 40 Chinese characters (120 bytes) pass, 41 do not.
  if (name.empty() || name == peer || name == cfg.DeviceID || RuneCount(name) > 40) {
    return false;
  }
  if (!ValidUtf8(name) || name.find_first_of("/\\:") != std::string_view::npos) {
    return false;
  }
  // Steps by the width of the decoded rune, so a multi-byte character is tested once and as a
  // whole.
  for (size_t at = 0; at < name.size();) {
    auto r = DecodeRune(name, at);
    if (!IsPrint(r.rune)) {
      return false;
    }
    at += r.width;
  }
  return true;
}

}  // namespace

bool silentSendEnd(const Error& err) {
  return err.Is(ErrContextCanceled) || err.Is(errMerged) || err.Is(errExiting);
}

Result<std::string> randomNoticeKey() { return RandomHex(16); }

std::string noticeDevice(const std::string& peer, const config::Config& cfg) {
  std::string name;
  if (auto a = cfg.Aliases.find(peer); a != cfg.Aliases.end()) {
    name = std::string(TrimSpace(a->second));
  }
  // The route name is tried only when the alias is missing or blank. An alias "a/b" is not blank
  // but fails usableName, so the result is the fallback even if the route has a good name.
  if (name.empty()) {
    if (auto r = cfg.Routes.find(peer); r != cfg.Routes.end()) {
      name = std::string(TrimSpace(r->second.Name));
    }
  }
  return usableName(name, peer, cfg) ? name : std::string(messages::kNoticeDeviceFallback);
}

void windowsSends::noticeError(const Error& err) {
  if (silentSendEnd(err)) {
    return;
  }
  // Start-up binds the hook to the tray's no-online notice; without it
  // there is no tray to show one.
  if (err.Is(errNoOnline)) {
    if (noOnline) {
      noOnline();
    }
    return;
  }
  std::string reason = sendReason(err);
  if (reason.empty()) {
    reason = messages::kSendFailedDefault;
  }
  // Without a notice hub the balloon hook is the only way to tell the user.
  if (notices == nullptr) {
    if (notify) {
      notify(std::string(kFailedTitle), reason);
    }
    return;
  }
  noticeEvent e;
  e.scene = sceneFailure;
  e.title = std::string(notice_text::kSendFailed);
  e.status = reason;
  (void)notices->post(std::move(e));
}

}  // namespace murvane::app
