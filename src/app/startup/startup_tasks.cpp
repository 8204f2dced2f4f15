#include "app/startup/startup_tasks.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"

namespace murvane::app {

void runOnce::run(const std::function<void()>& fn) {
  {
    std::unique_lock lock(mu_);
    if (started_) {
      cv_.wait(lock, [&] { return finished_; });
      return;
    }
    started_ = true;
  }
  fn();
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool runOnce::done() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void ownedTasks::go(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(fn));
}

void ownedTasks::joinAll() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) {
      return;
    }
    for (auto& t : batch) {
      t.join();
    }
  }
}

std::shared_ptr<stopRequest> stopRequest::Make() {
  auto made = std::make_shared<stopRequest>();
  auto fd = EventFd::Make();
  if (fd) {
    made->fd_ = *fd;
  }
  return made;
}

void stopRequest::request() {
  if (fd_) {
    fd_->Signal();
  }
}

int stopRequest::fd() const { return fd_ ? fd_->fd() : -1; }

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void blockStopSignals(const sigset_t& set) { pthread_sigmask(SIG_BLOCK, &set, nullptr); }

stopWatcher::stopWatcher(const sigset_t* signals, std::shared_ptr<stopRequest> requests,
                         std::function<void()> onStop)
    : requests_(std::move(requests)), onStop_(std::move(onStop)) {
  if (signals != nullptr) {
    // The signals are blocked in every thread, so they stay pending for
    // this descriptor, also one that arrived before it was made.
    signalFd_ = ::signalfd(-1, signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) {
      Logf("stop-signal watcher unavailable: {}", errno);
    }
  }
  auto ending = EventFd::Make();
  if (ending) {
    ending_ = *ending;
  }
  thread_ = std::thread([this] { watch(); });
}

stopWatcher::~stopWatcher() {
  end();
  if (signalFd_ >= 0) {
    ::close(signalFd_);
  }
}

void stopWatcher::end() {
  if (ending_) {
    ending_->Signal();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void stopWatcher::watch() {
  pollfd fds[3] = {{signalFd_, POLLIN, 0},
                   {requests_ ? requests_->fd() : -1, POLLIN, 0},
                   {ending_ ? ending_->fd() : -1, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if ((fds[2].revents & POLLIN) != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
        continue;
      }
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      break;
    }
  }
  onStop_();
}

}  // namespace murvane::app
