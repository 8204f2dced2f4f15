// GtkDialogWindow: an undecorated GTK 3 top-level of the dialog type on
// X11. It paints itself in the draw signal through a CairoCanvas and then
// lets its one child (a GtkFixed holding the check box) draw over that;
// its X shape comes from a one-bit mask of the rounded rectangle. Key
// events reach the handler before the focused child, so the handler can
// take Tab and shortcuts and leave Space to the check box.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would hide the Status of our result types.
#undef Status

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/ui_dialog_window.h"
#include "platform/ui_shape_gtk.h"

namespace murvane::platform {

namespace {

// Turns GDK's modifier mask into the mods:: bits. Super may arrive as its own bit or as Mod4, and
// both give kSuper. Bits such as Caps Lock or Num Lock are dropped, so they do not disturb a
// comparison: Ctrl+Alt gives 4 + 8 = 12 with or without them.
unsigned stateBits(guint state) {
  unsigned out = 0;
  if ((state & GDK_SHIFT_MASK) != 0) out |= mods::kShift;
  if ((state & GDK_CONTROL_MASK) != 0) out |= mods::kCtrl;
  if ((state & GDK_MOD1_MASK) != 0) out |= mods::kAlt;
  if ((state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0) out |= mods::kSuper;
  if ((state & GDK_BUTTON1_MASK) != 0) out |= mods::kButton1;
  return out;
}

// Two digits for each channel, zero-padded, as CSS needs: 0, 120, 215 gives "#0078D7".
std::string hex(Rgb c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

}  // namespace

// The signal handlers, with access to the window's privates.
struct GtkDialogWindow::signals {
  static GtkDialogWindow* self(gpointer p) { return static_cast<GtkDialogWindow*>(p); }

  // Pointer coordinates relative to the top-level, whichever child's
  // window the event came through.
  static void place(GtkDialogWindow* w, double rootX, double rootY, InputEvent& e) {
    // With the window at (742, 424), a pointer at root (750.6, 430.2) becomes (8, 6). Rounding
    // down also holds left of the screen origin, where -0.5 becomes -1. The result can be negative
    // or past the window's size when the pointer is outside it.
    int ox = 0, oy = 0;
    if (GdkWindow* gw = gtk_widget_get_window(w->widget_)) gdk_window_get_origin(gw, &ox, &oy);
    e.x = static_cast<int>(std::floor(rootX)) - ox;
    e.y = static_cast<int>(std::floor(rootY)) - oy;
  }

  static gboolean draw(GtkWidget*, cairo_t* cr, gpointer p) {
    auto* w = self(p);
    if (w->painter_) {
      // The canvas lives only in this block, so it is finished before GTK draws the child on the
      // same cairo context.
      CairoCanvas canvas(cr);
      w->painter_(canvas);
    }
    return FALSE;  // the check box draws over the painting
  }
  // Serves both press and release. TRUE ends the event here; FALSE lets the window's own handler
  // pass the key to the focused child. As in the other handlers, nothing of the window is touched
  // after deliver(), because the handler may have destroyed it.
  static gboolean key(GtkWidget*, GdkEventKey* ev, gpointer p) {
    InputEvent e;
    e.kind = ev->type == GDK_KEY_PRESS ? InputEvent::Kind::keyPress : InputEvent::Kind::keyRelease;
    e.key = ev->keyval;
    e.keycode = ev->hardware_keycode;
    e.state = stateBits(ev->state);
    return self(p)->deliver(e) ? TRUE : FALSE;
  }
  static gboolean button(GtkWidget*, GdkEventButton* ev, gpointer p) {
    // GDK sends double and triple presses in addition to the plain ones. They are swallowed, so a
    // double click reaches the handler as press, release, press, release.
    if (ev->type != GDK_BUTTON_PRESS && ev->type != GDK_BUTTON_RELEASE) return TRUE;
    InputEvent e;
    e.kind = ev->type == GDK_BUTTON_PRESS ? InputEvent::Kind::buttonPress
                                          : InputEvent::Kind::buttonRelease;
    e.button = static_cast<int>(ev->button);
    e.state = stateBits(ev->state);
    place(self(p), ev->x_root, ev->y_root, e);
    return self(p)->deliver(e) ? TRUE : FALSE;
  }
  static gboolean motion(GtkWidget*, GdkEventMotion* ev, gpointer p) {
    InputEvent e;
    e.kind = InputEvent::Kind::motion;
    e.state = stateBits(ev->state);
    place(self(p), ev->x_root, ev->y_root, e);
    return self(p)->deliver(e) ? TRUE : FALSE;
  }
  static gboolean leave(GtkWidget*, GdkEventCrossing* ev, gpointer p) {
    // Into the check box is not out of the window.
    if (ev->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    InputEvent e;
    e.kind = InputEvent::Kind::leave;
    place(self(p), ev->x_root, ev->y_root, e);
    return self(p)->deliver(e) ? TRUE : FALSE;
  }
  static gboolean scroll(GtkWidget*, GdkEventScroll* ev, gpointer p) {
    InputEvent e;
    e.kind = InputEvent::Kind::scroll;
    if (ev->direction == GDK_SCROLL_UP) {
      e.dy = -1;
    } else if (ev->direction == GDK_SCROLL_DOWN) {
      e.dy = 1;
    } else if (ev->direction == GDK_SCROLL_SMOOTH) {
      // Smooth scrolling is reduced to its sign: a delta of -0.4 counts as one notch up, the same
      // as -3.
      e.dy = ev->delta_y < 0 ? -1 : ev->delta_y > 0 ? 1 : 0;
    }
    // Sideways scrolling has no dy and is taken here without reaching the handler.
    if (e.dy == 0) return TRUE;
    e.state = stateBits(ev->state);
    place(self(p), ev->x_root, ev->y_root, e);
    return self(p)->deliver(e) ? TRUE : FALSE;
  }
  static gboolean simple(GtkDialogWindow* w, InputEvent::Kind kind) {
    InputEvent e;
    e.kind = kind;
    return w->deliver(e) ? TRUE : FALSE;
  }
  // The handler's answer is ignored: FALSE lets GTK do its own focus handling in every case.
  static gboolean focusOut(GtkWidget*, GdkEventFocus*, gpointer p) {
    simple(self(p), InputEvent::Kind::focusOut);
    return FALSE;
  }
  static gboolean grabBroken(GtkWidget*, GdkEvent*, gpointer p) {
    simple(self(p), InputEvent::Kind::grabBroken);
    return FALSE;
  }
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer p) {
    simple(self(p), InputEvent::Kind::closeRequest);
    return TRUE;  // the handler decides; the toolkit never destroys it
  }
  // Runs when GTK destroys the widget by another way than destroy(), which disconnects this
  // handler first. Clearing the pointers turns later calls on the widget into no-ops.
  static void destroyed(GtkWidget*, gpointer p) {
    auto* w = self(p);
    w->widget_ = nullptr;
    w->fixed_ = nullptr;
    w->check_ = nullptr;
  }
};

// Builds the window hidden. The signals carry a plain pointer to this object, so the object must
// not move (copying is deleted) and destroy() has to disconnect them.
GtkDialogWindow::GtkDialogWindow(const DialogWindowOptions& options) {
  widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(widget_);
  gtk_window_set_title(win, options.title.c_str());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_window_set_wmclass(win, "murvane", options.wmClass.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, options.taskbar ? FALSE : TRUE);
  // Keeps the user from resizing it. GTK then takes the size from the size request, which is why
  // resize() sets one.
  gtk_window_set_resizable(win, FALSE);
  // Keeps the theme from painting a background; the painter covers the window.
  gtk_widget_set_app_paintable(widget_, TRUE);
  // Asked for before the window is realized, since the X window is created with this mask.
  gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK |
                                     GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                     GDK_FOCUS_CHANGE_MASK);
  fixed_ = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(widget_), fixed_);
  gtk_widget_show(fixed_);
  g_signal_connect(widget_, "draw", G_CALLBACK(signals::draw), this);
  g_signal_connect(widget_, "key-press-event", G_CALLBACK(signals::key), this);
  g_signal_connect(widget_, "key-release-event", G_CALLBACK(signals::key), this);
  g_signal_connect(widget_, "button-press-event", G_CALLBACK(signals::button), this);
  g_signal_connect(widget_, "button-release-event", G_CALLBACK(signals::button), this);
  g_signal_connect(widget_, "motion-notify-event", G_CALLBACK(signals::motion), this);
  g_signal_connect(widget_, "leave-notify-event", G_CALLBACK(signals::leave), this);
  g_signal_connect(widget_, "scroll-event", G_CALLBACK(signals::scroll), this);
  g_signal_connect(widget_, "focus-out-event", G_CALLBACK(signals::focusOut), this);
  g_signal_connect(widget_, "grab-broken-event", G_CALLBACK(signals::grabBroken), this);
  g_signal_connect(widget_, "delete-event", G_CALLBACK(signals::deleteEvent), this);
  g_signal_connect(widget_, "destroy", G_CALLBACK(signals::destroyed), this);
  // Creates the X window now, before show(), so that xid(), move(), resize() and the shape work on
  // a window that is not visible yet.
  gtk_widget_realize(widget_);
}

// destroy() leaves the style provider alone, so its reference is dropped here.
GtkDialogWindow::~GtkDialogWindow() {
  destroy();
  if (css_ != nullptr) g_object_unref(static_cast<GtkCssProvider*>(css_));
}

// May be called again, or from inside an input handler: deliver() runs a copy, so clearing
// onInput_ does not pull the running function away.
void GtkDialogWindow::destroy() {
  onInput_ = nullptr;
  painter_ = nullptr;
  if (widget_ == nullptr) return;
  // Destroyed from inside one of its own handlers too: no later signal of
  // the dying widget may reach this object.
  GtkWidget* w = widget_;
  // Disconnecting comes before the pointers are cleared and the widget is destroyed, and so
  // signals::destroyed does not run on this path.
  g_signal_handlers_disconnect_by_data(w, this);
  widget_ = nullptr;
  fixed_ = nullptr;
  check_ = nullptr;
  gtk_widget_destroy(w);
}

void GtkDialogWindow::setTitle(const std::string& title) {
  if (widget_ != nullptr) gtk_window_set_title(GTK_WINDOW(widget_), title.c_str());
}

void GtkDialogWindow::resize(int width, int height) {
  // The frame is never smaller than 1 by 1, as X allows no empty window: resize(0, 232) gives a
  // width of 1. It is updated even after the window is gone.
  frame_.right = frame_.left + std::max(1, width);
  frame_.bottom = frame_.top + std::max(1, height);
  if (widget_ == nullptr) return;
  gtk_widget_set_size_request(widget_, frame_.width(), frame_.height());
  gtk_window_resize(GTK_WINDOW(widget_), frame_.width(), frame_.height());
  // The X window is resized directly too, so its size does not wait for GTK's next layout.
  if (GdkWindow* gw = gtk_widget_get_window(widget_)) {
    gdk_window_resize(gw, frame_.width(), frame_.height());
  }
  // The shape is cut for one size and has to be made again for the new one.
  applyShape();
}

void GtkDialogWindow::move(int x, int y) {
  // Keeps the size: a frame of 436 by 232 moved to (742, 424) becomes left 742, top 424, right
  // 1178, bottom 656.
  frame_ = {x, y, x + frame_.width(), y + frame_.height()};
  if (widget_ == nullptr) return;
  gtk_window_move(GTK_WINDOW(widget_), x, y);
  if (GdkWindow* gw = gtk_widget_get_window(widget_)) gdk_window_move(gw, x, y);
}

// The place and size last asked for, not read back from the window manager.
Rect GtkDialogWindow::frame() const { return frame_; }

void GtkDialogWindow::setRoundShape(int ellipse) {
  ellipse_ = ellipse;
  applyShape();
}

// Before the first resize() the frame is empty and nothing is cut. setRoundShape() may therefore
// come first: the ellipse is stored and resize() applies it.
void GtkDialogWindow::applyShape() {
  if (widget_ == nullptr || frame_.width() <= 0 || frame_.height() <= 0) return;
  cairo_region_t* region = RoundedWindowRegion(frame_.width(), frame_.height(), ellipse_);
  gtk_widget_shape_combine_region(widget_, region);
  // GTK keeps a copy of the region, so ours is freed.
  cairo_region_destroy(region);
}

void GtkDialogWindow::show() {
  if (widget_ != nullptr) gtk_widget_show(widget_);
}

void GtkDialogWindow::present() {
  if (widget_ == nullptr) return;
  gtk_window_present_with_time(GTK_WINDOW(widget_), GDK_CURRENT_TIME);
  // Besides GTK's request, the X window is raised and given the focus directly.
  if (GdkWindow* gw = gtk_widget_get_window(widget_)) {
    gdk_window_raise(gw);
    gdk_window_focus(gw, GDK_CURRENT_TIME);
  }
}

void GtkDialogWindow::invalidate() {
  // Only queues a redraw: several calls before the next frame end in one run of the painter.
  if (widget_ != nullptr) gtk_widget_queue_draw(widget_);
}

void GtkDialogWindow::addCheck(const std::string& text, const Rect& place, const FontSpec& font,
                               Rgb ink, Rgb background) {
  // There is one check box at most; a second call changes nothing.
  if (widget_ == nullptr || check_ != nullptr) return;
  // Stored before setCheckColors() below, which takes the size and weight from it.
  checkFont_ = font;
  check_ = gtk_check_button_new_with_label(text.c_str());
  gtk_widget_set_can_focus(check_, TRUE);
  gtk_widget_set_size_request(check_, std::max(1, place.width()), std::max(1, place.height()));
  gtk_fixed_put(GTK_FIXED(fixed_), check_, place.left, place.top);
  auto* css = gtk_css_provider_new();
  css_ = css;
  gtk_style_context_add_provider(gtk_widget_get_style_context(check_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(check_))) {
    // A provider added to one widget's style context does not reach its children, so the label
    // needs it as well.
    gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  setCheckColors(ink, background);
  gtk_widget_show_all(check_);
}

// Loads the whole style sheet again, replacing the earlier rules, so font and colours are written
// together. Before addCheck() there is no provider and the call does nothing.
void GtkDialogWindow::setCheckColors(Rgb ink, Rgb background) {
  if (css_ == nullptr) return;
  const std::string rules = fmt::format(
      "checkbutton, label {{ color: {}; background-color: {}; font-family: \"Microsoft YaHei "
      "UI\", \"Noto Sans CJK SC\", sans-serif; font-size: {}px; font-weight: {}; }}",
      hex(ink), hex(background), std::max(1, checkFont_.pixelSize), checkFont_.weight);
  gtk_css_provider_load_from_data(static_cast<GtkCssProvider*>(css_), rules.c_str(), -1, nullptr);
}

// The tick lives in the toolkit's widget and goes with it: after destroy() the answer is false, so
// a caller that needs it must ask first.
bool GtkDialogWindow::checked() const {
  return check_ != nullptr && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check_)) != 0;
}

void GtkDialogWindow::focusCheck(bool on) {
  if (widget_ == nullptr) return;
  if (on && check_ != nullptr) {
    gtk_widget_grab_focus(check_);
  } else {
    // No child has the focus then, and keys the handler leaves alone reach no check box. A request
    // for the check box when there is none also ends here.
    gtk_window_set_focus(GTK_WINDOW(widget_), nullptr);
  }
}

// The items are given as the description of the window itself, one per line, since this class
// makes no widget for them. Each call replaces the previous text.
void GtkDialogWindow::setAccessibleItems(const std::vector<std::string>& items) {
  if (widget_ == nullptr) return;
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += '\n';
    joined += item;
  }
  if (AtkObject* a = gtk_widget_get_accessible(widget_)) {
    atk_object_set_description(a, joined.c_str());
  }
}

// The window is realized in the constructor, so the id is there before show(). It is 0 after
// destroy() and when GDK runs on a backend other than X11.
uint64_t GtkDialogWindow::xid() const {
  if (widget_ == nullptr) return 0;
  GdkWindow* gw = gtk_widget_get_window(widget_);
  if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return 0;
  return GDK_WINDOW_XID(gw);
}

}  // namespace murvane::platform
