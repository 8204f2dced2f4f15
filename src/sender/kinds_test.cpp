/*
 * Runs DetectKindAndMime over a table of names that covers letter case, directories with dots,
 * double extensions and unknown ones. For extensions outside the built-in table, the expected type
 * is read from the machine's own /etc/mime.types, so the results follow the system they run on.
 */
#include "sender/kinds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace murvane::sender {
namespace {

// The type /etc/mime.types gives ext, read independently of the code.
std::string MimeTypesEntry(const std::string& ext) {
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string type, e;
    if (!(words >> type) || type[0] == '#') {
      continue;
    }
    while (words >> e) {
      if (e == ext) {
        // The first line naming the extension wins, the same rule the code under test follows.
        return type;
      }
    }
  }
  return "";
}

TEST(DetectKindAndMimeTest, Table) {
  const std::string gz = MimeTypesEntry("gz");
  // Stops early when the system table is missing, since the rows that rely on it would then fail
  // with a misleading message.
  ASSERT_FALSE(gz.empty()) << "/etc/mime.types (media-types) names .gz";
  struct Case {
    std::string name, kind, mime;
  };
  const std::vector<Case> cases = {
      {"photo.JPG", "image", "image/jpeg"},
      {"a.jpeg", "image", "image/jpeg"},
      {"x.HEIF", "image", "image/heic"},
      {"movie.MKV", "video", "video/x-matroska"},
      {"clip.m4v", "video", "video/mp4"},
      {"dir.old\\readme", "file", "application/octet-stream"},
      {"dir.old/readme", "file", "application/octet-stream"},
      {"a.tar.gz", "file", gz},
      {"README", "file", "application/octet-stream"},
      {"odd.", "file", "application/octet-stream"},
      {"unknown.zzqqx", "file", "application/octet-stream"},
      // Outside the fixed table, the system's type decides the kind.
      {"pic.TIFF", "image", MimeTypesEntry("tiff")},
      {"film.mpeg", "video", MimeTypesEntry("mpeg")},
      {"notes.txt", "file", MimeTypesEntry("txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DetectKindAndMime(c.name);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.mime, c.mime);
  }
}

}  // namespace
}  // namespace murvane::sender
