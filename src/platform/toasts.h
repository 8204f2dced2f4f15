// Toasts: the desktop notifications of send notices and tray balloons.
//
// ShowSendNotification returns at once; the work runs on a thread of the
// port's own with its own GLib main context. There, in the order notices
// come, each send notice is decided (DecideSendNotice with the port's
// registration test): a toast with its key, or a balloon without action.
// On Linux the notifications go over the session bus to
// org.freedesktop.Notifications (GIO's GDBus): the bus address comes from
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus, and is never
// autolaunched. A toast gets a "default" action when the server supports
// actions; a click on it (ActionInvoked from the name's current owner) runs
// the bound activation with the token on a task of its own. Every bus call
// has a 5 s limit; no bus, no owner, an error or a time-out drops the
// toast, and the next one connects again.
//
//   platform::DBusToasts toasts({.activate = [&](const std::string& t) { app.activateNotice(t);
//   }}); toasts.ShowSendNotification("已送达", "Bee · 文件 3 项", true, token);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/send_notice_form.h"

namespace murvane::platform {

class Toasts {
 public:
  virtual ~Toasts() = default;
  // Nothing for an empty text or a NUL in the title or text; otherwise the
  // form DecideSendNotice gives.
  virtual void ShowSendNotification(const std::string& title, const std::string& text, bool sound,
                                    const std::string& token) = 0;
  // A tray balloon: a notification without action; an empty text still
  // shows the title. Nothing for an empty title or a NUL in either.
  virtual void ShowBalloon(const std::string& title, const std::string& text) = 0;
  // What a click on a toast runs with its token (on a task of its own),
  // in place of ToastOptions::activate; bound once the program knows what
  // a click opens.
  virtual void BindActivation(std::function<void(const std::string& token)> activate) = 0;
};

struct ToastOptions {
  // Called with the token of a clicked toast, on a task of its own.
  std::function<void(const std::string& token)> activate{};
  // The bus address; empty: DBUS_SESSION_BUS_ADDRESS, else
  // "unix:path=$XDG_RUNTIME_DIR/bus". Read at each connection.
  std::string address{};
  // The limit of each bus step (connection, capabilities, notify).
  std::chrono::milliseconds callLimit{5000};
  // Whether the handler of notice addresses leads here (sendRegistered),
  // asked on the port's thread for each send notice with a well-formed
  // key; unset: never, so every send notice is a balloon.
  std::function<bool()> registered{};
};

namespace internal {
class DBusToastsCore;
}

class DBusToasts final : public Toasts {
 public:
  explicit DBusToasts(ToastOptions options);
  // Stops the thread; toasts not yet sent are dropped.
  ~DBusToasts() override;
  DBusToasts(const DBusToasts&) = delete;
  DBusToasts& operator=(const DBusToasts&) = delete;

  void ShowSendNotification(const std::string& title, const std::string& text, bool sound,
                            const std::string& token) override;
  void ShowBalloon(const std::string& title, const std::string& text) override;
  void BindActivation(std::function<void(const std::string& token)> activate) override;

 private:
  std::shared_ptr<internal::DBusToastsCore> core_;
};

// Keeps every notification it is given (for tests), thread-safe.
class RecordingToasts final : public Toasts {
 public:
  struct shown {
    std::string title;
    std::string text;
    bool balloon = false;
    std::string token;
  };
  void ShowSendNotification(const std::string& title, const std::string& text, bool,
                            const std::string& token) override {
    std::lock_guard lock(mu_);
    shown_.push_back({title, text, false, token});
  }
  void ShowBalloon(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    shown_.push_back({title, text, true, ""});
  }
  void BindActivation(std::function<void(const std::string& token)> activate) override {
    std::lock_guard lock(mu_);
    activate_ = std::move(activate);
  }
  [[nodiscard]] std::vector<shown> all() const {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // A click on the toast of token, as the port reports it; false while
  // nothing is bound.
  bool Click(const std::string& token) const {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = activate_;
    }
    if (!fn) return false;
    fn(token);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<shown> shown_;
  std::function<void(const std::string&)> activate_;
};

// "&", "<" and ">" as entities (for a server that reads markup in bodies).
[[nodiscard]] std::string EscapeToastMarkup(const std::string& text);

}  // namespace murvane::platform
