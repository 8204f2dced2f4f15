// Test-only: a LAN peer played by the stand-in for the receipt, tracked-send
// and receipt-query tests, and real files in a temporary folder with the
// selection identity and digest a caller of a tracked send holds.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/file_approval.h"
#include "core/crypto.h"
#include "sender/files.h"
#include "sender/internal.h"
#include "sender/push_test_util.h"
#include "sender/test_util.h"
#include "sender/tracked_types.h"
#include "standin/standin.h"

namespace murvane::sender::testing {

inline constexpr auto kPeerID = "peer-1";
inline constexpr auto kPingPath = "/api/v1/lan/ping";
inline constexpr auto kReceiptPath = "/api/v1/lan/receipt";
inline constexpr auto kBatch = "b_0123456789abcdef0123456789abcdef";

// A ping reply of device id with the given versions written as raw JSON.
inline std::string PingBody(const std::string& id, const std::string& versions) {
  return R"({"ok":true,"device_id":")" + id + "\"" + (versions.empty() ? "" : "," + versions) + "}";
}
inline const std::string kAllVersions = R"("receipt_version":1,"resume_version":1,"gap_version":1)";

class ReceiptPeerFixture : public SenderFixture {
 public:
  void SetUp() override {
    auto s = standin::Server::Start({});
    ASSERT_TRUE(s) << s.error().message();
    peerServer = std::move(*s);
    peer.device_id = kPeerID;
    peer.name = "Phone";
    peer.lan_cert_fp = peerServer->identity().fingerprint;
    peer.lan_addrs = std::vector<std::string>{Address(*peerServer)};
    Ping(kAllVersions);
    sender = Make();
  }

  static std::string Address(const standin::Server& s) {
    return "127.0.0.1:" + std::to_string(s.Port());
  }
  void Ping(const std::string& versions) {
    peerServer->Script(kPingPath, standin::Answer{.body = PingBody(kPeerID, versions)});
  }
  void Change(const std::function<void(config::Config&)>& edit) {
    std::lock_guard lock(mu);
    edit(cfg);
  }

  // A real file with its selection identity and digest, as index.
  TrackedFile File(const std::string& name, const std::string& data, int64_t index) {
    auto path = dir.path() / name;
    WriteText(path, data);
    TrackedFile f;
    f.Index = index;
    f.Path = path.string();
    auto info = relaySourceInfo(f.Path);
    EXPECT_TRUE(info) << info.error().message();
    if (info) {
      f.Info = *info;
    }
    f.Digest = Sha256Hex(data);
    return f;
  }

  std::unique_ptr<standin::Server> peerServer;
  protocol::DeviceInfo peer;
  std::shared_ptr<senderEngine> sender;
  TempDir dir;
};

}  // namespace murvane::sender::testing
