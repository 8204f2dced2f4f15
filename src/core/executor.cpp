#include "core/executor.h"

#include <thread>

#include "core/crypto.h"

namespace murvane {

Executor::Executor(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

Executor::~Executor() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
  stopping_ = true;
  work_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
}

void Executor::Go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  if (waiting_ > 0) {
    work_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { Worker(); }).detach();
  }
}

void Executor::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void Executor::Worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) {
        break;
      }
      ++waiting_;
      bool got = work_.wait_for(lock, idle_exit_, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      if (!got) {
        break;  // idle long enough: give the thread back
      }
      continue;
    }
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) {
      idle_.notify_all();
    }
  }
  // The thread is detached, so its thread-local clean-up could still be
  // running when the owner has gone and the process exits: OpenSSL's
  // per-thread state is freed here, while the executor still counts this
  // thread.
  lock.unlock();
  ReleaseThreadCryptoState();
  lock.lock();
  --threads_;
  // Signalled under the lock so the destructor cannot return (and destroy
  // the condition variable) before this thread is done touching it.
  exited_.notify_all();
}

Executor& DefaultExecutor() {
  static Executor* executor = new Executor(64);  // lives until exit
  return *executor;
}

}  // namespace murvane
