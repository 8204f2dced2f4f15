// The server's handler threads: started on demand up to a cap, each leaving
// after a while without work, joined at shutdown.
#include "net/http_server_internal.h"

#include <algorithm>
#include <exception>

#include "core/crypto.h"
#include "core/log.h"

namespace murvane::net::internal {

namespace {

// Idle pool threads leave after this long.
constexpr auto kPoolIdleExit = std::chrono::seconds(30);

}  // namespace

bool HandlerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    return false;
  }
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(job));
    work_.notify_one();
    return true;
  }
  if (threads_ >= max_) {
    queue_.push_back(std::move(job));
    return true;
  }
  if (startHook_ && !startHook_()) {
    return false;
  }
  try {
    ++threads_;
    std::thread([this] { Worker(); }).detach();
  } catch (const std::exception& e) {
    --threads_;
    Logf("http server: cannot start a handler thread: {}", e.what());
    return false;
  }
  queue_.push_back(std::move(job));
  return true;
}

void HandlerPool::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

size_t HandlerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void HandlerPool::Worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) {
        break;
      }
      ++idle_;
      bool got = work_.wait_for(lock, kPoolIdleExit, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!got) {
        break;
      }
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  // Detached: OpenSSL's state of this thread (its handlers ran TLS) goes
  // while Shutdown still waits for it.
  lock.unlock();
  ReleaseThreadCryptoState();
  lock.lock();
  --threads_;
  exited_.notify_all();
}

}  // namespace murvane::net::internal
