// Autostart and "Send to": the two desktop entries by which the session
// starts Murvane at log-in and file managers offer "send with Murvane".
//
// Autostart is "$XDG_CONFIG_HOME/autostart/Murvane.desktop" (else
// ~/.config/autostart/...) running the executable with "--tray"; the send-to
// entry is "$XDG_DATA_HOME/applications/murvane-sendto.desktop" (else
// ~/.local/share/applications/...) running it with "--send %F" for any
// file, hidden from menus. Both are written atomically; the executable's
// path is quoted as Desktop Entry files require, so a path with spaces,
// quotes, "$" or "%" runs as it is. Removing a missing entry is no error.
//
//   auto autostart = platform::Autostart::ForCurrentUser();
//   if (auto st = autostart.SetEnabled(true); !st) Logf("enable autostart: {}",
//   st.error().message());
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::platform {

// One desktop entry file that is either present (enabled) or not.
class DesktopEntry {
 public:
  DesktopEntry(std::filesystem::path file, std::string contents)
      : file_(std::move(file)), contents_(std::move(contents)) {}
  [[nodiscard]] Result<bool> IsEnabled() const;
  [[nodiscard]] Status SetEnabled(bool enabled) const;
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  [[nodiscard]] const std::string& contents() const { return contents_; }

 private:
  std::filesystem::path file_;
  std::string contents_;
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

// An argument of an Exec key: in double quotes with ", `, $ and \ escaped,
// % doubled, then escaped once more as a Desktop Entry string value.
[[nodiscard]] std::string QuoteExecArgument(std::string_view arg);

}  // namespace murvane::platform
