// The handler of notice addresses: "murvane-notice://open/<key>" opened by
// any application reaches this program as "--murvane-notice <address>".
//
// The handler is the desktop entry "murvane-notice.desktop" in the user's
// applications folder ($XDG_DATA_HOME, else ~/.local/share) naming the
// scheme's type, and the scheme's default in "$XDG_CONFIG_HOME/mimeapps.list"
// (else ~/.config), where GIO looks for it. The resident instance writes
// both at each start when they are missing or name another program; the
// rest of mimeapps.list is kept.
//
// Before a send notice offers its click, sendRegistered checks that both
// still lead to this very executable, the entry as a file and the default
// as GIO resolves it; a notice that fails is shown without its click.
//
//   if (auto st = platform::RegisterNoticeHandlerForCurrentUser(); !st)
//     Logf("register notice handler: {}", st.error().message());
//   bool clickable = platform::sendRegistered();
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/desktop_entry_file.h"

namespace murvane::platform {

inline constexpr std::string_view kNoticeHandlerID = "murvane-notice.desktop";
inline constexpr std::string_view kNoticeSchemeName = "murvane-notice";
inline constexpr std::string_view kNoticeSchemeType = "x-scheme-handler/murvane-notice";

// Where the two parts of the handler live.
struct NoticeHandlerPlace {
  std::filesystem::path entry;     // .../applications/murvane-notice.desktop
  std::filesystem::path mimeapps;  // .../mimeapps.list
};

// From the environment; fails "resolve data dir: %w" or "resolve config
// dir: %w".
[[nodiscard]] Result<NoticeHandlerPlace> NoticeHandlerForCurrentUser();

// The Exec value as the desktop reads it: the quoted executable, then
// "--murvane-notice %u".
[[nodiscard]] std::string NoticeCommand(const std::filesystem::path& executable);
// The whole entry file.
[[nodiscard]] std::string NoticeEntryText(const std::filesystem::path& executable);

// Writes what is missing or not executable's: the entry (atomic, 0644) and
// the scheme's default in mimeapps.list with its other lines kept. A
// mimeapps.list that is not a key file is left alone (an error).
[[nodiscard]] Status RegisterNoticeHandler(const NoticeHandlerPlace& place,
                                           const std::filesystem::path& executable);
// The same for the running executable and the current user's folders.
[[nodiscard]] Status RegisterNoticeHandlerForCurrentUser();

// The scheme's default application as GIO resolves it.
struct SchemeDefault {
  std::string id;           // the desktop file id
  std::string commandLine;  // its Exec value, field codes still in it
};
// The handler entry's keys; nullopt when it is no readable regular file.
using NoticeEntryRead = std::function<std::optional<DesktopEntryKeys>()>;
// The scheme's default; nullopt when there is none.
using SchemeDefaultRead = std::function<std::optional<SchemeDefault>()>;

// Whether the handler leads to executable exe (absolute, without ", % or
// NUL), in this order, the first failure deciding: the entry is named
// "Murvane", runs exactly NoticeCommand(exe), lists the scheme's type and
// does not start over D-Bus; the scheme's default has the entry's id and
// exactly that command line, whose first word, unquoted, is exe.
[[nodiscard]] bool sendRegistrationMatches(const std::string& exe, const NoticeEntryRead& entry,
                                           const SchemeDefaultRead& association);

// The first word of an Exec value, unquoted by the desktop entry rules;
// nullopt for an unterminated quote.
[[nodiscard]] std::optional<std::string> FirstExecWord(std::string_view exec);

// sendRegistrationMatches for the running executable, the current user's
// entry file and GIO's default for the scheme; false when any of them
// cannot be found.
[[nodiscard]] bool sendRegistered();

}  // namespace murvane::platform
