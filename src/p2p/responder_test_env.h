// The responder tests' world: a real configuration store, task registry and
// receive aggregator over a temporary folder, and a scripted initiator on
// the tunnel's codec that seals frames with role initiator and opens what
// the responder sends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/store.h"
#include "config/test_util.h"
#include "core/crypto.h"
#include "core/files.h"
#include "p2p/frame.h"
#include "p2p/frame_payloads.h"
#include "p2p/frame_session.h"
#include "p2p/offer_handler.h"
#include "p2p/responder_internal.h"
#include "receiver/receive_store_test_util.h"

namespace murvane::p2p::testing {

inline constexpr const char* kRespToken = "tok-p2p-responder";
inline constexpr const char* kRespSession = "p2p_00112233aabbccdd";

// Frames of both roles of one session.
struct codecPair {
  SessionKey key = DeriveSessionKey(kRespToken, kRespSession);
  SessionAEAD initiator = *NewSessionAEAD(key);
  SessionAEAD responder = *NewSessionAEAD(key);
  FrameNonceCounter counter;

  Bytes Seal(uint8_t type, uint16_t idx, uint32_t seq, std::span<const uint8_t> payload) {
    return *SealFrame(initiator, type, RoleInitiator, idx, seq, counter, payload);
  }
  Frame Make(uint8_t type, uint16_t idx, uint32_t seq, std::span<const uint8_t> payload) {
    return *OpenFrame(responder, Seal(type, idx, seq, payload));
  }
};

inline FileStartMeta StartMeta(int64_t index, int64_t total, std::string kind, std::string name,
                               int64_t size, std::string batch = "b_resp_0001") {
  FileStartMeta m;
  m.BatchID = std::move(batch);
  m.BatchIndex = index;
  m.BatchTotal = total;
  m.FromDeviceID = "phone";
  m.FromDeviceName = "Phone";
  m.ToDeviceID = "me";
  m.Kind = std::move(kind);
  m.Filename = std::move(name);
  m.MimeType = "application/octet-stream";
  m.Size = size;
  m.SyncSource = "share";
  return m;
}

inline std::string Pattern(size_t n, int salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt) % 251);
  return s;
}

inline Bytes FileEndOf(std::string_view content) {
  auto p = EncodeFileEnd(content.size(), Sha256(AsBytes(content)));
  return Bytes(p.begin(), p.end());
}

// A store, registry and aggregator such as a device runs.
class ReceiverWorld : public receiver::testing::ReceiveStore {
 public:
  ReceiverWorld() {
    config::Config cfg;
    cfg.Token = kRespToken;
    cfg.DeviceID = "me";
    cfg.DeviceName = "My PC";
    cfg.ServerURL = "https://relay.example";
    cfg.ReceiveDir = (dir.path() / "Received").string();
    store = std::make_unique<config::Store>(dir.path() / "config.json", cfg);
    OpenReceiveStore(
        dir.path() / "staging", [this] { return store->Get(); },
        [this](const receiver::DeliveryEvent& ev) {
          std::lock_guard lock(mu);
          events.push_back(ev);
        });
  }
  ~ReceiverWorld() { aggregator->Close(); }

  // The session's options as the relay session fills them.
  OfferOptions Options() {
    OfferOptions o;
    o.GroupGeneration = store->Get().GroupGeneration;
    o.Store = store.get();
    o.GetConfig = [this] { return store->Get(); };
    o.ControlURL = "";
    o.SessionID = kRespSession;
    o.Token = kRespToken;
    o.FromDeviceID = "phone";
    o.Ingestor = aggregator;
    return o;
  }

  // Files in the receive folder, by name.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(dir.path() / "Received", ec)) {
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // "incoming-*.part" files left anywhere under the staging area.
  int PartFiles() {
    int n = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(dir.path() / "staging", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("incoming-", 0) == 0 && name.ends_with(".part")) ++n;
    }
    return n;
  }
  std::string ReadReceived(const std::string& name) {
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(dir.path() / "Received", ec)) {
      if (e.path().filename() == name) {
        auto data = ReadFile(e.path());
        return data ? *data : std::string();
      }
    }
    return "";
  }

  config::testing::TempDir dir;
  std::unique_ptr<config::Store> store;
  std::mutex mu;
  std::vector<receiver::DeliveryEvent> events;
};

}  // namespace murvane::p2p::testing
