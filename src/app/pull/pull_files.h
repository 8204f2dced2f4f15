// pullFiles: the files of one LAN pull, staged under temporary names in the
// receive folder while they arrive and given their final names only once
// the pull has finished and is still valid; a failed or revoked pull leaves
// nothing behind (cleanup). Also the small pieces the pull owner uses
// around it: the same-peer test of two device records and the key of the
// "cannot serve pulls" memory.
//
//   pullFiles files(root, cache, cfg);
//   options.Stage = [&](auto& name, int64_t size, auto& r) { return files.stage(name, size, r); };
//   ... std::string message = files.publish(owner, store.Network(), source);
//   files.cleanup();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/result.h"
#include "phoneclip/reader.h"
#include "protocol/records.h"

namespace murvane::app {

class desktopPhonePull;

struct pullPart {
  std::string tmp;  // emptied once published
  std::string name;
};

class pullFiles {
 public:
  // dir is cfg's receive folder, or root/"Received" when that is empty.
  pullFiles(std::string root, std::string cache, const config::Config& cfg);

  // The Stage function of the pull: one file, read whole into a fresh
  // ".murvane-pull-XXXXXX.part" (0600) in the receive folder and flushed.
  [[nodiscard]] Status stage(const std::string& name, int64_t size, phoneclip::Reader& reader);
  // Moves the staged files to free final names, records them and puts them
  // on the clipboard; the status message. Called under the owner's lock.
  [[nodiscard]] std::string publish(desktopPhonePull& owner, const config::Config& cfg,
                                    const protocol::DeviceInfo& source);
  // Deletes every part not published; errors are ignored.
  void cleanup();

  [[nodiscard]] const std::vector<pullPart>& parts() const { return parts_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string root_;
  std::string cache_;
  std::string dir_;
  std::string resolved_;
  std::vector<pullPart> parts_;
};

// The receive folder a configuration names for pulled files.
[[nodiscard]] std::string pullReceiveDir(const std::string& root, const config::Config& cfg);

// Same id, and the same platform and certificate fingerprint ignoring case.
[[nodiscard]] bool samePullPeer(const protocol::DeviceInfo& a, const protocol::DeviceInfo& b);

// The key under which a device is remembered as unable to serve pulls.
struct pullCapability {
  uint64_t group = 0;
  uint64_t version = 0;
  std::string fingerprint;
  std::string platform;
  std::string address;
  WallTime until{};

  [[nodiscard]] bool sameKey(const pullCapability& o) const {
    return group == o.group && version == o.version && fingerprint == o.fingerprint &&
           platform == o.platform && address == o.address;
  }
};
[[nodiscard]] pullCapability pullCapabilityKey(const config::Config& cfg,
                                               const protocol::DeviceInfo& d);

// Whether d's certificate may serve as the pull source's: no fingerprint,
// or one the route and the configured pull binding agree with.
[[nodiscard]] bool pullPinMatches(const config::Config& cfg, const protocol::DeviceInfo& d);

}  // namespace murvane::app
