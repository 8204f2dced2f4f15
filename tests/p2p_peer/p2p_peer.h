// Test-only: a scripted tunnel responder, the device at the other end of a
// sending session.
//
// A Peer answers each offer it is handed (HandleOffer) with the candidates
// of a fresh UDP socket on this machine (or scripted ones), then runs that
// session on a thread of its own on the tunnel's codec: it probes and acks
// the punch (or keeps silent, or probes without ever acking), answers each
// FILE_START with scripted frames and its FILE_START_ACK, receives the data
// like a real responder (reordering, SACKs on every 8th chunk, on a gap and
// on a 15 ms tick, SHA-256 check against FILE_END) and sends the scripted
// receipt, or stays silent where told to. Everything it received is
// recorded: every frame's header (so tests can count copies and compare
// nonce counters), each item's FILE_START payload, bytes, digest and
// receipt. It sends only to the addresses it is offered and answers from;
// tests give it loopback or udp_shim ports.
//
// How offers reach it is pluggable: signalling.h has the direct hook for
// the stand-in server's offer script, the control socket of the p2p_peer
// executable, and the relay-server session.
//
//   auto peer = p2ppeer::Peer::Start({.token = "tok"});
//   relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(**peer));
//   ... p2p::SendBatch(ctx, options) ...;
//   (*peer)->Sessions().at(0).items.at(0).verified;
#pragma once

#include <utility>  // before Boost.Asio under C++20

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "core/signals.h"
#include "p2p/udp_socket.h"

namespace murvane::p2ppeer {

// An offer as the relay server passes it on.
struct Offer {
  std::string sessionID;
  std::string fromDeviceID;
  std::string toDeviceID;
  std::vector<std::string> candidates;
};

struct Answer {
  std::vector<std::string> candidates;
};

enum class PunchMode {
  Answer,     // probe the initiator and ack its probes
  Silent,     // send nothing at all
  ProbeOnly,  // probe, but never ack: the initiator sees probes only
};

enum class Receipt { Delivered, Failed, None };

// A frame sent in reply to an item's first FILE_START, before its ack.
struct ReplyFrame {
  uint8_t type = 0;
  int fileIdx = -1;  // -1: the item's own
  std::string payload{};
};

struct ItemScript {
  bool silentStart = false;                // FILE_START is never answered
  std::vector<ReplyFrame> startReplies{};  // sent once, before the ack
  bool ack = true;                         // answer with FILE_START_ACK
  std::string ackPayload{};                // its payload (a route reply, or empty)
  bool silentData = false;                 // data is never acknowledged
  Receipt receipt = Receipt::Delivered;    // Delivered: 0 when the digest checks, else 1
};

struct Script {
  bool answer = true;                           // false: offers go unanswered
  std::vector<std::string> answerCandidates{};  // empty: the peer's own
  PunchMode punch = PunchMode::Answer;
  // A PUNCH_ACK sent, unasked, from the session socket to the offer's
  // candidates this long after the answer.
  std::optional<Duration> unsolicitedAckAfter{};
  // A PUNCH_ACK carrying the initiator's role (an echo), this long after
  // the answer.
  std::optional<Duration> echoAckAfter{};
  // Further sockets that each send one probe to the offer's first
  // candidate, 5 ms apart, right after the answer (as if the responder's
  // probes came from new addresses).
  int extraProbeSockets = 0;
  std::map<int, ItemScript> items{};  // by FileIdx
  ItemScript otherItems{};
  Duration inactivity = std::chrono::seconds(5);  // the session ends after this silence
  size_t keepContent = 1 << 20;                   // content bytes kept per item
};

// The script of a JSON object (the p2p_peer executable's --script): keys
// "answer", "answer_candidates", "punch" ("answer", "silent",
// "probe_only"), "inactivity_ms", "items" (FileIdx → item) and "other_items",
// an item with "silent_start", "ack_payload", "silent_data" and "receipt"
// ("delivered", "failed", "none").
[[nodiscard]] Result<Script> ScriptFromJson(const OrderedJson& j);

struct FrameRecord {
  MonoTime at{};
  uint8_t type = 0;
  uint16_t fileIdx = 0;
  uint32_t seq = 0;
  uint32_t counter = 0;
  std::string payload;  // left empty for DATA
};

struct ItemRecord {
  uint16_t fileIdx = 0;
  std::string startPayload;  // the first FILE_START's JSON
  uint64_t bytes = 0;        // content bytes taken in order
  std::string digestHex;     // SHA-256 of them, once the item ended
  bool verified = false;     // length and digest matched FILE_END
  std::string content;       // up to keepContent bytes
  int receipt = -1;          // the status sent, -1 none
  uint64_t dataFrames = 0;
  uint64_t duplicates = 0;  // DATA frames of chunks already taken
};

struct ProbeSocketRecord {
  uint16_t port = 0;
  int acks = 0;    // initiator acks it received
  int probes = 0;  // initiator probes it received
};

struct SessionRecord {
  std::string sessionID;
  Offer offer;
  std::vector<std::string> answered;
  uint16_t port = 0;  // of the session socket
  std::vector<FrameRecord> frames;
  std::vector<ItemRecord> items;
  int initiatorProbes = 0;
  std::vector<ProbeSocketRecord> extra;
  bool ended = false;
  std::string end;  // "close", "inactivity" or "stopped"
};

class Peer {
 public:
  struct Options {
    std::string token;
    std::string deviceID = "peer";
    Script script{};
    // Offered after the socket's own loopback candidates, 127.0.0.1 and ::1
    // (udp_shim ports).
    std::vector<std::string> extraCandidates{};
    bool loopbackCandidate = true;
  };

  [[nodiscard]] static std::unique_ptr<Peer> Start(Options options);
  // Ends every session and waits for them.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Answers one offer and starts its session; nullopt when the script says
  // not to answer (or no socket could be opened).
  [[nodiscard]] std::optional<Answer> HandleOffer(const Offer& offer);

  void SetScript(Script script);
  void SetExtraCandidates(std::vector<std::string> candidates);

  [[nodiscard]] std::vector<SessionRecord> Sessions() const;
  // Waits in real time until pred holds for the sessions.
  bool WaitFor(const std::function<bool(const std::vector<SessionRecord>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  explicit Peer(Options options) : options_(std::move(options)) {}
  struct Session;
  void Run(const std::shared_ptr<Session>& s);

  Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<SessionRecord> records_;
  std::vector<std::thread> threads_;
  Latch stop_;
};

}  // namespace murvane::p2ppeer
