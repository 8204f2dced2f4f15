// SystemTheme: whether the desktop asks for dark applications, read once
// and then kept up to date, so that painting only ever reads a cached flag.
//
// PortalTheme asks the appearance portal on the session bus
// (org.freedesktop.portal.Settings, "org.freedesktop.appearance"
// "color-scheme": 1 is dark) and follows its SettingChanged signal; without
// a portal it takes GTK's gtk-application-prefer-dark-theme; any other
// failure means light. Created, started and read on the UI thread; the
// change callback runs there too. The bus address is
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; a bus is never
// started for us.
//
//   platform::PortalTheme theme;
//   theme.setOnChanged([&] { notice.repaint(); });
//   theme.start();
//   bool dark = theme.dark();
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace murvane::platform {

class SystemTheme {
 public:
  virtual ~SystemTheme() = default;
  // Begins reading (and following) the setting.
  virtual void start() = 0;
  [[nodiscard]] virtual bool dark() const = 0;
  virtual void setOnChanged(std::function<void()> fn) = 0;
};

// The portal's color-scheme value as the dark flag (1 dark, else light).
[[nodiscard]] bool DarkFromColorScheme(unsigned value);

class PortalTheme final : public SystemTheme {
 public:
  explicit PortalTheme(std::chrono::milliseconds callLimit = std::chrono::seconds(2));
  ~PortalTheme() override;
  PortalTheme(const PortalTheme&) = delete;
  PortalTheme& operator=(const PortalTheme&) = delete;

  // Connects and asks; until the answer comes the GTK setting stands.
  void start() override;
  [[nodiscard]] bool dark() const override;
  void setOnChanged(std::function<void()> fn) override;

  struct core;

 private:
  std::shared_ptr<core> core_;
};

class FixedTheme final : public SystemTheme {
 public:
  explicit FixedTheme(bool dark = false) : dark_(dark) {}
  void start() override {}  // a fixed answer has nothing to read
  [[nodiscard]] bool dark() const override { return dark_; }
  void setOnChanged(std::function<void()> fn) override { changed_ = std::move(fn); }
  void set(bool dark) {
    dark_ = dark;
    if (changed_) changed_();
  }

 private:
  bool dark_;
  std::function<void()> changed_;
};

}  // namespace murvane::platform
