// The kind and MIME type of a file, from its name.
//
// A fixed table covers the common picture and video formats; any other
// extension is looked up in the system's table (/etc/mime.types). A type
// beginning "image/" or "video/" makes the item an image or a video; no
// extension or no type found gives "file" and "application/octet-stream".
//
//   auto [kind, mime] = sender::DetectKindAndMime("photo.JPG");   // "image", "image/jpeg"
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace murvane::sender {

struct KindAndMime {
  std::string kind;
  std::string mime;
};

[[nodiscard]] KindAndMime DetectKindAndMime(std::string_view filename);

// The extension as DetectKindAndMime sees it: from the last "." on, when no
// "/" or "\" follows it, lower-cased; "" when there is none.
[[nodiscard]] std::string ExtensionOf(std::string_view filename);

// The system table's type for ext (".gz"); "" when it has none.
[[nodiscard]] std::string SystemMimeType(std::string_view ext);

}  // namespace murvane::sender
