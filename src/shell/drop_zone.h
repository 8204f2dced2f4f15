// dropZoneOverlay: the drop zone, a small always-on-top panel at an edge
// of the monitor under the pointer with up to four device tiles and the
// pick target "选设备发送". Files dropped on a tile go to that device
// (`OnDropFiles` with its group and peer version); on the pick target the
// user chooses. It is shown by the drag gesture (drag-driven), by
// ShowDropZone, or as the desktop window's placement preview, which
// accepts no drops and ignores everything but the next preview call.
//
// UI thread only. Three things run on tasks of their own (`go`): the LAN
// scan when the zone opens, the background device-list read (its result
// comes back through `post` and is dropped when the zone was shown again
// meanwhile) and the send of a drop.
//
//   auto zone = shell::newDropZoneOverlay(deps, port.makeDropWindow);
//   if (zone) (*zone)->show(false);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/startup/tray_app.h"
#include "config/config.h"
#include "platform/ui_drop_window.h"
#include "platform/ui_loop.h"
#include "platform/ui_pointer.h"
#include "shell/drop_paint.h"
#include "shell/drop_slots.h"

namespace murvane::shell {

inline constexpr const char* kDropZoneClass = "MurvaneDropZoneWindowClass";
inline constexpr const char* kDropZoneTitle = "发送至 Murvane";
inline constexpr int kDropZoneInitialWidth = 320;
inline constexpr int kDropZoneInitialHeight = 128;
inline constexpr std::chrono::milliseconds kHoverPeriod{35};
inline constexpr std::chrono::milliseconds kRefreshPeriod{400};
inline constexpr uint32_t kDragEndHideMs = 220;

struct dropZoneDeps {
  platform::UiLoop& loop;
  const platform::PointerScreen& screen;
  // The tray's callbacks; each may be absent.
  const app::Callbacks& cb;
  // Queues an action for the UI thread (postUI).
  std::function<void(std::function<void()>)> post{};
  // Runs work on a task of its own.
  std::function<void(std::function<void()>)> go{};
  // Stops the drag probe (a preview begins).
  std::function<void()> stopProbe{};
};

// What a drop at a point goes to: ok false for nothing; an empty id is
// the pick target (the user chooses).
struct dropTargetResult {
  std::string id;
  uint64_t version = 0;
  bool ok = false;
  friend bool operator==(const dropTargetResult&, const dropTargetResult&) = default;
};

// The paths of a "text/uri-list" text, in order ("#" lines skipped); nullopt
// when any line is not a local file: URI of an absolute path.
[[nodiscard]] std::optional<std::vector<std::string>> uriListPaths(std::string_view text);

// Whether (x, y) lies in r with its corners of radius r cut away.
[[nodiscard]] bool hitRoundRect(const platform::Rect& r, int radius, int x, int y);

class dropZoneOverlay {
 public:
  dropZoneOverlay(dropZoneDeps deps, std::unique_ptr<platform::DropWindow> window);
  ~dropZoneOverlay();
  dropZoneOverlay(const dropZoneOverlay&) = delete;
  dropZoneOverlay& operator=(const dropZoneOverlay&) = delete;

  void show(bool dragDriven);
  void showPanel(bool dragDriven);
  void hide();
  void scheduleAutoHide(uint32_t ms);
  void destroy();

  void updateHoverFromCursor();
  void refreshPeers();
  [[nodiscard]] int hitTestSlot(int x, int y) const;
  [[nodiscard]] dropTargetResult dropTarget(int x, int y) const;
  void handleDropFiles(int x, int y, const std::optional<std::string>& uriList);
  void syncDropSettings(bool withPosition);
  // The placement preview of the desktop window's position page.
  void preview(const std::string& edge, int percent, bool on);
  // The settings, display, dpi or theme changed.
  void settingsChanged();

  void place(const platform::MonitorInfo& monitor);
  void setDropFonts(int dpi);
  void createFonts(int dpi, int titleSize, int deviceSize, int subSize);
  void releaseFonts();
  [[nodiscard]] int dropRadiusOf(const platform::Rect& r, bool pick) const;
  void paint(platform::Canvas& canvas) const;

  // State, read on the UI thread (tests, the gesture).
  [[nodiscard]] bool exists() const { return window_ != nullptr; }
  [[nodiscard]] bool visible() const { return visible_; }
  [[nodiscard]] bool dragDriven() const { return dragDriven_; }
  [[nodiscard]] bool previewing() const { return preview_; }
  [[nodiscard]] bool stale() const { return stale_; }
  [[nodiscard]] bool refreshing() const { return refreshing_; }
  [[nodiscard]] bool geometryDirty() const { return geometryDirty_; }
  [[nodiscard]] uint64_t session() const { return session_; }
  [[nodiscard]] int hoverIndex() const { return hoverIndex_; }
  [[nodiscard]] int dpi() const { return dpi_; }
  [[nodiscard]] const dropFonts& fonts() const { return fonts_; }
  [[nodiscard]] const std::vector<dropSlot>& slots() const { return slots_; }
  [[nodiscard]] const platform::Rect& picker() const { return picker_; }
  [[nodiscard]] const platform::Rect& windowRect() const { return windowRect_; }
  [[nodiscard]] const config::DropPosition& position() const { return position_; }
  [[nodiscard]] bool dark() const { return dark_; }
  [[nodiscard]] platform::DropWindow* window() const { return window_.get(); }

 private:
  void killTimer(platform::UiLoop::TimerId& id);
  void onRefreshResult(uint64_t session, const app::MenuState& state);
  void refreshPreview(const app::MenuState& state);
  void placeAtPointer();
  void placeAgain();
  [[nodiscard]] std::optional<config::Config> keys() const;

  dropZoneDeps deps_;
  std::unique_ptr<platform::DropWindow> window_;
  // Expires with the overlay: posted results check it before they act.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  uint64_t group_ = 0;
  uint64_t session_ = 0;
  bool refreshing_ = false;
  bool stale_ = false;
  bool visible_ = false;
  bool dragDriven_ = false;
  bool preview_ = false;
  config::DropPosition position_;
  bool dark_ = false;
  std::string accent_;
  platform::Rect picker_{};
  std::vector<dropSlot> slots_;
  bool sideFonts_ = false;
  int hoverIndex_ = -1;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
  bool geometryDirty_ = false;
  std::optional<platform::MonitorInfo> monitor_;
  platform::Rect windowRect_{};
  int dpi_ = 0;
  dropFonts fonts_{};
  platform::UiLoop::TimerId hoverTimer_ = 0;     // 11
  platform::UiLoop::TimerId autoHideTimer_ = 0;  // 12
  platform::UiLoop::TimerId refreshTimer_ = 0;   // 13
};

// Makes the zone's window (hidden, 320 x 128); fails with
// "CreateWindowExW dropzone: ..." when there is none to be had.
[[nodiscard]] Result<std::unique_ptr<dropZoneOverlay>> newDropZoneOverlay(
    dropZoneDeps deps, const platform::DropWindowFactory& makeWindow);

}  // namespace murvane::shell
