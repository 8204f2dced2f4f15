// GtkDragProbe: a GTK_WINDOW_POPUP drag destination that accepts no target.
// Its drag-motion answers "no action" and reports, once per drag, whether
// the offered targets hold "text/uri-list".
#include <gtk/gtk.h>

#include <algorithm>

#include "platform/drag_probe.h"

namespace murvane::platform {

namespace {

bool offersFiles(GdkDragContext* ctx) {
  const GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uris) return true;
  }
  return false;
}

int scaleOf(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

}  // namespace

struct GtkDragProbe::handlers {
  static gboolean motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
    auto* probe = static_cast<GtkDragProbe*>(self);
    gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
    if (probe->lastDrag_ != ctx) {
      probe->lastDrag_ = ctx;
      if (probe->report_) probe->report_(offersFiles(ctx));
    }
    return TRUE;
  }
  static gboolean drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }
  static gboolean draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* probe = static_cast<GtkDragProbe*>(self);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (probe->translucent_) {
      cairo_set_source_rgba(cr, 0, 0, 0, 1.0 / 255.0);
    } else {
      cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    }
    cairo_paint(cr);
    return TRUE;
  }
};

GtkDragProbe::GtkDragProbe() {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
  widget_ = w;
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, "");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(win, "murvane", "MurvaneDragProbe");
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_resizable(win, FALSE);
  gtk_widget_set_app_paintable(w, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(w);
  GdkVisual* rgba = screen != nullptr ? gdk_screen_get_rgba_visual(screen) : nullptr;
  if (rgba != nullptr && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(w, rgba);
    translucent_ = true;
  }
  gtk_drag_dest_set(w, static_cast<GtkDestDefaults>(0), nullptr, 0, static_cast<GdkDragAction>(0));
  g_signal_connect(w, "drag-motion", G_CALLBACK(&handlers::motion), this);
  g_signal_connect(w, "drag-drop", G_CALLBACK(&handlers::drop), this);
  g_signal_connect(w, "draw", G_CALLBACK(&handlers::draw), this);
  const int s = scaleOf(w);
  gtk_widget_set_size_request(w, kDragProbeSize / s, kDragProbeSize / s);
  gtk_widget_realize(w);
}

GtkDragProbe::~GtkDragProbe() {
  if (widget_ != nullptr) {
    auto* w = static_cast<GtkWidget*>(widget_);
    g_signal_handlers_disconnect_by_data(w, this);
    gtk_widget_destroy(w);
    widget_ = nullptr;
  }
}

void GtkDragProbe::moveTo(int x, int y) {
  auto* w = static_cast<GtkWidget*>(widget_);
  if (w == nullptr) return;
  const int s = scaleOf(w);
  gtk_window_move(GTK_WINDOW(w), x / s, y / s);
  if (!gtk_widget_get_visible(w)) {
    lastDrag_ = nullptr;
    gtk_widget_show(w);
  }
  if (GdkWindow* gw = gtk_widget_get_window(w)) {
    gdk_window_move(gw, x / s, y / s);
    gdk_window_raise(gw);
  }
}

void GtkDragProbe::hide() {
  if (widget_ != nullptr) gtk_widget_hide(static_cast<GtkWidget*>(widget_));
}

}  // namespace murvane::platform
