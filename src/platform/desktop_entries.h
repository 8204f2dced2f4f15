// Autostart and "Send to": the two desktop entries by which the session
// starts Murvane at log-in and file managers offer "send with Murvane".
//
// Autostart is "$XDG_CONFIG_HOME/autostart/Murvane.desktop" (else
// ~/.config/autostart/...) running the executable with "--tray"; it counts
// as on the way a desktop reads it at log-in: a readable entry whose Exec is
// not blank and that is neither Hidden=true nor
// X-GNOME-Autostart-enabled=false. The send-to entry is
// "$XDG_DATA_HOME/applications/murvane-sendto.desktop" (else
// ~/.local/share/applications/...) running it with "--send %F" for any
// file, hidden from menus, with its description, the executable's folder as
// working folder and the application icon (written into the user's hicolor
// theme); it is on when a file is there. Both are written atomically in
// this process; the executable's path is quoted as Desktop Entry files
// require, so a path with spaces, quotes, "$" or "%" runs as it is.
// Removing a missing entry is no error. Without an absolute XDG folder or
// HOME, or without a readable /proc/self/exe, nothing is written and the
// operations fail with their own texts.
//
//   auto autostart = platform::Autostart::ForCurrentUser();
//   if (auto st = autostart.SetEnabled(true); !st) Logf("enable autostart: {}",
//   st.error().message());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace murvane::platform {

// One desktop entry file that is either present (enabled) or not.
class DesktopEntry {
 public:
  enum class Kind { kAutostart, kSendTo };

  [[nodiscard]] Result<bool> IsEnabled() const;
  // On replaces the whole entry; off removes it.
  [[nodiscard]] Status SetEnabled(bool enabled) const;
  // Empty when the folder could not be resolved.
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  // What SetEnabled(true) writes.
  [[nodiscard]] const std::string& contents() const { return contents_; }
  // Further files written with the entry (the send-to icon), path and bytes.
  [[nodiscard]] const std::vector<std::pair<std::filesystem::path, std::string>>& companions()
      const {
    return companions_;
  }

 private:
  friend class Autostart;
  friend class SendToEntry;
  DesktopEntry(Kind kind, std::filesystem::path file, std::string contents)
      : kind_(kind), file_(std::move(file)), contents_(std::move(contents)) {}
  explicit DesktopEntry(Kind kind) : kind_(kind) {}

  Result<bool> autostartEnabled() const;
  Result<bool> sendToEnabled() const;
  Status setAutostart(bool enabled) const;
  Status setSendTo(bool enabled) const;

  Kind kind_;
  std::filesystem::path file_;
  std::string contents_;
  std::vector<std::pair<std::filesystem::path, std::string>> companions_;
  // Set when the folder or the executable could not be resolved.
  std::optional<Error> placeError_;
  std::optional<Error> exeError_;
};

class Autostart {
 public:
  // For the running executable and the current user's folders.
  [[nodiscard]] static DesktopEntry ForCurrentUser();
  [[nodiscard]] static DesktopEntry For(const std::filesystem::path& configHome,
                                        const std::filesystem::path& executable);
};

class SendToEntry {
 public:
  [[nodiscard]] static DesktopEntry ForCurrentUser();
  [[nodiscard]] static DesktopEntry For(const std::filesystem::path& dataHome,
                                        const std::filesystem::path& executable);
};

// The running executable from link (the /proc/self/exe form). A path that
// ends " (deleted)" (the program was replaced while it runs) is used
// without the suffix only when that file is an executable regular file.
// Fails "resolve executable path: %w".
[[nodiscard]] Result<std::filesystem::path> ResolveExecutable(
    const std::filesystem::path& link = "/proc/self/exe");

// The user's XDG folders: the variable when it holds an absolute path, else
// the fallback under an absolute HOME; an error naming both otherwise.
[[nodiscard]] Result<std::filesystem::path> UserConfigHome();
[[nodiscard]] Result<std::filesystem::path> UserDataHome();

// One word of an Exec line as the desktop unquotes it: in double quotes
// with ", `, $ and \ escaped and % doubled.
[[nodiscard]] std::string QuoteExecWord(std::string_view arg);
// A Desktop Entry string value: backslash and control characters escaped,
// a leading blank as \s.
[[nodiscard]] std::string EscapeEntryString(std::string_view value);
// An argument of an Exec key as written in the file: QuoteExecWord, then
// EscapeEntryString.
[[nodiscard]] std::string QuoteExecArgument(std::string_view arg);

// The PNG of the square frame of size pixels in an ICO file's bytes.
[[nodiscard]] Result<std::string> IcoFramePng(std::string_view ico, int size);

}  // namespace murvane::platform
