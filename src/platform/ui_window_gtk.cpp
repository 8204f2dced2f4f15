// GtkNativeWindow: a GTK 3 top-level on X11. Popups are GTK_WINDOW_POPUP
// (override-redirect: no window manager frame, never activated), painted in
// the draw signal through a CairoCanvas and shaped with an X shape from a
// one-bit mask of the rounded rectangle.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would hide the Status of our result types.
#undef Status

#include <cmath>

#include "platform/ui_shape_gtk.h"
#include "platform/ui_window.h"

namespace murvane::platform {

GtkNativeWindow::GtkNativeWindow(const WindowOptions& options) : popup_(options.popup) {
  widget_ = gtk_window_new(options.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(widget_);
  gtk_window_set_title(win, options.title.c_str());
  // WM_CLASS must be set before the window is realised; GTK keeps the call
  // for exactly this.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(win, options.wmName.c_str(), options.wmClass.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (options.popup) {
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_window_set_keep_above(win, TRUE);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_resizable(win, FALSE);
    gtk_widget_set_app_paintable(widget_, TRUE);
    g_signal_connect(widget_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) {
                       auto* w = static_cast<GtkNativeWindow*>(self);
                       if (w->painter_) {
                         CairoCanvas canvas(cr);
                         w->painter_(canvas);
                       }
                       return TRUE;
                     }),
                     this);
  }
  g_signal_connect(widget_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<GtkNativeWindow*>(self);
                     w->widget_ = nullptr;
                     if (auto fn = std::move(w->onDestroy_)) {
                       fn();
                     }
                   }),
                   this);
  // The X window exists from here on, mapped or not.
  gtk_widget_realize(widget_);
}

GtkNativeWindow::~GtkNativeWindow() {
  onDestroy_ = nullptr;
  destroy();
}

void GtkNativeWindow::destroy() {
  if (widget_ != nullptr) {
    gtk_widget_destroy(widget_);  // the destroy handler clears widget_
  }
}

void GtkNativeWindow::place(const Rect& screen) {
  if (widget_ == nullptr) return;
  place_ = screen;
  GtkWindow* win = GTK_WINDOW(widget_);
  gtk_widget_set_size_request(widget_, std::max(1, screen.width()), std::max(1, screen.height()));
  gtk_window_resize(win, std::max(1, screen.width()), std::max(1, screen.height()));
  gtk_window_move(win, screen.left, screen.top);
  if (GdkWindow* gw = gtk_widget_get_window(widget_)) {
    gdk_window_move_resize(gw, screen.left, screen.top, std::max(1, screen.width()),
                           std::max(1, screen.height()));
  }
  applyShape();
}

void GtkNativeWindow::setRoundShape(int ellipse) {
  ellipse_ = ellipse;
  applyShape();
}

void GtkNativeWindow::applyShape() {
  if (widget_ == nullptr || place_.width() <= 0 || place_.height() <= 0) return;
  cairo_region_t* region = RoundedWindowRegion(place_.width(), place_.height(), ellipse_);
  gtk_widget_shape_combine_region(widget_, region);
  // The corners cut away take no clicks and no drops either.
  gtk_widget_input_shape_combine_region(widget_, region);
  cairo_region_destroy(region);
}

void GtkNativeWindow::show() {
  if (widget_ == nullptr) return;
  gtk_widget_show(widget_);
  if (popup_) {
    if (GdkWindow* gw = gtk_widget_get_window(widget_)) gdk_window_raise(gw);
  }
}

void GtkNativeWindow::hide() {
  if (widget_ != nullptr) gtk_widget_hide(widget_);
}

bool GtkNativeWindow::visible() const {
  return widget_ != nullptr && gtk_widget_get_visible(widget_) != 0;
}

void GtkNativeWindow::invalidate() {
  if (widget_ != nullptr) gtk_widget_queue_draw(widget_);
}

void GtkNativeWindow::setPainter(std::function<void(Canvas&)> painter) {
  painter_ = std::move(painter);
}

uint64_t GtkNativeWindow::xid() const {
  if (widget_ == nullptr) return 0;
  GdkWindow* gw = gtk_widget_get_window(widget_);
  if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return 0;
  return GDK_WINDOW_XID(gw);
}

}  // namespace murvane::platform
