// The panel window on GTK 3. Iconic mapping is what puts it on the
// taskbar; focus-on-map is switched off for that so a running transfer
// never steals the keyboard. Every call is on the UI thread.
#include <cmath>
#include <cstring>
#include <string>

#include "platform/canvas.h"
#include "shell/progress_window.h"

// After our own headers: Xlib defines Status as a macro.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace murvane::shell {
namespace {

class gtkPanelWindow final : public panelWindow {
 public:
  explicit gtkPanelWindow(panelEvents events) : events_(std::move(events)) {}
  ~gtkPanelWindow() override {
    if (widget_ != nullptr) {
      g_signal_handlers_disconnect_matched(widget_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
      gtk_widget_destroy(widget_);
    }
  }
  gtkPanelWindow(const gtkPanelWindow&) = delete;
  gtkPanelWindow& operator=(const gtkPanelWindow&) = delete;

  bool create() {
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (widget_ == nullptr) return false;
    auto* win = GTK_WINDOW(widget_);
    gtk_window_set_title(win, kProgressTitle);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_window_set_wmclass(win, "murvane", kProgressWindowClass);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_decorated(win, FALSE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NORMAL);
    gtk_window_set_skip_taskbar_hint(win, FALSE);
    gtk_window_set_default_size(win, 1, 1);
    gtk_widget_set_app_paintable(widget_, TRUE);
    gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                       GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                       GDK_FOCUS_CHANGE_MASK | GDK_KEY_PRESS_MASK);
    connect("draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
              auto* w = static_cast<gtkPanelWindow*>(self);
              if (w->events_.paint) {
                platform::CairoCanvas canvas(cr);
                w->events_.paint(canvas);
              }
              return TRUE;
            }));
    connect("focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
              auto* w = static_cast<gtkPanelWindow*>(self);
              if (w->events_.activated) w->events_.activated();
              return FALSE;
            }));
    connect("focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
              auto* w = static_cast<gtkPanelWindow*>(self);
              if (w->events_.deactivated) w->events_.deactivated();
              return FALSE;
            }));
    connect("window-state-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
              auto* w = static_cast<gtkPanelWindow*>(self);
              const bool deiconified = (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
                                       (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0;
              const bool maximised = (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0 &&
                                     (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
              if (deiconified || maximised) {
                if (w->events_.restoreRequested) w->events_.restoreRequested();
                if (w->events_.activated) w->events_.activated();
              }
              return FALSE;
            }));
    connect("delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
              auto* w = static_cast<gtkPanelWindow*>(self);
              if (w->events_.closeRequested) w->events_.closeRequested();
              return TRUE;
            }));
    connect("key-press-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
              auto* w = static_cast<gtkPanelWindow*>(self);
              if (e->keyval != GDK_KEY_Escape) return FALSE;
              if (w->events_.closeRequested) w->events_.closeRequested();
              return TRUE;
            }));
    connect("button-release-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
              auto* w = static_cast<gtkPanelWindow*>(self);
              if (e->button != 1) return FALSE;
              if (w->events_.buttonReleased) {
                w->events_.buttonReleased(static_cast<int>(std::floor(e->x)),
                                          static_cast<int>(std::floor(e->y)));
              }
              return TRUE;
            }));
    connect("scroll-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventScroll* e, gpointer self) -> gboolean {
              static_cast<gtkPanelWindow*>(self)->scroll(e);
              return TRUE;
            }));
    return true;
  }

  void place(const platform::Rect& r) override {
    auto* win = GTK_WINDOW(widget_);
    gtk_window_move(win, r.left, r.top);
    gtk_window_resize(win, std::max(r.right - r.left, 1), std::max(r.bottom - r.top, 1));
  }
  void showMinimized() override {
    auto* win = GTK_WINDOW(widget_);
    // Only a window manager keeps a window minimised and shows it on a
    // taskbar. Without one the window would map as a plain window over the
    // others and take their clicks and focus, each of which opens the
    // transfers: it stays made (its icon and title readable) but unmapped.
    if (!windowManagerMinimises()) {
      gtk_widget_realize(widget_);
      return;
    }
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_iconify(win);
    gtk_widget_show(widget_);
  }
  void hide() override { gtk_widget_hide(widget_); }
  [[nodiscard]] bool windowManagerMinimises() const {
    GdkScreen* screen = gtk_widget_get_screen(widget_);
    return GDK_IS_X11_SCREEN(screen) &&
           gdk_x11_screen_supports_net_wm_hint(
               screen, gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"));
  }
  void restore() override {
    auto* win = GTK_WINDOW(widget_);
    gtk_window_set_focus_on_map(win, TRUE);
    gtk_widget_show(widget_);
    gtk_window_deiconify(win);
    gtk_window_present(win);
  }
  void invalidate() override { gtk_widget_queue_draw(widget_); }
  [[nodiscard]] GtkWidget* widget() const { return widget_; }
  void setIcon(const platform::RgbaImage& icon) override {
    if (!icon.valid()) return;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height);
    if (pb == nullptr) return;
    const int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* dst = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < icon.height; ++y) {
      std::memcpy(dst + static_cast<size_t>(y) * stride,
                  icon.pixels.data() + static_cast<size_t>(y) * icon.width * 4,
                  static_cast<size_t>(icon.width) * 4);
    }
    gtk_window_set_icon(GTK_WINDOW(widget_), pb);
    g_object_unref(pb);
  }

 private:
  void connect(const char* signal, GCallback cb) { g_signal_connect(widget_, signal, cb, this); }

  // Wheel clicks are one step each; smooth deltas are summed into steps.
  void scroll(const GdkEventScroll* e) {
    int steps = 0;
    if (e->direction == GDK_SCROLL_UP) steps = -1;
    if (e->direction == GDK_SCROLL_DOWN) steps = 1;
    if (e->direction == GDK_SCROLL_SMOOTH) {
      smooth_ += e->delta_y;
      while (smooth_ >= 1) {
        ++steps;
        smooth_ -= 1;
      }
      while (smooth_ <= -1) {
        --steps;
        smooth_ += 1;
      }
    }
    if (!events_.scrolled) return;
    for (; steps > 0; --steps) events_.scrolled(1);
    for (; steps < 0; ++steps) events_.scrolled(-1);
  }

  panelEvents events_;
  GtkWidget* widget_ = nullptr;
  double smooth_ = 0;
};

}  // namespace

void confirmDeleteGtk(panelWindow* owner, int count, std::function<void(bool yes)> answer) {
  auto* gw = dynamic_cast<gtkPanelWindow*>(owner);
  GtkWindow* parent = gw != nullptr ? GTK_WINDOW(gw->widget()) : nullptr;
  const std::string text = "停止这 " + std::to_string(count) +
                           " 项传输？未完成的临时文件和暂存会被清理，原件和已完成的文件会保留。";
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Murvane · 删除任务");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "是", GTK_RESPONSE_YES, "否", GTK_RESPONSE_NO,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  // The answer lives with the box: a box destroyed along with the panel
  // frees it unanswered.
  g_object_set_data_full(
      G_OBJECT(dialog), "murvane-answer", new std::function<void(bool)>(std::move(answer)),
      +[](gpointer data) { delete static_cast<std::function<void(bool)>*>(data); });
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     auto* fn = static_cast<std::function<void(bool)>*>(
                         g_object_steal_data(G_OBJECT(d), "murvane-answer"));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     if (fn == nullptr) return;
                     auto run = std::move(*fn);
                     delete fn;
                     if (run) run(response == GTK_RESPONSE_YES);
                   }),
                   nullptr);
  gtk_widget_show(dialog);
}

std::unique_ptr<panelWindow> makeGtkPanelWindow(panelEvents events) {
  auto w = std::make_unique<gtkPanelWindow>(std::move(events));
  if (!w->create()) return nullptr;
  return w;
}

}  // namespace murvane::shell
