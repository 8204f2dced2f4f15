// Single-body relay receives: one GET, the response checked against the
// announced item, the body streamed into the store within the announced
// size, then the commit receipt or the acknowledgement.
#include "config/config.h"
#include "core/deferred.h"
#include "core/id_patterns.h"
#include "protocol/header_names.h"
#include "relay/client.h"
#include "relay/download.h"
#include "relay/internal.h"
#include "relay/messages.h"
#include "relay/pull.h"
#include "transfer/lan_control.h"

namespace murvane::relay {

using namespace std::chrono_literals;

const Error errRelayReceiving = Error::Sentinel(std::string(kMsgRelayReceiving));
const Error errRelayMismatch = Error::Sentinel(std::string(kMsgRelayMismatch));
const Error errRelayReceiptID = Error::Sentinel(std::string(kMsgRelayReceiptID));
const Error errRelayBodyTooLarge = Error::Sentinel(std::string(kMsgRelayBodyTooLarge));
const Error errUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error errShortWrite = Error::Sentinel("short write");

namespace {

constexpr Duration kReceiptLimit = 15s;
constexpr size_t kReplyBytes = 1024;
constexpr std::string_view kCommitV1 = "commit-v1";

// The body within the announced size: one byte too many is an error, and
// complete is set only when the body ended at exactly that size (at any
// length when the size is unknown).
class selectedBody final : public receiver::Reader {
 public:
  selectedBody(transfer::TaskReader& r, int64_t size) : r_(r), size_(size) {}

  Result<size_t> Read(std::span<uint8_t> p) override {
    if (size_ >= 0 && int64_t(p.size()) > size_ - read_) {
      p = p.first(size_t(size_ - read_ + 1));
    }
    transfer::ReadResult got = r_.Read(p);
    read_ += int64_t(got.n);
    if (size_ >= 0 && read_ > size_) {
      return Fail(errRelayBodyTooLarge);
    }
    if (got.err) {
      if (!got.err->SameAs(errEnd())) {
        return Fail(*got.err);
      }
      if (size_ >= 0 && read_ != size_) {
        return Fail(errUnexpectedEOF);
      }
      complete = true;
    }
    return got.n;
  }

  // The inner reader's mark of the body's end.
  static const Error& errEnd() {
    static const Error end = Error::Sentinel("end of body");
    return end;
  }

  [[nodiscard]] int64_t read() const { return read_; }
  bool complete = false;

 private:
  transfer::TaskReader& r_;
  int64_t size_;
  int64_t read_ = 0;
};

}  // namespace

murvane::Status Client::receiveFor(const Context& ctx, const config::Config& cfg,
                                   const protocol::TransferMeta& item) {
  if (auto e = ctx.Err()) {
    return Fail(*e);
  }
  if (!relayAllowed(cfg, item)) {
    return Fail(ErrContextCanceled);
  }
  auto admitted = admitNewPull(ctx, cfg, item);
  if (!admitted) {
    return Fail(admitted.error());
  }
  switch (admitted->admission) {
    case Admission::InFlight:
      return Fail(errRelayReceiving);
    case Admission::Completed:
    case Admission::Refused:
      return Ok();
    case Admission::Entered:
      break;
  }
  relayPull* pull = admitted->pull.get();
  Deferred leave([&] {
    pull->cancel();
    pull->cleanup();
    leaveInFlight(admitted->key);
  });
  pull->task = registry().Incoming(item);
  Deferred released = openReceiveGuard(pull->local);
  auto st = pull->receiveV1();
  if (!pull->delivered) {
    Error err = st ? Error(ErrContextCanceled) : st.error();
    if (!err.Is(transfer::ErrCancelled) && pull->task.State() != transfer::kCancelled &&
        ctx.Alive()) {
      pull->task.Fail(err.message(), nullptr);
      return Fail(err);
    }
    (void)pull->task.Control(std::string(transfer::kCancelled));
    return Fail(transfer::ErrCancelled);
  }
  if (!st) {
    logf("relay " + item.transfer_id + " published, receipt unconfirmed: " + st.error().message());
  }
  return Ok();
}

murvane::Status relayPull::receiveV1() {
  auto bound = task.Bind(ctx);
  Context bc = bound.first;
  Deferred unbind([&] { bound.second(); });
  if (auto st = wait(bc); !st) {
    return st;
  }
  std::string v1 = std::string(config::TrimTrailingSlashes(server)) + "/api/v1/relay/";
  net::Request req;
  req.method = "GET";
  req.url = v1 + "pull/" + meta.transfer_id;
  req.tls = client->tls();
  req.headers.Add("Authorization", "Bearer " + token);
  req.headers.Add(std::string(protocol::kHeaderReceipt), std::string(kCommitV1));
  transfer::ControlClient control{.client = &client->httpClient(), .tls = client->tls()};
  transfer::StopFunc stopSync = task.Sync(bc, control, v1 + "control", token);
  Deferred stop([&] {
    if (stopSync) {
      stopSync();
    }
  });
  auto resp = client->httpClient().Do(bc, std::move(req));
  if (!resp) {
    return Fail(resp.error());
  }
  if (resp->status != 200) {
    resp->body.Close();
    return Fail(relayError(errRelaySessionInvalid, "HTTP " + std::to_string(resp->status)));
  }
  auto receipts = resp->headers.Values(protocol::kHeaderReceipt);
  bool commit = !receipts.empty() && receipts[0] == kCommitV1;
  bool receiptOK = receipts.empty() || (receipts.size() == 1 && commit);
  // A body of unknown size must still have a framed end, or a cut
  // connection would be published as the whole item.
  bool framed = meta.size != -1 || framedBody(*resp);
  if (!matchesSelection(*resp, meta) || !receiptOK || !framed) {
    resp->body.Close();
    return Fail(errRelayMismatch);
  }
  auto ids = resp->headers.Values(protocol::kHeaderReceiptId);
  std::string receiptID = ids.empty() ? "" : ids[0];
  if (commit && meta.mode == "offline" && (ids.size() != 1 || !IsIDToken(receiptID))) {
    resp->body.Close();
    return Fail(errRelayReceiptID);
  }
  auto [n, st] = ingestSelected(bc, resp->body);
  resp->body.Close();
  if (!st) {
    return st;
  }
  delivered = true;
  task.Finish(true);
  if (!commit && meta.mode != "offline") {
    return Ok();
  }
  unconfirmed = pendingReceipt{.version = 1,
                               .server = server,
                               .token = token,
                               .base = v1,
                               .pullID = "",
                               .commit = commit,
                               .receiptID = receiptID,
                               .count = n,
                               .receiverID = meta.to_device_id,
                               .meta = meta};
  if (auto g = wait(bc); !g) {
    return g;
  }
  auto sent = receiptV1(bc, v1, commit, n, receiptID);
  if (sent) {
    unconfirmed.reset();
  }
  return sent;
}

std::pair<int64_t, murvane::Status> relayPull::ingestSelected(const Context& c,
                                                              net::ResponseBody& body) {
  transfer::ReadFunc inner = [&body](std::span<uint8_t> b) -> transfer::ReadResult {
    auto r = body.Read(std::span<char>(reinterpret_cast<char*>(b.data()), b.size()));
    if (!r) {
      return {0, r.error()};
    }
    if (*r == 0) {
      return {0, selectedBody::errEnd()};
    }
    return {*r, std::nullopt};
  };
  transfer::TaskReader progress = task.Reader(c, inner);
  selectedBody selected(progress, meta.size);
  auto* store = dynamic_cast<receiver::CheckedIngestor*>(client->opts().Ingestor.get());
  if (store == nullptr) {
    return {0, Fail("relay receive: no receive store")};
  }
  receiver::CheckFunc check = [&]() -> murvane::Status {
    if (!selected.complete) {
      return Fail(errUnexpectedEOF);
    }
    if (task.State() == transfer::kCancelled) {
      return Fail(transfer::ErrCancelled);
    }
    if (!allowed(current())) {
      return Fail(ErrContextCanceled);
    }
    if (auto e = c.Err()) {
      return Fail(*e);
    }
    return Ok();
  };
  receiver::IngestResult taken = store->IngestChecked(local, selected, check);
  if (!taken.status) {
    return {taken.bytes, taken.status};
  }
  if (!selected.complete || taken.bytes != selected.read()) {
    return {taken.bytes, Fail(errShortWrite)};
  }
  return {taken.bytes, Ok()};
}

murvane::Status relayPull::receiptV1(const Context& c, const std::string& v1base, bool commit,
                                     int64_t n, const std::string& receiptID) {
  auto limited = WithTimeout(c, kReceiptLimit);
  Deferred endLimit([&] { limited.second(); });
  net::Request req;
  req.tls = client->tls();
  req.headers.Add("Authorization", "Bearer " + token);
  if (commit) {
    req.method = "POST";
    req.url = v1base + "commit/" + meta.transfer_id;
    if (meta.mode == "offline") {
      req.headers.Add(std::string(protocol::kHeaderReceiptId), receiptID);
    }
    req.headers.Add(std::string(protocol::kHeaderFromId), meta.to_device_id);
    req.headers.Add(std::string(protocol::kHeaderToId), meta.from_device_id);
    req.headers.Add(std::string(protocol::kHeaderBatchId), meta.batch_id);
    req.headers.Add(std::string(protocol::kHeaderBatchIndex), std::to_string(meta.batch_index));
    req.headers.Add(std::string(protocol::kHeaderBatchTotal), std::to_string(meta.batch_total));
    req.headers.Add(std::string(protocol::kHeaderSize), std::to_string(n));
  } else {
    req.method = "DELETE";
    req.url = v1base + "ack/" + meta.transfer_id;
  }
  auto resp = client->httpClient().Do(limited.first, std::move(req));
  if (!resp) {
    return Fail(resp.error());
  }
  auto reply = resp->body.ReadAll(kReplyBytes);
  resp->body.Close();
  if (resp->status != 200 || !reply || !replyOK(*reply)) {
    return Fail(std::string(kMsgRelayUnconfirmed) + "：HTTP " + std::to_string(resp->status));
  }
  return Ok();
}

}  // namespace murvane::relay
