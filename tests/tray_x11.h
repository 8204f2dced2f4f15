// Test-only: what a tray test reads of an X display, through Xlib: Xft.dpi
// set as a desktop's resources set it, top-level windows found by their
// WM_CLASS, their place and map state, a pixel of the screen, and PNG
// images read back (stb).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stb/stb_image.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace murvane::traytest {

struct windowInfo {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool overrideRedirect = false;
  Window parent = 0;
};

class XDisplay {
 public:
  explicit XDisplay(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    // The walk reads windows that other clients make and destroy meanwhile;
    // one gone between the listing and the read is an error to pass over,
    // not a reason for Xlib's default handler to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  [[nodiscard]] bool ok() const { return d_ != nullptr; }

  // "Xft.dpi: dpi" in the root window's RESOURCE_MANAGER.
  void SetXftDpi(int dpi) {
    std::string db = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(d_, DefaultRootWindow(d_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(db.data()), static_cast<int>(db.size()));
    XSync(d_, False);
  }

  // Every window whose WM_CLASS has the class (and, when given, the name).
  std::vector<windowInfo> ByClass(const std::string& cls, const std::string& name = "") {
    std::vector<windowInfo> out;
    walk(DefaultRootWindow(d_), cls, name, out);
    return out;
  }

  std::optional<windowInfo> Viewable(const std::string& cls, const std::string& name = "") {
    for (const auto& w : ByClass(cls, name)) {
      if (w.viewable && w.width > 1 && w.height > 1) return w;
    }
    return std::nullopt;
  }

  std::array<int, 3> Pixel(int x, int y) {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return {-1, -1, -1};
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
            static_cast<int>(p & 0xFF)};
  }

 private:
  void walk(Window w, const std::string& cls, const std::string& name,
            std::vector<windowInfo>& out) {
    XClassHint hint{};
    if (XGetClassHint(d_, w, &hint) != 0) {
      bool match = hint.res_class != nullptr && cls == hint.res_class &&
                   (name.empty() || (hint.res_name != nullptr && name == hint.res_name));
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (match) out.push_back(info(w));
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, w, &root, &parent, &children, &n) != 0) {
      for (unsigned i = 0; i < n; ++i) walk(children[i], cls, name, out);
      if (children) XFree(children);
    }
  }

  windowInfo info(Window w) {
    windowInfo i;
    i.id = w;
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) != 0) {
      Window child = 0;
      XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &i.x, &i.y, &child);
      i.width = a.width;
      i.height = a.height;
      i.viewable = a.map_state == IsViewable;
      i.overrideRedirect = a.override_redirect != 0;
    }
    Window root = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, w, &root, &i.parent, &children, &n) != 0 && children) XFree(children);
    return i;
  }

  Display* d_;
};

struct png {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  [[nodiscard]] std::array<int, 4> at(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

inline std::optional<png> ReadPng(const std::string& path) {
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
  if (data == nullptr) return std::nullopt;
  png out{w, h, std::vector<uint8_t>(data, data + static_cast<size_t>(w) * h * 4)};
  stbi_image_free(data);
  return out;
}

}  // namespace murvane::traytest
