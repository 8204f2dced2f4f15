// libFuzzer entry for the STUN answers and candidate lists the tunnel reads
// from the network: ParseSTUNBindingResponse on the raw datagram and on the
// input placed behind a well-formed header (so the attribute walk is reached
// at once), and resolveCandidateAddrs / publicFamilies on the input's lines.
// A mapped address must come back as a canonical candidate; no input may
// crash or read past the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/stun_codec.h"

namespace p2p = murvane::p2p;

namespace {

const p2p::STUNTransactionID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void CheckMapped(const std::optional<std::string>& mapped) {
  if (!mapped) {
    return;
  }
  auto resolved = p2p::resolveCandidateAddrs({*mapped});
  // IPv6 mappings are global (2000::/3), so they always resolve; IPv4 ones
  // may be of a kind a peer would not send to (multicast, broadcast).
  if (mapped->front() == '[' && resolved.empty()) {
    __builtin_trap();
  }
  if (!resolved.empty() &&
      p2p::FormatCandidate(resolved[0].address(), resolved[0].port()) != *mapped) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  // As received, with the id it claims.
  p2p::STUNTransactionID claimed = kID;
  if (size >= p2p::kSTUNHeaderSize) {
    std::memcpy(claimed.data(), data + 8, claimed.size());
  }
  CheckMapped(p2p::ParseSTUNBindingResponse(input, kID));
  CheckMapped(p2p::ParseSTUNBindingResponse(input, claimed));

  // Behind a valid success header whose length covers the whole input.
  if (size <= 0xFFFF) {
    std::vector<uint8_t> message(p2p::kSTUNHeaderSize + size);
    message[0] = 0x01;
    message[1] = 0x01;
    message[2] = static_cast<uint8_t>(size >> 8);
    message[3] = static_cast<uint8_t>(size);
    message[4] = 0x21;
    message[5] = 0x12;
    message[6] = 0xa4;
    message[7] = 0x42;
    std::memcpy(message.data() + 8, kID.data(), kID.size());
    if (size > 0) {
      std::memcpy(message.data() + p2p::kSTUNHeaderSize, data, size);
    }
    CheckMapped(p2p::ParseSTUNBindingResponse(message, kID));
  }

  // Candidate lists, one text per line.
  std::vector<std::string> lines;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    size_t nl = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(std::min(nl + 1, text.size()));
  }
  auto resolved = p2p::resolveCandidateAddrs(lines);
  std::vector<std::string> again;
  for (const auto& e : resolved) {
    again.push_back(p2p::FormatCandidate(e.address(), e.port()));
  }
  // What was kept resolves to itself: the text form is canonical.
  if (p2p::resolveCandidateAddrs(again) != resolved) {
    __builtin_trap();
  }
  int families = p2p::publicFamilies(lines);
  if (families < 0 || families > 3 || families != p2p::publicFamilies(again)) {
    __builtin_trap();
  }
  return 0;
}
