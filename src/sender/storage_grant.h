// storageGrant: binds a storage or online sender to one batch, one target
// and the configuration that allowed relaying to that target.
//
// Every relay request of such a sender passes the grant (it is the relay
// client's transport): a request before the batch is claimed, or once the
// configuration changed (device, token, server, group generation, hidden
// list, route conflict or mask), is refused unsent, and a body in flight
// stops at its next read. The first failed test revokes the grant for good:
// restoring the old configuration revives nothing. Each item also needs a
// one-time permit from the server (authorizeStorage) before its payload
// goes out; a permit the server hands out twice is refused the second time.
//
//   auto s = sender::NewStorageSender(source, "phone-1", cfg);
//   auto sent = s->SendSelectedFiles(ctx, target, paths, "share", identities);
//   if (sent.err && sent.err->Is(sender::ErrStorageGrantInvalid)) { /* choose again */ }
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/result.h"
#include "protocol/records.h"
#include "sender/sender.h"

namespace murvane::sender {

extern const Error ErrStorageTargetOffline;  // "设备已离线，该项未发送，请重新发送"
extern const Error ErrOnlineRelayDenied;     // "未获得在线中转许可，该项未发送"

// The permit request's budget.
inline constexpr Duration kPermitTimeout = std::chrono::seconds(15);
// The most of a permit reply that is read.
inline constexpr size_t kPermitReplyLimit = 4096;

// The trace of permit requests, handshakes and failed uploads: stage
// ("permit", "handshake", "upload"), outcome label, start, final error.
using grantTraceFunc = std::function<void(const std::string& stage, const std::string& outcome,
                                          MonoTime start, const std::optional<Error>& err)>;

struct storageGrant {
  std::string device;
  std::string token;
  std::string server;
  std::string target;
  uint64_t generation = 0;
  bool allowed = false;  // storageAllowed held when the grant was made
  std::atomic<bool> revoked{false};
  std::atomic<bool> onlineRelay{false};
  bool onlineOnly = false;
  std::function<config::Config()> current;

  // Hooks, set only before the claim (GuardRelayUpload, CheckBeforeRelayBatch).
  std::function<Status(const Context&)> beforeBatch;
  std::function<Result<bool>(const Context&, bool online)> beforeUpload;
  std::function<void()> bodyEvent;
  grantTraceFunc trace;
  std::function<void(int64_t batchIndex)> permitFailure;

  // The claimed batch id; empty until the claim.
  [[nodiscard]] std::string batch() const;
  [[nodiscard]] bool claimed() const { return !batch().empty(); }
  // The configuration still is the one the grant was made under; a failure
  // revokes the grant for good.
  [[nodiscard]] bool live(const config::Config& c);
  [[nodiscard]] bool valid(const std::string& batchID, const config::Config& c,
                           const protocol::DeviceInfo& d);
  // Claims the grant for batchID (once per grant).
  [[nodiscard]] bool claim(const std::string& batchID, const protocol::DeviceInfo& d);
  // Adds the permit's digest; false when it was used before.
  [[nodiscard]] bool usePermit(std::string_view permit);
  // Runs bodyEvent at the first payload byte of the grant.
  void firstPayload();

 private:
  mutable std::mutex mu_;
  std::string batch_;
  std::set<Sha256Digest> usedPermits_;
  std::once_flag firstBody_;
};

// The relay route to target is allowed under c: a clean target id that is
// not this device, a configured and connected device, not hidden, no route
// conflict and the relay bit 4 in its mask. directAllowed is the same with
// the tunnel's bit 2.
[[nodiscard]] bool storageAllowed(std::string_view target, const config::Config& c);
[[nodiscard]] bool routeAllowedWithBit(std::string_view target, const config::Config& c, int bit);

// The strict reading of a server decision: one object holding exactly "ok":
// true, key as a non-empty string and, exactly when online, "online_only":
// true, each once; anything else gives "".
[[nodiscard]] std::string storageDecision(std::string_view body, std::string_view key, bool online);

// A sender whose relay requests go through a grant for target made from cfg
// (nullptr source: the grant never holds). NewOnlineSender's items may only
// be relayed live, through the chunked relay upload.
[[nodiscard]] std::shared_ptr<Sender> NewStorageSender(std::function<config::Config()> source,
                                                       const std::string& target,
                                                       const config::Config& cfg,
                                                       Options options = {});
[[nodiscard]] std::shared_ptr<Sender> NewOnlineSender(std::function<config::Config()> source,
                                                      const std::string& target,
                                                      const config::Config& cfg,
                                                      Options options = {});

}  // namespace murvane::sender
