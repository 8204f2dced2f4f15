#include "relayd/ids.h"

#include "core/crypto.h"

namespace murvane::relayd {

namespace {

bool WordCharsOnly(std::string_view id, size_t maxLen) {
  if (id.empty() || id.size() > maxLen) {
    return false;
  }
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ValidDeviceID(std::string_view id) { return WordCharsOnly(id, 128); }

bool ValidGroupID(std::string_view id) { return WordCharsOnly(id, 64); }

bool ValidPrefixedHex(std::string_view id, std::string_view prefix, size_t hexDigits) {
  if (!id.starts_with(prefix) || id.size() != prefix.size() + hexDigits) {
    return false;
  }
  for (char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool ValidClipboardRequestID(std::string_view id) { return ValidPrefixedHex(id, "cp_", 24); }

Result<std::string> NewID(std::string_view prefix, size_t randomBytes) {
  auto hex = RandomHex(randomBytes);
  if (!hex) {
    return Fail(Error::Wrap("make id", hex.error()));
  }
  return std::string(prefix) + *hex;
}

}  // namespace murvane::relayd
