#include "platform/desktop_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "core/text.h"
#include "platform/desktop_entry_file.h"

// Generated at build time from assets/murvane.ico (cmake/embed.cmake).
namespace murvane::embedded {
extern const unsigned char murvane_entry_icon[];
extern const std::size_t murvane_entry_icon_size;
}  // namespace murvane::embedded

namespace murvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr const char* kSendToComment = "使用 Murvane 发送文件到默认目标设备";
constexpr std::array<int, 2> kSendToIconSizes = {32, 256};

// An absolute path from variable, else fallback under an absolute HOME.
Result<fs::path> XdgDir(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return fs::path(home) / fallback;
  }
  return Fail(std::string("neither ") + variable + " nor HOME is an absolute path");
}

Status Wrapped(std::string_view context, const Error& e) { return Fail(Error::Wrap(context, e)); }

std::string_view ViewOf(const unsigned char* bytes, size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

uint32_t LittleEndian(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

// ---- quoting ----

std::string QuoteExecWord(std::string_view arg) {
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
  return quoted;
}

std::string EscapeEntryString(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string QuoteExecArgument(std::string_view arg) {
  return EscapeEntryString(QuoteExecWord(arg));
}

// ---- places ----

Result<fs::path> ResolveExecutable(const fs::path& link) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(link, ec);
  if (ec) {
    return Fail(Error::Wrap("resolve executable path", PathError("readlink", link, ec.value())));
  }
  std::string text = exe.string();
  if (text.ends_with(kDeletedSuffix)) {
    // Replaced while running: the new file at the old name is this
    // program's successor only if it is there and can run.
    fs::path stripped = text.substr(0, text.size() - kDeletedSuffix.size());
    struct stat st {};
    if (::stat(stripped.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(stripped.c_str(), X_OK) != 0) {
      return Fail(
          Error::Wrap("resolve executable path", Error(stripped.string() + " was deleted")));
    }
    exe = stripped;
  }
  if (!exe.is_absolute()) {
    return Fail(Error::Wrap("resolve executable path", Error(exe.string() + " is not absolute")));
  }
  return exe;
}

Result<fs::path> UserConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<fs::path> UserDataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

Result<std::string> IcoFramePng(std::string_view ico, int size) {
  constexpr size_t kHeader = 6;
  constexpr size_t kEntry = 16;
  constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
  if (ico.size() < kHeader || LittleEndian(ico, 0, 2) != 0 || LittleEndian(ico, 2, 2) != 1) {
    return Fail("murvane.ico: not an icon file");
  }
  const size_t count = LittleEndian(ico, 4, 2);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kHeader + i * kEntry;
    if (at + kEntry > ico.size()) {
      break;
    }
    auto side = [&](size_t off) {
      uint32_t v = LittleEndian(ico, at + off, 1);
      return v == 0 ? 256 : static_cast<int>(v);
    };
    if (side(0) != size || side(1) != size) {
      continue;
    }
    const size_t length = LittleEndian(ico, at + 8, 4);
    const size_t offset = LittleEndian(ico, at + 12, 4);
    if (offset > ico.size() || length > ico.size() - offset) {
      return Fail("murvane.ico: frame out of bounds");
    }
    std::string_view frame = ico.substr(offset, length);
    if (!frame.starts_with(kPngSignature)) {
      return Fail("murvane.ico: frame is not a PNG");
    }
    return std::string(frame);
  }
  return Fail("murvane.ico: no frame of " + std::to_string(size) + " pixels");
}

// ---- the entries ----

Result<bool> DesktopEntry::IsEnabled() const {
  if (placeError_) {
    return Fail(*placeError_);
  }
  return kind_ == Kind::kAutostart ? autostartEnabled() : sendToEnabled();
}

Status DesktopEntry::SetEnabled(bool enabled) const {
  return kind_ == Kind::kAutostart ? setAutostart(enabled) : setSendTo(enabled);
}

// As a desktop reads it at log-in: hidden or switched off by the desktop's
// own start-up settings, or with nothing to run, the entry starts nothing.
Result<bool> DesktopEntry::autostartEnabled() const {
  auto text = ReadEntryFile(file_);
  if (!text) {
    if (text.error().Is(ErrNotExist)) {
      return false;
    }
    return Fail(text.error());
  }
  auto keys = ParseDesktopEntry(*text);
  if (!keys) {
    return false;
  }
  auto exec = keys->find("Exec");
  if (exec == keys->end() || TrimSpace(exec->second).empty()) {
    return false;
  }
  return !EntryTrue(*keys, "Hidden") && !EntryFalse(*keys, "X-GNOME-Autostart-enabled");
}

Result<bool> DesktopEntry::sendToEnabled() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return Fail(PathError("stat", file_, errno));
}

Status DesktopEntry::setAutostart(bool enabled) const {
  if (placeError_) {
    return Fail(*placeError_);
  }
  if (!enabled) {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", file_, errno));
    }
    return Ok();
  }
  if (auto made = MkdirAll(file_.parent_path(), 0700); !made) {
    return Wrapped("open autostart dir", made.error());
  }
  if (exeError_) {
    return Fail(*exeError_);
  }
  return WriteFileAtomic(file_, contents_, 0644);
}

Status DesktopEntry::setSendTo(bool enabled) const {
  if (placeError_) {
    return Fail(*placeError_);
  }
  if (!enabled) {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
      return Wrapped("remove SendTo shortcut", PathError("remove", file_, errno));
    }
    return Ok();
  }
  if (exeError_) {
    return Fail(*exeError_);
  }
  if (auto made = MkdirAll(file_.parent_path(), 0755); !made) {
    return Wrapped("create SendTo dir", made.error());
  }
  // The icon first, so that an entry that is there never names a missing one.
  for (const auto& [path, bytes] : companions_) {
    if (auto made = MkdirAll(path.parent_path(), 0755); !made) {
      return Wrapped("create SendTo shortcut", made.error());
    }
    if (auto written = WriteFileAtomic(path, bytes, 0644); !written) {
      return Wrapped("create SendTo shortcut", written.error());
    }
  }
  if (auto written = WriteFileAtomic(file_, contents_, 0644); !written) {
    return Wrapped("create SendTo shortcut", written.error());
  }
  return Ok();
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
  return DesktopEntry(DesktopEntry::Kind::kAutostart, configHome / "autostart" / "Murvane.desktop",
                      std::move(text));
}

DesktopEntry Autostart::ForCurrentUser() {
  auto home = UserConfigHome();
  if (!home) {
    DesktopEntry entry(DesktopEntry::Kind::kAutostart);
    entry.placeError_ = Error::Wrap("open autostart dir", home.error());
    return entry;
  }
  auto exe = ResolveExecutable();
  DesktopEntry entry = For(*home, exe ? *exe : fs::path());
  if (!exe) {
    entry.contents_.clear();
    entry.exeError_ = exe.error();
  }
  return entry;
}

DesktopEntry SendToEntry::For(const fs::path& dataHome, const fs::path& executable) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Send with Murvane\n"
      "Comment=" +
      std::string(kSendToComment) +
      "\n"
      "Exec=" +
      QuoteExecArgument(executable.string()) +
      " --send %F\n"
      "Path=" +
      EscapeEntryString(executable.parent_path().string()) +
      "\n"
      "Icon=murvane\n"
      "MimeType=application/octet-stream;\n"
      "NoDisplay=true\n"
      "Terminal=false\n";
  DesktopEntry entry(DesktopEntry::Kind::kSendTo,
                     dataHome / "applications" / "murvane-sendto.desktop", std::move(text));
  const std::string_view ico =
      ViewOf(embedded::murvane_entry_icon, embedded::murvane_entry_icon_size);
  for (int size : kSendToIconSizes) {
    // The icon is built in; a frame that is not there is a build fault that
    // the tests catch, and the entry then shows the theme's generic icon.
    if (auto png = IcoFramePng(ico, size)) {
      const std::string folder = std::to_string(size) + "x" + std::to_string(size);
      entry.companions_.emplace_back(
          dataHome / "icons" / "hicolor" / folder / "apps" / "murvane.png", std::move(*png));
    }
  }
  return entry;
}

DesktopEntry SendToEntry::ForCurrentUser() {
  auto home = UserDataHome();
  if (!home) {
    DesktopEntry entry(DesktopEntry::Kind::kSendTo);
    entry.placeError_ = Error::Wrap("resolve data dir", home.error());
    return entry;
  }
  auto exe = ResolveExecutable();
  DesktopEntry entry = For(*home, exe ? *exe : fs::path());
  if (!exe) {
    entry.contents_.clear();
    entry.exeError_ = exe.error();
  }
  return entry;
}

}  // namespace murvane::platform
