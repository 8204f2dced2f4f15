#include "receiver/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/large_buffer.h"

namespace murvane::receiver {

namespace {

// The ring between the reader and its consumers. Piece n lives in slot
// n % size; `consumed[k]` counts the pieces consumer k is done with.
class PieceRing {
 public:
  PieceRing(size_t slots, size_t consumers)
      : slots_(slots), lengths_(slots, 0), consumed_(consumers, 0) {}

  // Reader: waits until slot n is free again (every consumer is past piece
  // n - size); false once the copy was aborted.
  bool WaitFree(uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return aborted_ || n < slots_.size() ||
             *std::min_element(consumed_.begin(), consumed_.end()) > n - slots_.size();
    });
    return !aborted_;
  }
  // Reader: piece n, of len bytes, is ready; last when the stream ended.
  void Publish(size_t len, bool last) {
    std::lock_guard lock(mu_);
    lengths_[static_cast<size_t>(produced_ % slots_.size())] = len;
    produced_++;
    ended_ = last;
    cv_.notify_all();
  }
  // Reader: no more pieces come (after an error).
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Consumer k: waits for its next piece; its index and length, or nothing
  // when there is none left or the copy was aborted.
  std::optional<std::pair<uint64_t, size_t>> Next(size_t k) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return aborted_ || consumed_[k] < produced_ || ended_; });
    if (aborted_ || consumed_[k] >= produced_) {
      return std::nullopt;
    }
    uint64_t n = consumed_[k];
    return std::make_pair(n, lengths_[static_cast<size_t>(n % slots_.size())]);
  }
  void Done(size_t k) {
    std::lock_guard lock(mu_);
    consumed_[k]++;
    cv_.notify_all();
  }
  // The first failure stops everyone.
  void Abort(Error err) {
    std::lock_guard lock(mu_);
    if (!error_) {
      error_ = std::move(err);
    }
    aborted_ = true;
    cv_.notify_all();
  }
  std::optional<Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  LargeBuffer& slot(uint64_t n) { return slots_[static_cast<size_t>(n % slots_.size())]; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LargeBuffer> slots_;
  std::vector<size_t> lengths_;  // of the piece in each slot
  std::vector<uint64_t> consumed_;
  uint64_t produced_ = 0;
  bool ended_ = false;
  bool aborted_ = false;
  std::optional<Error> error_;
};

Status writePiece(int fd, const uint8_t* data, size_t len) {
  return WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), len));
}

// The same copy on one thread, for when no worker can be had.
CopyResult serialCopy(Reader& in, int fd, Sha256Hasher* hasher, LargeBuffer& buf, size_t piece) {
  CopyResult out;
  for (;;) {
    size_t filled = 0;
    bool last = false;
    while (filled < piece) {
      auto n = in.Read(std::span<uint8_t>(buf.data() + filled, piece - filled));
      if (!n) {
        out.error = n.error();
        return out;
      }
      if (*n == 0) {
        last = true;
        break;
      }
      filled += *n;
      out.bytes += static_cast<int64_t>(*n);
    }
    if (hasher != nullptr) {
      hasher->Update(std::span<const uint8_t>(buf.data(), filled));
    }
    if (auto st = writePiece(fd, buf.data(), filled); !st) {
      out.error = st.error();
      return out;
    }
    if (last) {
      return out;
    }
  }
}

}  // namespace

CopyResult PipelinedCopy(Reader& in, int fd, Sha256Hasher* hasher, PipelineOptions options) {
  const size_t piece = std::max<size_t>(options.pieceBytes, 1);
  if (options.expectedBytes >= 0 && static_cast<uint64_t>(options.expectedBytes) < piece) {
    // One byte more than announced, so a body of the announced size ends
    // within the first fill.
    const size_t small = static_cast<size_t>(options.expectedBytes) + 1;
    LargeBuffer buf;
    if (!buf.Reserve(small)) {
      return {0, Error("no memory for a copy buffer")};
    }
    return serialCopy(in, fd, hasher, buf, small);
  }
  const size_t count = std::max<size_t>(options.pieces, 2);
  const size_t consumers = hasher != nullptr ? 2 : 1;
  PieceRing ring(count, consumers);
  for (size_t i = 0; i < count; i++) {
    if (!ring.slot(i).Reserve(piece)) {
      if (i == 0) {
        return {0, Error("no memory for a copy buffer")};
      }
      // Not even the ring's memory: one buffer does it serially.
      return serialCopy(in, fd, hasher, ring.slot(0), piece);
    }
  }

  // Consumer 0 writes, consumer 1 (with a hasher) hashes.
  auto consume = [&ring](size_t k, const std::function<Status(const uint8_t*, size_t)>& use) {
    while (auto next = ring.Next(k)) {
      if (auto st = use(ring.slot(next->first).data(), next->second); !st) {
        ring.Abort(st.error());
        return;
      }
      ring.Done(k);
    }
  };
  std::vector<std::thread> workers;
  try {
    workers.emplace_back(consume, 0,
                         [fd](const uint8_t* d, size_t n) { return writePiece(fd, d, n); });
    if (hasher != nullptr) {
      workers.emplace_back(consume, 1, [hasher](const uint8_t* d, size_t n) -> Status {
        hasher->Update(std::span<const uint8_t>(d, n));
        return Ok();
      });
    }
  } catch (const std::system_error&) {
    // A worker that did start finds no piece and ends.
    ring.End();
    for (auto& t : workers) {
      t.join();
    }
    return serialCopy(in, fd, hasher, ring.slot(0), piece);
  }

  CopyResult out;
  for (uint64_t n = 0;; n++) {
    if (!ring.WaitFree(n)) {
      break;
    }
    LargeBuffer& buf = ring.slot(n);
    size_t filled = 0;
    bool last = false;
    std::optional<Error> readErr;
    while (filled < piece) {
      auto got = in.Read(std::span<uint8_t>(buf.data() + filled, piece - filled));
      if (!got) {
        readErr = got.error();
        break;
      }
      if (*got == 0) {
        last = true;
        break;
      }
      filled += *got;
      out.bytes += static_cast<int64_t>(*got);
    }
    if (readErr) {
      ring.Abort(*readErr);
      break;
    }
    ring.Publish(filled, last);
    if (last) {
      break;
    }
  }
  for (auto& t : workers) {
    t.join();
  }
  out.error = ring.error();
  return out;
}

}  // namespace murvane::receiver
