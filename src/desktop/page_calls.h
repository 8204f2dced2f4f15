// The page's calls in the window process: one queue, each call started
// when the one before has its answer, so the tray sees the page's calls in
// the order they were made. A call with a wrong bridge key, or named
// "drop" or "nativeWindow", is refused; the window's own actions ("rect",
// "focus", "theme", "folder", "picker", "firstFrame") are done here; every
// other call is forwarded to the tray. Files dropped on the drop target and
// files chosen in the picker travel as a "drop" command through the same
// queue.
//
// The queue runs on a worker of its own, never on the window's UI thread:
// a call that waits for the tray or for a dialog holds the queue, while the
// UI thread goes on painting.
//
//   pageCalls calls(channel, window, key);
//   calls.submit(key, obj, [](Result<OrderedJson> r) { /* resolve or reject */ });
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "desktop/channel.h"
#include "desktop/child_channel.h"

namespace murvane::desktop {

// What the window gives the page's own actions. Called on the queue's
// worker (pickFiles on a thread of its own); an implementation posts to its
// UI thread and waits where it must.
class windowServices {
 public:
  virtual ~windowServices() = default;
  // x, y, width, height in physical pixels; hidden when width or height
  // is 0 or less.
  virtual void placeDropTarget(const std::array<int64_t, 4>& rect) = 0;
  virtual void focus() = 0;
  virtual void theme(bool dark) = 0;
  // The chosen folder, or empty text when cancelled or failed.
  virtual std::string chooseFolder() = 0;
  // The chosen files (none when cancelled), or the picker's error.
  virtual Result<std::vector<std::string>> pickFiles() = 0;
  virtual void reveal() = 0;
  virtual void toast(const std::string& text) = 0;
  virtual void messageBox(const std::string& title, const std::string& text) = 0;
};

// A serial queue: jobs run one after the other on one worker.
class serialQueue {
 public:
  serialQueue();
  ~serialQueue();
  serialQueue(const serialQueue&) = delete;
  serialQueue& operator=(const serialQueue&) = delete;

  // False when the queue has stopped: the job was dropped unrun.
  [[nodiscard]] bool post(std::function<void()> job);
  // Runs what is queued, then ends the worker; later posts are dropped.
  void drainAndStop();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

class pageCalls {
 public:
  pageCalls(childChannel& channel, windowServices& window, std::string bridgeKey);
  ~pageCalls();
  pageCalls(const pageCalls&) = delete;
  pageCalls& operator=(const pageCalls&) = delete;

  using callDone = std::function<void(Result<OrderedJson>)>;
  // One page call: the key the page passed and its command object. done is
  // always called once: after the queue stopped, at once with "后台已退出".
  void submit(std::string key, OrderedJson object, callDone done);
  // Files dropped on the drop target: a "drop" with the last "rect"'s
  // target fields; an empty list sends nothing (done gets false). After
  // the queue stopped, done gets "后台已退出" at once.
  void submitDrop(std::vector<std::string> files, std::function<void(Result<bool>)> done);
  // The last "rect" rectangle the page sent (all zero at first).
  [[nodiscard]] std::array<int64_t, 4> dropRect() const;
  // Answers every queued call, then stops taking new ones.
  void drainAndStop();

 private:
  [[nodiscard]] Result<OrderedJson> handle(const std::string& key, const OrderedJson& object);
  [[nodiscard]] std::optional<Result<OrderedJson>> ownAction(const command& cmd);
  [[nodiscard]] Result<bool> sendDrop(command fields, std::vector<std::string> files);
  void openPicker(command fields);

  childChannel& channel_;
  windowServices& window_;
  std::string key_;
  mutable std::mutex mu_;
  command dropContext_;  // under mu_
  std::atomic<bool> pickerOpen_{false};
  std::mutex pickerMu_;
  std::thread picker_;  // under pickerMu_
  serialQueue queue_;
};

}  // namespace murvane::desktop
