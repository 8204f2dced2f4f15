// Notice activation: a click on a send notice starts the program with
// "--murvane-notice murvane-notice://open/<token>"; that process never
// becomes the resident instance. It hands the arguments to the resident
// instance over the notice socket, which opens the desktop window on the
// send the token names; a click on a notice of the resident instance takes
// the same road without the socket (noticeClicks). When no resident
// instance takes them within 1.5 s, the process reads the stored links and
// history itself and shows a short summary of the send.
//
//   auto [token, notice] = app::parseNoticeArgs(args);
//   if (notice) { app::launchNotice(args, token, deps); return 0; }
//   // resident: serveExplorer(root, noticeEndpoint(dir), {.handler = noticePipeHandler(root, d)})
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup/launch_forwarding.h"
#include "config/config.h"
#include "core/context.h"
#include "core/result.h"

namespace murvane::app {

struct windowsSends;

inline constexpr std::string_view kNoticeFlag = "--murvane-notice";
inline constexpr std::string_view kNoticeScheme = "murvane-notice:";
inline constexpr std::string_view kNoticeOpenPrefix = "murvane-notice://open/";
inline constexpr size_t kNoticeArgLength = 54;
inline constexpr size_t kNoticeTargetHistoryMax = 256;
// The lock whose holder is the resident instance.
inline constexpr std::string_view kNoticeInstanceMutex = "Local\\Murvane_Windows_SingleInstance";

struct noticeArgs {
  std::string token;    // empty unless the arguments are the valid form
  bool notice = false;  // a notice launch in the wider sense: never a tray
};

// The valid form is exactly two arguments, "--murvane-notice" and
// "murvane-notice://open/" with 32 lower-case hex digits. Any argument that,
// trimmed and lowered, begins with "--murvane-notice" or "murvane-notice:"
// makes a notice launch.
[[nodiscard]] noticeArgs parseNoticeArgs(const std::vector<std::string>& args);

// The record the desktop window opens on.
struct sendNoticeTarget {
  uint64_t Group = 0;
  std::string Batch;
  std::string WaitID;
  std::string DraftID;
  std::string DeliveryID;
  std::vector<std::string> History;

  // At most 256 history entries, every non-empty id of letters, digits,
  // "_" and "-" up to 128 bytes, and at least one id or history entry.
  [[nodiscard]] bool valid() const;
};

// The desktop window's openSendNotice.
using openSendNoticeFunc = std::function<void(const Context&, const sendNoticeTarget&)>;

struct launchNoticeDeps {
  std::filesystem::path runtimeDir;
  // The application data folder (AppDataDir); a failure ends quietly.
  std::function<Result<std::filesystem::path>()> appDataDir;
  alertFunc alert;  // ShowMessageBox
  // Unset: forwardToPipe on noticeEndpoint(runtimeDir) with alert.
  forwardFunc forward;
  // Unset: whether the single-instance lock is held by someone, tested
  // without creating its file.
  std::function<bool()> instanceRunning;
};

// The whole life of the activation process.
void launchNotice(const std::vector<std::string>& args, const std::string& token,
                  const launchNoticeDeps& deps);

// The fallback summary of the send a token names, read straight from the
// files in folder; empty when anything is missing. The bytes of
// "config.json" are overwritten before it returns.
[[nodiscard]] std::string coldNoticeDetail(const std::filesystem::path& folder,
                                           const std::string& token);

struct noticeActivationDeps {
  windowsSends* sends = nullptr;
  // The store's Network view; unset: sends->store->Network().
  std::function<config::Config()> network;
  openSendNoticeFunc openSendNotice;
};

// The notice socket's handler in the resident instance. Takes the send
// flow's lock and the drafts shelf's lock one after the other, and opens
// the window with neither held.
void activateNotice(const noticeActivationDeps& deps, const Context& ctx,
                    const std::vector<std::string>& args);
// activateNotice bound as a server handler under the root context.
[[nodiscard]] pipeHandler noticePipeHandler(Context root, noticeActivationDeps deps);

// The arguments a click on the notice of key hands over:
// "--murvane-notice" and "murvane-notice://open/<key>".
[[nodiscard]] std::vector<std::string> noticeLaunchArgs(const std::string& key);

// Clicks on send notices in the resident instance: each runs handler (the
// notice socket's) with the notice's arguments, on a task that spawn
// starts. Once close has returned no click starts anything, so the tasks
// can be joined and what they use let go.
class noticeClicks {
 public:
  using spawnFunc = std::function<void(std::function<void()>)>;
  noticeClicks(pipeHandler handler, spawnFunc spawn)
      : handler_(std::move(handler)), spawn_(std::move(spawn)) {}
  // From any thread.
  void click(const std::string& key);
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  pipeHandler handler_;
  spawnFunc spawn_;
};

}  // namespace murvane::app
