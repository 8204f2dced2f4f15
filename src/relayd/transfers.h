// Transfers: the relay's item transfers between the devices of one group.
//
// It owns every upload and download path of the relay: the v1 push (one
// body, or multipart parts), the receiver's pull, commit and ack, the
// sender's outgoing list, the v2 chunked transfers that resume across a
// restart, and the one-use permits. An item whose receiver is online streams
// through; one whose receiver is offline is staged on disk under
// GroupDir(group)/items/<transfer id>/ until it is committed, withdrawn or
// expires. Waiting requests hold a slot of the group's wait bound.
//
// The caller has already checked the bearer token and picked the group:
//
//   auto transfers = Transfers::Open(host, {"home"});
//   if ((*transfers)->Handle(group, req, w)) return;   // answered
//   welcome["pending_items"] = (*transfers)->PendingItems(group, device);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/http_server.h"
#include "relayd/transfer_host.h"

namespace murvane::relayd {

class Transfers {
 public:
  // Drops leftover .part files, loads staged items and used permits.
  [[nodiscard]] static Result<std::unique_ptr<Transfers>> Open(TransferHost& host,
                                                               std::vector<std::string> groups);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // True when target is one of its paths; it has then answered. The caller
  // has already checked the bearer token and picked the group.
  bool Handle(const std::string& group, net::ServerRequest& req, net::ResponseWriter& w);
  // The device's staged items, as the welcome's "pending_items" lists them.
  [[nodiscard]] nlohmann::json PendingItems(const std::string& group, const std::string& device);
  // A device's session was welcomed: announce its staged items.
  void DeviceOnline(const std::string& group, const std::string& device);
  // Bytes still free in the group's staging quota (for server/config).
  [[nodiscard]] int64_t RoomLeft(const std::string& group);
  // Expiry of staged items, permits and idle transfers; every 60 s.
  void Sweep();
  // Ends every wait and refuses new requests, for shutdown.
  void Close();

  struct Impl;

 private:
  explicit Transfers(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murvane::relayd
