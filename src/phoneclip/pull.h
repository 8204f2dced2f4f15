// The pull engine: fetches, on demand, the current clipboard (or files) of
// one paired source device, directly over the LAN or through the relay
// server, and checks the answer before handing the content back.
//
// Promises: the pairing state at the start (token, server, group
// generation, the source's route and list entry) is re-checked at every
// point where work could be wasted or content could reach the wrong place;
// every failure is an error whose text the user sees, three of them shared
// values told apart by identity (errors.h); every wait is bounded: the LAN
// probe by 1 s, the answer's headers by 15 s (43 s when the phone asks its
// user first), the body by a 45 s idle timer, and text or image bodies
// also by the end deadline. Hooks and timers only touch the prompt
// observer under its lock, call the lent functions or cancel the pull.
//
//   phoneclip::Puller puller(phoneclip::NetworkOf(sender));
//   auto r = puller.PullLive(ctx, [&] { return store.Network(); }, cfg, source, options);
//   if (!r) show(r.error().message()); else use(r->Kind, r->Body);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/result.h"
#include "lan/pull_ticket.h"
#include "net/direct_client.h"
#include "phoneclip/errors.h"
#include "phoneclip/live.h"
#include "phoneclip/trace.h"
#include "protocol/records.h"
#include "sender/http_client.h"

namespace murvane::phoneclip {

inline constexpr Duration kProbeLimit = std::chrono::seconds(1);
inline constexpr Duration kEndDeadline = std::chrono::seconds(15);
inline constexpr Duration kConsentEndDeadline = std::chrono::seconds(43);
inline constexpr Duration kConsentFloor = std::chrono::seconds(40);
inline constexpr Duration kIdleBody = std::chrono::seconds(45);
inline constexpr Duration kWatchInterval = std::chrono::milliseconds(100);

// Route-mask bits of a pull.
inline constexpr int kViaLAN = 1;
inline constexpr int kViaRelay = 4;

// The content of a successful pull, and the pairing snapshot Valid compares.
struct PullResult : protocol::ClipboardSnapshot {
  int Via = kViaLAN;

  std::string peer;
  std::string device;
  std::string server;
  uint64_t generation = 0;
  Sha256Digest group{};
  config::Route route;
  int allowed = 0;
  uint64_t peerVersion = 0;

  // True while the pull's pairing and channel still hold under cfg.
  [[nodiscard]] bool Valid(const config::Config& cfg) const;
};

// What a caller lends one pull; every member may be absent.
struct LiveOptions {
  TracePtr Trace;
  std::function<void(bool prompt)> Progress;
  std::function<void(const std::string& state)> ProgressState;
  bool RelayOnly = false;
  MonoTime ProbeDeadline{};
  std::function<Status()> BeforeRead;
  std::function<Status()> Waiting;
  StageFunc Stage;
};

// What the LAN probes found: the address that answered and a client pinned
// to the source; pull holds the ping's "clipboard_pull_supported".
struct LANProbe {
  std::string addr;
  sender::HTTPClient client;
  std::optional<bool> pull;
};

// The network parts the engine uses, bound at start-up (NetworkOf) or by
// a test.
struct Network {
  using ProbeFunc =
      std::function<LANProbe(const Context&, const config::Config&, const protocol::DeviceInfo&)>;
  ProbeFunc probeLive;    // the live probe: 1 s, no whole-request limit
  ProbeFunc probePinned;  // the send flow's pinned probe
  // The shared direct client whose transport the relay request takes;
  // nullptr: the process-wide direct client.
  std::shared_ptr<net::DirectClient> relay;
  // Registers a reverse-check ticket; empty: lan::NewPullTicket.
  std::function<Result<std::shared_ptr<lan::PullTicket>>(
      std::string from, std::string to, std::string_view addr, lan::PullTicket::CheckFunc check)>
      newTicket;
};

class Puller {
 public:
  explicit Puller(Network network) : net_(std::move(network)) {}

  // Copies options and runs pull.
  [[nodiscard]] tl::expected<PullResult, Error> PullLive(
      const Context& ctx, const std::function<config::Config()>& current, const config::Config& cfg,
      const protocol::DeviceInfo& source, const LiveOptions& options) const;
  // options nullptr: the plain pinned probe, no consent, ticket, files or
  // trace.
  [[nodiscard]] tl::expected<PullResult, Error> pull(const Context& ctx,
                                                     const std::function<config::Config()>& current,
                                                     const LiveOptions* options,
                                                     const config::Config& cfg,
                                                     const protocol::DeviceInfo& source) const;

 private:
  Network net_;
};

}  // namespace murvane::phoneclip
