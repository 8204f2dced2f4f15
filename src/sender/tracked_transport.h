// The tracked transport: the request decorator of the items of a tracked
// LAN batch, around the pinned client's upload transport.
//
// Before every request (control requests of Task::Sync included) it checks
// that the LAN channel to the peer still holds, so a configuration change
// stops the item before another byte goes. The requests that start an item
// ("/api/v1/lan/push" and "/api/v1/lan/multipart/init") carry the receipt
// headers: "X-Murvane-Receipt: 1", the item's digest, and the restart id and
// gap ids of the item when it has them; chunk PUTs and the completion carry
// none. A multipart start answered 404 is ErrLANNoReceipt: a tracked item
// never falls back to a whole push. A reply body must be read and closed
// within 15 s of its header. The caller's request is never changed.
//
//   auto t = std::make_shared<trackedTransport>(pinned.Decorator(), endpoint, digest);
//   HTTPClient client(pinned.Direct(), pinned.TLS(), pinned.Timeout(), t);
#pragma once

#include <memory>
#include <string>

#include "sender/http_client.h"
#include "sender/receipt.h"

namespace murvane::sender {

inline constexpr Duration kTrackedReplyLimit = std::chrono::seconds(15);

class trackedTransport final : public Transport, public lanSessionTracker {
 public:
  trackedTransport(std::shared_ptr<Transport> next, receiptEndpoint endpoint, std::string digest)
      : next_(std::move(next)), endpoint_(std::move(endpoint)), digest_(std::move(digest)) {}

  Result<Response> RoundTrip(const Context& ctx, net::Request req) override;
  Status BeforeControl(net::Request& req) override;
  // The receiver's multipart session of the item; nothing to hand it to
  // until an item carries a rejoin record.
  Status trackLANSession(const std::string& transferID, int64_t chunkSize,
                         int64_t chunkCount) override;

 private:
  std::shared_ptr<Transport> next_;
  receiptEndpoint endpoint_;
  std::string digest_;
};

}  // namespace murvane::sender
