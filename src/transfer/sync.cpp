// The sending side of the control exchange: the generic reporting loop and
// the LAN control loop. Both are event-driven state machines on a strand of
// the direct client's io_context; they wake on the stop call, the end of
// their context, the task's change signal, their wake channel and a 450 ms
// ticker on the registry's clock, and have at most one request outstanding.
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cassert>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "net/url.h"
#include "protocol/header_names.h"
#include "transfer/lan_control.h"
#include "transfer/registry_internal.h"

namespace murvane::transfer {

namespace {

using internal::LanControlState;
using internal::Locked;
using internal::TaskPtr;
namespace h = protocol;
namespace asio = boost::asio;

constexpr auto kTick = std::chrono::milliseconds(450);
// At 2500 ms a request can outlast five 450 ms ticks; ticks that pass while it is out collapse
// into a single pending round.
constexpr auto kReportDeadline = std::chrono::milliseconds(2500);
constexpr auto kLanDeadline = std::chrono::milliseconds(1500);
constexpr size_t kMaxReply = 4096;

// What the loops share: the events, the ticker, one request at a time and
// the end.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(std::shared_ptr<internal::Core> core, TaskPtr t, Context ctx, ControlClient client,
       std::string url, std::string token)
      : core_(std::move(core)),
        t_(std::move(t)),
        ctx_(std::move(ctx)),
        client_(std::move(client)),
        url_(std::move(url)),
        token_(std::move(token)),
        strand_(asio::make_strand(client_.client->io())) {}
  virtual ~Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Registers the loop's notifiers; called with the lock held. The loop
  // keeps itself alive until it ends.
  void StartLocked(Locked& l) {
    // self_ is the strong reference that keeps the loop going after Sync drops its own. The hooks
    // hold weak ones: the loop owns the task and the task owns its change hooks, so strong ones
    // would form a cycle.
    self_ = shared_from_this();
    std::weak_ptr<Loop> weak = self_;
    hook_ = l.core.nextHook++;
    t_->changeHooks[hook_] = [weak] {
      if (auto s = weak.lock()) {
        s->Poke();
      }
    };
    // Read under the lock that covers adding the hook, so changes made before the start do not
    // count as news. On a live context the Poke below then gives a reporting loop nothing to do
    // until its first tick.
    seenGeneration_ = t_->changed->Generation();
    // Both notifiers only post to the strand, so they may run under the lock.
    doneHook_ = ctx_.OnDone([weak] {
      if (auto s = weak.lock()) {
        s->Poke();
      }
    });
    Arm();
    // Posted events may reach the strand before Sync lets go of the lock, but a round begins by
    // taking that lock, so End cannot read doneHook_ or hook_ before they are set.
    Poke();
  }

  StopFunc MakeStop() {
    return [self = shared_from_this()] { self->Stop(); };
  }

  void Poke() {
    asio::post(strand_, [self = shared_from_this()] { self->OnEvent(); });
  }

 protected:
  // One round: snapshot, send, apply. Calls Send or End.
  virtual void Round() = 0;
  // A wake-up of the loop's own channel.
  virtual bool TakeWake() { return false; }
  // Clean-up under the lock when the loop ends.
  virtual void EndLocked(Locked& /*l*/) {}

  bool StopOrDone() const { return stop_.load() || !ctx_.Alive(); }

  // Sends req without waiting; then runs done on the strand.
  void Send(net::Request req, MonoTime deadline,
            std::function<void(Result<net::BufferedResponse>)> done) {
    // Stays set until done has run, so OnEvent starts no second round in between; ticks and
    // changes that arrive meanwhile are looked at when it clears.
    busy_ = true;
    if (client_.before) {
      Status allowed = client_.before(req);
      if (!allowed) {
        // A refusal is delivered through the strand and not by a direct call, so done runs after
        // Round has returned, as it does for a real reply. With no new event the loop then waits
        // for its next tick.
        asio::post(strand_, [self = shared_from_this(), err = allowed.error(),
                             done = std::move(done)]() mutable {
          done(Fail(err));
          self->busy_ = false;
          if (!self->ended_) {
            self->OnEvent();
          }
        });
        return;
      }
    }
    // The request hangs off Background and not ctx_, so the final cancelled report can still go
    // out after the task's context has ended. The registry's clock also drives the deadline, which
    // lets a fake clock control it.
    auto [rctx, cancel] = WithDeadline(WithClock(Context::Background(), core_->clock), deadline);
    client_.client->AsyncFetch(
        rctx, std::move(req), kMaxReply,
        [self = shared_from_this(), cancel = cancel,
         done = std::move(done)](Result<net::BufferedResponse> r) mutable {
          cancel();
          asio::post(self->strand_, [self, r = std::move(r), done = std::move(done)]() mutable {
            done(std::move(r));
            self->busy_ = false;
            if (!self->ended_) {
              self->OnEvent();
            }
          });
        });
  }

  // Call this on the strand without the registry lock, which it takes itself. The timer and hooks
  // are removed before done_ fires, so once a stop call returns the loop is no longer registered
  // anywhere.
  void End() {
    if (ended_) {
      return;
    }
    ended_ = true;
    {
      // The flag is set and the timer stopped under one hold of timerMu_. A tick callback racing
      // with this has either armed a timer that is stopped here, or finds the flag and arms none.
      std::lock_guard lock(timerMu_);
      endedFlag_ = true;
      if (timer_) {
        timer_->Stop();
        timer_.reset();
      }
    }
    ctx_.RemoveOnDone(doneHook_);
    {
      Locked l(*core_);
      t_->changeHooks.erase(hook_);
      EndLocked(l);
    }
    done_.Fire();
    auto keep = std::move(self_);  // the loop may go once this handler returns
  }

  // Records the change generation seen by this round's snapshot.
  void SawGeneration() { seenGeneration_ = t_->changed->Generation(); }

  std::shared_ptr<internal::Core> core_;
  TaskPtr t_;
  Context ctx_;
  ControlClient client_;
  std::string url_;
  std::string token_;

 private:
  void Arm() {
    std::lock_guard lock(timerMu_);
    if (endedFlag_) {
      return;
    }
    std::weak_ptr<Loop> weak = shared_from_this();
    timer_ = core_->clock.AfterFunc(kTick, [weak] {
      if (auto s = weak.lock()) {
        s->tick_.store(true);
        s->Poke();
        s->Arm();
      }
    });
  }

  void OnEvent() {
    if (ended_ || busy_) {
      return;
    }
    bool ready = StopOrDone();
    // Each source is read before the ||, so a tick and a wake-up that coincide are used up by one
    // round. With the operands swapped, the skipped one would cause another round right after.
    ready = tick_.exchange(false) || ready;
    ready = TakeWake() || ready;
    ready = t_->changed->Generation() > seenGeneration_ || ready;
    if (!ready) {
      return;
    }
    Round();
  }

  // Blocks until the loop has ended. If a request is out, its reply or deadline comes first; if
  // the task was cancelled meanwhile, one more request for the final report follows.
  void Stop() {
    // The loop takes the registry lock and runs on the client's I/O thread:
    // stopping it from either would wait forever.
    assert(!core_->mu.HeldByThisThread());
    assert(!client_.client->io().get_executor().running_in_this_thread());
    stop_.store(true);
    Poke();
    done_.Wait();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<Loop> self_;
  Latch done_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> tick_{false};
  std::mutex timerMu_;
  bool endedFlag_ = false;  // guarded by timerMu_
  std::shared_ptr<Timer> timer_;
  Latch::CallbackId doneHook_ = 0;
  uint64_t hook_ = 0;
  // Strand-only state.
  uint64_t seenGeneration_ = 0;
  bool busy_ = false;
  bool ended_ = false;
};

// Case-insensitive string members state and group of a report reply.
std::optional<std::pair<std::string, std::string>> DecodeReport(const std::string& body) {
  auto j = ParseJson(body);
  if (!j || !j->is_object()) {
    return std::nullopt;
  }
  std::optional<std::string> state;
  std::optional<std::string> group;
  for (const auto& [key, value] : j->items()) {
    std::optional<std::string>* slot = nullptr;
    if (EqualFoldAscii(key, "state")) {
      slot = &state;
    } else if (EqualFoldAscii(key, "group")) {
      slot = &group;
    }
    if (slot == nullptr) {
      continue;
    }
    // A null counts as absent, whereas any other non-string value voids the whole reply:
    // {"state":1} yields nothing, {"state":null} yields two empty strings.
    if (value.is_null()) {
      continue;
    }
    if (!value.is_string()) {
      return std::nullopt;
    }
    *slot = value.get<std::string>();
  }
  return std::make_pair(state.value_or(""), group.value_or(""));
}

// The generic reporting loop.
class ReportLoop final : public Loop {
 public:
  using Loop::Loop;

 protected:
  void Round() override {
    std::string local, group, route, localID, id;
    bool sending = false;
    {
      Locked l(*core_);
      local = t_->local;
      group = t_->groupCommand;
      route = t_->v.Route;
      sending = t_->v.Sending;
      localID = t_->localID;
      id = t_->v.ID;
      // Recorded under the same lock as the snapshot. A change slipping in between would count as
      // seen without having been sent, and would have to wait for the next tick.
      SawGeneration();
    }
    if (local == kDone || local == kFailed) {
      End();
      return;
    }
    // A cancelled task gets one final report, sent even if stop was called or the context has
    // ended, and the loop ends after it whatever the reply. In other states StopOrDone ends the
    // loop without a report.
    const bool lastReport = local == kCancelled;
    if (!lastReport && StopOrDone()) {
      End();
      return;
    }
    auto url = net::ParseUrl(url_);
    if (!url) {
      End();
      return;
    }
    // A peer gets the token only over its pinned https connection.
    if (!url->tls &&
        ((sending && route == kRouteLAN) || url->target.starts_with(kLANControlPath))) {
      Logf("control sync: refusing plain http toward a peer");
      End();
      return;
    }
    static std::atomic<bool> warned{false};
    if (!url->tls && !warned.exchange(true)) {
      Logf("control sync: server address uses plain http, the token is sent unencrypted");
    }
    net::Request req;
    req.method = "POST";
    req.url = url_;
    req.tls = client_.tls;
    req.headers.Set("Authorization", "Bearer " + token_);
    req.headers.Set(std::string(h::kHeaderTask), id);
    if (!group.empty()) {
      req.headers.Set(std::string(h::kHeaderGroup), group);
    }
    req.headers.Set(std::string(h::kHeaderState), local);
    if (sending && !localID.empty() && route == kRouteLAN) {
      req.headers.Set(std::string(h::kHeaderFromId), localID);
    }
    req.headers.Set(std::string(h::kHeaderSide), sending ? "send" : "receive");
    Send(std::move(req), core_->clock.Monotonic() + kReportDeadline,
         [this, lastReport](Result<net::BufferedResponse> r) {
           if (r && r->status == 200) {
             if (auto reply = DecodeReport(r->body)) {
               Locked l(*core_);
               internal::ApplyRemoteGroup(l, t_, reply->second, false);
               internal::Change(l, t_, reply->first, true);
             }
           }
           if (lastReport) {
             End();
           }
         });
  }
};

// The sender's LAN control loop.
class LanLoop final : public Loop {
 public:
  LanLoop(std::shared_ptr<internal::Core> core, TaskPtr t, Context ctx, ControlClient client,
          std::string url, std::string token, std::shared_ptr<LanControlState> lan)
      : Loop(std::move(core), std::move(t), std::move(ctx), std::move(client), std::move(url),
             std::move(token)),
        lan_(std::move(lan)) {}

  // Installs this loop's wake channel, holding one wake-up so that the first
  // exchange happens at once. With the lock held.
  void InstallLocked(Locked& l) {
    // Installing a new channel takes the exchange over from an earlier loop on the same state:
    // that loop's Owned check fails at its next round and ends it.
    wake_ = std::make_shared<internal::LanWake>();
    std::weak_ptr<Loop> weak = shared_from_this();
    wake_->notify = [weak] {
      if (auto s = weak.lock()) {
        s->Poke();
      }
    };
    wake_->slot.Post();
    lan_->wake = wake_;
    StartLocked(l);
  }

 protected:
  bool TakeWake() override { return wake_->slot.TryTake(); }

  void EndLocked(Locked& /*l*/) override {
    // If another loop or a gap control has replaced the channel, the state now belongs to it and
    // is left alone.
    if (lan_->wake == wake_) {
      lan_->seen.reset();
      lan_->click.reset();
      lan_->wake.reset();
    }
  }

  void Round() override {
    std::string state, pauseID, id, from, to;
    bool cancelBatch = false;
    std::optional<internal::LanClick> click;
    {
      Locked l(*core_);
      state = t_->local;
      if (!Owned(l) || (state != kRunning && state != kPaused && state != kCancelled)) {
        // End takes the registry lock itself, so it has to be released first.
        l.Release();
        End();
        return;
      }
      cancelBatch = lan_->wholeCancel && lan_->batchControl;
      pauseID = lan_->localID;
      click = internal::TakeClick(l, *lan_);
      id = t_->v.ID;
      from = t_->localID;
      to = t_->peerID;
      SawGeneration();
    }
    const bool lastAttempt = state == kCancelled;
    if (!lastAttempt && StopOrDone()) {
      End();
      return;
    }
    // A resume click brings its own time limit; otherwise the exchange has 1500 ms from now. Apply
    // compares against the same value, and a reply arriving exactly at the limit is already too
    // late.
    const MonoTime deadline = click ? click->until : core_->clock.Monotonic() + kLanDeadline;
    auto url = net::ParseUrl(url_);
    // Unlike the reporting loop, this one makes no exception for plain http: a URL without TLS
    // ends it before a request is built.
    if (!url || !url->tls) {
      End();
      return;
    }
    net::Request req;
    req.method = "POST";
    req.url = url_;
    req.tls = client_.tls;
    req.headers.Set("Authorization", "Bearer " + token_);
    req.headers.Set(std::string(h::kHeaderControlVersion), "1");
    req.headers.Set(std::string(h::kHeaderSide), "send");
    req.headers.Set(std::string(h::kHeaderTask), id);
    req.headers.Set(std::string(h::kHeaderFromId), from);
    req.headers.Set(std::string(h::kHeaderToId), to);
    req.headers.Set(std::string(h::kHeaderState), state);
    if (lastAttempt && cancelBatch) {
      req.headers.Set(std::string(h::kHeaderCancelBatch), "1");
    }
    if (state == kPaused) {
      req.headers.Set(std::string(h::kHeaderPauseId), pauseID);
    }
    if (click && !click->peer.empty()) {
      req.headers.Set(std::string(h::kHeaderResumeId), click->peer);
    }
    // click and id are copied into the handler, so the reply is judged by what this request
    // carried and not by what the task holds by then.
    Send(std::move(req), deadline,
         [this, lastAttempt, deadline, click, id](Result<net::BufferedResponse> r) {
           if (r && r->status == 200) {
             if (auto reply = ParseLanReply(r->body)) {
               Apply(*reply, deadline, click, id);
             }
           }
           if (lastAttempt) {
             End();
           }
         });
  }

 private:
  // Checked before a request is built and again before its reply is applied, because the lock is
  // free in between and the wake channel may have changed hands.
  bool Owned(Locked& l) const {
    return t_->lan == lan_ && lan_->wake == wake_ && internal::Current(l, t_) &&
           lan_->CheckPasses();
  }

  void Apply(const LanReply& reply, MonoTime deadline,
             const std::optional<internal::LanClick>& click, const std::string& id) {
    Locked l(*core_);
    if (!Owned(l) || !internal::Live(*t_) || !ctx_.Alive() || !(l.Mono() < deadline)) {
      return;
    }
    // A version 1 reply must name the task the request was about. One that fails this test falls
    // through to the next, which demands version 0, and is dropped.
    if (reply.control_version == 1 && reply.task == id &&
        internal::ValidControl(reply.state, reply.pause_id, reply.resume_id)) {
      internal::ApplyRemoteGroup(l, t_, reply.group,
                                 reply.state == kCancelled && reply.resume_id.empty());
      internal::Observe(l, t_, reply.state, reply.pause_id, reply.resume_id);
      // The pause is lifted if it is still the one that was clicked. With "p1" in click->local and
      // a newer pause "p2" in localID, the task stays paused.
      if (click && t_->local == kPaused && click->local == lan_->localID) {
        internal::ReleasePause(l, t_);
      }
      return;
    }
    // The older reply form counts until version 1 has been negotiated; after that a bare
    // {"state":"paused"} changes nothing.
    if (reply.control_version == 0 && !lan_->negotiated && reply.task.empty() &&
        reply.pause_id.empty() && reply.resume_id.empty()) {
      internal::ApplyRemoteGroup(l, t_, reply.group, false);
      internal::Change(l, t_, reply.state, true);
    }
  }

  std::shared_ptr<LanControlState> lan_;
  std::shared_ptr<internal::LanWake> wake_;
};

}  // namespace

StopFunc Task::Sync(const Context& ctx, const ControlClient& client, const std::string& url,
                    const std::string& token) const {
  if (!task_ || client.client == nullptr) {
    return [] {};
  }
  Locked l(*core_);
  // The kind of loop is settled once, here; a later route change does not switch it. Receiving
  // tasks and senders off the LAN route get the reporting loop. The lock is held from this test
  // until the hooks are in place.
  if (task_->lan && task_->v.Sending && task_->v.Route == kRouteLAN) {
    auto loop = std::make_shared<LanLoop>(core_, task_, ctx, client, url, token, task_->lan);
    loop->InstallLocked(l);
    return loop->MakeStop();
  }
  auto loop = std::make_shared<ReportLoop>(core_, task_, ctx, client, url, token);
  loop->StartLocked(l);
  return loop->MakeStop();
}

}  // namespace murvane::transfer
