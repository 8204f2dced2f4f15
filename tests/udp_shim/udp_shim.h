// Test-only: a seeded UDP relay between the two sides of a tunnel session,
// with one port per side on 127.0.0.1, that drops, duplicates, reorders and
// delays datagrams and counts what it did.
//
// Each side is given only the other side's shim port as its peer's
// candidate, so every datagram crosses the shim. A datagram that arrives at
// the responder's port comes from the initiator: the shim learns the
// initiator's address from it and sends it on, out of the initiator's port,
// to the responder's learnt address (and the other way round), so each side
// sees its peer at the candidate it was given. A datagram for a side whose
// address is not known yet is dropped, as a NAT would. All impairments come
// from one seeded generator; the number of datagrams held at once is bounded.
//
//   auto shim = udpshim::Shim::Start({.seed = 7, .impair = {.drop = 0.05}});
//   initiatorOptions.ExtraCandidates = {(*shim)->Candidate(udpshim::Side::Initiator)};
//   peerOptions.extraCandidates = {(*shim)->Candidate(udpshim::Side::Responder)};
//   (*shim)->StatsTo(udpshim::Side::Responder).dropped;
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/result.h"

namespace murvane::udpshim {

enum class Side { Initiator, Responder };

struct Impairment {
  double drop = 0;       // probability that a datagram is lost
  double duplicate = 0;  // probability that it is sent twice
  // Up to this many later datagrams of the same direction may overtake a
  // datagram (uniformly 0..reorder); one held longer than 30 ms goes anyway.
  int reorder = 0;
  Duration delay{0};   // added to every datagram
  Duration jitter{0};  // delay varies uniformly by ± this
};

// Counters of one direction, named by the side the datagrams go to.
struct Stats {
  uint64_t received = 0;    // arrived at the shim
  uint64_t forwarded = 0;   // sent on (duplicates included)
  uint64_t dropped = 0;     // lost on purpose
  uint64_t duplicated = 0;  // extra copies sent
  uint64_t reordered = 0;   // held back for later datagrams
  uint64_t unroutable = 0;  // the side's address was not known yet
  uint64_t overflow = 0;    // dropped because too many were held
};

class Shim {
 public:
  struct Options {
    uint64_t seed = 1;
    // Applied to both directions unless set per direction below.
    Impairment impair{};
    std::optional<Impairment> toInitiator{};
    std::optional<Impairment> toResponder{};
    size_t maxHeld = 16384;
  };

  [[nodiscard]] static Result<std::unique_ptr<Shim>> Start(Options options);
  ~Shim();
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // The candidate to give the *other* side for reaching `side`:
  // "127.0.0.1:<port>" of the port whose datagrams go to side.
  [[nodiscard]] std::string Candidate(Side side) const;
  [[nodiscard]] uint16_t Port(Side side) const;

  [[nodiscard]] Stats StatsTo(Side side) const;
  // Replaces the impairment of datagrams going to side from now on.
  void SetImpairment(Side side, Impairment impair);

 private:
  struct Impl;
  explicit Shim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace murvane::udpshim
