#include "platform/notice_handler.h"

#include <gio/gio.h>

#include "core/files.h"
#include "platform/desktop_entries.h"

namespace murvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultsGroup = "Default Applications";
constexpr size_t kMimeappsReadMax = 4 * 1024 * 1024;

// The first id of a mimeapps.list value ("a.desktop;b.desktop;").
std::string FirstListed(std::string_view value) {
  return std::string(value.substr(0, value.find(';')));
}

bool ListsItem(std::string_view list, std::string_view item) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == item) return true;
    at = end + 1;
  }
  return false;
}

Status WriteEntryIfChanged(const fs::path& path, const std::string& text) {
  auto current = ReadFile(path, 1024 * 1024);
  if (current && *current == text) {
    return Ok();
  }
  if (auto made = MkdirAll(path.parent_path(), 0755); !made) {
    return made;
  }
  return WriteFileAtomic(path, text, 0644);
}

// Sets the scheme's default, keeping every other line of the file.
Status WriteDefaultIfChanged(const fs::path& path) {
  std::string text;
  if (auto read = ReadFile(path, kMimeappsReadMax)) {
    text = std::move(*read);
  } else if (!read.error().Is(ErrNotExist)) {
    return Fail(read.error());
  }
  GKeyFile* file = g_key_file_new();
  GError* err = nullptr;
  if (!text.empty() &&
      !g_key_file_load_from_data(
          file, text.data(), text.size(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          &err)) {
    Error e("parse " + path.string() + ": " + err->message);
    g_error_free(err);
    g_key_file_free(file);
    return Fail(e);
  }
  const std::string type(kNoticeSchemeType);
  const std::string id(kNoticeHandlerID);
  gchar* current = g_key_file_get_string(file, kDefaultsGroup, type.c_str(), nullptr);
  const bool ours = current != nullptr && FirstListed(current) == id;
  g_free(current);
  if (ours) {
    g_key_file_free(file);
    return Ok();
  }
  g_key_file_set_string(file, kDefaultsGroup, type.c_str(), id.c_str());
  gsize size = 0;
  gchar* data = g_key_file_to_data(file, &size, nullptr);
  std::string out(data, size);
  g_free(data);
  g_key_file_free(file);
  if (auto made = MkdirAll(path.parent_path(), 0700); !made) {
    return made;
  }
  return WriteFileAtomic(path, out, 0644);
}

std::optional<DesktopEntryKeys> ReadHandlerEntry(const fs::path& path) {
  auto text = ReadEntryFile(path);
  if (!text) {
    return std::nullopt;
  }
  return ParseDesktopEntry(*text);
}

std::optional<SchemeDefault> GioSchemeDefault() {
  const std::string scheme(kNoticeSchemeName);
  GAppInfo* info = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (info == nullptr) {
    return std::nullopt;
  }
  SchemeDefault out;
  if (const char* id = g_app_info_get_id(info); id != nullptr) out.id = id;
  if (const char* cmd = g_app_info_get_commandline(info); cmd != nullptr) out.commandLine = cmd;
  g_object_unref(info);
  return out;
}

}  // namespace

Result<NoticeHandlerPlace> NoticeHandlerForCurrentUser() {
  auto data = UserDataHome();
  if (!data) {
    return Fail(Error::Wrap("resolve data dir", data.error()));
  }
  auto config = UserConfigHome();
  if (!config) {
    return Fail(Error::Wrap("resolve config dir", config.error()));
  }
  return NoticeHandlerPlace{.entry = *data / "applications" / std::string(kNoticeHandlerID),
                            .mimeapps = *config / "mimeapps.list"};
}

std::string NoticeCommand(const fs::path& executable) {
  return QuoteExecWord(executable.string()) + " --murvane-notice %u";
}

std::string NoticeEntryText(const fs::path& executable) {
  // The field code stays outside the quotes: a quoted %u is not expanded.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Murvane\n"
         "Exec=" +
         QuoteExecArgument(executable.string()) +
         " --murvane-notice %u\n"
         "MimeType=" +
         std::string(kNoticeSchemeType) +
         ";\n"
         "NoDisplay=true\n";
}

Status RegisterNoticeHandler(const NoticeHandlerPlace& place, const fs::path& executable) {
  if (auto st = WriteEntryIfChanged(place.entry, NoticeEntryText(executable)); !st) {
    return st;
  }
  return WriteDefaultIfChanged(place.mimeapps);
}

Status RegisterNoticeHandlerForCurrentUser() {
  auto place = NoticeHandlerForCurrentUser();
  if (!place) {
    return Fail(place.error());
  }
  auto exe = ResolveExecutable();
  if (!exe) {
    return Fail(exe.error());
  }
  return RegisterNoticeHandler(*place, *exe);
}

std::optional<std::string> FirstExecWord(std::string_view exec) {
  std::string word;
  if (exec.empty() || exec[0] != '"') {
    return std::string(exec.substr(0, exec.find(' ')));
  }
  for (size_t i = 1; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '\\' && i + 1 < exec.size() &&
        std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
      word += exec[++i];
    } else if (c == '"') {
      return word;
    } else {
      word += c;
    }
  }
  return std::nullopt;
}

bool sendRegistrationMatches(const std::string& exe, const NoticeEntryRead& entry,
                             const SchemeDefaultRead& association) {
  if (exe.empty() || exe[0] != '/' ||
      exe.find_first_of(std::string_view("\"%\0", 3)) != std::string::npos) {
    return false;
  }
  const std::string command = NoticeCommand(exe);
  auto keys = entry ? entry() : std::nullopt;
  if (!keys) {
    return false;
  }
  auto value = [&](const char* key) -> std::string {
    auto it = keys->find(key);
    return it == keys->end() ? std::string() : it->second;
  };
  if (value("Name") != "Murvane" || value("Exec") != command ||
      !ListsItem(value("MimeType"), kNoticeSchemeType) || EntryTrue(*keys, "DBusActivatable")) {
    return false;
  }
  auto found = association ? association() : std::nullopt;
  if (!found || found->id != kNoticeHandlerID || found->commandLine != command) {
    return false;
  }
  // %% in the first word would stand for a "%" that exe never holds.
  auto first = FirstExecWord(found->commandLine);
  return first && *first == exe;
}

bool sendRegistered() {
  auto exe = ResolveExecutable();
  auto place = NoticeHandlerForCurrentUser();
  if (!exe || !place) {
    return false;
  }
  return sendRegistrationMatches(
      exe->string(), [&] { return ReadHandlerEntry(place->entry); }, GioSchemeDefault);
}

}  // namespace murvane::platform
