/*
 * Runs the desktop window as a child process and answers the commands it writes. navigate records
 * the wanted page and starts a worker if no window is active; the worker spawns the child, serves
 * it until its output ends, then cleans up and starts again if a request came in meanwhile.
 * takePage hands the recorded page out once. mu_ guards the page, the flags and the threads, while
 * a write mutex per window keeps replies and wake messages whole on the child's input.
 */
#include "desktop/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/deferred.h"
#include "core/log.h"
#include "core/text.h"
#include "desktop/desktop_messages.h"
#include "desktop/loopback_host.h"
#include "desktop/startup_splash.h"
#include "desktop/vocabulary.h"

extern char** environ;

namespace murvane::desktop {

// The live wake queue of one running window: one token at most.
struct desktop::wakeSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool token = false;
  bool closed = false;

  void offer() {
    std::lock_guard lock(mu);
    // Offers made before the waker gets round to the first one merge into it.
    if (closed || token) return;
    token = true;
    cv.notify_one();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_one();
  }
  // True for a token, false once closed.
  bool take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return token || closed; });
    // The token is looked at before closed, so one offered before the close is still delivered.
    if (!token) return false;
    token = false;
    return true;
  }
};

// The handlers of one window's commands, each on a thread of its own that
// counts itself out when done (a window polls every 650 ms: its threads are
// not kept until the window ends).
struct desktop::handlerGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void enter() {
    std::lock_guard lock(mu);
    ++running;
  }
  void leave() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
  void waitAll() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }
};

// Drops any inherited background entry and appends one, so the child sees exactly one value. The
// prefix includes the equals sign, so variables whose names are merely longer are kept.
std::vector<std::string> windowEnvironment(char** environment, bool dark) {
  const std::string prefix = std::string(kBackgroundVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environment; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + std::string(dark ? kDarkBackground : kLightBackground));
  return env;
}

bool noticeText(std::string_view s) {
  if (s.empty() || s.size() > 256 || !ValidUtf8(s)) return false;
  // The length is given because the text starts with a NUL, where a plain literal would end at
  // once and search for nothing.
  if (s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  return TrimSpace(s).size() == s.size();
}

// The ids may be empty, but one that is set must be valid text. History takes up to 256 entries,
// none of them empty. At least one id or entry must be there.
bool validNoticeTarget(const app::sendNoticeTarget& t) {
  if (t.History.size() > 256) return false;
  for (const std::string* id : {&t.Batch, &t.WaitID, &t.DraftID, &t.DeliveryID}) {
    if (!id->empty() && !noticeText(*id)) return false;
  }
  for (const auto& h : t.History) {
    if (!noticeText(h)) return false;
  }
  return !t.Batch.empty() || !t.WaitID.empty() || !t.DraftID.empty() || !t.DeliveryID.empty() ||
         !t.History.empty();
}

desktop::desktop(desktopParts parts) : parts_(std::move(parts)) {}

desktop::~desktop() { shutdown(); }

bool desktop::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void desktop::navigate(const Context& ctx, const std::string& page,
                       const app::sendNoticeTarget* target) {
  bool available = parts_.available ? parts_.available() : [] {
    const char* display = std::getenv("DISPLAY");
    const char* serve = std::getenv(kServeVariable);
    return (display != nullptr && display[0] != '\0') || (serve != nullptr && serve[0] != '\0');
  }();
  // A send notice's click asks for no page by name: it opens the notice.
  const std::string shown = page.empty() && target ? "notice" : page;
  if (!available) {
    Logf("desktop window not available: page={}", shown);
    return;
  }
  Logf("desktop window: page={}", shown);
  std::lock_guard lock(mu_);
  // The latest request replaces an earlier one that the window has not yet taken.
  page_ = page;
  sendNotice_ = target ? std::make_unique<app::sendNoticeTarget>(*target) : nullptr;
  if (active_) {
    if (ending_) {
      // The window is going; the request would otherwise wait for a click
      // that never comes.
      relaunch_ = true;
    } else if (page == "live" && wakeLive_) {
      wakeLive_->offer();
    }
    return;
  }
  if (shuttingDown_) return;
  startWorker(ctx);
}

void desktop::openSendNotice(const Context& ctx, const app::sendNoticeTarget& target) {
  app::sendNoticeTarget t = target;
  // A target that fails the check is blanked rather than refused, so the click still opens the
  // window.
  if (!validNoticeTarget(t)) t = app::sendNoticeTarget{};
  navigate(ctx, "", &t);
}

OrderedJson desktop::takePage() {
  std::lock_guard lock(mu_);
  std::string page = std::move(page_);
  // A moved-from string may still hold text, so it is cleared to make sure that the page is not
  // given out twice.
  page_.clear();
  auto target = std::move(sendNotice_);
  if (!target) return page;
  OrderedJson t = OrderedJson::object();
  t["Group"] = target->Group;
  t["Batch"] = target->Batch;
  t["WaitID"] = target->WaitID;
  t["DraftID"] = target->DraftID;
  t["DeliveryID"] = target->DeliveryID;
  t["History"] = target->History.empty() ? OrderedJson(nullptr) : OrderedJson(target->History);
  OrderedJson o = OrderedJson::object();
  o["SendNotice"] = std::move(t);
  return o;
}

void desktop::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    relaunch_ = false;
  }
  // A worker may start its relaunch until it sees the flag; take the
  // threads until none is left.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      workers = std::move(workers_);
      workers_.clear();
    }
    if (workers.empty()) return;
    for (auto& w : workers) {
      // A thread can't join itself. If shutdown runs on a worker, that worker is detached instead.
      if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
      if (w.joinable()) w.detach();
    }
  }
}

// Must be called with mu_ held: it sets the flags and adds to workers_, and both navigate and the
// end of runWorker call it that way.
void desktop::startWorker(const Context& ctx) {
  active_ = true;
  ending_ = false;
  relaunch_ = false;
  workers_.emplace_back([this, ctx] { runWorker(ctx); });
}

void desktop::reply(childProcess& child, std::mutex& writeMu, const command& cmd) {
  Result<OrderedJson> r = parts_.handle ? parts_.handle(cmd) : Fail(messages::kUnavailable);
  response rsp;
  // Commands on threads of their own can finish in any order; the number ties each answer to its
  // command.
  rsp.Seq = cmd.Seq;
  if (r) {
    rsp.Data = std::move(*r);
  } else {
    rsp.Error = r.error().message();
  }
  // Taken only after the handler has returned, so a slow command doesn't hold up the replies of
  // others.
  std::lock_guard lock(writeMu);
  (void)writeAll(child.input(), encodeResponse(rsp));  // a child gone is the read loop's business
}

void desktop::serve(childProcess& child, std::mutex& writeMu,
                    const std::shared_ptr<handlerGroup>& group) {
  jsonStreamReader reader(child.output());
  for (;;) {
    auto cmd = reader.nextCommand();
    if (!cmd) return;
    if (cmd->Action == "nativeWindow") {
      if (parts_.taskbarWindow && cmd->Version >= 1) {
        parts_.taskbarWindow(static_cast<uint64_t>(cmd->Version), child.pid());
      }
      continue;
    }
    if (servedInOrder(cmd->Action)) {
      reply(child, writeMu, *cmd);
      continue;
    }
    // Counted before the thread exists. Otherwise waitAll could see zero while a handler was just
    // starting.
    group->enter();
    try {
      // child and writeMu belong to runWorker, which waits for the group before they go. The group
      // itself is shared, because leave may still be inside it when waitAll returns.
      std::thread([this, &child, &writeMu, group, c = *cmd] {
        reply(child, writeMu, c);
        group->leave();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: served here, in order, rather than not at all.
      group->leave();
      reply(child, writeMu, *cmd);
    }
  }
}

void desktop::runWorker(Context ctx) {
  bool arrangedTaskbar = false;
  // Declared ahead of the cleanup below, so the child still exists when that runs. This holds for
  // the early returns too, which rely on it to clear active_.
  std::unique_ptr<childProcess> child;
  // 17. Ending, in this order, whatever happened before.
  Deferred ending([&] {
    if (arrangedTaskbar && parts_.taskbarWindow) parts_.taskbarWindow(0, 0);
    if (child) {
      child->closeOutput();
      child->closeInput();
    }
    std::lock_guard lock(mu_);
    active_ = false;
    ending_ = false;
    if (relaunch_ && !shuttingDown_ && ctx.Alive()) startWorker(ctx);
    relaunch_ = false;
  });

  const bool dark = parts_.startDark ? parts_.startDark() : true;
  auto env = windowEnvironment(environ, dark);
  Result<std::unique_ptr<childProcess>> started = Fail("no window process");
  if (parts_.spawn) {
    started = parts_.spawn(env);
  } else {
    char exe[4096];
    // readlink doesn't end its result with a NUL, so the text is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    started = spawnWindowProcess(std::string(exe, static_cast<size_t>(n)),
                                 {"murvane", "--desktop-ui"}, env);
  }
  if (!started) {
    if (parts_.messageBox) parts_.messageBox(messages::kTitle, started.error().message(), true);
    return;
  }
  child = std::move(*started);
  // Cancelling the application's context ends the window.
  childProcess* running = child.get();
  auto cancelId = ctx.OnDone([running] { running->kill(); });
  // The callback holds a plain pointer to the child, so it is removed before the child is
  // destroyed.
  Deferred dropCancel([&] { ctx.RemoveOnDone(cancelId); });
  arrangedTaskbar = parts_.taskbarWindow != nullptr;

  std::mutex writeMu;
  auto slot = std::make_shared<wakeSlot>();
  {
    std::lock_guard lock(mu_);
    wakeLive_ = slot;
  }
  std::thread waker([this, slot, &child, &writeMu] {
    while (slot->take()) {
      bool live = false;
      {
        std::lock_guard lock(mu_);
        // Checked again because the window may have taken the page since the offer, or another
        // window may have taken over the slot.
        live = page_ == "live" && wakeLive_ == slot;
      }
      if (!live) continue;
      response push;
      push.Data = std::string(kRefreshTransfers);
      std::lock_guard lock(writeMu);
      (void)writeAll(child->input(), encodeResponse(push));
    }
  });
  auto handlers = std::make_shared<handlerGroup>();
  serve(*child, writeMu, handlers);

  // 11. No more wakes for this window; requests from now on relaunch.
  {
    std::lock_guard lock(mu_);
    // From here on navigate asks for a relaunch instead of waking a window that no longer reads.
    ending_ = true;
    if (wakeLive_ == slot) wakeLive_.reset();
  }
  slot->close();
  // 12. A preview left showing is hidden and its position kept.
  if (parts_.dropPreviewActive && parts_.dropPreviewActive() && parts_.handle) {
    command end;
    end.Action = "dropPreview";
    end.State = "end";
    (void)parts_.handle(end);
  }
  // 13. The window's phone pull ends with it.
  if (parts_.stopPhonePull) parts_.stopPhonePull();
  // 14.
  handlers->waitAll();
  waker.join();
  // 15.
  if (parts_.shortcutCapture) (void)parts_.shortcutCapture(false);
  // 16.
  auto exited = child->wait();
  // A cancelled context kills the child on purpose, so its failed exit is reported only while the
  // context is alive.
  if (!exited && ctx.Alive()) {
    Logf("desktop window ended: {}", exited.error().message());
    if (parts_.messageBox) parts_.messageBox(messages::kTitle, messages::kWindowFailed, true);
  }
}

// Both functions share ownership of the desktop, so it lives at least as long as either of them.
app::desktopFns desktopFunctions(std::shared_ptr<desktop> d) {
  app::desktopFns f;
  f.navigate = [d](const Context& ctx, const std::string& page,
                   const app::sendNoticeTarget* target) { d->navigate(ctx, page, target); };
  f.openSendNotice = [d](const Context& ctx, const app::sendNoticeTarget& target) {
    d->openSendNotice(ctx, target);
  };
  return f;
}

}  // namespace murvane::desktop
