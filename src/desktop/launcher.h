// The tray's side of the desktop window: one `desktop` record that keeps
// the page the user asked for and, when no window process runs, starts one
// ("murvane --desktop-ui") and serves its commands until it ends. The page
// takes the request with its next snapshot (`takePage`), so a running
// window is never restarted to change pages; only "live" pushes a poll.
//
// A request made while a worker is already ending (its child's stream is
// over) marks a relaunch: the worker's last step starts a new one for it,
// unless the tray is shutting down.
//
//   auto d = std::make_shared<desktop::desktop>(parts);
//   d->navigate(root, "home", nullptr);
//   auto page = d->takePage();       // "home", or {"SendNotice": {...}}
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/startup/neighbours.h"
#include "app/startup/notice_activation.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "desktop/channel.h"

namespace murvane::desktop {

// A started window process: its pipe ends in the tray (close-on-exec) and
// its id. wait reaps it: an error for a non-zero exit or a failed wait.
class childProcess {
 public:
  virtual ~childProcess() = default;
  [[nodiscard]] virtual int input() const = 0;   // the child's standard input
  [[nodiscard]] virtual int output() const = 0;  // the child's standard output
  [[nodiscard]] virtual int64_t pid() const = 0;
  virtual void kill() = 0;  // only until it has been reaped
  [[nodiscard]] virtual Status wait() = 0;
  virtual void closeInput() = 0;
  virtual void closeOutput() = 0;
};

// posix_spawn of program with argv, env, both pipes as its fds 0 and 1,
// every descriptor from 3 up closed and an empty signal mask.
[[nodiscard]] Result<std::unique_ptr<childProcess>> spawnWindowProcess(
    const std::string& program, const std::vector<std::string>& argv,
    const std::vector<std::string>& env);

// The tray's environment for the child: every entry of the background
// variable removed and one appended last, "FF121318" when dark.
[[nodiscard]] std::vector<std::string> windowEnvironment(char** environment, bool dark);

// The text test of a notice target's ids: 1 to 256 bytes of valid UTF-8,
// no white space at either end, no NUL, CR or LF.
[[nodiscard]] bool noticeText(std::string_view s);
// At most 256 history entries, every non-empty id and every entry passing
// the text test, and at least one id or entry. Group is not checked.
[[nodiscard]] bool validNoticeTarget(const app::sendNoticeTarget& t);

struct desktopParts {
  // The action handler; empty: every command answered "该操作暂不可用".
  std::function<Result<OrderedJson>(const command&)> handle;
  // The tray shell's desktop window and process (zeros when it ends).
  std::function<void(uint64_t window, int64_t pid)> taskbarWindow;
  std::function<bool()> startDark;              // empty: dark
  std::function<Status(bool)> shortcutCapture;  // restored (false) when the window ends
  std::function<bool()> dropPreviewActive;      // the drop zone preview is showing
  std::function<void()> stopPhonePull;          // desktopPhonePull.stop with ticket 0
  // The tray's message box (title, text, error icon).
  std::function<void(const std::string&, const std::string&, bool)> messageBox;
  // Tests: starts the child in place of spawnWindowProcess of /proc/self/exe.
  std::function<Result<std::unique_ptr<childProcess>>(const std::vector<std::string>& env)> spawn;
  // Whether a window can be shown at all; empty: a display is named or the
  // page host's variable is set.
  std::function<bool()> available;
};

class desktop : public std::enable_shared_from_this<desktop> {
 public:
  explicit desktop(desktopParts parts);
  ~desktop();
  desktop(const desktop&) = delete;
  desktop& operator=(const desktop&) = delete;

  void navigate(const Context& ctx, const std::string& page, const app::sendNoticeTarget* target);
  void openSendNotice(const Context& ctx, const app::sendNoticeTarget& target);
  // Takes and clears the request: {"SendNotice": target} or the page name.
  [[nodiscard]] OrderedJson takePage();
  // The tray is going: no relaunch from now on; waits for every worker.
  void shutdown();
  [[nodiscard]] bool active() const;

 private:
  struct wakeSlot;
  struct handlerGroup;
  void startWorker(const Context& ctx);  // under mu_
  void runWorker(Context ctx);
  void serve(childProcess& child, std::mutex& writeMu, const std::shared_ptr<handlerGroup>& group);
  void reply(childProcess& child, std::mutex& writeMu, const command& cmd);

  desktopParts parts_;
  mutable std::mutex mu_;
  bool active_ = false;
  bool ending_ = false;
  bool relaunch_ = false;
  bool shuttingDown_ = false;
  std::shared_ptr<wakeSlot> wakeLive_;
  std::string page_;
  std::unique_ptr<app::sendNoticeTarget> sendNotice_;
  std::vector<std::thread> workers_;
};

// The functions the application core calls, over one record.
[[nodiscard]] app::desktopFns desktopFunctions(std::shared_ptr<desktop> d);

}  // namespace murvane::desktop
