// GtkDropWindow: the popup with a GTK drag destination for "text/uri-list"
// only. The zone answers a drag over it with COPY when the source offers
// it, else LINK, else MOVE; a drop asks for the uri list and, whatever
// comes of it, ends in gtk_drag_finish with delete false.
#include <gtk/gtk.h>

#include "platform/ui_drop_window.h"

namespace murvane::platform {

namespace {

constexpr const char* kUriList = "text/uri-list";

GdkDragAction chooseAction(GdkDragContext* ctx) {
  const GdkDragAction offered = gdk_drag_context_get_actions(ctx);
  if ((offered & GDK_ACTION_COPY) != 0) return GDK_ACTION_COPY;
  if ((offered & GDK_ACTION_LINK) != 0) return GDK_ACTION_LINK;
  if ((offered & GDK_ACTION_MOVE) != 0) return GDK_ACTION_MOVE;
  return static_cast<GdkDragAction>(0);
}

}  // namespace

struct GtkDropWindow::handlers {
  static gboolean motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
    auto* win = static_cast<GtkDropWindow*>(self);
    GdkAtom target = gtk_drag_dest_find_target(w, ctx, nullptr);
    if (!win->accepting_ || target == GDK_NONE) {
      gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
      return TRUE;
    }
    gdk_drag_status(ctx, chooseAction(ctx), time);
    return TRUE;
  }

  static gboolean drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                       gpointer self) {
    auto* win = static_cast<GtkDropWindow*>(self);
    GdkAtom target = gtk_drag_dest_find_target(w, ctx, nullptr);
    if (!win->accepting_) {
      gtk_drag_finish(ctx, FALSE, FALSE, time);
      return TRUE;
    }
    win->dropX_ = x;
    win->dropY_ = y;
    if (target == GDK_NONE) {
      if (win->events_.drop) win->events_.drop(x, y, std::nullopt);
      gtk_drag_finish(ctx, FALSE, FALSE, time);
      return TRUE;
    }
    gtk_drag_get_data(w, ctx, target, time);
    return TRUE;
  }

  static void received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                       guint time, gpointer self) {
    auto* win = static_cast<GtkDropWindow*>(self);
    std::optional<std::string> uris;
    const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
    if (length >= 0) {
      const guchar* bytes = gtk_selection_data_get_data(data);
      uris = bytes != nullptr
                 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length))
                 : std::string();
    }
    const bool ok = uris.has_value();
    if (win->accepting_ && win->events_.drop) {
      win->events_.drop(win->dropX_, win->dropY_, std::move(uris));
    }
    // Every way out ends here; the source is never asked to delete.
    gtk_drag_finish(ctx, ok ? TRUE : FALSE, FALSE, time);
  }

  static gboolean press(GtkWidget*, GdkEventButton*, gpointer self) {
    auto* win = static_cast<GtkDropWindow*>(self);
    if (win->events_.buttonPress) win->events_.buttonPress();
    return TRUE;
  }

  static gboolean key(GtkWidget*, GdkEventKey* ev, gpointer self) {
    auto* win = static_cast<GtkDropWindow*>(self);
    if (ev->keyval == GDK_KEY_Escape && win->events_.escape) {
      win->events_.escape();
      return TRUE;
    }
    return FALSE;
  }
};

GtkDropWindow::GtkDropWindow(const WindowOptions& options) : inner_(options) {
  GtkWidget* w = inner_.widget();
  if (w == nullptr) return;
  gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(w, "drag-motion", G_CALLBACK(&handlers::motion), this);
  g_signal_connect(w, "drag-drop", G_CALLBACK(&handlers::drop), this);
  g_signal_connect(w, "drag-data-received", G_CALLBACK(&handlers::received), this);
  g_signal_connect(w, "button-press-event", G_CALLBACK(&handlers::press), this);
  g_signal_connect(w, "key-press-event", G_CALLBACK(&handlers::key), this);
}

GtkDropWindow::~GtkDropWindow() {
  if (GtkWidget* w = inner_.widget()) g_signal_handlers_disconnect_by_data(w, this);
}

void GtkDropWindow::acceptFiles(bool on) {
  GtkWidget* w = inner_.widget();
  if (w == nullptr || on == accepting_) {
    accepting_ = on && w != nullptr;
    return;
  }
  accepting_ = on;
  if (on) {
    GtkTargetEntry entry{const_cast<gchar*>(kUriList), 0, 0};
    // No default handling: the handlers above answer motion and drop.
    gtk_drag_dest_set(
        w, static_cast<GtkDestDefaults>(0), &entry, 1,
        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  } else {
    gtk_drag_dest_unset(w);
  }
}

}  // namespace murvane::platform
