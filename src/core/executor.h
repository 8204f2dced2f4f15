// Executor: runs short tasks "on a task of their own" without one idle
// thread per task. Threads are added up to a cap while work is queued and
// leave after a while without work. Long blocking waits (a dialog, a long
// poll) should use a thread of their own instead.
//
//   DefaultExecutor().Go([sent = view] { journal.Record(sent); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace murvane {

class Executor {
 public:
  explicit Executor(size_t max_threads = 32,
                    std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  // Waits for queued and running tasks, then joins every thread.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues fn; it runs soon on one of the executor's threads.
  void Go(std::function<void()> fn);
  // Blocks until nothing is queued or running (for tests and shutdown).
  void WaitIdle();

 private:
  void Worker();

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::condition_variable exited_;
  std::deque<std::function<void()>> queue_;
  size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
  size_t threads_ = 0;
  size_t waiting_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

// The process-wide executor.
Executor& DefaultExecutor();

}  // namespace murvane
