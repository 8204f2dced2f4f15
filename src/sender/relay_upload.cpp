/*
 * Uploads one item through the relay in fixed-size chunks and resumes from the position the
 * receiver has confirmed. send and runAuthorized put run under a permission watch; run opens or
 * queries the session, and stream starts worker threads that put chunks inside a window while the
 * loop's own thread alone moves next. request sends and checks each exchange and wraps passing
 * failures in ErrRelayUnavailable, which run retries until the stall time is spent, pauses left
 * out. An older server's answer hands the item to pushRelayLegacy instead. run must set clock and
 * paused before the first wait.
 */
#include "sender/relay_upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "net/diagnostics.h"
#include "net/url.h"
#include "protocol/header_names.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/http_client.h"
#include "sender/internal.h"
#include "sender/messages.h"
#include "sender/multipart.h"
#include "sender/relay_messages.h"
#include "sender/relay_upload_watch.h"
#include "sender/route_rules.h"
#include "sender/storage_grant.h"
#include "sender/transfer_headers.h"

namespace murvane::sender {

// Identities to test with Is, not by text: run retries only ErrRelayUnavailable, the permission
// checks give ErrRelayChanged, and ErrRelayBadState marks a reply that breaks the interface's
// rules.
const Error ErrRelayUnavailable = Error::Sentinel(std::string(messages::kRelayUnavailable));
const Error ErrRelayChanged = Error::Sentinel(std::string(messages::kRelayChanged));
const Error ErrRelayBadState = Error::Sentinel(std::string(messages::kRelayBadState));

namespace {

// Shared by all uploads in the process, so the figures cover buffers held by several uploads at
// once.
std::atomic<int64_t> gChunkBuffers{0};
std::atomic<int64_t> gChunkBuffersPeak{0};

// A chunk's bytes, counted while they are held.
struct chunkBuffer {
  explicit chunkBuffer(size_t n) : bytes(n, '\0') {
    int64_t now = gChunkBuffers.fetch_add(1) + 1;
    int64_t peak = gChunkBuffersPeak.load();
    // A failed exchange reloads peak, so the loop ends as soon as this thread's value is stored or
    // another thread has stored one at least as high.
    while (now > peak && !gChunkBuffersPeak.compare_exchange_weak(peak, now)) {
    }
  }
  ~chunkBuffer() { gChunkBuffers.fetch_sub(1); }
  chunkBuffer(const chunkBuffer&) = delete;
  chunkBuffer& operator=(const chunkBuffer&) = delete;
  std::string bytes;
};

// Only the address serves as the context key; the value is not read.
const char kPauseObserverKey = 0;

// "%w: %w": the outer identity's text, then the cause's, matching both.
Error WrapBoth(const Error& outer, const Error& cause) {
  return Error::WithCause(outer.message() + ": " + cause.message(), Error::Join(outer, cause));
}

Error Unavailable(const Error& cause) { return WrapBoth(ErrRelayUnavailable, cause); }

std::string ServerBase(const std::string& server) {
  return std::string(config::TrimTrailingSlashes(server));
}

// The cast may drop digits below WallTime's resolution, so the recorded mod_time has to be made
// with the same rounding for SameSource to find them equal.
WallTime ModTime(const struct stat& st) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The open file is still the item's source: same file, size and time.
bool SameSource(int fd, const clipboard::FileStatus& source, int64_t size) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    return false;
  }
  // Device and inode catch another file put in its place; size and time catch an edit of the same
  // file.
  return st.st_dev == source.device && st.st_ino == source.inode && st.st_size == size &&
         static_cast<uint64_t>(st.st_size) == source.size && ModTime(st) == source.mod_time;
}

// The reply as the interface defines it; nullopt when a member has the
// wrong type or the body is not one object.
}  // namespace

// A member that is absent or null keeps its default. next and done stay optional so that request
// can tell a missing position from 0; a missing ok counts as false.
std::optional<relayReply> decodeRelayReply(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  relayReply r;
  const auto& j = *parsed;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return true;
    }
    if (!it->is_string()) {
      return false;
    }
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, std::optional<int64_t>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return true;
    }
    if (it->is_number_unsigned()) {
      // A larger value would turn negative in the cast, so the whole reply is refused.
      if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return false;
      }
      out = static_cast<int64_t>(it->get<uint64_t>());
      return true;
    }
    // A number written as 3.0 is a float to the parser and is refused as well.
    if (!it->is_number_integer()) {
      return false;
    }
    out = it->get<int64_t>();
    return true;
  };
  auto boolean = [&](const char* key, std::optional<bool>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return true;
    }
    if (!it->is_boolean()) {
      return false;
    }
    out = it->get<bool>();
    return true;
  };
  std::optional<bool> ok;
  std::optional<int64_t> chunk;
  if (!boolean("ok", ok) || !str("transfer_id", r.transfer_id) || !str("mode", r.mode) ||
      !integer("chunk_size", chunk) || !integer("next", r.next) || !boolean("done", r.done)) {
    return std::nullopt;
  }
  r.ok = ok.value_or(false);
  r.chunk_size = chunk.value_or(0);
  return r;
}

namespace {

// next and done stay unset, so run has to handle legacy before it reads the position.
relayReply LegacyAnswer() {
  relayReply r;
  r.ok = true;
  r.mode = "legacy";
  r.legacy = true;
  return r;
}

void TellObserver(const Context& ctx, Duration d) {
  if (const std::any* v = ctx.Value(&kPauseObserverKey)) {
    // The cast gives null unless the stored value has exactly this type, and then nothing is
    // called.
    if (const auto* fn = std::any_cast<std::function<void(Duration)>>(v); fn != nullptr && *fn) {
      (*fn)(d);
    }
  }
}

// Sleeps d on ctx's clock, telling the context's observer once the timer is
// armed.
Status Pause(const Context& ctx, Duration d) {
  // The latch is shared with the timer's callback, which may still be running after this function
  // has returned.
  auto fired = std::make_shared<Latch>();
  auto timer = ctx.clock().AfterFunc(d, [fired] { fired->Fire(); });
  // Told only now, so an observer that moves a manual clock forward finds the timer armed and the
  // sleep ends.
  TellObserver(ctx, d);
  WaitAny({fired.get(), &ctx.Done()});
  timer->Stop();
  // Cancellation wins even when the timer fired as well.
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  return Ok();
}

// The index of the held status query's result among the chunks' results.
constexpr int64_t kWatchResult = -1;

// Results of chunk workers (and of the held status query), taken by the
// stream loop.
struct resultQueue {
  struct result {
    int64_t index = 0;
    Result<relayReply> reply = relayReply{};
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<result> items;

  void Post(result r) {
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(r));
    }
    // Runs after the mutex is free, so the queue must outlive its posters; stream joins them
    // before its queue goes. One waiter exists, so one wake-up is enough.
    cv.notify_one();
  }
  // Does not look at any context. Call it only while a worker or the status query still has a
  // result to post, or it blocks for good.
  result Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return !items.empty(); });
    result r = std::move(items.front());
    items.pop_front();
    return r;
  }
};

// Checks allowed every 500 ms on the context's clock and cancels the
// watched context with ErrRelayChanged once it fails. Ticks run on the
// clock's timer thread and only read the configuration.
class permissionWatch : public std::enable_shared_from_this<permissionWatch> {
 public:
  permissionWatch(const relayUpload* up, CancelFunc cancel, Clock& clock)
      : up_(up), cancel_(std::move(cancel)), clock_(clock) {}

  void Arm() {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    // The timer fires once and Tick arms the next, so checks do not overlap. The weak hold keeps a
    // pending timer from prolonging the watch's life, and needs the watch to be owned by a
    // shared_ptr.
    timer_ = clock_.AfterFunc(kRelayWatchTick, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->Tick();
      }
    });
  }
  // Takes the mutex that Tick holds while it reads the upload, so once Stop has returned no tick
  // touches up_ and the upload may be destroyed.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_) {
      timer_->Stop();
    }
  }

 private:
  void Tick() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        return;
      }
      if (!up_->allowed()) {
        stopped_ = true;
        cancel_(ErrRelayChanged);
        return;
      }
    }
    // Called after the mutex is released, since Arm locks it again. A Stop that slips in between
    // is seen there and no timer is set.
    Arm();
  }

  std::mutex mu_;
  const relayUpload* up_;
  CancelFunc cancel_;
  Clock& clock_;
  std::shared_ptr<Timer> timer_;
  bool stopped_ = false;
};

// A child of ctx under the permission watch; the returned function ends
// both.
std::pair<Context, std::function<void()>> Watch(const Context& ctx, const relayUpload* up) {
  auto [child, cancel] = WithCancel(ctx);
  auto watch = std::make_shared<permissionWatch>(up, cancel, ctx.clock());
  watch->Arm();
  // The returned function owns the watch; if it were dropped early, the weak timer would find
  // nothing and the checks would end unnoticed.
  return {child, [watch, cancel = cancel] {
            watch->Stop();
            cancel();
          }};
}

}  // namespace

bool legacyRelayCache::contains(const std::string& server, Clock& clock) const {
  std::lock_guard lock(mu_);
  // The test for an empty name keeps an unused cache from matching an empty server. The monotonic
  // clock makes the entry expire on time even if the wall clock is set.
  return !server_.empty() && server_ == server && clock.Monotonic() < until_;
}

void legacyRelayCache::remember(const std::string& server, Clock& clock) {
  std::lock_guard lock(mu_);
  // One server is remembered at a time; another one replaces it.
  server_ = server;
  until_ = clock.Monotonic() + kLegacyRelayMemory;
}

// Zero and negative values mean the default of 6, and 20 becomes 12. The limit is applied in 64
// bits, before the cast, so a huge setting cannot wrap.
int clampRelayThreads(int64_t threads) {
  if (threads < 1) {
    return 6;
  }
  return static_cast<int>(std::min<int64_t>(threads, 12));
}

int64_t relayChunkCount(int64_t size) {
  if (size <= 0) {
    return 1;
  }
  // Rounds up without adding to size first, which could overflow. With chunks of 524288 bytes, a
  // size of 524288 gives 1 and 524289 gives 2.
  return (size - 1) / kRelayChunkSize + 1;
}

// The upload keeps its own copy of the configuration; allowed compares the current one with it to
// notice a change.
relayUpload newRelayUpload(std::shared_ptr<senderEngine> sender, const config::Config& cfg,
                           const protocol::DeviceInfo& target, const uploadItem& item,
                           int threads) {
  relayUpload up;
  up.sender = std::move(sender);
  up.cfg = cfg;
  up.target = target;
  up.item = item;
  up.workers = clampRelayThreads(threads);
  up.count = relayChunkCount(item.size);
  return up;
}

Context WithRelayPauseObserver(const Context& ctx, std::function<void(Duration)> observer) {
  // The stored type must stay exactly std::function<void(Duration)>, or TellObserver's cast finds
  // nothing.
  return WithValue(ctx, &kPauseObserverKey, std::move(observer));
}

int64_t relayChunkBuffersInUse() { return gChunkBuffers.load(); }
int64_t relayChunkBuffersPeak() { return gChunkBuffersPeak.load(); }
// Starts from the buffers held now rather than from 0, as these still count towards the next peak.
void resetRelayChunkBuffersPeak() { gChunkBuffersPeak.store(gChunkBuffers.load()); }

// Before a session exists the id is empty and the result ends in a slash, so init's suffix has
// none. With id "t1" the suffix "/chunk/3" gives "/api/v2/relay/t1/chunk/3".
std::string relayUpload::endpoint() const {
  return ServerBase(cfg.ServerURL) + "/api/v2/relay/" + escapePathSegment(id);
}

// With a grant, the grant alone decides. Without one, the identity and server must be those the
// upload began with, and the target must be visible and open to the relay channel. Runs on workers
// and on the clock's timer thread as well, so it must stay read-only.
bool relayUpload::allowed() const {
  const config::Config now = sender->Snapshot();
  if (const auto& grant = sender->Grant()) {
    return grant->valid(item.batchID, now, target);
  }
  return now.Token == cfg.Token && now.DeviceID == cfg.DeviceID && now.ServerURL == cfg.ServerURL &&
         !now.Hidden(target.device_id) &&
         (config::Allowed(now, target.device_id) & config::ChannelRelay) != 0;
}

// Returns a reply only after checking it against the session, so callers may use next unchecked,
// except after a DELETE or a legacy answer. firstInit opens the way to the legacy answers; written
// is called once the request has been written out.
Result<relayReply> relayUpload::request(const Context& ctx, const std::string& method,
                                        const std::string& suffix, bool firstInit,
                                        std::shared_ptr<const std::string> body,
                                        std::function<void()> written) const {
  if (!allowed()) {
    return Fail(ErrRelayChanged);
  }
  const auto& grant = sender->Grant();
  const bool init = method == "POST" && suffix == "init";
  const MonoTime start = ctx.clock().Monotonic();
  std::optional<Error> traced;
  std::string outcome = "transport";
  // Reports when the function returns, by whichever path, and reads outcome and traced by
  // reference; both must be set before the return. Only an init under a grant is traced.
  internal::Deferred trace([&] {
    if (init && grant && grant->trace) {
      grant->trace("handshake", outcome, start, traced);
    }
  });
  auto failed = [&](Error e) -> Result<relayReply> {
    traced = e;
    return Fail(std::move(e));
  };

  net::Request req{.method = method, .url = endpoint() + suffix};
  if (auto parsed = net::ParseUrl(req.url); !parsed) {
    // Not wrapped as unavailable: a URL that cannot be parsed would fail again on each retry.
    return failed(Error::Wrap("build relay request", parsed.error()));
  }
  if (init) {
    applyMurvaneHeaders(req.headers, cfg, target, item);
    if (grant) {
      req.headers.Set(std::string(protocol::kHeaderPermit), item.permit);
    }
  }
  req.headers.Set("Authorization", "Bearer " + cfg.Token);
  if (body) {
    req.headers.Set(std::string(protocol::kHeaderSHA256), Sha256Hex(*body));
    req.headers.Set("Content-Type", "application/octet-stream");
    req.content_length = body->size();
    // The client may keep its copy of the source a moment after the answer
    // is in; a weak hold lets the chunk's buffer go as soon as this request
    // returns, so at most one buffer per worker is ever held. The body is
    // read only while this call holds it.
    auto pos = std::make_shared<size_t>(0);
    req.source = [weak = std::weak_ptr<const std::string>(body),
                  pos](std::span<char> buf) -> Result<size_t> {
      auto held = weak.lock();
      if (!held) {
        return Fail(Error("chunk body released"));
      }
      // Gives 0 once the chunk is used up. The position is shared, so a copy of this function
      // carries on where the other stopped.
      size_t n = std::min(buf.size(), held->size() - *pos);
      std::copy_n(held->data() + *pos, n, buf.data());
      *pos += n;
      return n;
    };
  }
  auto [limited, cancel] = WithTimeout(ctx, kRelayRequestTimeout);
  // Declared before closeBody and so run after it: the body is closed first, then the context
  // ends. The time limit covers reading the reply too.
  internal::Deferred end([cancel = cancel] { cancel(); });
  Context rctx = limited;
  if (written) {
    rctx = net::WithClientTrace(limited, {.wrote_request = written});
  }
  auto r = sender->RelayClient().Do(rctx, std::move(req));
  if (!r) {
    outcome = net::Outcome(nullptr, &r.error());
    return failed(Unavailable(r.error()));
  }
  outcome = net::Outcome(&*r, nullptr);
  internal::Deferred closeBody([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  const std::string contentType = ToLower(r->headers.Get("Content-Type").value_or(""));

  if (r->status == 200) {
    if (method == "DELETE") {
      relayReply ok;
      ok.ok = true;
      return ok;
    }
    // One byte more than the limit is asked for, so that a reply of exactly the limit passes and a
    // longer one can be told from it.
    auto text =
        r->Body ? ReadAtMost(*r->Body, kRelayReplyLimit + 1) : Result<std::string>(std::string());
    if (!text) {
      return failed(Unavailable(text.error()));
    }
    if (text->size() > kRelayReplyLimit) {
      return failed(ErrRelayBadState);
    }
    auto reply = decodeRelayReply(*text);
    if (!reply || !reply->ok) {
      return failed(ErrRelayBadState);
    }
    // Believed only on the first init and only without a session id. Under a grant the raw text
    // must also satisfy storageDecision; otherwise the upload fails rather than falling back.
    if (init && firstInit && reply->mode == "legacy" && reply->transfer_id.empty()) {
      if (!grant || storageDecision(*text, "mode", false) == "legacy") {
        return LegacyAnswer();
      }
      return failed(ErrRelayBadState);
    }
    // A chunk's reply may leave these out. In the others the id becomes a path segment, where "."
    // or ".." would name a different path.
    if (method != "PUT") {
      const std::string_view tid = TrimSpace(reply->transfer_id);
      if (reply->mode != "stream" || reply->chunk_size != kRelayChunkSize || tid.empty() ||
          reply->transfer_id == "." || reply->transfer_id == "..") {
        return failed(ErrRelayBadState);
      }
    }
    // Guards against mixing sessions. An empty id on our side means that init is still being
    // answered.
    if (!reply->transfer_id.empty() && !id.empty() && reply->transfer_id != id) {
      return failed(ErrRelayBadState);
    }
    // The position must lie in 0 to count, and done must hold exactly at count. With 4 chunks,
    // next 4 with done false is refused, and so is next 3 with done true.
    if (!reply->next || !reply->done || *reply->next < 0 || *reply->next > count ||
        *reply->done != (*reply->next == count)) {
      return failed(ErrRelayBadState);
    }
    return *reply;
  }

  // Under a grant, a 404 means an older server only if its body is empty or the plain router text
  // and is not JSON. A body that fills the 64 bytes is too long to be that text, and the 404
  // stands as an error.
  if (r->status == 404 && init && firstInit && grant) {
    auto probe = r->Body ? ReadAtMost(*r->Body, 64) : Result<std::string>(std::string());
    if (probe && probe->size() < 64 && contentType.find("json") == std::string::npos &&
        (probe->empty() || TrimSpace(*probe) == "404 page not found")) {
      return LegacyAnswer();
    }
    return failed(APIError{404, "", ""}.ToError());
  }
  Error api = ReplyError(*r);
  auto fields = AsAPIError(api);
  // Without a grant, a 404 or 405 with no error code and no JSON shows that the route is unknown
  // there. The server is remembered as legacy for a while.
  if ((r->status == 404 || r->status == 405) && !grant && init && firstInit && fields &&
      fields->Code.empty() && contentType.find("json") == std::string::npos &&
      !fields->Message.starts_with("{")) {
    if (const auto& cache = sender->LegacyRelay()) {
      cache->remember(cfg.ServerURL, ctx.clock());
    }
    return LegacyAnswer();
  }
  if (grant && fields && fields->Code == "DELIVERY_UNCONFIRMED") {
    return failed(ErrLANNoReceipt);
  }
  // These statuses may pass with time, so they are wrapped for run to retry. The others keep their
  // API error, whose status send looks at.
  if (r->status == 408 || r->status == 425 || r->status == 429 || r->status >= 500) {
    return failed(Unavailable(api));
  }
  return failed(api);
}

// Workers and the stream loop may wait at the same time, and overlapping waits count once: entered
// at 10 and 12, left at 15 and 20, they add 10.
void pausedTime::enter(MonoTime now) {
  std::lock_guard lock(mu_);
  if (waiting_++ == 0) {
    since_ = now;
  }
}

void pausedTime::leave(MonoTime now) {
  std::lock_guard lock(mu_);
  if (--waiting_ == 0) {
    accrued_ += now - since_;
  }
}

Duration pausedTime::take(MonoTime now) {
  std::lock_guard lock(mu_);
  // A wait still going on is split here, so no stretch is handed out twice: one begun at 10 and
  // taken at 14 gives 4, and if it ends at 20 the next take gives 6.
  if (waiting_ > 0) {
    accrued_ += now - since_;
    since_ = now;
  }
  return std::exchange(accrued_, Duration{0});
}

Status relayUpload::waitTask(const Context& ctx) const {
  if (!item.task) {
    return ctx.Err() ? Status(Fail(*ctx.Err())) : Status(Ok());
  }
  Clock& c = ctx.clock();
  // The wait is timed whether or not the task is paused; an unpaused one adds next to nothing.
  paused->enter(c.Monotonic());
  if (item.task.State() == transfer::kPaused) {
    TellObserver(ctx, Duration{0});
  }
  Status st = item.task.Wait(ctx);
  paused->leave(c.Monotonic());
  return st;
}

Duration relayUpload::sinceProgress() {
  const MonoTime now = clock->Monotonic();
  // Paused time moves the mark forward instead of counting as idle. With the mark at 100, now 150
  // and 30 paused, the mark becomes 130 and the idle time 20.
  lastProgress += paused->take(now);
  return now - lastProgress;
}

Status relayUpload::wait(const Context& ctx) {
  if (clock == nullptr) {
    clock = &ctx.clock();
  }
  Status st = waitTask(ctx);
  const Duration idle = sinceProgress();
  if (!st) {
    return st;
  }
  const Duration stall = stallTimeout > Duration{0} ? stallTimeout : kRelayStallTimeout;
  if (idle >= stall) {
    // The cause makes this an unavailable error, but run does not retry it, because the stall time
    // is spent by then.
    return Fail(Error::WithCause(
        std::string(messages::kRelayUnavailable) + std::string(messages::kRelayStalled),
        ErrRelayUnavailable));
  }
  return Ok();
}

// The confirmed position only grows. A position no higher than next just refreshes the byte count,
// which is how run shows a resumed upload at its start.
void relayUpload::acknowledge(int64_t position) {
  if (position > next) {
    next = position;
    if (clock != nullptr) {
      // Pauses before this progress no longer matter.
      lastProgress = clock->Monotonic();
      (void)paused->take(lastProgress);
    }
    // Chunks below the position need no record any more; what is left are those the server holds
    // and the receiver has yet to confirm.
    stored.erase(stored.begin(), stored.lower_bound(position));
    item.task.Note("");
  }
  // The last chunk may be short, so the end is given as the size itself. With 1000000 bytes in
  // chunks of 524288, next 1 shows 524288 and next 2 shows 1000000.
  item.task.SetBytes(next < count ? next * kRelayChunkSize : item.size);
}

// Runs on a worker thread and leaves next and stored alone; the stream loop updates them from the
// result. The whole chunk is read into memory before the request, because its digest goes into a
// header ahead of the body.
Result<relayReply> relayUpload::put(const Context& ctx, int64_t index) const {
  if (auto st = waitTask(ctx); !st) {
    return Fail(st.error());
  }
  if (!ctx.Alive()) {
    return Fail(*ctx.Err());
  }
  const int64_t offset = index * kRelayChunkSize;
  // The last chunk takes what is left: of 1000000 bytes in chunks of 524288, index 1 covers
  // 475712.
  const int64_t n = std::min(kRelayChunkSize, item.size - offset);
  if (!item.openRange || n <= 0) {
    return Fail(Error::WithCause(std::string(messages::kCannotOpenSource) + ": no byte range",
                                 Error("no byte range")));
  }
  auto opened = item.openRange(offset, n);
  if (!opened) {
    return Fail(
        Error::WithCause(std::string(messages::kCannotOpenSource) + ": " + opened.error().message(),
                         opened.error()));
  }
  std::unique_ptr<ReadCloser> reader = std::move(*opened);
  auto* section = dynamic_cast<sectionFileCloser*>(reader.get());
  auto unchanged = [&] {
    // Only a file section exposes a descriptor to compare; other readers, and items with no
    // recorded source, pass unchecked.
    return section == nullptr || !item.source || SameSource(section->fd(), *item.source, item.size);
  };
  if (!unchanged()) {
    (void)reader->Close();
    return Fail(ErrSourceChanged);
  }
  auto buffer = std::make_shared<chunkBuffer>(static_cast<size_t>(n));
  std::optional<Error> readErr;
  size_t got = 0;
  while (got < buffer->bytes.size()) {
    auto r = reader->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer->bytes.data()) + got,
                                             buffer->bytes.size() - got));
    if (!r) {
      readErr = r.error();
      break;
    }
    // A reader may return less than asked, so the loop goes on; zero before the buffer is full
    // means that the source ended early.
    if (*r == 0) {
      readErr = Error("unexpected EOF");
      break;
    }
    got += *r;
  }
  // Checked again while the descriptor is open, to catch an edit during the read. It comes before
  // the read error because a file cut short shows up as one, and the change is the real cause.
  const bool same = unchanged();
  (void)reader->Close();
  if (!same) {
    return Fail(ErrSourceChanged);
  }
  if (readErr) {
    return Fail(Error::WithCause(
        std::string(messages::kCannotReadSource) + ": " + readErr->message(), *readErr));
  }
  // A pause that begins while the chunk is read holds it here, and the
  // loop waits on this worker: the pause is counted through waitTask.
  if (auto st = waitTask(ctx); !st) {
    return Fail(st.error());
  }
  std::function<void()> written;
  if (submitted && count - index <= kRelayWindow) {
    // Bit 0 stands for the last chunk: with 10 chunks, index 7 sets bit 2. The window must not
    // exceed 32 for the bits to fit. runAuthorized reads them after a failure.
    const uint32_t bit = 1U << static_cast<uint32_t>(count - index - 1);
    written = [flags = submitted, bit] { flags->fetch_or(bit); };
  }
  // The request reads the bytes in place; the buffer lives as long as it.
  std::shared_ptr<const std::string> bytes(buffer, &buffer->bytes);
  return request(ctx, "PUT", "/chunk/" + std::to_string(index), false, std::move(bytes),
                 std::move(written));
}

// Returns nullopt once the receiver has confirmed all chunks, or the first error that ends this
// attempt. next and stored outlive the call, so the next attempt skips chunks the server already
// has.
std::optional<Error> relayUpload::stream(const Context& ctx) {
  auto [child, cancel] = WithCancel(ctx);
  resultQueue results;
  std::map<int64_t, std::thread> running;
  // Workers hold references to results and this, so each return has to cancel and then join them.
  // Being declared after the queue, this runs before the queue is destroyed.
  internal::Deferred end([&, cancel = cancel] {
    cancel();
    for (auto& [index, t] : running) {
      t.join();
    }
  });
  int inFlight = 0;
  int64_t cursor = next;
  // A held status query kept open beside the chunks brings the receiver's
  // progress as soon as the relay has it, instead of with the next chunk's
  // answer (which waits for that chunk to be on the relay's disk). One
  // that comes back is asked again at once, on the same thread; one that
  // fails while chunks are in flight leaves the stream to the chunks'
  // answers. Declared after `end`, the watch is stopped and joined first.
  auto status = [this](const Context& c, int64_t after) {
    return request(c, "GET", "/status?after=" + std::to_string(after));
  };
  heldStatusWatch watch(child, status, [&results](Result<relayReply> r) {
    results.Post({kWatchResult, std::move(r)});
  });
  bool watching = false;
  bool watchBroken = false;
  while (next < count) {
    if (auto st = wait(child); !st) {
      return st.error();
    }
    // The receiver may have confirmed past the cursor, and those chunks must not be sent. Were the
    // window 8 and next 4, indexes 4 to 11 could start.
    cursor = std::max(cursor, next);
    const int64_t windowEnd = std::min(next + kRelayWindow, count);
    while (inFlight < workers && cursor < windowEnd) {
      const int64_t index = cursor++;
      if (stored.contains(index)) {
        continue;
      }
      // The cursor only moves up within this call, so an index has one thread at most. put returns
      // its errors as results, so each worker posts exactly once.
      running.emplace(index, std::thread([this, &results, c = child, index] {
                        results.Post({index, put(c, index)});
                      }));
      ++inFlight;
    }
    if (!watching && !watchBroken) {
      watching = watch.Ask(next);
      // After a refusal the watch is not asked again in this call.
      watchBroken = !watching;
    }
    if (inFlight == 0) {
      // Every chunk of the window is with the server: wait for the receiver.
      item.task.Note(std::string(messages::kRelayAwaitingAck));
    }
    std::optional<int64_t> reported;
    // Take may be called only if a result is due, which one of these two ensures.
    if (inFlight > 0 || watching) {
      auto r = results.Take();
      if (r.index == kWatchResult) {
        watching = false;
        if (!r.reply) {
          if (inFlight == 0 || !r.reply.error().Is(ErrRelayUnavailable)) {
            return r.reply.error();
          }
          watchBroken = true;
          continue;
        }
      } else {
        if (auto it = running.find(r.index); it != running.end()) {
          // The worker has already posted, so this join is short.
          it->second.join();
          running.erase(it);
        }
        --inFlight;
        if (!r.reply) {
          return r.reply.error();
        }
        // The receiver may have confirmed this chunk while its answer was under way; recording it
        // then would leave an entry behind.
        if (r.index >= next) {
          stored.insert(r.index);
        }
      }
      reported = r.reply->next;
    } else {
      // Nothing is in flight and the watch is gone, so the loop asks for itself and any error ends
      // the attempt.
      auto r = status(child, next);
      if (!r) {
        return r.error();
      }
      reported = r->next;
    }
    // Answers can arrive out of order, so a lower position is taken as old news, not as an error.
    if (reported && *reported > next) {
      acknowledge(*reported);
    }
  }
  return std::nullopt;
}

// Each round asks for the session's state, or opens a session if there is none, and then streams.
// After an unavailable error it pauses and goes round again with id, next and stored kept, so only
// the missing chunks are sent.
PushOutcome relayUpload::run(const Context& ctx) {
  clock = &ctx.clock();
  if (stallTimeout <= Duration{0}) {
    stallTimeout = kRelayStallTimeout;
  }
  lastProgress = clock->Monotonic();
  paused = std::make_shared<pausedTime>();
  acknowledge(next);
  const bool granted = sender->Grant() != nullptr;
  Duration retry = kRelayFirstPause;
  for (;;) {
    if (auto st = wait(ctx); !st) {
      return {{}, st.error()};
    }
    const int64_t start = next;
    Result<relayReply> reply = relayReply{};
    if (!id.empty()) {
      reply = request(ctx, "GET", "/status");
    } else {
      const bool first = !attempted;
      reply = request(ctx, "POST", "init", first);
      attempted = true;
      // A failed init under a grant is final; only later requests are retried.
      if (granted && !reply) {
        return {{}, reply.error()};
      }
      if (reply) {
        if (!reply->legacy) {
          id = reply->transfer_id;
        }
        if (granted) {
          if (auto st = sender->checkNegotiatedRelay(ctx, item); !st) {
            return {{}, st.error()};
          }
        }
        if (reply->legacy) {
          // Permission is checked once more because the upload leaves this path, and its checks in
          // request, here.
          if (!allowed()) {
            return {{}, ErrRelayChanged};
          }
          legacy = true;
          return sender->pushRelayLegacy(ctx, workers, cfg, target, item);
        }
      }
    }
    std::optional<Error> err;
    if (reply) {
      // A fresh answer behind the confirmed position contradicts what the server said before.
      // Unlike a late chunk answer, it cannot be explained by order.
      if (*reply->next < next) {
        return {{}, ErrRelayBadState};
      }
      item.task.ReportReconnect(false);
      acknowledge(*reply->next);
      item.task.Note("");
      err = stream(ctx);
      if (!err) {
        PushResult done;
        done.peerConfirmed = true;
        done.Mode = "stream";
        done.TransferID = id;
        done.Bytes = item.size;
        return {done, std::nullopt};
      }
    } else {
      err = reply.error();
    }
    if (!err->Is(ErrRelayUnavailable) || sinceProgress() >= stallTimeout) {
      return {{}, *err};
    }
    if (ctx.Alive()) {
      item.task.ReportReconnect(true);
      item.task.Note(std::string(messages::kRelayRetrying) + FriendlyError(*err));
    }
    // Progress in this round resets the pause; otherwise it doubles up to kRelayMaxPause. From a
    // first pause of 1 s that would be 1, 2, 4 and so on.
    Duration pause = next > start ? kRelayFirstPause : retry;
    const Duration left = stallTimeout - sinceProgress();
    // Cut to the stall time left, so that the final failure is not put off by a long pause.
    pause = std::max(Duration{0}, std::min(pause, left));
    if (auto st = Pause(ctx, pause); !st) {
      return {{}, st.error()};
    }
    retry = std::min(2 * pause, kRelayMaxPause);
  }
}

PushOutcome relayUpload::send(const Context& ctx) {
  // The work is done on a copy, so id, next and legacy must be read from self afterwards; this
  // object keeps its starting state.
  auto self = std::make_shared<relayUpload>(*this);
  auto [watched, stopWatch] = Watch(ctx, self.get());
  internal::Deferred end([stop = stopWatch] { stop(); });
  const std::string control = ServerBase(cfg.ServerURL) + "/api/v1/relay/control";
  PushOutcome out = item.controlled(watched, sender->RelayClient(), control, cfg.Token, "stream",
                                    [&](const Context& bound) { return self->run(bound); });
  if (self->legacy || !item.task) {
    return out;
  }
  if (item.task.State() == transfer::kCancelled) {
    // The user's cancel: the session goes once, and the task stays
    // cancelled (a single item reports ErrCancelled, a batch goes on).
    self->discard();
    return out;
  }
  // Looks at ctx, not at watched: a cancellation by the permission watch still has to be handled
  // below.
  if (!out.err || ctx.Err()) {
    return out;
  }
  Error err = *out.err;
  // A request cut off by the watch looks like a transport failure; the context's cause tells the
  // two apart.
  if (auto cause = watched.Cause(); cause && cause->Is(ErrRelayChanged)) {
    err = ErrRelayChanged;
  }
  if (routeRejected(err)) {
    // With no session yet, a rejected route goes back to the caller and the task is not marked as
    // failed.
    if (self->id.empty()) {
      return {{}, err};
    }
    err = ErrRelayChanged;
  }
  auto api = AsAPIError(err);
  if (api && api->StatusCode == 404 && !self->id.empty()) {
    err = Error(std::string(messages::kRelaySessionGone));
  } else if (api && api->StatusCode == 410) {
    (void)sender->registry().Apply({item.batchID + ":" + std::to_string(item.batchIndex)},
                                   std::string(transfer::kCancelled), false);
    if (item.batchTotal < 2) {
      return {{}, transfer::ErrCancelled};
    }
    return {};
  }
  std::function<void()> retry;
  if (err.Is(ErrRelayUnavailable)) {
    // The server keeps the session for a retry: the clean-up drops it when
    // the failure is dismissed. Both own a copy of the upload and, through
    // it, the sender's clients, and run under the process's root context.
    // The copy holds no task: the task holds these two, and a task held
    // back by its own retry would never be freed.
    auto kept = std::make_shared<relayUpload>(*self);
    kept->item.task = {};
    item.task.RetryCleanup([kept] { kept->discard(); });
    retry = [kept] {
      // A fresh copy for each try keeps the retained one unchanged. It carries the session id and
      // confirmed position, so the retry resumes.
      auto again = std::make_shared<relayUpload>(*kept);
      const uploadItem& it = again->item;
      std::string label = again->target.name;
      if (label.empty() || label == again->target.device_id) {
        label = std::string(messages::kDeviceLabel);
      }
      again->item.task = again->sender->registry().BeginForPeer(
          it.batchID, it.batchIndex, it.batchTotal, it.filename, label, it.size, true,
          again->target.device_id, again->cfg.DeviceID);
      PushOutcome sent = again->send(again->sender->Root());
      if (sent.err) {
        again->item.task.Fail(FriendlyError(*sent.err), nullptr);
      } else {
        transfer::Receipt receipt;
        receipt.Mode = sent.result.Mode;
        receipt.TransferID = sent.result.TransferID;
        receipt.PeerConfirmed = sent.result.peerConfirmed;
        again->item.task.FinishUpload(receipt);
      }
    };
  } else if (!err.Is(ErrRelayChanged)) {
    // Left out after a permission change, since request would refuse the delete anyway.
    self->discard();
  }
  item.task.Fail(FriendlyError(err), std::move(retry));
  return {{}, err};
}

// Works on this object rather than a copy, so the session's state stays readable here afterwards.
// It returns its outcome without marking the task failed, and it records which of the last chunks
// were fully written.
PushOutcome relayUpload::runAuthorized(const Context& ctx) {
  auto [watched, stopWatch] = Watch(ctx, this);
  internal::Deferred end([stop = stopWatch] { stop(); });
  submitted = std::make_shared<std::atomic<uint32_t>>(0);
  PushOutcome out = run(watched);
  if (!out.err || legacy) {
    return out;
  }
  if (item.task && item.task.State() == transfer::kCancelled) {
    discard();
    return {{}, transfer::ErrCancelled};
  }
  const int64_t left = count - next;
  if (left <= kRelayWindow) {
    // One bit for each unconfirmed chunk: with 10 chunks and next 7, left is 3 and the mask is
    // binary 111, matching the bits put sets for 7, 8 and 9. The shift is done in 64 bits so that
    // 32 would not overflow. More than a window left means that some chunk was not sent.
    const uint32_t mask = left == 0 ? 0U : static_cast<uint32_t>((uint64_t{1} << left) - 1);
    if ((submitted->load() & mask) == mask) {
      // Every unconfirmed chunk reached the server whole: the receiver may
      // hold the file, so it must not go again.
      return {{}, ErrLANNoReceipt};
    }
  }
  auto cause = watched.Cause();
  if (!allowed() || (cause && cause->Is(ErrRelayChanged))) {
    return {{}, ErrStorageGrantInvalid};
  }
  discard();
  return out;
}

// Does nothing without a session. It runs under the root context because the upload's own may be
// cancelled already, and has its own time limit. The result is dropped, so a failed delete does
// not hide the error that led here.
void relayUpload::discard() const {
  if (id.empty()) {
    return;
  }
  auto [ctx, cancel] = WithTimeout(sender->Root(), kRelayDiscardTimeout);
  (void)request(ctx, "DELETE", "");
  cancel();
}

}  // namespace murvane::sender
