/*
 * Derives a kind and a MIME type from the extension of a file name; the file itself is not opened.
 * DetectKindAndMime cuts the extension with ExtensionOf, tries the built-in table and then falls
 * back to SystemMimeType. Both tables are built on first use and stay unchanged, so an edit of the
 * system's file shows only after a restart. Their keys are lower-case and carry the leading dot,
 * and lookups are exact.
 */
#include "sender/kinds.h"

#include <fstream>
#include <map>
#include <sstream>

#include "core/text.h"

namespace murvane::sender {

namespace {

constexpr std::string_view kMimeTypesPath = "/etc/mime.types";

// The views point at string literals, so they stay valid for the whole run. The transparent
// comparator allows lookups by string_view.
const std::map<std::string, std::pair<std::string_view, std::string_view>, std::less<>>& Fixed() {
  static const std::map<std::string, std::pair<std::string_view, std::string_view>, std::less<>>
      table = {
          {".png", {"image", "image/png"}},       {".jpg", {"image", "image/jpeg"}},
          {".jpeg", {"image", "image/jpeg"}},     {".gif", {"image", "image/gif"}},
          {".bmp", {"image", "image/bmp"}},       {".webp", {"image", "image/webp"}},
          {".svg", {"image", "image/svg+xml"}},   {".avif", {"image", "image/avif"}},
          {".heic", {"image", "image/heic"}},     {".heif", {"image", "image/heic"}},
          {".mp4", {"video", "video/mp4"}},       {".m4v", {"video", "video/mp4"}},
          {".mov", {"video", "video/quicktime"}}, {".mkv", {"video", "video/x-matroska"}},
          {".webm", {"video", "video/webm"}},     {".avi", {"video", "video/x-msvideo"}},
          {".flv", {"video", "video/x-flv"}},
      };
  return table;
}

// The system table, read once: "type ext ext ..." lines, "#" comments; the
// first line that names an extension gives its type.
const std::map<std::string, std::string, std::less<>>& SystemTable() {
  // The language runs this initializer once even when threads race for it. If the file cannot be
  // opened, the loop ends at once and the table stays empty.
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> t;
    std::ifstream in{std::string(kMimeTypesPath)};
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string type;
      if (!(words >> type) || type.front() == '#') {
        continue;
      }
      std::string ext;
      while (words >> ext) {
        if (ext.front() == '#') {
          break;
        }
        // emplace leaves an existing key alone, which is what makes the first line win.
        t.emplace("." + ToLower(ext), type);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string ExtensionOf(std::string_view filename) {
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) {
    return "";
  }
  std::string_view ext = filename.substr(dot);
  // A separator after the last dot means the dot belongs to a directory: "dir.old/readme" would
  // otherwise give ".old/readme".
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) {
    return "";
  }
  return ToLower(ext);
}

std::string SystemMimeType(std::string_view ext) {
  const auto& t = SystemTable();
  auto it = t.find(ext);
  return it == t.end() ? "" : it->second;
}

KindAndMime DetectKindAndMime(std::string_view filename) {
  std::string ext = ExtensionOf(filename);
  // A name ending in a dot, such as "odd.", yields just "." and counts as having no extension.
  if (ext.empty() || ext == ".") {
    return {"file", "application/octet-stream"};
  }
  // Looked up first, so these formats get the same answer whatever the system's table says or
  // lacks.
  if (auto it = Fixed().find(ext); it != Fixed().end()) {
    return {std::string(it->second.first), std::string(it->second.second)};
  }
  std::string mime = SystemMimeType(ext);
  if (mime.empty()) {
    return {"file", "application/octet-stream"};
  }
  if (mime.starts_with("image/")) {
    return {"image", mime};
  }
  if (mime.starts_with("video/")) {
    return {"video", mime};
  }
  return {"file", mime};
}

}  // namespace murvane::sender
