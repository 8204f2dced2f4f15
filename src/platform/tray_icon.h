// TrayIcon: the program's icon in the desktop's notification area and the
// menu that opens from it, on the UI thread.
//
// GtkTrayIcon takes one of two forms and follows the desktop: while a
// StatusNotifierWatcher owns org.kde.StatusNotifierWatcher on the session
// bus it is an indicator (libayatana-appindicator: a StatusNotifierItem with
// its menu exported over dbusmenu; the images as PNGs in a private icon
// theme folder); otherwise a GtkStatusIcon of its own (XEmbed), whose left
// click activates and right click asks for the menu. One icon at a time:
// when the watcher comes or goes the old form is removed and the new one
// added, and formChanged tells the shell (the menu differs per form).
//
// The menu is a value (MenuItem); every item keeps the tag it was built
// with, and a click hands that item back, so a click is judged against the
// menu the user saw. Item texts are plain: "&" and "_" show as typed.
//
//   icon.setEvents({.activate = ..., .popup = ..., .opening = ..., .command = ...});
//   icon.setImages(connected, disconnected);
//   icon.show(true, "Murvane · 纯局域网");      // add, or update
//   icon.setMenu(items);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui_types.h"

namespace murvane::platform {

struct MenuItem {
  enum class Kind { item, check, separator, submenu };
  Kind kind = Kind::item;
  int id = 0;
  std::string text{};
  bool checked = false;
  bool sensitive = true;
  // The indicator's middle-click target.
  bool secondary = false;
  std::vector<MenuItem> children{};
  // What the item was built for: the device group, peer version and id.
  uint64_t group = 0;
  uint64_t peerVersion = 0;
  std::string deviceId{};
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct TrayIconEvents {
  // A left click on the status icon.
  std::function<void()> activate{};
  // The status icon's menu request (right click): build, then popupMenu.
  std::function<void()> popup{};
  // The indicator's menu is about to open: set its content now.
  std::function<void()> opening{};
  // A menu item was chosen.
  std::function<void(const MenuItem&)> command{};
  // The icon came back in a new form or after its host restarted.
  std::function<void()> formChanged{};
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void setEvents(TrayIconEvents events) = 0;
  virtual void setImages(const RgbaImage& connected, const RgbaImage& disconnected) = 0;
  // Adds the icon, or updates its image and tooltip.
  virtual void show(bool connected, const std::string& tooltip) = 0;
  virtual void remove() = 0;
  virtual void setMenu(const std::vector<MenuItem>& items) = 0;
  // The status icon's menu at the pointer now (nothing for the indicator).
  virtual void popupMenu() = 0;
  [[nodiscard]] virtual bool menuOpen() const = 0;
  // true: the indicator form, whose host opens the menu on any click.
  [[nodiscard]] virtual bool indicatorForm() const = 0;
};

class GtkTrayIcon final : public TrayIcon {
 public:
  // themeDir: a private folder for the indicator's PNG images.
  explicit GtkTrayIcon(std::filesystem::path themeDir);
  ~GtkTrayIcon() override;
  GtkTrayIcon(const GtkTrayIcon&) = delete;
  GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

  void setEvents(TrayIconEvents events) override;
  void setImages(const RgbaImage& connected, const RgbaImage& disconnected) override;
  void show(bool connected, const std::string& tooltip) override;
  void remove() override;
  void setMenu(const std::vector<MenuItem>& items) override;
  void popupMenu() override;
  [[nodiscard]] bool menuOpen() const override;
  [[nodiscard]] bool indicatorForm() const override;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

class RecordingTrayIcon final : public TrayIcon {
 public:
  void setEvents(TrayIconEvents events) override { events_ = std::move(events); }
  void setImages(const RgbaImage& on, const RgbaImage& off) override {
    connectedImage = on;
    disconnectedImage = off;
  }
  void show(bool isConnected, const std::string& text) override {
    shown = true;
    connected = isConnected;
    tooltip = text;
    ++shows;
  }
  void remove() override {
    shown = false;
    ++removes;
  }
  void setMenu(const std::vector<MenuItem>& items) override {
    menu = items;
    ++menuSets;
  }
  void popupMenu() override { ++popups; }
  [[nodiscard]] bool menuOpen() const override { return open; }
  [[nodiscard]] bool indicatorForm() const override { return indicator; }
  [[nodiscard]] const TrayIconEvents& events() const { return events_; }

  bool indicator = false;
  bool open = false;
  bool shown = false;
  bool connected = false;
  std::string tooltip;
  int shows = 0;
  int removes = 0;
  int menuSets = 0;
  int popups = 0;
  std::vector<MenuItem> menu;
  RgbaImage connectedImage;
  RgbaImage disconnectedImage;

 private:
  TrayIconEvents events_;
};

}  // namespace murvane::platform
