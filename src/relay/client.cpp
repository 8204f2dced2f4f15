/*
 * Runs the life of the relay client: the background tasks, the loop that opens sessions one after
 * another, and the status it publishes. Start puts runLoop on a thread of the task group; each
 * round reads the settings, runs one session, then pauses or starts over. NotifyConfigChanged cuts
 * a wait or a session short through reconfigCh_. Close cancels the loop's context and then waits
 * for the whole group, which the three slot queues also use for their work.
 */
#include "relay/client.h"

#include <thread>

#include "core/text.h"
#include "relay/pull.h"

namespace murvane::relay {

using namespace std::chrono_literals;

namespace {

constexpr Duration kIdleRetry = 5s;
constexpr Duration kFirstPause = 1s;
constexpr Duration kMaxPause = 30s;

// A server or token made of spaces alone counts as missing, and Disconnect keeps the client
// offline even when both are set.
bool SettingsComplete(const config::Config& c) {
  return !c.Disconnect && !TrimSpace(c.ServerURL).empty() && !TrimSpace(c.Token).empty();
}

// The HTTP client of every request to the relay server; each caller sets
// its own deadline.
std::unique_ptr<net::DirectClient> NewHTTPClient(Clock& clock) {
  net::ClientOptions o;
  o.dial_timeout = 15s;
  o.keep_alive_period = 30s;
  o.tls_handshake_timeout = 15s;
  o.response_header_timeout = 30s;
  o.idle_timeout = 90s;
  o.max_idle_per_host = 8;
  o.clock = &clock;
  return std::make_unique<net::DirectClient>(o);
}

}  // namespace

void TaskGroup::Go(std::function<void()> fn) {
  Reap();
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  // The thread cannot report before it is entered: it needs the lock.
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                     fn();
                     // Destroys what the task captured before its id is listed as finished, and
                     // without mu_ held.
                     fn = nullptr;
                     std::lock_guard done(mu_);
                     finished_.push_back(id);
                   }));
}

void TaskGroup::Reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : finished_) {
      // An id may have no entry here: Wait has then taken the thread out of the map and joins it
      // itself.
      if (auto it = threads_.find(id); it != threads_.end()) {
        ended.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  // Joined outside the lock so that other callers of Go are not held up. These threads have
  // already run their task and only have to exit.
  for (auto& t : ended) {
    t.join();
  }
}

// Takes the threads out of the map and joins them without the lock, because each task needs mu_ to
// report its end. It then looks again, since a task may have called Go in the meantime, and
// returns once the map is empty.
void TaskGroup::Wait() {
  for (;;) {
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) {
        finished_.clear();
        return;
      }
      all.swap(threads_);
    }
    for (auto& [id, t] : all) {
      t.join();
    }
  }
}

// Members are initialized in the order the class declares them: readTimeout and lanInterval read
// options before opts_ moves from it, and clock_ is set before the queues that use it. Keep that
// order when adding members.
Client::Client(Options options)
    : readTimeout(options.readTimeout > Duration(0) ? options.readTimeout : Duration(90s)),
      lanInterval(options.lanInterval > Duration(0) ? options.lanInterval : Duration(15s)),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? opts_.clock : &SystemClock()),
      downloads_({.slots = kMaxPullTasks, .bound = kMaxQueuedPulls}, *clock_, inTaskGroup()),
      pendingPulls_({.slots = 1, .bound = kMaxQueuedPulls}, *clock_, inTaskGroup()),
      offerAnswers_(
          {.slots = kMaxOfferAnswers, .bound = kMaxQueuedOffers, .maxWait = kOfferQueueWait},
          *clock_, inTaskGroup(), [this](const std::string&) {
            logf("relay p2p offer ignored: no free session in time");
          }) {
  if (opts_.Platform.empty()) {
    opts_.Platform = "windows";
  }
  if (!opts_.GetLANAddrs) {
    opts_.GetLANAddrs = [] { return std::vector<std::string>{}; };
  }
  // Redirects are never followed: the client hands a 3xx back as it is.
  httpClient_ = NewHTTPClient(*clock_);
}

Client::~Client() { Close(); }

SlotQueue::StartFunc Client::inTaskGroup() {
  return [this](std::function<void()> fn) { wg.Go(std::move(fn)); };
}

transfer::Registry& Client::registry() const {
  return opts_.registry != nullptr ? *opts_.registry : transfer::DefaultRegistry();
}

void Client::Start(const Context& ctx) {
  std::lock_guard lock(runMu_);
  if (started_) {
    return;
  }
  started_ = true;
  // Cancelling is prepared before the loop's thread starts, so Close finds cancelRun_ set whenever
  // started_ is true. started_ is not reset, so a closed client cannot be started again.
  auto [r, cancel] = WithCancel(WithClock(ctx, *clock_));
  cancelRun_ = cancel;
  wg.Go([this, r = r] { runLoop(r); });
}

void Client::Close() {
  {
    std::lock_guard lock(runMu_);
    if (started_) {
      cancelRun_();
    }
  }
  wg.Wait();
}

void Client::NotifyConfigChanged() {
  config::Config cfg = opts_.GetConfig ? opts_.GetConfig() : config::Config{};
  // Chunked downloads run under the loop's context and survive the end of a session, so those the
  // new settings refuse have to be ended here.
  cancelRefusedPulls(cfg);
  reconfigCh_.Post();
}

relay::Status Client::Status() const {
  std::shared_lock lock(mu_);
  return status_;  // a deep copy: devices and their address lists included
}

void Client::setStatus(relay::Status s) {
  {
    std::unique_lock lock(mu_);
    status_ = s;
  }
  // Called after mu_ is released, so the callback may itself call Status.
  if (opts_.OnStatusChange) {
    opts_.OnStatusChange(s);
  }
}

void Client::logf(const std::string& line) const {
  if (opts_.Logf) {
    opts_.Logf(line);
  }
}

void Client::runLoop(Context r) {
  Duration pause = kFirstPause;
  for (;;) {
    if (!r.Alive()) {
      return;
    }
    // Taken before the settings are read: a change posted earlier is covered by that read, and a
    // later one stays posted and ends the wait or session below. The other order could lose a
    // change.
    if (reconfigCh_.TryTake()) {
      pause = kFirstPause;
    }
    config::Config c = opts_.GetConfig ? opts_.GetConfig() : config::Config{};
    if (!SettingsComplete(c)) {
      setStatus({});
      // Without a notification the settings are still read again every 5 s. Result 0 is a change
      // of settings, 1 the end of the loop.
      auto woke = WaitAny({&reconfigCh_, &r.Done()}, kIdleRetry, *clock_);
      if (!woke) {
        continue;
      }
      if (*woke == 0) {
        pause = kFirstPause;
        continue;
      }
      return;
    }

    auto [s, endSession] = WithCancel(r);
    std::atomic<bool> reconfigured{false};
    // runSession occupies this thread, so a second one listens for changed settings and ends the
    // session's context s, leaving r and the work under it running.
    std::thread watcher([&, s = s, endSession = endSession] {
      auto woke = WaitAny({&reconfigCh_, &s.Done()});
      if (woke && *woke == 0) {
        reconfigured = true;
        endSession();
      }
    });
    SessionResult res = runSession(r, s, c);
    // Needed even when the session ended by itself: the watcher waits without a timeout and would
    // otherwise never be joined. The join must also come before the locals it holds by reference
    // go.
    endSession();
    watcher.join();

    if (!r.Alive()) {
      return;
    }
    // A session ended by new settings is no failure, so no error is published and the next one
    // opens without a pause.
    if (reconfigured) {
      pause = kFirstPause;
      continue;
    }
    if (res.welcomed) {
      pause = kFirstPause;
    }
    std::string message = res.err ? res.err->message() : std::string();
    if (res.err) {
      logf("relay session ended: " + message);
    }
    relay::Status ended;
    ended.Configured = true;
    ended.LastError = message;
    setStatus(ended);
    auto woke = WaitAny({&reconfigCh_, &r.Done()}, pause, *clock_);
    if (!woke) {
      // Grows only when a pause runs out undisturbed: 1, 2, 4, 8, 16, then 30 s, as 32 is capped.
      // A welcomed session or a change of settings brings it back to 1 s.
      pause = std::min(pause * 2, kMaxPause);
      continue;
    }
    if (*woke == 0) {
      pause = kFirstPause;
      continue;
    }
    return;
  }
}

std::unique_ptr<Client> NewClient(Options options) {
  auto c = std::make_unique<Client>(std::move(options));
  // Without the session's gate every item passes the route check.
  c->allowRelay = [](const config::Config&, const protocol::TransferMeta&) { return true; };
  return c;
}

std::unique_ptr<Client> NewWindowsClient(Options options) {
  auto c = NewClient(std::move(options));
  // A plain pointer is enough, since the gate is stored in the client it points to.
  Client* self = c.get();
  c->allowRelay = [self](const config::Config& cfg, const protocol::TransferMeta& m) {
    auto conflicted = [&](const config::Config& x) {
      auto it = x.Routes.find(m.from_device_id);
      return it != x.Routes.end() && it->second.Conflict != 0;
    };
    if (conflicted(cfg)) {
      return false;
    }
    // cfg may be older than a conflict found since, so the current settings are checked too. A
    // device without a conflict in cfg but with Conflict 1 here is refused; one with no route
    // entry in either passes.
    config::Config n =
        self->opts().Store != nullptr ? self->opts().Store->Network() : self->opts().GetConfig();
    return !conflicted(n);
  };
  return c;
}

}  // namespace murvane::relay
