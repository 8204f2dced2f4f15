// Per-peer route and policy records as they are kept in config.json.
//
// A Route is the local record for one peer under the "routes" key (and in the
// stashed lists of other pairing groups); a Policy is what one side believes
// the pair's channel agreement to be. These are plain values with their exact
// JSON forms (config_json.h); the operations on them live with the routing
// code.
//
//   config::Route r;
//   r.Mask = 1;                     // LAN only
//   cfg.Routes["android-1"] = r;
#pragma once

#include <cstdint>
#include <string>

namespace murvane::config {

// JSON keys in this order; none is left out when empty.
struct Policy {
  int64_t Mask = 0;    // "mask": agreed channel mask, 0 when there is no policy
  int64_t A = 0;       // "a": edit counter of the lower device
  int64_t B = 0;       // "b": edit counter of the higher device
  int64_t At = 0;      // "at": Unix milliseconds of the edit, 0 when unknown
  std::string Source;  // "source": device that made that edit

  friend bool operator==(const Policy&, const Policy&) = default;
};

// JSON keys in this order; all but "rev" and "mask" are left out when zero or
// empty.
struct Route {
  int64_t Revision = 0;     // "rev": revision on the relay server
  int64_t Mask = 0;         // "mask": agreed channel mask
  int64_t Edit = 0;         // "edit": local mask not yet confirmed by the peer
  std::string Waiting;      // "waiting": device the server still waits for
  std::string Address;      // "address": the peer's LAN host and port
  std::string Fingerprint;  // "fingerprint": pinned LAN certificate fingerprint
  std::string Name;         // "name": display name kept for the peer
  int64_t A = 0;            // "a"
  int64_t B = 0;            // "b"
  int64_t At = 0;           // "at"
  std::string Source;       // "source"
  int64_t Conflict = 0;     // "conflict": mask of an unordered peer policy
  int64_t OtherA = 0;       // "other_a"
  int64_t OtherB = 0;       // "other_b"

  friend bool operator==(const Route&, const Route&) = default;
};

}  // namespace murvane::config
