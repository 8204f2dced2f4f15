#include "platform/desktop_entry_file.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"

namespace murvane::platform {

namespace {
constexpr size_t kEntryReadMax = 1024 * 1024;
}  // namespace

Result<std::string> ReadEntryFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(PathError("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(PathError("read", path, EINVAL));
  }
  return ReadFile(path, kEntryReadMax);
}

std::optional<DesktopEntryKeys> ParseDesktopEntry(std::string_view text) {
  GKeyFile* file = g_key_file_new();
  GError* err = nullptr;
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &err)) {
    g_error_free(err);
    g_key_file_free(file);
    return std::nullopt;
  }
  DesktopEntryKeys keys;
  gsize n = 0;
  gchar** names = g_key_file_get_keys(file, G_KEY_FILE_DESKTOP_GROUP, &n, nullptr);
  for (gsize i = 0; names != nullptr && i < n; ++i) {
    std::string_view name = names[i];
    if (name.find('[') != std::string_view::npos) {
      continue;  // a translation
    }
    gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, names[i], nullptr);
    if (value != nullptr) {
      keys.emplace(std::string(name), value);
      g_free(value);
    }
  }
  g_strfreev(names);
  g_key_file_free(file);
  return keys;
}

bool EntryTrue(const DesktopEntryKeys& keys, const std::string& key) {
  auto it = keys.find(key);
  return it != keys.end() && (it->second == "true" || it->second == "1");
}

bool EntryFalse(const DesktopEntryKeys& keys, const std::string& key) {
  auto it = keys.find(key);
  return it != keys.end() && (it->second == "false" || it->second == "0");
}

}  // namespace murvane::platform
