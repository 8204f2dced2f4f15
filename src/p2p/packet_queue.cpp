#include "p2p/packet_queue.h"

#include <algorithm>
#include <cstring>

namespace murvane::p2p {

recvSlab::~recvSlab() {
  if (pool_ && data_) {
    pool_->Release(std::move(data_));
  }
}

std::shared_ptr<recvSlab> slabPool::TakeLocked() {
  std::unique_ptr<uint8_t[]> data;
  if (!free_.empty()) {
    data = std::move(free_.back());
    free_.pop_back();
  } else {
    // Left uninitialised: only what the socket writes is ever read.
    data.reset(new uint8_t[kSlabBytes]);
    ++made_;
  }
  return std::make_shared<recvSlab>(std::move(data), kSlabBytes, shared_from_this());
}

std::shared_ptr<recvSlab> slabPool::Acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return stopped_ || !free_.empty() || made_ < count_; });
  if (stopped_) {
    return nullptr;
  }
  return TakeLocked();
}

std::shared_ptr<recvSlab> slabPool::TryAcquire() {
  std::lock_guard lock(mu_);
  if (stopped_ || (free_.empty() && made_ >= count_)) {
    return nullptr;
  }
  return TakeLocked();
}

void slabPool::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  freed_.notify_all();
}

void slabPool::Release(std::unique_ptr<uint8_t[]> data) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(data));
  freed_.notify_one();
}

udpBatch udpBatch::Compacted() const {
  const size_t total = payloadBytes();
  auto slab = std::make_shared<recvSlab>(
      std::unique_ptr<uint8_t[]>(new uint8_t[std::max<size_t>(total, 1)]), total, nullptr);
  std::vector<datagramSpot> spots;
  spots.reserve(size());
  uint32_t at = 0;
  for (size_t i = next_; i < spots_.size(); ++i) {
    const datagramSpot& s = spots_[i];
    std::memcpy(slab->data() + at, slab_->data() + s.offset, s.length);
    spots.push_back({at, s.length, s.addr});
    at += s.length;
  }
  return udpBatch(std::move(slab), std::move(spots));
}

udpBatch udpBatch::SplitAfter(size_t n) {
  const size_t cut = std::min(next_ + n, spots_.size());
  std::vector<datagramSpot> rest(spots_.begin() + static_cast<std::ptrdiff_t>(cut), spots_.end());
  spots_.resize(cut);
  return udpBatch(slab_, std::move(rest));
}

size_t udpBatch::payloadBytes() const {
  size_t n = 0;
  for (size_t i = next_; i < spots_.size(); ++i) {
    n += spots_[i].length;
  }
  return n;
}

udpDatagram udpBatch::Take() {
  const datagramSpot& s = spots_[next_++];
  return {std::span<uint8_t>(slab_->data() + s.offset, s.length), s.addr};
}

bool PacketQueue::Push(udpPacket packet) {
  const size_t n = packet.data.size();
  auto slab = std::make_shared<recvSlab>(
      std::unique_ptr<uint8_t[]>(new uint8_t[std::max<size_t>(n, 1)]), n, nullptr);
  std::memcpy(slab->data(), packet.data.data(), n);
  return PushBatch(udpBatch(std::move(slab), {{0, static_cast<uint32_t>(n), packet.addr}}));
}

bool PacketQueue::PushBatch(udpBatch batch) {
  std::unique_lock lock(mu_);
  while (!batch.empty()) {
    room_.wait(lock, [&] { return stopped_ || closed_ || count_ < kCapacity; });
    if (stopped_ || closed_) {
      return false;
    }
    const size_t room = kCapacity - count_;
    udpBatch rest;
    if (batch.size() > room) {
      rest = batch.SplitAfter(room);
    }
    count_ += batch.size();
    batches_.push_back(std::move(batch));
    batch = std::move(rest);
    WakeLocked();
  }
  return true;
}

void PacketQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    room_.notify_all();
  }
  pool_->Stop();
}

void PacketQueue::Close() {
  std::lock_guard lock(mu_);
  ++closes_;
  closed_ = true;
  room_.notify_all();
  WakeLocked();
}

std::optional<udpDatagram> PacketQueue::Next() {
  if (current_.empty()) {
    std::lock_guard lock(mu_);
    if (batches_.empty()) {
      // Gives the drained batch's buffer back before the consumer waits.
      current_ = udpBatch();
      return std::nullopt;
    }
    current_ = std::move(batches_.front());
    batches_.pop_front();
    count_ -= current_.size();
    currentLeft_ = current_.size();
    room_.notify_one();
  }
  currentLeft_.fetch_sub(1);
  return current_.Take();
}

std::optional<udpPacket> PacketQueue::TryPop() {
  auto d = Next();
  if (!d) {
    return std::nullopt;
  }
  return udpPacket{Bytes(d->data.begin(), d->data.end()), d->addr};
}

bool PacketQueue::Finished() const {
  std::lock_guard lock(mu_);
  return closed_ && batches_.empty() && currentLeft_.load() == 0;
}

size_t PacketQueue::Size() const {
  std::lock_guard lock(mu_);
  return count_ + currentLeft_.load();
}

int PacketQueue::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

bool PacketQueue::TryAcquire() {
  if (currentLeft_.load() > 0) {
    return true;
  }
  std::lock_guard lock(mu_);
  return closed_ || !batches_.empty();
}

void PacketQueue::Subscribe(const std::shared_ptr<murvane::internal::Waiter>& w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void PacketQueue::Unsubscribe(const std::shared_ptr<murvane::internal::Waiter>& w) {
  std::lock_guard lock(mu_);
  std::erase(waiters_, w);
}

void PacketQueue::WakeLocked() {
  for (const auto& w : waiters_) {
    w->Wake();
  }
}

}  // namespace murvane::p2p
