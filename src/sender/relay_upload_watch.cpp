#include "sender/relay_upload_watch.h"

#include <system_error>
#include <utility>

namespace murvane::sender {

void heldStatusWatch::state::stop() {
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
}

heldStatusWatch::heldStatusWatch(const Context& ctx, Query query, Deliver deliver)
    : heldStatusWatch(WithCancel(ctx), std::move(query), std::move(deliver)) {}

heldStatusWatch::heldStatusWatch(std::pair<Context, CancelFunc> child, Query query, Deliver deliver)
    : ctx_(std::move(child.first)),
      cancel_(std::move(child.second)),
      query_(std::move(query)),
      deliver_(std::move(deliver)) {
  // Only signals; the state outlives the watch as long as the callback.
  ctx_.OnDone([s = state_] { s->stop(); });
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error&) {
    // Without a thread the stream goes on with the chunks' answers alone.
    std::lock_guard lock(state_->mu);
    state_->ended = true;
  }
}

heldStatusWatch::~heldStatusWatch() {
  Stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool heldStatusWatch::Ask(int64_t position) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->ended) {
      return false;
    }
    state_->asked = true;
    state_->position = position;
  }
  state_->cv.notify_all();
  return true;
}

void heldStatusWatch::Stop() {
  // The context's end callback marks the state stopped and wakes the wait.
  cancel_();
}

void heldStatusWatch::Loop() {
  state& s = *state_;
  for (;;) {
    int64_t after = 0;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&s] { return s.asked || s.stopped; });
      if (!s.asked) {
        // Stopped with nothing asked: no one waits for an answer.
        s.ended = true;
        return;
      }
      s.asked = false;
      after = s.position;
    }
    Result<relayReply> reply = query_(ctx_, after);
    const bool failed = !reply;
    if (failed) {
      std::lock_guard lock(s.mu);
      s.ended = true;
    }
    deliver_(std::move(reply));
    if (failed) {
      return;
    }
  }
}

}  // namespace murvane::sender
