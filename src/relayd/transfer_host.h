// TransferHost: what the relay's transfers need from the rest of the server
// (the group registry, the device sessions, the wait bound, the data folder
// and the clock). The relay server implements it; the transfer tests use an
// in-process fake.
//
//   if (!host.InRoster(group, to)) return NotFound(w);
//   auto ticket = host.TryWait(group);   // nullopt: 429 BUSY
//   host.Send(group, to, {{"type", "relay_item"}, ...});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "relayd/permit_store.h"

namespace murvane::relayd {

// What the group registry tells the transfers about a group.
struct GroupLimits {
  int64_t maxItemBytes = 0;                 // max_item_mb
  int64_t maxOfflineFileBytes = 0;          // max_offline_file_bytes
  int64_t quotaBytes = 0;                   // the group's share of max_offline_total_mb
  Duration offlineTTL{0};                   // offline_ttl_seconds
  size_t maxPermits = kMaxPermitsPerGroup;  // storage permits the group holds
};

// A held slot of the group's wait bound; releases on destruction.
class WaitTicket {
 public:
  explicit WaitTicket(std::function<void()> release) : release_(std::move(release)) {}
  ~WaitTicket() {
    if (release_) release_();
  }
  WaitTicket(WaitTicket&& other) noexcept : release_(std::move(other.release_)) {
    other.release_ = nullptr;
  }
  WaitTicket& operator=(WaitTicket&& other) noexcept {
    if (this != &other) {
      if (release_) release_();
      release_ = std::move(other.release_);
      other.release_ = nullptr;
    }
    return *this;
  }
  WaitTicket(const WaitTicket&) = delete;
  WaitTicket& operator=(const WaitTicket&) = delete;

 private:
  std::function<void()> release_;
};

class TransferHost {
 public:
  virtual ~TransferHost() = default;
  virtual bool InRoster(const std::string& group, const std::string& device) = 0;
  virtual bool Online(const std::string& group, const std::string& device) = 0;
  // The device's welcomed session said "X-Murvane-Relay: 2".
  virtual bool SpeaksV2(const std::string& group, const std::string& device) = 0;
  // The pair's route mask lets from upload to to (bit 4).
  virtual bool UploadsAllowed(const std::string& group, const std::string& from,
                              const std::string& to) = 0;
  // Queues a message on the device's welcomed session; false when it has none.
  virtual bool Send(const std::string& group, const std::string& device,
                    const nlohmann::json& message) = 0;
  virtual GroupLimits Limits(const std::string& group) = 0;
  virtual std::optional<WaitTicket> TryWait(const std::string& group) = 0;
  virtual std::filesystem::path GroupDir(const std::string& group) = 0;
  virtual Clock& clock() = 0;
};

}  // namespace murvane::relayd
