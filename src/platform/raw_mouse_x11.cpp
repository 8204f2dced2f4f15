// XiRawMouse: XInput 2.1 raw events on the root window of a private Xlib
// connection, read by one thread that waits in poll on the connection and a
// wake pipe, so that stopping never waits for the next event.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
// Xlib's macro would hide the Status of our result types.
#undef Status

#include "platform/raw_mouse.h"

namespace murvane::platform {

namespace {

// Buttons always; motion only while a followed button is down, so that
// ordinary pointer movement does not wake the reader at all.
void selectRaw(Display* display, bool motion) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  // Keys only move the latest input time (the file shortcut asks whether
  // anything was typed after its own key).
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  if (motion) XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XFlush(display);
}

}  // namespace

struct XiRawMouse::reader {
  Display* display = nullptr;
  int opcode = 0;
  int wake[2] = {-1, -1};
  std::thread thread;

  ~reader() {
    if (thread.joinable()) {
      const char c = 0;
      (void)!::write(wake[1], &c, 1);
      thread.join();
    }
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
    if (display != nullptr) XCloseDisplay(display);
  }
};

XiRawMouse::XiRawMouse(std::string display) : displayName_(std::move(display)) {}

XiRawMouse::~XiRawMouse() {
  stopForwarding();
  reader_.reset();  // joins the thread before the fields it uses go
}

Status XiRawMouse::open() {
  if (opened_) {
    if (openError_) return Fail(*openError_);
    return Ok();
  }
  opened_ = true;
  auto r = std::make_unique<reader>();
  r->display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
  if (r->display == nullptr) {
    openError_ = Error("cannot open the X display");
    return Fail(*openError_);
  }
  int event = 0, error = 0;
  int major = 2, minor = 1;
  if (XQueryExtension(r->display, "XInputExtension", &r->opcode, &event, &error) == 0 ||
      XIQueryVersion(r->display, &major, &minor) != Success || major < 2 ||
      (major == 2 && minor < 1)) {
    openError_ = Error("XInput 2.1 not available");
    return Fail(*openError_);
  }
  selectRaw(r->display, false);
  if (::pipe2(r->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    openError_ = Error("raw mouse: pipe failed");
    return Fail(*openError_);
  }
  reader* raw = r.get();
  raw->thread = std::thread([this, raw] {
    pollfd fds[2] = {{ConnectionNumber(raw->display), POLLIN, 0}, {raw->wake[0], POLLIN, 0}};
    bool motionSelected = false;
    for (;;) {
      while (XPending(raw->display) > 0) {
        XEvent ev;
        XNextEvent(raw->display, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != raw->opcode ||
            XGetEventData(raw->display, cookie) == 0) {
          continue;
        }
        const auto* e = static_cast<const XIRawEvent*>(cookie->data);
        lastTime_.store(static_cast<uint32_t>(e->time));
        switch (cookie->evtype) {
          case XI_RawButtonPress:
            dispatch({RawMouseEvent::Kind::press, e->detail});
            break;
          case XI_RawButtonRelease:
            dispatch({RawMouseEvent::Kind::release, e->detail});
            break;
          case XI_RawMotion:
            dispatch({RawMouseEvent::Kind::motion, 0});
            break;
          default:
            break;
        }
        XFreeEventData(raw->display, cookie);
        if (const bool want = followedButtonDown(); want != motionSelected) {
          motionSelected = want;
          selectRaw(raw->display, want);
        }
      }
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;  // the server went away
    }
  });
  reader_ = std::move(r);
  return Ok();
}

void XiRawMouse::forward(Post post, std::function<void(RawMouseEvent)> handler, int motionButton) {
  std::lock_guard lock(mu_);
  post_ = std::move(post);
  handler_ = std::move(handler);
  motionButton_ = motionButton;
}

void XiRawMouse::stopForwarding() {
  std::lock_guard lock(mu_);
  post_ = nullptr;
  handler_ = nullptr;
}

bool XiRawMouse::followedButtonDown() {
  std::lock_guard lock(mu_);
  return buttonDown_;
}

// Reader thread.
void XiRawMouse::dispatch(RawMouseEvent ev) {
  std::lock_guard lock(mu_);
  if (ev.kind != RawMouseEvent::Kind::motion) {
    if (ev.button != 1 && ev.button != 3) return;
    if (ev.button == motionButton_) buttonDown_ = ev.kind == RawMouseEvent::Kind::press;
  } else if (!buttonDown_ || motionPending_->exchange(true)) {
    return;  // button up, or a motion already waits for the UI thread
  }
  if (!post_ || !handler_) {
    if (ev.kind == RawMouseEvent::Kind::motion) motionPending_->store(false);
    return;
  }
  post_([handler = handler_, ev, pending = motionPending_] {
    if (ev.kind == RawMouseEvent::Kind::motion) pending->store(false);
    handler(ev);
  });
}

}  // namespace murvane::platform
