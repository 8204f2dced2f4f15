// RelayServer: the relay server `murvane-relay` in one object. It listens
// with net's HttpServer (TLS, or plain HTTP on loopback only), checks the
// bearer token of every request before it reads any body, and serves one
// group's view to each token:
//
//   /api/v1/ws                 the device sessions (hello, welcome, presence)
//   GET  /api/v1/devices       the roster
//   GET|PUT /api/v1/server/config   the group's staging settings
//   POST /api/v1/routes        route sync
//   POST /api/v1/relay/control task state exchange between the two sides
//   POST /api/v1/p2p/offer     peer-to-peer signalling through the sessions
//   /api/v1/clipboard/pull…    a phone asking a PC's clipboard
//   everything else under /api/v1/relay/ and /api/v2/relay/: the transfers
//
// No group can shut out the others: the requests one group has in its
// handlers, the requests that wait for another device (offers, clipboard
// pulls, transfer waits) and the clipboard answers held in memory are each
// bounded per group, and every group keeps a reserve of each that the
// others cannot take (shares.h); past its share a group is answered 429.
// Group state files are written off the I/O thread (state_saver.h). A
// sweep every 60 s drops idle state.
//
//   auto relay = relayd::RelayServer::Start({.dataDir = dir, .config = cfg,
//                                            .host = "127.0.0.1", .certPEM = c, .keyPEM = k});
//   Logf("murvane-relay listening on {}", (*relay)->Address());
//   (*relay)->Close(ctx);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "relayd/config_file.h"
#include "relayd/groups.h"
#include "relayd/transfer_host.h"

namespace murvane::relayd {

struct RelayServerOptions {
  std::filesystem::path dataDir;
  RelayConfig config;
  std::string host = "0.0.0.0";
  int port = 18600;
  std::string certPEM;
  std::string keyPEM;
  bool plain = false;      // http and ws; loopback hosts only
  Clock* clock = nullptr;  // SystemClock() when null
  // Bounds (the defaults are the server's; tests may lower them).
  size_t maxConnections = 4096;
  size_t maxConnectionsPerPeer = 512;
  size_t handlerThreads = 128;
  // Requests one group may have in handlers at once (0: half the threads).
  size_t handlersPerGroup = 0;
  // Wait slots one group may hold; all groups together hold at most three
  // quarters of the handler threads.
  int waitsPerGroup = 48;
  size_t maxRoster = kMaxRoster;
  Duration helloTimeout = std::chrono::seconds(10);
  Duration pingInterval = std::chrono::seconds(30);
  Duration silenceTimeout = std::chrono::seconds(90);
  Duration offerTimeout = std::chrono::milliseconds(2500);
};

class RelayServer final : public TransferHost {
 public:
  [[nodiscard]] static Result<std::unique_ptr<RelayServer>> Start(RelayServerOptions options);
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  [[nodiscard]] int Port() const;
  // host:port as bound (the port the system chose for port 0).
  [[nodiscard]] std::string Address() const;
  // Requests of all groups now holding a wait slot.
  [[nodiscard]] int WaitsHeld() const;
  // Stops the sweep, ends every wait, closes the sessions and the server.
  Status Close(const Context& ctx);

  // TransferHost.
  bool InRoster(const std::string& group, const std::string& device) override;
  bool Online(const std::string& group, const std::string& device) override;
  bool SpeaksV2(const std::string& group, const std::string& device) override;
  bool UploadsAllowed(const std::string& group, const std::string& from,
                      const std::string& to) override;
  bool Send(const std::string& group, const std::string& device,
            const nlohmann::json& message) override;
  GroupLimits Limits(const std::string& group) override;
  std::optional<WaitTicket> TryWait(const std::string& group) override;
  std::filesystem::path GroupDir(const std::string& group) override;
  Clock& clock() override;

  struct Impl;

 private:
  RelayServer() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace murvane::relayd
