/*
 * Joins a fixed prefix to 16 random bytes in hex, passing failures on labelled.
 */
#include "app/send/display_id.h"

#include "core/crypto.h"

namespace murvane::app {

Result<std::string> newDisplayID() {
  auto hex = RandomHex(16);
  if (!hex) {
    return tl::unexpected(Error::Wrap("display id", hex.error()));
  }
  return "display_" + *hex;
}

}  // namespace murvane::app
