/*
 * Resolves paths purely as text, without following links or checking that anything exists; AbsPath
 * puts the working directory in front of a relative path, and each of its exits goes through
 * CleanPath.
 */
#include "clipboard/paths.h"

#include <unistd.h>

#include <vector>

namespace murvane::clipboard::internal {

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      // A ".." cancels the kept part before it, unless that is itself a "..": "a/../../b" drops a,
      // keeps one ".." and gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return CleanPath(path);
  }
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      break;
    }
    // ERANGE means the buffer was too small, so it doubles from 4096 bytes up to 1 MiB; any other
    // error ends the search at once.
    if (errno != ERANGE || buf.size() >= (1u << 20)) {
      return CleanPath(path);
    }
    buf.resize(buf.size() * 2);
  }
  std::string joined(buf.data());
  joined += '/';
  joined += path;
  return CleanPath(joined);
}

}  // namespace murvane::clipboard::internal
