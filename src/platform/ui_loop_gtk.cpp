// GtkUiLoop: the UI thread's loop on GLib's default main context, where GTK
// delivers every window event. Wakes are idle sources attached from any
// thread (g_source_attach is thread-safe and wakes the context); at most one
// is pending at a time.
#include <glib.h>

#include "platform/ui_loop.h"

namespace murvane::platform {

struct GtkUiLoop::timer {
  GtkUiLoop* loop = nullptr;
  TimerId id = 0;
  std::function<void()> fire;
  GSource* source = nullptr;
};

namespace {
GMainLoop*& currentLoop() {
  static GMainLoop* loop = nullptr;
  return loop;
}
}  // namespace

GtkUiLoop::GtkUiLoop() = default;

GtkUiLoop::~GtkUiLoop() {
  {
    std::lock_guard lock(mu_);
    if (wakeSource_ != nullptr) {
      g_source_destroy(wakeSource_);
      g_source_unref(wakeSource_);
      wakeSource_ = nullptr;
    }
  }
  for (auto& [id, t] : timers_) {
    g_source_destroy(t->source);
    g_source_unref(t->source);
  }
}

void GtkUiLoop::setWakeHandler(std::function<void()> handler) { handler_ = std::move(handler); }

int GtkUiLoop::onWake(void* self) {
  auto* loop = static_cast<GtkUiLoop*>(self);
  {
    // Cleared before the handler runs, so that a post made meanwhile wakes
    // the loop again.
    std::lock_guard lock(loop->mu_);
    if (loop->wakeSource_ != nullptr) {
      g_source_unref(loop->wakeSource_);
      loop->wakeSource_ = nullptr;
    }
  }
  if (loop->handler_) {
    loop->handler_();
  }
  return G_SOURCE_REMOVE;
}

void GtkUiLoop::wake() {
  std::lock_guard lock(mu_);
  if (wakeSource_ != nullptr) {
    return;
  }
  wakeSource_ = g_idle_source_new();
  g_source_set_priority(wakeSource_, G_PRIORITY_DEFAULT);
  g_source_set_callback(wakeSource_, &GtkUiLoop::onWake, this, nullptr);
  g_source_attach(wakeSource_, nullptr);
}

void GtkUiLoop::bindCurrentThread() { uiThread_ = std::this_thread::get_id(); }

bool GtkUiLoop::onUiThread() const { return uiThread_.load() == std::this_thread::get_id(); }

void GtkUiLoop::run() {
  if (quitting_) {
    return;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GMainLoop* outer = currentLoop();
  currentLoop() = loop;
  ++depth_;
  g_main_loop_run(loop);
  --depth_;
  currentLoop() = outer;
  g_main_loop_unref(loop);
}

void GtkUiLoop::quit() {
  if (depth_ == 0) {
    quitting_ = true;  // a quit before run: run returns at once
    return;
  }
  if (currentLoop() != nullptr) {
    g_main_loop_quit(currentLoop());
  }
}

UiLoop::TimerId GtkUiLoop::startTimer(std::chrono::milliseconds period,
                                      std::function<void()> fire) {
  auto t = std::make_unique<timer>();
  t->loop = this;
  t->id = nextTimer_++;
  t->fire = std::move(fire);
  t->source = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(period.count(), 0)));
  g_source_set_callback(
      t->source,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<timer*>(data);
        // Copied: the callback may stop (and so free) its own timer.
        auto callback = self->fire;
        callback();
        return G_SOURCE_CONTINUE;
      },
      t.get(), nullptr);
  g_source_attach(t->source, nullptr);
  TimerId id = t->id;
  timers_.emplace(id, std::move(t));
  return id;
}

void GtkUiLoop::stopTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) {
    return;
  }
  g_source_destroy(it->second->source);
  g_source_unref(it->second->source);
  timers_.erase(it);
}

}  // namespace murvane::platform
