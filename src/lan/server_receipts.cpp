// The LAN server's side of the receipt book: attaching it, and the
// requests that the book answers itself.
#include <utility>

#include "lan/receipt_messages.h"
#include "lan/server.h"

namespace murvane::lan {

Result<std::unique_ptr<Server>> Server::StartReceiptServer(ServerOptions options,
                                                           const std::string& dir) {
  return startWith(std::move(options), dir);
}

// Builds the book from callbacks into this server, then installs it. The check for an earlier book
// and the store share one lock, so a second call fails and leaves the first book in place.
Status Server::EnableLANReceipts(const std::string& dir) {
  BookHost host;
  host.getConfig = getConfig_;
  // The callbacks keep a bare `this`, so none may run after the server is gone.
  host.exiting = [this] { return exiting_.load(); };
  host.authenticate = [this](const ReceiptRequest& r) -> std::optional<config::Config> {
    auto [ok, cfg] = authenticate(r.headers);
    if (!ok) {
      return std::nullopt;
    }
    return std::move(cfg);
  };
  host.ingestor = ingestor_;
  host.registry = registry_;
  host.clock = clock_;
  host.partial = [this](const Context& ctx, const std::string& id, const lanReceipt& r,
                        Json& reply) { return partialUpload(ctx, id, r, reply); };
  auto book = receiptBook::Make(dir, std::move(host));
  if (!book) {
    return Fail(book.error());
  }
  std::lock_guard<std::mutex> lock(receiptsMu_);
  if (receipts_) {
    return Fail("LAN receipts already enabled");
  }
  receipts_ = std::move(*book);
  return Ok();
}

// Hands out a shared pointer copied under the lock, so callers use the book without holding
// receiptsMu_. It is null until EnableLANReceipts has succeeded, and each caller checks for that.
std::shared_ptr<receiptBook> Server::receipts() const {
  std::lock_guard<std::mutex> lock(receiptsMu_);
  return receipts_;
}

ReceiptRequest Server::receiptRequest(const net::ServerRequest& req) const {
  ReceiptRequest r;
  r.method = req.method();
  r.path = req.path();
  // The query is what follows the first '?', without the mark: "/a?x=1" gives "x=1". With no '?'
  // it stays empty.
  if (auto q = req.target().find('?'); q != std::string::npos) {
    r.query = req.target().substr(q + 1);
  }
  r.headers = req.headers();
  r.contentLength = req.contentLength();
  r.transferEncoding = req.headers().Has("Transfer-Encoding");
  r.ctx = req.context();
  return r;
}

void Server::handleReceiptLookup(net::ServerRequest& req, net::ResponseWriter& w,
                                 const std::string& id) {
  auto book = receipts();
  // With no book attached the path answers like an unknown one.
  if (!book) {
    w.Respond(404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n");
    return;
  }
  ReceiptAnswer a = book->lookup(receiptRequest(req), id);
  w.Respond(a.status, a.headers, a.body);
}

std::vector<ReceiveCard> Server::ReceiveCards() {
  auto book = receipts();
  return book ? book->ReceiveCards() : std::vector<ReceiveCard>{};
}

std::vector<ReceiveSummary> Server::ReceiveSummaries() {
  std::vector<ReceiveSummary> out;
  for (const auto& c : ReceiveCards()) {
    // Checked before adding, so the list holds at most kMaxReceiveSummaries entries, the first
    // ones in card order.
    if (out.size() == kMaxReceiveSummaries) {
      break;
    }
    out.push_back({c.Key, c.Total, c.Saved, c.Pending, c.Cancelled, c.Unconfirmed});
  }
  return out;
}

Status Server::DismissReceiveCards(const std::vector<ReceiveCard>& cards, bool one) {
  auto book = receipts();
  if (!book) {
    // Without a book there are no cards, so a request that names some, or wants exactly one, rests
    // on an outdated view. An empty list has nothing to dismiss and succeeds.
    if (one || !cards.empty()) {
      return Fail(std::string(kMsgViewChanged));
    }
    return Ok();
  }
  return book->DismissReceiveCards(cards, one);
}

}  // namespace murvane::lan
