// RawMouse: the desktop's mouse buttons and motion as the X server sees
// them, also under other clients' grabs (a drag source's), without taking
// any of it away from them: XInput 2.1 raw events (button press, button
// release and motion of every master device) selected on the root window
// of a private Xlib connection and read by a thread of its own. Motion is
// selected only while the followed button is down, so that a pointer moved
// with the button up costs the reader nothing.
//
// The reader touches nothing of its caller: while forwarding is on it
// hands each button event of buttons 1 and 3, and motion while the chosen
// button is down (at most one motion pending at a time), to the post
// function, which queues it for the UI thread. The button events stay
// selected from open() to the end, forwarded or not; so do raw key presses
// and releases, which are never forwarded. The server time of the latest
// raw event (a key's too) is kept for code that must name a recent time to
// the server or ask whether any input came after a given time.
//
//   platform::XiRawMouse raw;
//   if (auto st = raw.open(); !st) log(st.error().message());   // no XInput 2.1
//   raw.forward(post, [&](platform::RawMouseEvent e) { hookProc(e); }, 1);
//   raw.stopForwarding();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"

namespace murvane::platform {

struct RawMouseEvent {
  enum class Kind { press, release, motion };
  Kind kind = Kind::motion;
  int button = 0;  // 1 left, 3 right; 0 for motion
};

class RawMouse {
 public:
  using Post = std::function<void(std::function<void()>)>;
  virtual ~RawMouse() = default;
  // Opens the connection and selects the raw events once; later calls
  // answer what the first found.
  [[nodiscard]] virtual Status open() = 0;
  // Events from now on go through post to handler; motionButton is the
  // button whose drags are followed.
  virtual void forward(Post post, std::function<void(RawMouseEvent)> handler, int motionButton) = 0;
  virtual void stopForwarding() = 0;
  // Server time (ms) of the latest raw event; 0 before the first.
  [[nodiscard]] virtual uint32_t lastEventTime() const = 0;
};

class XiRawMouse final : public RawMouse {
 public:
  // display: the X display name (empty: $DISPLAY).
  explicit XiRawMouse(std::string display = "");
  ~XiRawMouse() override;
  XiRawMouse(const XiRawMouse&) = delete;
  XiRawMouse& operator=(const XiRawMouse&) = delete;

  [[nodiscard]] Status open() override;
  void forward(Post post, std::function<void(RawMouseEvent)> handler, int motionButton) override;
  void stopForwarding() override;
  [[nodiscard]] uint32_t lastEventTime() const override { return lastTime_.load(); }

  struct reader;

 private:
  void dispatch(RawMouseEvent ev);
  bool followedButtonDown();

  std::string displayName_;
  bool opened_ = false;
  std::optional<Error> openError_;
  std::unique_ptr<reader> reader_;
  std::atomic<uint32_t> lastTime_{0};

  std::mutex mu_;  // guards the forwarding fields
  Post post_;
  std::function<void(RawMouseEvent)> handler_;
  int motionButton_ = 0;
  bool buttonDown_ = false;  // reader thread only
  std::shared_ptr<std::atomic<bool>> motionPending_ = std::make_shared<std::atomic<bool>>(false);
};

// A test's raw mouse: open answers what it was told; events are injected.
class ScriptedRawMouse final : public RawMouse {
 public:
  [[nodiscard]] Status open() override {
    ++opens;
    if (failOpen) return Fail(*failOpen);
    return Ok();
  }
  void forward(Post post, std::function<void(RawMouseEvent)> handler, int motionButton) override {
    post_ = std::move(post);
    handler_ = std::move(handler);
    motionButton_ = motionButton;
    ++forwards;
  }
  void stopForwarding() override {
    post_ = nullptr;
    handler_ = nullptr;
    ++stops;
  }
  [[nodiscard]] uint32_t lastEventTime() const override { return lastTime; }
  uint32_t lastTime = 0;
  // Delivers an event straight to the handler (as the UI thread would).
  void inject(RawMouseEvent ev) {
    if (handler_) handler_(ev);
  }
  [[nodiscard]] bool forwarding() const { return bool(handler_); }
  [[nodiscard]] int motionButton() const { return motionButton_; }

  std::optional<std::string> failOpen;
  int opens = 0, forwards = 0, stops = 0;

 private:
  Post post_;
  std::function<void(RawMouseEvent)> handler_;
  int motionButton_ = 0;
};

}  // namespace murvane::platform
