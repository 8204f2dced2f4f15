#include "p2p/session_auth.h"

#include "core/text.h"

namespace murvane::p2p {

namespace {

// Unicode general category Cc: C0 controls, DEL and C1 controls.
bool HasControl(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    DecodedRune r = DecodeRune(s, pos);
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) {
      // An invalid byte decodes as U+FFFD and is no control character.
      if (!(r.rune == kRuneError && r.width == 1)) {
        return true;
      }
    }
    pos += r.width == 0 ? 1 : r.width;
  }
  return false;
}

bool PlausiblePeerID(std::string_view peer) {
  return peer.size() <= kMaxPeerIDBytes && TrimSpace(peer).size() == peer.size() &&
         !HasControl(peer);
}

}  // namespace

bool sessionPeer(std::string_view token, std::string_view peer,
                 const std::atomic<uint64_t>* generation, const config::Config& cfg) {
  return token == cfg.Token && !cfg.DeviceID.empty() && !cfg.Disconnect && !cfg.Hidden(peer) &&
         (generation == nullptr || generation->load() == cfg.GroupGeneration) && !peer.empty() &&
         peer != cfg.DeviceID && PlausiblePeerID(peer);
}

Result<config::Config> auth(const SendOptions& options, const Context& ctx) {
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  if (options.Permission) {
    if (auto st = options.Permission(); !st) {
      return Fail(st.error());
    }
  }
  if (options.Store == nullptr) {
    return Fail(ErrMissingStore);
  }
  config::Config cfg = options.Store->Get();
  if (sessionPeer(options.Token, options.TargetID, options.GroupGeneration, cfg) &&
      cfg.ServerURL == options.ServerURL && cfg.DeviceID == options.DeviceID) {
    return cfg;
  }
  return Fail(ErrContextCanceled);
}

Status check(const SendOptions& options, const Context& ctx) {
  auto cfg = auth(options, ctx);
  if (!cfg) {
    return Fail(cfg.error());
  }
  return Ok();
}

}  // namespace murvane::p2p
