// Test-only: delivery records of the settings of RecordsTest::Paired, with
// items in the given states.
#pragma once

#include <string>
#include <vector>

#include "app/records/delivery_shelf.h"
#include "app/records/records_test_util.h"
#include "config/peer_groups.h"
#include "config/routes.h"

namespace murvane::app::testing {

// The paired settings of RecordsTest, outside its tests.
struct paired : RecordsTest {
  using RecordsTest::kPeer;
  using RecordsTest::Paired;
};

struct itemSpec {
  std::string path;
  std::string state;
  int64_t size = 10000;
};

inline delivery RecordOf(const std::string& id, const std::vector<itemSpec>& items,
                         const config::Config& c = paired::Paired(),
                         const std::string& peer = paired::kPeer) {
  delivery d;
  d.ID = id;
  d.Target = "Phone · …456789";
  d.Certificate = "ab:cd";
  d.Epoch = c.ReceiptEpoch;
  d.Scope.Group = config::WindowsGroupKey(c);
  d.Scope.Peer = peer;
  d.Scope.Server = c.ServerURL;
  if (auto r = c.Routes.find(peer); r != c.Routes.end()) {
    d.Scope.Pin = r->second.Fingerprint;
  }
  if (auto w = c.WindowsPeers.find(peer); w != c.WindowsPeers.end()) {
    d.Scope.PeerVersion = w->second.Version;
  }
  d.Scope.Disconnected = c.Disconnect;
  d.Scope.Mask = config::Allowed(c, peer);
  for (const auto& spec : items) {
    deliveryFile f;
    f.Path = spec.path;
    f.Identity.Size = spec.size;
    // Has the length of a SHA-256 in hex but matches no real content, so these items fit only
    // tests that never hash a file.
    f.Identity.Digest = std::string(64, 'a');
    f.State = spec.state;
    f.AllowPartial = true;
    d.Items.push_back(f);
  }
  return d;
}

// Gives 34 characters, "b_" and 32 times fill; different fill characters give different ids.
inline std::string RecordID(char fill) { return "b_" + std::string(32, fill); }

}  // namespace murvane::app::testing
