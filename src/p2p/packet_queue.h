// Inside the tunnel: the queue between a session socket's reader and its
// session loop, and the bounded pool of buffers the reader reads into.
//
// The reader reads into a buffer of the session's pool and queues what one
// read gave as a batch of datagrams that stay in that buffer; the session
// takes them one at a time, in arrival order, in place (Next), and opens
// frames where they lie. A read that gave little is copied into a buffer of
// its exact size instead, so that a trickle of small datagrams never holds
// the pool. The queue counts datagrams: it holds at most 1024 (a batch is
// split at the limit), and the reader waits for room, or for a free pool
// buffer, rather than drop anything.
//
//   auto slab = queue->pool()->Acquire();          // reader side
//   queue->PushBatch(udpBatch(std::move(slab), datagrams));
//   while (auto d = queue->Next()) handle(d->data, d->addr);   // session side
#pragma once

#include <utility>  // before Boost.Asio under C++20

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/encoding.h"
#include "core/signals.h"
#include "p2p/udp_io.h"

namespace murvane::p2p {

// One received datagram: exactly its bytes, and its (normalised) source.
struct udpPacket {
  Bytes data;
  udpEndpoint addr;
};

// One received datagram where the reader left it: an in-place open may
// overwrite its bytes. Valid until the queue's next Next or TryPop.
struct udpDatagram {
  std::span<uint8_t> data;
  udpEndpoint addr;
};

class slabPool;

// A buffer the reader reads into: from its pool (back to it once the last
// batch over it is gone), or one of its own.
class recvSlab {
 public:
  recvSlab(std::unique_ptr<uint8_t[]> data, size_t size, std::shared_ptr<slabPool> pool)
      : data_(std::move(data)), size_(size), pool_(std::move(pool)) {}
  ~recvSlab();
  recvSlab(const recvSlab&) = delete;
  recvSlab& operator=(const recvSlab&) = delete;

  [[nodiscard]] uint8_t* data() { return data_.get(); }
  [[nodiscard]] size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
  std::shared_ptr<slabPool> pool_;
};

// The session's read buffers: at most `count` of kSlabBytes each exist at
// once.
class slabPool : public std::enable_shared_from_this<slabPool> {
 public:
  static constexpr size_t kSlabBytes = 64 * 1024;
  static constexpr size_t kDefaultCount = 32;

  explicit slabPool(size_t count = kDefaultCount) : count_(count) {}

  // A free buffer; waits for one while all are out. nullptr once stopped.
  [[nodiscard]] std::shared_ptr<recvSlab> Acquire();
  // A free buffer if one is at hand without waiting.
  [[nodiscard]] std::shared_ptr<recvSlab> TryAcquire();
  // Ends every wait of Acquire for good.
  void Stop();

 private:
  friend class recvSlab;
  void Release(std::unique_ptr<uint8_t[]> data);
  std::shared_ptr<recvSlab> TakeLocked();

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
  size_t count_;
  size_t made_ = 0;
  bool stopped_ = false;
};

// Where one datagram of a batch lies in its slab.
struct datagramSpot {
  uint32_t offset = 0;
  uint32_t length = 0;
  udpEndpoint addr;
};

// Datagrams of one read over one slab, in arrival order.
class udpBatch {
 public:
  udpBatch() = default;
  udpBatch(std::shared_ptr<recvSlab> slab, std::vector<datagramSpot> spots)
      : slab_(std::move(slab)), spots_(std::move(spots)) {}

  // The same datagrams in a slab of their exact total size.
  [[nodiscard]] udpBatch Compacted() const;
  // The first n datagrams stay; the rest are returned, over the same slab.
  [[nodiscard]] udpBatch SplitAfter(size_t n);

  [[nodiscard]] size_t size() const { return spots_.size() - next_; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  // The bytes the datagrams occupy (the test of a sparse read).
  [[nodiscard]] size_t payloadBytes() const;
  // The next datagram, taken off the batch.
  [[nodiscard]] udpDatagram Take();

 private:
  std::shared_ptr<recvSlab> slab_;
  std::vector<datagramSpot> spots_;
  size_t next_ = 0;
};

// The reader's queue: filled by the reader, drained by one session loop,
// which waits on it with WaitAny (ready while a datagram is queued or once
// it is closed).
class PacketQueue final : public Waitable {
 public:
  static constexpr size_t kCapacity = 1024;

  PacketQueue() : pool_(std::make_shared<slabPool>()) {}

  // Reader side. Each waits for room; false once Stop was called.
  bool Push(udpPacket packet);
  bool PushBatch(udpBatch batch);
  // Ends every wait of Push and of the pool for good.
  void Stop();
  // No datagrams after those already queued.
  void Close();
  [[nodiscard]] const std::shared_ptr<slabPool>& pool() const { return pool_; }

  // Consumer side (one thread). The next datagram in place, or nullopt.
  [[nodiscard]] std::optional<udpDatagram> Next();
  // The next datagram in a buffer of its own.
  [[nodiscard]] std::optional<udpPacket> TryPop();
  // Closed and drained: the socket is gone.
  [[nodiscard]] bool Finished() const;
  // Datagrams queued and not yet taken by the consumer.
  [[nodiscard]] size_t Size() const;
  // How often Close ran (tests of the once-only close).
  [[nodiscard]] int Closes() const;

  bool TryAcquire() override;
  void Subscribe(const std::shared_ptr<murvane::internal::Waiter>& w) override;
  void Unsubscribe(const std::shared_ptr<murvane::internal::Waiter>& w) override;

 private:
  void WakeLocked();

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<udpBatch> batches_;
  size_t count_ = 0;  // datagrams in batches_
  bool stopped_ = false;
  bool closed_ = false;
  int closes_ = 0;
  std::vector<std::shared_ptr<murvane::internal::Waiter>> waiters_;
  std::shared_ptr<slabPool> pool_;

  // The consumer's batch in hand: taken off the queue, not yet drained.
  udpBatch current_;
  std::atomic<size_t> currentLeft_{0};
};

}  // namespace murvane::p2p
