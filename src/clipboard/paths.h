// Lexical path helpers shared by the file-list encodings and hashes
// (internal to the clipboard module).
//
//   CleanPath("/a/./b/../c//d");   // "/a/c/d"
//   AbsPath("docs/a.txt");         // "<cwd>/docs/a.txt"
#pragma once

#include <string>
#include <string_view>

namespace murvane::clipboard::internal {

// The shortest lexically equal path: repeated slashes, "." and inner ".."
// removed; ".." at the root dropped; "" becomes ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// The path made absolute against the current directory and cleaned; when the
// current directory cannot be read, the path is only cleaned.
[[nodiscard]] std::string AbsPath(std::string_view path);

}  // namespace murvane::clipboard::internal
