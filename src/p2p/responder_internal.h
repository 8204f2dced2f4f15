// Inside the tunnel's receiving side: item admission against the route, the
// per-item reception (ordering, acknowledgements, verification, hand-over
// and receipts), the memo of session ids already taken, and the seams tests
// use to run a session against fixtures.
#pragma once

#include <utility>  // before Boost.Asio under C++20

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/result.h"
#include "p2p/frame.h"
#include "p2p/frame_payloads.h"
#include "p2p/offer_handler.h"
#include "p2p/session_internal.h"
#include "p2p/stun.h"
#include "p2p/trace.h"
#include "p2p/udp_socket.h"
#include "protocol/records.h"
#include "receiver/ingestor.h"
#include "transfer/lan_control.h"
#include "transfer/task.h"

namespace murvane::p2p::internal {

// Item admission. All read the offer's options only.

// sessionPeer of the offer's token, peer and pinned generation.
[[nodiscard]] bool offerPeer(const OfferOptions& o, const config::Config& cfg);

// The item record of a FILE_START (never fails); CreatedAt from now.
[[nodiscard]] protocol::TransferMeta incomingMeta(const OfferOptions& o, uint16_t fileIdx,
                                                  const FileStartMeta& m, WallTime now);
// cfg still belongs to the offer's peer and the item goes from it to this
// device.
[[nodiscard]] bool matches(const OfferOptions& o, const config::Config& cfg,
                           const protocol::TransferMeta& meta);
// matches, and the route accepts the item on the peer-to-peer channel.
[[nodiscard]] bool allowed(const OfferOptions& o, const config::Config& cfg,
                           const protocol::TransferMeta& meta);

struct admission {
  std::string reply;  // the route reply's JSON, empty for none
  bool admitted = false;
};
// Exchanges policies when due and decides; refuses without GetConfig.
[[nodiscard]] admission admit(const OfferOptions& o, const Context& ctx,
                              std::span<const uint8_t> payload, const protocol::TransferMeta& meta);

// The session ids taken by this process: each at most once within the
// window, the oldest forgotten first beyond the capacity.
class sessionMemo {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr Duration kWindow = std::chrono::minutes(10);

  // True the first time for id (and records it); false for a repeat.
  [[nodiscard]] bool Take(std::string_view id, MonoTime now);

 private:
  std::mutex mu_;
  std::deque<std::pair<MonoTime, std::string>> order_;  // oldest first
  std::map<std::string, MonoTime, std::less<>> taken_;
};
sessionMemo& DefaultSessionMemo();

// The receive store's four capabilities that the responder uses.
struct responderStore {
  receiver::TransferIngestor* ingest = nullptr;
  receiver::CachedFileIngestor* cache = nullptr;
  receiver::VerifiedFileIngestor* verified = nullptr;
  receiver::ReceiveTracker* tracker = nullptr;

  // All four, or nullopt when the store lacks one.
  [[nodiscard]] static std::optional<responderStore> Of(receiver::TransferIngestor* store);
};

// Where a responder session gets what tests replace.
struct ResponderEnv {
  CandidateSources sources = SystemCandidateSources();
  SocketCalls socketCalls = SystemSocketCalls();
  transfer::Registry* registry = nullptr;            // nullptr: DefaultRegistry()
  std::optional<transfer::ControlClient> control{};  // nullopt: the process's direct client
  sessionMemo* memo = nullptr;                       // nullptr: DefaultSessionMemo()
  // When set, every datagram the session sends goes here instead of the
  // socket (tests whose candidates must not be reached).
  DatagramSender send{};
};

// The responder's side of the path: every frame goes to peer, sealed with
// role responder and the session's next counter value.
struct responderLink {
  DatagramSender send;
  BatchSender sendBatch{};  // empty: every frame goes out as it is sealed
  SessionAEAD* aead = nullptr;
  FrameNonceCounter counter;
  udpEndpoint peer;
  frameOutbox outbox{};

  // Seals one frame to go out with the next Flush (at once without a batch
  // sender); the sealing error (an exhausted counter) when nothing could be
  // sealed. A socket that does not take it is no error: the initiator
  // resends.
  [[nodiscard]] Status SendFrame(uint8_t type, uint16_t fileIdx, uint32_t seq,
                                 std::span<const uint8_t> payload);
  void Flush();
};

inline constexpr size_t kWriteBufferBytes = 256 * 1024;
inline constexpr uint32_t kReorderWindow = 256;
inline constexpr int kAckEvery = 8;
inline constexpr int kReceiptCopies = 3;

// One item being received.
struct activeRecvFile {
  receiver::EndFunc endReceive;
  std::string startReply;
  transfer::Task task;
  transfer::StopFunc stopSync;
  uint16_t fileIdx = 0;
  protocol::TransferMeta meta;
  bool isText = false;
  std::string textBuf;
  std::optional<receiver::File> file;
  std::vector<uint8_t> buffered;  // at most kWriteBufferBytes, not yet in file
  std::string filePath;
  std::unique_ptr<Sha256Hasher> hasher = std::make_unique<Sha256Hasher>();
  uint64_t writtenBytes = 0;
  uint32_t expectedSeq = 0;
  std::map<uint32_t, Bytes> outOfOrder;
  // Buffers of chunks already written, kept for the next ones held out of
  // order (never more than the reorder window).
  std::vector<Bytes> spareChunks;
  int dataSinceAck = 0;
  MonoTime lastAckTime{};
  bool endReceived = false;
  uint64_t endTotal = 0;
  Sha256Digest endSHA256{};

  [[nodiscard]] Status writeBytes(std::span<const uint8_t> b);
  [[nodiscard]] Status flush();
  // Releases what the item holds, fails its task and deletes its file.
  void abort();
};

// The frame handler of one session: items one at a time, their outcomes
// remembered for repeated starts and ends.
class frameHandler {
 public:
  // o: the session's options with the generation pinned; it, the link, the
  // trace and the store outlive the handler.
  frameHandler(const Context& ctx, const OfferOptions& o, responderLink& link, sessionTrace& trace,
               responderStore store, transfer::Registry& registry,
               std::optional<transfer::ControlClient> control);
  ~frameHandler();
  frameHandler(const frameHandler&) = delete;
  frameHandler& operator=(const frameHandler&) = delete;

  // One opened frame of the initiator: true when the session has ended
  // normally, an error when it must end with it.
  [[nodiscard]] Result<bool> handleFrame(const Frame& f);
  [[nodiscard]] Result<bool> handleFrame(const FrameView& f);
  // The SACK of the current item.
  [[nodiscard]] Status sendSACK();
  // Aborts the item in progress, if any, and marks the trace failed.
  void abortCurrent();

  [[nodiscard]] activeRecvFile* current() { return current_.get(); }
  [[nodiscard]] const std::map<uint16_t, uint8_t>& finished() const { return finished_; }

 private:
  [[nodiscard]] Result<bool> onFileStart(const FrameView& f);
  [[nodiscard]] Status onData(const FrameView& f);
  [[nodiscard]] Status onFileEnd(const FrameView& f);
  [[nodiscard]] Status completeFile();
  [[nodiscard]] Status failItem();
  [[nodiscard]] Status sendFileEndAck(uint16_t fileIdx, uint8_t status);
  [[nodiscard]] Status check(const activeRecvFile& item) const;
  [[nodiscard]] Status deliver(activeRecvFile& item, const Sha256Digest& digest);
  // A current item with this index whose task is not paused.
  [[nodiscard]] activeRecvFile* taking(uint16_t fileIdx);

  Context ctx_;
  const OfferOptions& o_;
  responderLink& link_;
  sessionTrace& trace_;
  responderStore store_;
  transfer::Registry& registry_;
  std::optional<transfer::ControlClient> control_;
  std::unique_ptr<activeRecvFile> current_;
  std::map<uint16_t, uint8_t> finished_;
};

[[nodiscard]] Status HandleOfferIn(const Context& ctx, const OfferOptions& options,
                                   const ResponderEnv& env);

}  // namespace murvane::p2p::internal
