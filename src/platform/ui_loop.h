// UiLoop: the UI thread's event loop as the shell sees it. A wake asks for
// the wake handler to run soon on the UI thread (the shell drains its queue
// of posted actions there); timers fire on the UI thread every period until
// stopped, as Win32 window timers do.
//
// GtkUiLoop runs GLib's default main context, the one GTK's windows live
// on; ManualUiLoop is the test loop: the same contract without GTK, its
// timers on an injectable clock.
//
//   loop.setWakeHandler([&] { drainUIActions(); });
//   loop.bindCurrentThread();
//   loop.run();                 // until loop.quit() on the UI thread
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"

typedef struct _GSource GSource;

namespace murvane::platform {

class UiLoop {
 public:
  using TimerId = uint64_t;
  virtual ~UiLoop() = default;

  // Set once, before the first wake.
  virtual void setWakeHandler(std::function<void()> handler) = 0;
  // Any thread. Wakes that come while one is pending merge into it; the
  // handler runs on the UI thread, never inside wake().
  virtual void wake() = 0;
  // The calling thread becomes the UI thread.
  virtual void bindCurrentThread() = 0;
  [[nodiscard]] virtual bool onUiThread() const = 0;
  // UI thread: runs until quit().
  virtual void run() = 0;
  // UI thread: ends run() once the current event is done.
  virtual void quit() = 0;
  // UI thread: fire runs every period until stopTimer; ids are never 0.
  virtual TimerId startTimer(std::chrono::milliseconds period, std::function<void()> fire) = 0;
  virtual void stopTimer(TimerId id) = 0;
};

class GtkUiLoop final : public UiLoop {
 public:
  GtkUiLoop();
  ~GtkUiLoop() override;
  GtkUiLoop(const GtkUiLoop&) = delete;
  GtkUiLoop& operator=(const GtkUiLoop&) = delete;

  void setWakeHandler(std::function<void()> handler) override;
  void wake() override;
  void bindCurrentThread() override;
  [[nodiscard]] bool onUiThread() const override;
  void run() override;
  void quit() override;
  TimerId startTimer(std::chrono::milliseconds period, std::function<void()> fire) override;
  void stopTimer(TimerId id) override;

 private:
  struct timer;
  static int onWake(void* self);
  std::function<void()> handler_;
  std::mutex mu_;
  GSource* wakeSource_ = nullptr;  // under mu_
  std::atomic<std::thread::id> uiThread_{};
  int depth_ = 0;
  bool quitting_ = false;
  TimerId nextTimer_ = 1;
  std::map<TimerId, std::unique_ptr<timer>> timers_;
};

class ManualUiLoop final : public UiLoop {
 public:
  explicit ManualUiLoop(Clock& clock = SystemClock());
  ~ManualUiLoop() override;

  void setWakeHandler(std::function<void()> handler) override;
  void wake() override;
  void bindCurrentThread() override;
  [[nodiscard]] bool onUiThread() const override;
  void run() override;
  void quit() override;
  TimerId startTimer(std::chrono::milliseconds period, std::function<void()> fire) override;
  void stopTimer(TimerId id) override;

  // Runs what is due now (wakes, timer fires) on the calling thread, which
  // becomes the UI thread; for tests that drive the loop by hand.
  void runPending();
  [[nodiscard]] size_t activeTimers() const;

 private:
  struct timer {
    std::chrono::milliseconds period{};
    std::function<void()> fire;
    std::shared_ptr<Timer> clockTimer;
  };
  void arm(TimerId id);
  bool runOne(std::unique_lock<std::mutex>& lock);

  Clock& clock_;
  std::function<void()> handler_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool wakePending_ = false;
  bool quit_ = false;
  std::deque<TimerId> fired_;
  std::atomic<std::thread::id> uiThread_{};
  TimerId nextTimer_ = 1;
  std::map<TimerId, timer> timers_;
};

}  // namespace murvane::platform
