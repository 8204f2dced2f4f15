/*
 * Passes groups from the calling threads to one writing thread through a queue guarded by mu_. Run
 * takes a group off and writes it with mu_ released; Close wakes Run, which drains the queue
 * before it ends. The queue holds plain pointers, so a group must outlive its pending write.
 */
#include "relayd/state_saver.h"

#include <system_error>

#include "core/log.h"

namespace murvane::relayd {

StateSaver::~StateSaver() { Close(); }

Status StateSaver::Start() {
  std::lock_guard lock(mu_);
  if (running_ || closing_) {
    return Ok();
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    return Fail(std::string("start state saver: ") + e.what());
  }
  running_ = true;
  return Ok();
}

void StateSaver::Schedule(Group& g) {
  {
    std::lock_guard lock(mu_);
    // Before Start and once Close has begun, the group is not queued but written below, after mu_
    // is released.
    if (running_ && !closing_) {
      if (queued_.insert(&g).second) {
        queue_.push_back(&g);
        wake_.notify_one();
      }
      return;
    }
  }
  Write(g);
}

void StateSaver::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void StateSaver::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // closing, and every asked state is written
    }
    Group* g = queue_.front();
    queue_.pop_front();
    // Unqueued before the write: a change made while it runs asks again.
    queued_.erase(g);
    lock.unlock();
    Write(*g);
    lock.lock();
  }
}

void StateSaver::Write(Group& g) {
  // Keeps Run's write apart from one that Schedule makes itself during Close.
  std::lock_guard writing(g.writeMu);
  if (auto st = g.WriteStateLocked(); !st) {
    Logf("save group state: {}", st.error().message());
  }
}

}  // namespace murvane::relayd
