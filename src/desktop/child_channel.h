// The window process's side of the channel: it numbers the page's
// forwarded calls, files a one-slot reply queue for each, writes the
// command to the tray and waits; its reply reader hands each response to
// the queue filed under its Seq and passes the tray's push on. When the
// tray's stream ends, every waiting call and every later one fails with
// "后台已退出", and the window is asked to close.
//
//   childChannel ch(/*in*/ 0, /*out*/ 1, {.push = poll, .closed = endLoop});
//   (void)ch.announce(handle);              // "nativeWindow", Seq 0
//   std::thread reader([&] { ch.readReplies(); });
//   auto data = ch.forward(cmd);            // blocks until the reply
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/result.h"
#include "desktop/channel.h"

namespace murvane::desktop {

struct childChannelHooks {
  // The tray's "refreshTransfers" push (called on the reader's thread).
  std::function<void()> push;
  // The channel is gone (stream ended or a write failed): end the window.
  std::function<void()> closed;
};

class childChannel {
 public:
  childChannel(int in, int out, childChannelHooks hooks);
  childChannel(const childChannel&) = delete;
  childChannel& operator=(const childChannel&) = delete;

  // Writes "nativeWindow" with the window handle, every other field zero.
  [[nodiscard]] Status announce(int64_t handle);
  // Numbers cmd, writes it and waits for its reply: Data, or the tray's
  // Error text unchanged, or "后台已退出".
  [[nodiscard]] Result<OrderedJson> forward(command cmd);
  // The reply reader; returns once the tray's stream has ended.
  void readReplies();
  [[nodiscard]] bool isClosed() const;

 private:
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<response> value;
    bool closed = false;
  };
  void closeAll();

  int in_;
  int out_;
  childChannelHooks hooks_;
  std::atomic<int64_t> counter_{0};
  mutable std::mutex tableMu_;
  std::map<int64_t, std::shared_ptr<slot>> table_;  // under tableMu_
  bool closed_ = false;                             // under tableMu_
  std::mutex writeMu_;
};

}  // namespace murvane::desktop
