#include "sender/patterns.h"

#include "core/encoding.h"

namespace murvane::sender {

bool IsHex32(std::string_view s) { return IsLowerHex(s, 32); }

bool IsHex64(std::string_view s) { return IsLowerHex(s, 64); }

bool IsIDToken(std::string_view s) {
  if (s.empty() || s.size() > 128) {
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

}  // namespace murvane::sender
