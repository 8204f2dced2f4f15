// LargeBuffer: a growable byte buffer for big, short-lived data (a request
// header being assembled, a chunk body) whose memory goes back to the
// system as soon as it is freed or shrunk.
//
// Small capacities come from the heap; from 64 KiB on the bytes live in an
// anonymous mapping of their own, grown with mremap and unmapped on release,
// so a burst of large buffers cannot leave the allocator holding their pages
// after they are gone. Growth keeps the bytes already written; nothing is
// zero-filled beyond what the system does for fresh pages.
//
//   LargeBuffer buf;
//   if (!buf.Reserve(want)) return Fail("out of memory");
//   std::memcpy(buf.data(), src, want);
//   buf.Release();   // pages returned at once
#pragma once

#include <cstddef>
#include <cstdint>

namespace murvane {

class LargeBuffer {
 public:
  // Capacities from this size on are mapped, not taken from the heap.
  static constexpr size_t kMapThreshold = 64 * 1024;

  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // Makes room for at least capacity bytes, keeping the first `keep` bytes
  // (all of them by default). False, with the buffer unchanged, when the
  // memory cannot be had.
  [[nodiscard]] bool Reserve(size_t capacity, size_t keep = SIZE_MAX);
  // Returns every byte to the system; the buffer is empty afterwards.
  void Release();

  [[nodiscard]] uint8_t* data() { return data_; }
  [[nodiscard]] const uint8_t* data() const { return data_; }
  [[nodiscard]] size_t capacity() const { return capacity_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace murvane
