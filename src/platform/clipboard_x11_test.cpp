#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clipboard_x11.h"

namespace murvane::platform {
namespace {

TEST(UriList, ParsesLocalFileURIs) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> want;
  } cases[] = {
      {"CR LF lines", "file:///a\r\nfile:///b/c\r\n", {"/a", "/b/c"}},
      {"LF lines, no final newline", "file:///a\nfile:///b", {"/a", "/b"}},
      {"percent escapes", "file:///a%20b/%C3%BC%2f", {"/a b/ü/"}},
      {"localhost authority", "file://localhost/x", {"/x"}},
      {"comments and other schemes left out",
       "# copied\nhttp://example.org/x\nfile://otherhost/y\nfile:///z",
       {"/z"}},
      {"a malformed escape stays as written", "file:///a%2G%", {"/a%2G%"}},
      {"an escaped NUL names no file", "file:///a%00b\nfile:///ok", {"/ok"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathsFromUriList(c.list), c.want) << c.name;
  }
}

TEST(UriList, WritesEscapedURIsThatParseBack) {
  std::vector<std::string> paths = {"/tmp/a b.txt", "/tmp/ü#%?", "/x"};
  std::string list = UriListFromPaths(paths);
  EXPECT_EQ(list, "file:///tmp/a%20b.txt\r\nfile:///tmp/%C3%BC%23%25%3F\r\nfile:///x\r\n");
  EXPECT_EQ(PathsFromUriList(list), paths);
}

}  // namespace
}  // namespace murvane::platform
