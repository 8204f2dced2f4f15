/*
 * Maps free-form kind and sync source text onto the fixed words, refusing an unknown kind but
 * turning an unknown source into a share.
 */
#include "protocol/kinds.h"

#include <fmt/format.h>

#include "core/quote.h"
#include "core/text.h"

namespace murvane::protocol {

Result<std::string> NormalizeKind(std::string_view kind) {
  std::string k = ToLower(TrimSpace(kind));
  if (k.empty()) {
    return std::string(kKindFile);
  }
  if (k == kKindFile || k == kKindText || k == kKindImage || k == kKindVideo) {
    return k;
  }
  // Quotes the normalized text, so " Audio " is reported as "audio".
  return Fail(fmt::format("invalid kind {}", Quote(k)));
}

std::string NormalizeSyncSource(std::string_view source) {
  if (ToLower(TrimSpace(source)) == kSyncSourceClipboard) {
    return std::string(kSyncSourceClipboard);
  }
  return std::string(kSyncSourceShare);
}

}  // namespace murvane::protocol
