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

struct lanRejoin;

inline constexpr Duration kTrackedReplyLimit = std::chrono::seconds(15);

class trackedTransport final : public Transport, public lanSessionTracker {
 public:
  trackedTransport(std::shared_ptr<Transport> next, receiptEndpoint endpoint, std::string digest,
                   std::shared_ptr<lanRejoin> rejoin = nullptr)
      : next_(std::move(next)),
        endpoint_(std::move(endpoint)),
        digest_(std::move(digest)),
        rejoin_(std::move(rejoin)) {}

  Result<Response> RoundTrip(const Context& ctx, net::Request req) override;
  Status BeforeControl(net::Request& req) override;
  // Hands the receiver's multipart session of the item to the rejoin
  // record; nothing to do without one.
  Status trackLANSession(const std::string& transferID, int64_t chunkSize,
                         int64_t chunkCount) override;
  // The item's rejoin record, or nullptr. Once it has found the receiver at
  // another address, every request goes there.
  [[nodiscard]] const std::shared_ptr<lanRejoin>& rejoin() const { return rejoin_; }

 private:
  // The request sent to the address the rejoin moved the transfer to.
  void follow(net::Request& req) const;

  std::shared_ptr<Transport> next_;
  receiptEndpoint endpoint_;
  std::string digest_;
  std::shared_ptr<lanRejoin> rejoin_;
};

}  // namespace murvane::sender
