// The receipt endpoint: the one verified address of a LAN peer that every
// tracked exchange (tracked pushes, receipt queries, gap control, resume)
// talks to, and the strict rules by which every receipt reply is read.
//
// senderEngine::receiptPeer finds it: the configuration must still allow the LAN
// channel to the peer, the pin comes from the peer's route when the route
// names an address or fingerprint, and every candidate address (private,
// link-local or loopback only) is pinged at once; the first that answers as
// the right device wins, with the receipt capabilities it announces. Every
// later step runs check() before and after talking to the receiver, so a
// configuration change (another epoch, a hidden or removed peer, a route
// that drops the LAN) stops the exchange with ErrChannelUnavailable.
//
//   auto ep = s->receiptPeer(ctx, peer);
//   if (!ep) return Fail(ep.error());
//   auto fields = receiptJSON(ctx, client, std::move(req));   // key -> raw JSON
//   bool ok = fields && receiptFlag(*fields, "ok");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "net/direct_client.h"
#include "protocol/records.h"
#include "sender/http_client.h"
#include "sender/tracked_types.h"
#include "transfer/lan_control.h"
#include "transfer/task.h"

namespace murvane::sender {

class senderEngine;
struct uploadItem;
struct PushOutcome;

// Reply bounds: the ping's, and every other receipt reply's.
inline constexpr size_t kPingReceiptLimit = 8192;
inline constexpr size_t kReceiptReplyLimit = 65536;
// The probe client's whole-request limit and the floor of the probe window.
inline constexpr Duration kReceiptProbeTimeout = std::chrono::seconds(1);

// A receipt reply: each top-level member name with its value as raw JSON.
using receiptFields = std::map<std::string, std::string>;

// What an inspection learns of the batch around an item, in this order.
struct lanGapStatus {
  std::string id{};         // out: the gap the receiver announces after the item
  std::string restart{};    // out: the receiver's restart id
  bool cancelled = false;   // out: the receiver reports the batch cancelled
  bool skipLegacy = false;  // in: a receiver without gaps is not asked
  bool legacy = false;      // out: it was not asked
};

// The outcome of one inspection.
struct lanInspection {
  bool delivered = false;
  std::optional<LANPartial> partial{};
  std::optional<Error> err{};
};

struct receiptEndpoint {
  senderEngine* s = nullptr;
  config::Config cfg{};         // the snapshot the endpoint was found under
  protocol::DeviceInfo peer{};  // lan_cert_fp: the fingerprint actually pinned
  std::string addr{};           // "ip:port" ("[ipv6]:port")
  bool capable = false;         // keeps receipts
  bool resumable = false;       // resumes partial items (only with capable)
  bool gapCapable = false;      // gaps between items (only with resumable)
  std::string previousGap{};
  std::string nextGap{};
  std::string restartAfter{};
  std::function<Status(int64_t index, bool delivered)> onStop{};

  // The LAN channel to the peer still holds as it did when the endpoint was
  // found; else ErrChannelUnavailable.
  [[nodiscard]] Status check() const;
  // Pings addr as the peer; fills the capabilities. False on any miss.
  [[nodiscard]] bool ping(const Context& ctx, const HTTPClient& client);

  // The receiver's receipt of one item (GET /api/v1/lan/receipt), or with a
  // partial state the resume of its multipart session.
  [[nodiscard]] lanInspection inspectGap(const Context& ctx, const HTTPClient& client,
                                         const std::string& digest,
                                         const std::optional<LANPartial>& partial,
                                         lanGapStatus* status, const uploadItem& item) const;
  // inspectGap with a fresh status; a cancelled batch goes through onStop
  // (else ErrLANBatchCancelled).
  [[nodiscard]] lanInspection inspect(const Context& ctx, const HTTPClient& client,
                                      const std::string& digest,
                                      const std::optional<LANPartial>& partial,
                                      const uploadItem& item) const;

  // Gaps between the items of a batch (sender/lan_gap.cpp).
  //
  // The control request of gap id to address, without a deadline.
  [[nodiscard]] Result<net::Request> gapRequest(const std::string& address,
                                                const std::string& gapID) const;
  // Waits with the receiver under previousGap until both sides let the
  // batch go on: unreachable receivers are waited for (90 s after the last
  // answer), pauses on either side followed; addr may move to another
  // address of the peer.
  [[nodiscard]] Status awaitGap(const Context& ctx, const HTTPClient& client,
                                const transfer::Task& task, const transfer::GapControl& gap);
  // Tells the receiver that the open gaps are over (1.5 s in all, whatever
  // the batch's context); never fails.
  void endGap(const HTTPClient& client, bool cancelled) const;
  // A context that ends with ctx, with a cancel of the task, or with a
  // failing check (the cause); the stop function ends the watch and waits
  // for it.
  [[nodiscard]] std::pair<Context, std::function<void()>> watchGap(
      const Context& ctx, const transfer::Task& task) const;
  // Waits up to 90 s until the receiver answers at addr or one of its other
  // addresses; that address, or the error.
  [[nodiscard]] Result<std::string> waitForNext(const Context& ctx, const HTTPClient& client,
                                                const transfer::Task& task) const;
  // The peer's candidate addresses in canonical form, leaveOut left out:
  // addr, the route's address, the peer's LAN addresses, then those of the
  // rediscovered devices with the peer's id and fingerprint.
  [[nodiscard]] std::vector<std::string> alternates(const Context& ctx,
                                                    const std::string& leaveOut) const;

  // Continues a partly delivered item (sender/lan_resume.cpp): the missing
  // chunks only, then the completion.
  [[nodiscard]] PushOutcome resumeItem(const Context& ctx, const HTTPClient& client,
                                       const std::string& digest, const uploadItem& item) const;

  // One item of a tracked batch (sender/lan_tracked.cpp).
  [[nodiscard]] PushOutcome sendTrackedItem(const Context& ctx, const HTTPClient& client,
                                            const std::string& digest, bool resume, bool watch,
                                            const LANRecordFunc& record, const uploadItem& item);
};

// A candidate address in canonical form, or "" when it is not an IP address
// and port (not 0, no zone) of a private, link-local or loopback address.
[[nodiscard]] std::string receiptAddress(std::string_view text);

// Sends req and reads its reply as a receipt reply: a transport failure is
// ErrLANSecureFailed, a status other than 200 the APIError with that status,
// and a body over the limit (8 KiB for the ping, else 64 KiB), with a member
// name twice in any letter case, or that is not exactly one JSON object is
// ErrLANNoReceipt.
[[nodiscard]] Result<receiptFields> receiptJSON(const Context& ctx, const HTTPClient& client,
                                                net::Request req);
// The same judgement of a body already read.
[[nodiscard]] Result<receiptFields> parseReceiptBody(std::string_view body);

// The partial state in a receipt reply for an item of size bytes: with a
// previous state, the reply to the resume request of that state (a new
// transfer id, the same geometry, no chunk lost). Anything malformed or
// inconsistent is ErrLANNoReceipt.
[[nodiscard]] Result<LANPartial> parseLANPartial(const receiptFields& reply, int64_t size,
                                                 const std::optional<LANPartial>& previous);

// A flag is set only when its raw text is exactly true; a version is
// present only when its raw text is exactly the number 1.
[[nodiscard]] bool receiptFlag(const receiptFields& f, const std::string& key);
[[nodiscard]] bool receiptVersion(const receiptFields& f, const std::string& key);
// The value decoded as a JSON string, when it is one.
[[nodiscard]] std::optional<std::string> receiptString(const receiptFields& f,
                                                       const std::string& key);
// The raw value; nullopt when the key is absent.
[[nodiscard]] std::optional<std::string> receiptRaw(const receiptFields& f, const std::string& key);
// A raw JSON value as a string or an integer (no fraction, exponent or
// leading zero; fits 64 bits); nullopt otherwise.
[[nodiscard]] std::optional<std::string> decodeJSONString(std::string_view raw);
[[nodiscard]] std::optional<int64_t> decodeJSONInteger(std::string_view raw);

}  // namespace murvane::sender
