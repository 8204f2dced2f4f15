#include "platform/desktop_entries.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/files.h"

namespace murvane::platform {

namespace fs = std::filesystem;

namespace {

fs::path HomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home) : fs::path("/");
}

// An XDG base folder: the variable when it holds an absolute path, else
// the fallback under the home folder.
fs::path XdgDir(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    return value;
  }
  return HomeDir() / fallback;
}

fs::path SelfExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("murvane") : exe;
}

}  // namespace

std::string QuoteExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  // The value is also a Desktop Entry string: backslashes and control
  // characters are escaped again at that level.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

Result<bool> DesktopEntry::IsEnabled() const {
  std::error_code ec;
  bool present = fs::is_regular_file(file_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(PathError("stat", file_, ec.value()));
  }
  return present;
}

Status DesktopEntry::SetEnabled(bool enabled) const {
  if (!enabled) {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", file_, errno));
    }
    return Ok();
  }
  if (auto made = MkdirAll(file_.parent_path(), 0700); !made) {
    return made;
  }
  return WriteFileAtomic(file_, contents_, 0644);
}

DesktopEntry Autostart::For(const fs::path& configHome, const fs::path& executable) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Murvane\n"
      "Comment=Clipboard and file transfer with paired devices\n"
      "Exec=" +
      QuoteExecArgument(executable.string()) +
      " --tray\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return DesktopEntry(configHome / "autostart" / "Murvane.desktop", std::move(text));
}

DesktopEntry Autostart::ForCurrentUser() {
  return For(XdgDir("XDG_CONFIG_HOME", ".config"), SelfExecutable());
}

DesktopEntry SendToEntry::For(const fs::path& dataHome, const fs::path& executable) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Send with Murvane\n"
      "Exec=" +
      QuoteExecArgument(executable.string()) +
      " --send %F\n"
      "MimeType=application/octet-stream;\n"
      "NoDisplay=true\n"
      "Terminal=false\n";
  return DesktopEntry(dataHome / "applications" / "murvane-sendto.desktop", std::move(text));
}

DesktopEntry SendToEntry::ForCurrentUser() {
  return For(XdgDir("XDG_DATA_HOME", ".local/share"), SelfExecutable());
}

}  // namespace murvane::platform
