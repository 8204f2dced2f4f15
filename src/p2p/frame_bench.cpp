// Throughput of the tunnel's frame cipher on one core: sealing and opening
// full 1232-byte DATA frames, beside SHA-256 of the same bytes (which every
// sent and received file also pays). Usage: p2p_bench [MiB] (default 256).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/crypto.h"
#include "p2p/frame.h"
#include "p2p/frame_payloads.h"
#include "p2p/frame_session.h"

namespace {

using murvane::Bytes;
using Clock = std::chrono::steady_clock;

double MBps(size_t bytes, Clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace p2p = murvane::p2p;
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  if (mib == 0) mib = 1;
  const size_t frames = mib * 1024 * 1024 / p2p::kChunkSize;

  auto key = p2p::DeriveSessionKey("benchmark-token", "p2p_0011223344556677");
  auto aead = p2p::NewSessionAEAD(key);
  if (!aead) {
    std::fprintf(stderr, "cipher: %s\n", aead.error().message().c_str());
    return 1;
  }
  Bytes chunk(p2p::kChunkSize);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31 + 7);

  // Seal every frame once and keep a window of them for the open pass, so
  // that opening reads real frames without holding the whole run in memory.
  constexpr size_t kWindow = 256;
  std::vector<Bytes> window(kWindow);
  p2p::FrameNonceCounter counter;
  auto start = Clock::now();
  for (size_t i = 0; i < frames; ++i) {
    auto frame = p2p::SealFrame(*aead, p2p::DATA, p2p::RoleInitiator, 0, static_cast<uint32_t>(i),
                                counter, chunk);
    if (!frame) {
      std::fprintf(stderr, "seal: %s\n", frame.error().message().c_str());
      return 1;
    }
    window[i % kWindow] = std::move(*frame);
  }
  auto seal_time = Clock::now() - start;

  size_t opened_bytes = 0;
  start = Clock::now();
  for (size_t i = 0; i < frames; ++i) {
    auto frame = p2p::OpenFrame(*aead, window[i % kWindow]);
    if (!frame) {
      std::fprintf(stderr, "open: %s\n", frame.error().message().c_str());
      return 1;
    }
    opened_bytes += frame->Payload.size();
  }
  auto open_time = Clock::now() - start;

  const Bytes& sample = window[0];
  start = Clock::now();
  murvane::Sha256Hasher hasher;
  for (size_t i = 0; i < frames; ++i) hasher.Update(sample);
  auto digest = hasher.Finish();
  auto hash_time = Clock::now() - start;

  const size_t wire_bytes = frames * p2p::kMaxFrameSize;
  std::printf("frames: %zu of %zu bytes (%zu MiB of content)\n", frames, p2p::kMaxFrameSize, mib);
  std::printf("seal:    %8.1f MB/s of frames\n", MBps(wire_bytes, seal_time));
  std::printf("open:    %8.1f MB/s of frames\n", MBps(wire_bytes, open_time));
  std::printf("sha-256: %8.1f MB/s of the same bytes\n", MBps(wire_bytes, hash_time));
  std::printf("(opened %zu content bytes; digest byte %02x)\n", opened_bytes, digest[0]);
  return 0;
}
