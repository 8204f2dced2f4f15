#include "desktop/page_calls.h"

#include <memory>
#include <utility>

#include "desktop/desktop_messages.h"

namespace murvane::desktop {

serialQueue::serialQueue() : worker_([this] { run(); }) {}

serialQueue::~serialQueue() { drainAndStop(); }

bool serialQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void serialQueue::drainAndStop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void serialQueue::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

pageCalls::pageCalls(childChannel& channel, windowServices& window, std::string bridgeKey)
    : channel_(channel), window_(window), key_(std::move(bridgeKey)) {}

pageCalls::~pageCalls() { drainAndStop(); }

void pageCalls::drainAndStop() {
  queue_.drainAndStop();
  std::thread picker;
  {
    std::lock_guard lock(pickerMu_);
    picker = std::move(picker_);
  }
  if (picker.joinable()) picker.join();
}

namespace {

// Runs work on queue and hands its result to done. A call that comes while
// the window ends still gets its answer, "后台已退出" at once: whoever waits
// on it (a page request, the page's promise) would otherwise wait for good,
// and the host's end with it.
template <typename T>
void postAnswered(serialQueue& queue, std::function<void(Result<T>)> done,
                  std::function<Result<T>()> work) {
  // Shared, as a job the stopped queue refuses is dropped with what it holds.
  auto answer = std::make_shared<std::function<void(Result<T>)>>(std::move(done));
  const bool queued = queue.post([answer, work = std::move(work)] {
    auto r = work();
    if (*answer) (*answer)(std::move(r));
  });
  if (!queued && *answer) (*answer)(Fail(messages::kTrayGone));
}

}  // namespace

void pageCalls::submit(std::string key, OrderedJson object, callDone done) {
  postAnswered<OrderedJson>(
      queue_, std::move(done),
      [this, key = std::move(key), object = std::move(object)] { return handle(key, object); });
}

void pageCalls::submitDrop(std::vector<std::string> files, std::function<void(Result<bool>)> done) {
  postAnswered<bool>(queue_, std::move(done), [this, files = std::move(files)]() mutable {
    command fields;
    {
      std::lock_guard lock(mu_);
      fields = dropContext_;
    }
    return sendDrop(std::move(fields), std::move(files));
  });
}

std::array<int64_t, 4> pageCalls::dropRect() const {
  std::lock_guard lock(mu_);
  return dropContext_.Rect;
}

Result<OrderedJson> pageCalls::handle(const std::string& key, const OrderedJson& object) {
  auto cmd = decodeCommand(object);
  if (!cmd) return Fail(cmd.error());
  if (!bridgeKeyMatches(key, key_) || cmd->Action == "drop" || cmd->Action == "nativeWindow") {
    return Fail(messages::kInvalidRequest);
  }
  cmd->Seq = 0;
  if (auto own = ownAction(*cmd)) return std::move(*own);
  return channel_.forward(std::move(*cmd));
}

// nullopt: not one of the window's own actions.
std::optional<Result<OrderedJson>> pageCalls::ownAction(const command& cmd) {
  const std::string& a = cmd.Action;
  if (a == "rect") {
    {
      std::lock_guard lock(mu_);
      dropContext_ = cmd;
    }
    window_.placeDropTarget(cmd.Rect);
    return OrderedJson(nullptr);
  }
  if (a == "focus") {
    window_.focus();
    return OrderedJson(nullptr);
  }
  if (a == "theme") {
    window_.theme(cmd.Flag);
    return OrderedJson(nullptr);
  }
  if (a == "folder") {
    return OrderedJson(window_.chooseFolder());
  }
  if (a == "picker") {
    bool expected = false;
    if (pickerOpen_.compare_exchange_strong(expected, true)) openPicker(cmd);
    return OrderedJson(nullptr);
  }
  if (a == "firstFrame") {
    window_.reveal();
    return OrderedJson(nullptr);
  }
  return std::nullopt;
}

// The picker waits on a thread of its own, so the page's polls go on while
// it is open; its "drop" then joins the queue like any call.
void pageCalls::openPicker(command fields) {
  std::lock_guard lock(pickerMu_);
  if (picker_.joinable()) picker_.join();  // the last picker has ended: its flag was clear
  picker_ = std::thread([this, fields = std::move(fields)]() mutable {
    window_.focus();
    auto files = window_.pickFiles();
    if (!files) {
      window_.messageBox(messages::kTitle, files.error().message());
      pickerOpen_ = false;
      return;
    }
    if (files->empty()) {
      pickerOpen_ = false;
      return;
    }
    // The window ending meanwhile drops what was picked with it.
    bool queued =
        queue_.post([this, fields = std::move(fields), files = std::move(*files)]() mutable {
          (void)sendDrop(std::move(fields), std::move(files));
          pickerOpen_ = false;
        });
    if (!queued) pickerOpen_ = false;
  });
}

Result<bool> pageCalls::sendDrop(command fields, std::vector<std::string> files) {
  if (files.empty()) return false;
  command drop;
  drop.Action = "drop";
  drop.Files = std::move(files);
  drop.ID = fields.ID;
  drop.Value = fields.Value;
  drop.Version = fields.Version;
  drop.PeerVersion = fields.PeerVersion;
  drop.ListVersion = fields.ListVersion;
  auto r = channel_.forward(std::move(drop));
  if (!r) {
    window_.messageBox(messages::kTitle, r.error().message());
    return Fail(r.error());
  }
  window_.toast(messages::kSubmitted);
  return true;
}

}  // namespace murvane::desktop
