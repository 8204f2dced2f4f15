/*
 * Manages one block of memory that comes either from malloc or from an anonymous mapping, chosen
 * by the requested capacity. Reserve does all the growing, and the destructor and move assignment
 * give memory back through Release. The flag mapped_ records which kind is held and so must always
 * match data_, because Release picks munmap or free by it.
 */
#include "core/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace murvane {

namespace {

size_t PageRound(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 65537 becomes 69632, which is 17 pages.
  return (n + page - 1) / page * page;
}

}  // namespace

LargeBuffer::~LargeBuffer() { Release(); }

// The source is left empty, so its destructor has nothing to free.
LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  // Without this check, a self-move would release the very block it is about to take over.
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

bool LargeBuffer::Reserve(size_t capacity, size_t keep) {
  // A smaller request never shrinks the buffer; only Release gives memory back.
  if (capacity <= capacity_) {
    return true;
  }
  // The default keep is SIZE_MAX, so this limits the copy to bytes the old block really has.
  keep = std::min(keep, capacity_);
  if (capacity < kMapThreshold) {
    // Heap memory: small enough that the allocator may keep it.
    void* fresh = std::malloc(capacity);
    if (fresh == nullptr) {
      return false;
    }
    if (keep > 0) {
      std::memcpy(fresh, data_, keep);
    }
    // The old block may go only after its bytes are copied. Release also clears mapped_, which is
    // right for the new heap block.
    Release();
    data_ = static_cast<uint8_t*>(fresh);
    capacity_ = capacity;
    return true;
  }
  size_t size = PageRound(capacity);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not follow mremap: memory moved by it and mapped
  // again later would carry stale access history. Copy instead.
  constexpr bool kRemap = false;
#else
  constexpr bool kRemap = true;
#endif
  if (mapped_ && kRemap) {
    // The kernel carries over the whole old mapping, so keep plays no part here. On failure the
    // old mapping is still in place.
    void* moved = ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) {
      return false;
    }
    data_ = static_cast<uint8_t*>(moved);
    capacity_ = size;
    return true;
  }
  void* fresh = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) {
    return false;
  }
  if (keep > 0) {
    std::memcpy(fresh, data_, keep);
  }
  Release();
  data_ = static_cast<uint8_t*>(fresh);
  capacity_ = size;
  // Set after Release, which resets the flag.
  mapped_ = true;
  return true;
}

void LargeBuffer::Release() {
  if (data_ != nullptr) {
    if (mapped_) {
      ::munmap(data_, capacity_);
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

}  // namespace murvane
