/*
 * Checks an id byte by byte against an ASCII set, so a multi-byte UTF-8 character fails at its
 * first byte.
 */
#include "core/id_patterns.h"

namespace murvane {

bool IsIDToken(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) {
    return false;
  }
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace murvane
