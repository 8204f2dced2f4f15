// The peer-list steps of the store's normalisation and update.
//
// The peer list, its pairing-group stashes and the pull source are kept
// exactly as they were loaded or set by an update; the group switch, the
// pull-source check and the list-version stamping act on them here.
#include "config/peer_groups.h"
#include "config/config.h"

namespace murvane::config {

// Binds the top-level peer list to the current pairing group. Until the
// group switch is in place the list stays as it is, which keeps every key of
// the file unchanged across a load and save.
void bindWindowsGroup(Config& c) { static_cast<void>(c); }

// Keeps the clipboard-pull source only while its binding holds. Until the
// binding check is in place the source stays as it was set.
void validatePullSource(Config& c) { static_cast<void>(c); }

// Advances windows_list_version for peers whose list state changed between
// previous and c. Until the stamping is in place the list version is left to
// the update function.
void updatePeerVersions(Config& c, const Config& previous) {
  static_cast<void>(c);
  static_cast<void>(previous);
}

}  // namespace murvane::config
