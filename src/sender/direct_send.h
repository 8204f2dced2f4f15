// The direct sender: one batch to one online target through the tunnel,
// bound to the configuration that allowed the direct route when it was
// made.
//
// Every offer request, every tunnel step and every read of item payload
// tests that permission again (directPeer::check); a change stops the send
// with ErrDirectChanged. Its offer client lets only two requests through:
// a body-less POST to "relay/control" (the task's control sync) and a POST
// to "p2p/offer"; anything else is refused unsent. When the tunnel failed
// before any payload can have reached the peer (judged by the offer's
// status and the tunnel's error, safeFailure) and an online fallback is
// installed, the whole batch goes to an online relay sender under the same
// batch id.
//
//   auto d = sender::NewDirectSender(&store, "phone-1", {}, false, store.Network());
//   d->UseOnlineFallback([&](const Context&) { return sender::NewOnlineSender(src, "phone-1", cfg);
//   }); auto sent = d->SendSelectedFiles(ctx, target, paths, "share", identities);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "p2p/send.h"
#include "sender/sender.h"

namespace murvane::sender {

struct directPeer {
  std::string device;
  std::string token;
  std::string server;
  std::string target;
  uint64_t generation = 0;
  // A private copy of the generation, handed to the tunnel.
  std::atomic<uint64_t> generationCopy{0};
  std::optional<MonoTime> setupDeadline;
  bool admitted = false;
  bool relayAdmitted = false;
  bool onlineFallback = false;
  std::function<config::Config()> get;

  [[nodiscard]] bool allowed(const config::Config& c) const;
  // ErrDirectChanged once allowed fails under the configuration read now.
  [[nodiscard]] Status check() const;
};

// The direct route to target is allowed under c (storageAllowed with the
// tunnel's bit 2).
[[nodiscard]] bool directAllowed(std::string_view target, const config::Config& c);

// The HTTP status of the last answer the offer client received for a
// request other than the control request; 0 while none came.
struct directOfferStatus {
  std::atomic<int> code{0};
  // Nothing can have reached the peer, so the batch may go another way.
  [[nodiscard]] bool safeFailure(const p2p::BatchResult& result, const Error& err) const;
};

// The offer status the context of a direct send carries, or nullptr.
[[nodiscard]] directOfferStatus* OfferStatusFrom(const Context& ctx);

// A direct sender for target (store: its network view is the configuration
// source; nullptr: nothing is ever allowed).
[[nodiscard]] std::shared_ptr<Sender> NewDirectSender(
    config::Store* store, const std::string& target, std::vector<std::string> stunServers,
    bool includeLoopback, const config::Config& cfg, Options options = {});

}  // namespace murvane::sender
