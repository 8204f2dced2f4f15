// The tunnel's session tests' world: the shared tunnel environment (the
// stand-in relay, no STUN, no interface listings) whose offer script hands
// each offer to a p2p_peer, a real configuration store and task registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/store.h"
#include "config/test_util.h"
#include "core/executor.h"
#include "p2p/send.h"
#include "p2p/session_internal.h"
#include "p2p/tunnel_test_env.h"
#include "p2p_peer/p2p_peer.h"
#include "p2p_peer/signalling.h"

namespace murvane::p2p::testing {

inline constexpr const char* kToken = "tok-p2p-session";

class SessionEnvTest : public ::testing::Test, public TunnelTestEnv {
 protected:
  void SetUp() override {
    StartRelay();
    if (HasFatalFailure()) return;
    config::Config cfg;
    cfg.Token = kToken;
    cfg.DeviceID = "me";
    cfg.DeviceName = "My PC";
    cfg.ServerURL = serverURL;
    store = std::make_unique<config::Store>(dir.path() / "config.json", cfg);
    peer = p2ppeer::Peer::Start({.token = kToken});
    relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::HandlerOf(*peer)));
    env.sources = NoSources();
    env.history = &history;
    env.stats = &stats;
  }
  void TearDown() override { peer.reset(); }

  SendOptions Options(std::vector<SendItem> items) {
    return Sending(*store, kSide, std::move(items));
  }

  SendItem Item(int64_t index, int64_t total, std::string kind, std::string name,
                std::string content, std::string batch = "b_000000000001") {
    return TunnelTestEnv::Item(registry, kSide, std::move(batch), index, total, std::move(kind),
                               std::move(name), std::move(content));
  }

  BatchOutcome Send(const SendOptions& o, const Context& ctx = Context::Background()) {
    return internal::SendBatchIn(ctx, o, env);
  }

  // The frames of the peer's only session of the given type.
  std::vector<p2ppeer::FrameRecord> Frames(uint8_t type, size_t session = 0) {
    std::vector<p2ppeer::FrameRecord> out;
    auto sessions = peer->Sessions();
    if (sessions.size() <= session) return out;
    for (const auto& f : sessions[session].frames) {
      if (f.type == type) out.push_back(f);
    }
    return out;
  }

  inline static const SendingSide kSide{.token = kToken,
                                        .deviceID = "me",
                                        .deviceName = "My PC",
                                        .targetID = "phone",
                                        .targetName = "Phone"};

  config::testing::TempDir dir;
  std::unique_ptr<config::Store> store;
  Executor executor{4};
  transfer::Registry registry{SystemClock(), executor};
  std::unique_ptr<p2ppeer::Peer> peer;
  retryHistory history;
  internal::windowStats stats;
  internal::SessionEnv env;
};

}  // namespace murvane::p2p::testing
