// UDP discovery: devices of one pairing group find each other on the LAN.
//
// A scan broadcasts "MURVANE_DISCOVER_V1:<nonce>:<hmac>" signed with the
// pairing token; each responder of the same group answers with a signed
// DiscoveryReply naming its device, LAN port and certificate fingerprint.
// Anything that fails a check is dropped without an answer.
//
//   auto responder = lan::StartDiscoveryResponder("0.0.0.0:18444", getConfig, getPort, fp);
//   auto found = lan::DiscoverPeersForCache(ctx, cfg.Token, 18444, std::chrono::milliseconds(500));
//   for (auto& d : found.devices) use(d.device_id, *d.lan_addrs);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/event_fd.h"
#include "core/result.h"
#include "lan/netif.h"
#include "protocol/records.h"

namespace murvane::lan {

inline constexpr std::string_view kDiscoverMagic = "MURVANE_DISCOVER_V1";
inline constexpr int kDiscoveryPort = 18444;
inline constexpr Duration kDefaultDiscoveryBudget = std::chrono::milliseconds(500);

// HMAC-SHA-256 of "discover:<nonce>" keyed with the token, lower-case hex.
[[nodiscard]] std::string ComputeDiscoverHMAC(std::string_view token, std::string_view nonce);
// HMAC-SHA-256 of "reply:<nonce>:<deviceID>:<fingerprint>", lower-case hex.
[[nodiscard]] std::string ComputeReplySig(std::string_view token, std::string_view nonce,
                                          std::string_view deviceID, std::string_view fingerprint);
// Checks a request; the trimmed nonce when it is signed with token.
[[nodiscard]] std::pair<std::string, bool> VerifyDiscoverPacket(std::string_view datagram,
                                                                std::string_view token);
[[nodiscard]] protocol::DiscoveryReply BuildDiscoveryReply(int port, std::string_view fingerprint,
                                                           std::string_view nonce,
                                                           const config::Config& cfg);
// False for an empty token, nonce or device id; else the signature check.
[[nodiscard]] bool VerifyReplySig(std::string_view token, std::string_view nonce,
                                  std::string_view deviceID, std::string_view fingerprint,
                                  std::string_view sig);

class DiscoveryResponder {
 public:
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Closes the socket once and waits for the serving task.
  Status Close();
  // The socket's local address, "ip:port".
  [[nodiscard]] std::string Addr() const;

 private:
  friend Result<std::unique_ptr<DiscoveryResponder>> StartDiscoveryResponder(
      const std::string&, std::function<config::Config()>, std::function<int()>, std::string);
  DiscoveryResponder() = default;
  void serve();

  int conn_ = -1;
  std::shared_ptr<EventFd> wake_;  // ends the serving task
  std::function<config::Config()> getConfig_;
  std::function<int()> getPort_;
  std::string certFP_;
  std::once_flag closeOnce_;
  std::thread wg_;
};

// Opens an IPv4 UDP socket on listenAddr ("0.0.0.0:18444"; Linux delivers
// broadcasts only to a socket bound to the wildcard) and starts serving.
[[nodiscard]] Result<std::unique_ptr<DiscoveryResponder>> StartDiscoveryResponder(
    const std::string& listenAddr, std::function<config::Config()> getConfig,
    std::function<int()> getPort, std::string certFP);

struct DiscoveryResult {
  std::vector<protocol::DeviceInfo> devices;  // sorted by device id
  std::vector<std::string> conflicts;         // ids seen with two fingerprints
};

// The merge of replies during one scan, keyed by device id.
class discoveryMerge {
 public:
  void mergeDiscoveryReply(const protocol::DiscoveryReply& reply, const std::string& addr,
                           int64_t nowUnix);
  // Notes the time to the first valid reply of a device, once.
  void noteFirstReply(const std::string& deviceID, Duration elapsed);
  [[nodiscard]] DiscoveryResult result() const;

 private:
  std::map<std::string, protocol::DeviceInfo> devices_;
  std::set<std::string> conflicts_;
};

// appendUniqueLANAddr: a known address changes nothing; a new IP address
// that is not loopback goes to the front, anything else to the end.
void appendUniqueLANAddr(std::vector<std::string>& addrs, const std::string& addr);

// One usable local network: the interface address, its mask and the
// directed broadcast address.
struct LocalNetwork {
  IPv4 addr{};
  IPv4 mask{};
  IPv4 broadcast{};
};
[[nodiscard]] std::vector<LocalNetwork> localNetworks();
// The scan's targets: 255.255.255.255, each network's directed broadcast
// (unless it is the interface's own address), 127.0.0.1; with port.
[[nodiscard]] std::vector<std::pair<IPv4, int>> discoveryTargetAddrs(
    int port, const std::vector<LocalNetwork>& networks);
// The known devices' private LAN addresses that lie on a local network.
[[nodiscard]] std::set<std::string> LocalHintIPs(const std::vector<protocol::DeviceInfo>& devices);
[[nodiscard]] std::set<std::string> localHintIPsFrom(
    const std::vector<protocol::DeviceInfo>& devices, const std::vector<LocalNetwork>& networks);

// One scan. Never fails: every setup failure gives an empty result.
[[nodiscard]] DiscoveryResult discoverPeers(const Context& ctx, std::string_view token, int port,
                                            Duration budget);
// discoverPeers as the LAN device cache uses it.
[[nodiscard]] DiscoveryResult DiscoverPeersForCache(const Context& ctx, std::string_view token,
                                                    int port = kDiscoveryPort,
                                                    Duration budget = kDefaultDiscoveryBudget);

}  // namespace murvane::lan
