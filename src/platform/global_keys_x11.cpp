// GdkGlobalKeys: grabs, the root window's key and property events through
// a GDK filter, and window property reads, all on GDK's display connection
// with X errors trapped (a window may go at any moment).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

#include <array>
#include <cstring>

#include "platform/global_keys.h"

namespace murvane::platform {

namespace {

Display* xdisplay() {
  GdkDisplay* d = gdk_display_get_default();
  if (d == nullptr || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return gdk_x11_display_get_xdisplay(d);
}

GdkDisplay* gdisplay() { return gdk_display_get_default(); }

unsigned int xMods(uint32_t mods) {
  unsigned int m = 0;
  if ((mods & kModAlt) != 0) m |= Mod1Mask;
  if ((mods & kModCtrl) != 0) m |= ControlMask;
  if ((mods & kModShift) != 0) m |= ShiftMask;
  return m;
}

uint32_t shortcutMods(unsigned int state) {
  uint32_t m = 0;
  if ((state & Mod1Mask) != 0) m |= kModAlt;
  if ((state & ControlMask) != 0) m |= kModCtrl;
  if ((state & ShiftMask) != 0) m |= kModShift;
  return m;
}

// The modifier bit NumLock sits on (Mod2 on most keyboards).
unsigned int numLockMask(Display* d) {
  unsigned int mask = 0;
  const KeyCode nl = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (map == nullptr) return Mod2Mask;
  for (int mod = 0; mod < 8 && nl != 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == nl) mask = 1U << mod;
    }
  }
  XFreeModifiermap(map);
  return mask != 0 ? mask : Mod2Mask;
}

std::array<unsigned int, 4> lockVariants(Display* d) {
  const unsigned int nl = numLockMask(d);
  return {0U, static_cast<unsigned int>(LockMask), nl, LockMask | nl};
}

std::string errorText(Display* d, int code) {
  char buf[256] = {};
  XGetErrorText(d, code, buf, sizeof buf);
  return buf;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// One property of 32-bit items; empty when absent.
std::vector<unsigned long> cardinals(Display* d, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, prop, 0, 64, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32 && actual == type) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + n);
    }
    XFree(data);
  }
  return out;
}

GdkFilterReturn filterThunk(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  static_cast<GdkGlobalKeys*>(self)->filter(xevent);
  return GDK_FILTER_CONTINUE;
}

}  // namespace

uint32_t keysymForVK(uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  switch (vk) {
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x6A:
      return XK_KP_Multiply;
    case 0x6B:
      return XK_KP_Add;
    case 0x6D:
      return XK_KP_Subtract;
    case 0x6E:
      return XK_KP_Decimal;
    case 0x6F:
      return XK_KP_Divide;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      return 0;
  }
}

GdkGlobalKeys::~GdkGlobalKeys() { stop(); }

Status GdkGlobalKeys::start(std::function<void(const KeyEvent&)> onKey,
                            std::function<void()> onActiveChanged) {
  Display* d = xdisplay();
  if (d == nullptr) return Fail("no X display");
  onKey_ = std::move(onKey);
  onActive_ = std::move(onActiveChanged);
  if (started_) return Ok();
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, root, &attrs);
  XSelectInput(d, root, attrs.your_event_mask | PropertyChangeMask);
  gdk_window_add_filter(nullptr, filterThunk, this);
  started_ = true;
  return Ok();
}

void GdkGlobalKeys::stop() {
  if (!started_) return;
  gdk_window_remove_filter(nullptr, filterThunk, this);
  started_ = false;
  onKey_ = nullptr;
  onActive_ = nullptr;
}

void GdkGlobalKeys::filter(void* xevent) {
  const auto* ev = static_cast<const XEvent*>(xevent);
  Display* d = xdisplay();
  if (d == nullptr) return;
  if (ev->type == KeyPress || ev->type == KeyRelease) {
    if (ev->xkey.window != DefaultRootWindow(d)) return;
    if (onKey_) {
      onKey_(KeyEvent{ev->type == KeyPress, ev->xkey.keycode, shortcutMods(ev->xkey.state),
                      static_cast<uint32_t>(ev->xkey.time)});
    }
  } else if (ev->type == PropertyNotify && ev->xproperty.window == DefaultRootWindow(d)) {
    static Atom active = atom(d, "_NET_ACTIVE_WINDOW");
    if (ev->xproperty.atom == active && onActive_) onActive_();
  }
}

uint32_t GdkGlobalKeys::keycodeForVK(uint32_t vk) const {
  Display* d = xdisplay();
  const uint32_t sym = keysymForVK(vk);
  if (d == nullptr || sym == 0) return 0;
  return XKeysymToKeycode(d, sym);
}

Status GdkGlobalKeys::grab(uint32_t keycode, uint32_t mods) {
  Display* d = xdisplay();
  if (d == nullptr) return Fail("no X display");
  const Window root = DefaultRootWindow(d);
  const auto variants = lockVariants(d);
  const unsigned int base = xMods(mods);
  gdk_x11_display_error_trap_push(gdisplay());
  for (unsigned int lock : variants) {
    XGrabKey(d, static_cast<int>(keycode), base | lock, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(d, False);
  const int code = gdk_x11_display_error_trap_pop(gdisplay());
  if (code == 0) return Ok();
  // Which variant failed is not told: undo them all (the server keeps no
  // grab of another client's for us to disturb).
  gdk_x11_display_error_trap_push(gdisplay());
  for (unsigned int lock : variants) {
    XUngrabKey(d, static_cast<int>(keycode), base | lock, root);
  }
  XSync(d, False);
  gdk_x11_display_error_trap_pop_ignored(gdisplay());
  return Fail(errorText(d, code));
}

Status GdkGlobalKeys::ungrab(uint32_t keycode, uint32_t mods) {
  Display* d = xdisplay();
  if (d == nullptr) return Fail("no X display");
  const Window root = DefaultRootWindow(d);
  gdk_x11_display_error_trap_push(gdisplay());
  for (unsigned int lock : lockVariants(d)) {
    XUngrabKey(d, static_cast<int>(keycode), xMods(mods) | lock, root);
  }
  XSync(d, False);
  const int code = gdk_x11_display_error_trap_pop(gdisplay());
  if (code != 0) return Fail(errorText(d, code));
  return Ok();
}

uint64_t GdkGlobalKeys::activeWindow() const {
  Display* d = xdisplay();
  if (d == nullptr) return 0;
  const Window root = DefaultRootWindow(d);
  gdk_x11_display_error_trap_push(gdisplay());
  auto v = cardinals(d, root, atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
  uint64_t found = !v.empty() ? v[0] : 0;
  if (found == 0) {
    // No window manager names it: the top-level of the input focus.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    Window w = focus;
    while (w != None && w != PointerRoot && w != root) {
      Window r = None, parent = None;
      Window* kids = nullptr;
      unsigned int n = 0;
      if (XQueryTree(d, w, &r, &parent, &kids, &n) == 0) {
        w = None;
        break;
      }
      if (kids != nullptr) XFree(kids);
      if (parent == root) break;
      w = parent;
    }
    found = (w == PointerRoot || w == root) ? 0 : w;
  }
  gdk_x11_display_error_trap_pop_ignored(gdisplay());
  return found;
}

WindowFacts GdkGlobalKeys::windowFacts(uint64_t window) const {
  WindowFacts f;
  Display* d = xdisplay();
  if (d == nullptr || window == 0) return f;
  const auto w = static_cast<Window>(window);
  gdk_x11_display_error_trap_push(gdisplay());
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, w, &attrs) != 0) {
    f.exists = true;
    const Atom desktop = atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP");
    for (unsigned long t : cardinals(d, w, atom(d, "_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
      if (t == desktop) f.desktopType = true;
    }
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint) != 0) {
      if (hint.res_class != nullptr) f.wmClass = hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    auto pid = cardinals(d, w, atom(d, "_NET_WM_PID"), XA_CARDINAL);
    if (!pid.empty()) f.pid = static_cast<int64_t>(pid[0]);
    XTextProperty text{};
    if (XGetWMClientMachine(d, w, &text) != 0) {
      if (text.value != nullptr) {
        f.clientMachine.assign(reinterpret_cast<const char*>(text.value), text.nitems);
        XFree(text.value);
      }
    }
  }
  XSync(d, False);
  if (gdk_x11_display_error_trap_pop(gdisplay()) != 0) f = WindowFacts{};
  return f;
}

bool GdkGlobalKeys::superDown() const {
  Display* d = xdisplay();
  if (d == nullptr) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  for (KeySym sym : {XK_Super_L, XK_Super_R}) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) return true;
  }
  return false;
}

}  // namespace murvane::platform
