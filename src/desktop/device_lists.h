// The two device lists every desktop action works from, built over the same
// parts so that the action handler, the device edits and the phone pull see
// one list:
//
// - the roster of a configuration: the peer book's numbered, other and
//   removed devices for a configuration snapshot, or an empty roster that
//   asks for confirmation when the snapshot is not the store's current
//   pairing (group generation, token or device id differ);
// - the device list provider handed to the phone pull: the visible devices
//   of the roster of the current network configuration, or, without a peer
//   book, the valid, shown, present devices of the roster source.
//
//   desktop::deviceLists lists{&store, book, [&] { return rosterNow(); }};
//   auto r = lists.roster(cfg);        // r.confirm when cfg is stale
//   app::deviceProvider devices = lists.provider();
#pragma once

#include <functional>
#include <vector>

#include "app/peers/rosters.h"
#include "app/pull/phone_pull.h"
#include "config/config.h"
#include "config/store.h"
#include "protocol/records.h"

namespace murvane::desktop {

struct deviceLists {
  config::Store* store = nullptr;
  // The send flow's peer book, or the empty one made at start-up in its
  // place; null only when neither exists.
  app::peerBook* book = nullptr;
  // Every known device: the relay roster and the LAN cache merged.
  std::function<std::vector<protocol::DeviceInfo>()> source;
  // Whether book is the send flow's own (false: a stand-in).
  bool flowBook = true;

  [[nodiscard]] app::desktopRoster roster(const config::Config& cfg) const;
  [[nodiscard]] std::vector<protocol::DeviceInfo> devices() const;
  [[nodiscard]] app::deviceProvider provider() const;
};

// Whether cfg and the network configuration agree on the pairing.
[[nodiscard]] bool samePairing(const config::Config& cfg, const config::Config& network);

}  // namespace murvane::desktop
