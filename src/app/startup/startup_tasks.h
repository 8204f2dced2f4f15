// The pieces that let start-up end cleanly: the run-once guard of shutdown,
// the owned background tasks, and the stop-signal watcher.
//
// Every task start-up starts runs on a thread that one ownedTasks holds;
// each ends when the root context ends, and joinAll waits for all of them
// before the closing steps, so no task outlives the objects it uses.
//
//   app::runOnce once;
//   once.run([&] { stopEverything(); });     // concurrent callers wait
//   app::ownedTasks tasks;
//   tasks.go([ctx] { loop(ctx); });
//   tasks.joinAll();
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event_fd.h"
#include "core/result.h"

namespace murvane::app {

// Runs a function at most once. The first caller runs it; a caller that
// arrives while it runs waits until it has finished; later callers return
// at once.
class runOnce {
 public:
  void run(const std::function<void()>& fn);
  [[nodiscard]] bool done() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool finished_ = false;
};

// Threads joined together.
class ownedTasks {
 public:
  ownedTasks() = default;
  ~ownedTasks() { joinAll(); }
  ownedTasks(const ownedTasks&) = delete;
  ownedTasks& operator=(const ownedTasks&) = delete;

  void go(std::function<void()> fn);
  // Waits for every task started so far and for any a task starts while
  // this waits. Never call it from one of the tasks.
  void joinAll();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// A stop asked for from inside the process (as a stop signal asks from
// outside); it stays asked for until the watcher takes it, so one made
// before the watcher runs is not lost.
class stopRequest {
 public:
  static std::shared_ptr<stopRequest> Make();
  void request();
  [[nodiscard]] int fd() const;

 private:
  std::shared_ptr<EventFd> fd_;
};

// SIGINT and SIGTERM.
[[nodiscard]] sigset_t stopSignalSet();
// Blocks the set in the calling thread, and so in every thread it starts
// later, so that a stop signal is only ever taken by the watcher. Call it
// before any thread starts.
void blockStopSignals(const sigset_t& set);

// Waits on a thread of its own for the first stop signal of the set (when
// one is given) or the first request, and then runs onStop once. end()
// makes it return without a stop, and joins it.
class stopWatcher {
 public:
  stopWatcher(const sigset_t* signals, std::shared_ptr<stopRequest> requests,
              std::function<void()> onStop);
  ~stopWatcher();
  stopWatcher(const stopWatcher&) = delete;
  stopWatcher& operator=(const stopWatcher&) = delete;

  void end();

 private:
  void watch();

  int signalFd_ = -1;
  std::shared_ptr<stopRequest> requests_;
  std::shared_ptr<EventFd> ending_;
  std::function<void()> onStop_;
  std::thread thread_;
};

}  // namespace murvane::app
