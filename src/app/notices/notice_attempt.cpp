/*
 * Follows one send from its first task to its closing notice. The hub creates an attempt, tasks
 * join it through an observer chained onto the sender's OnTask, and their reconnect reports come
 * back by item index. finish closes the attempt once, counts the items and posts a delivered,
 * stored or failure notice, or nothing for a silent error. mu_ guards the changing state, and
 * methods ending in Locked expect it to be held. For a tracked send, capture has to run before
 * finish, or every item counts as pending.
 */
#include "app/notices/notice_attempt.h"

#include <fmt/format.h>

#include "app/errors.h"
#include "app/notices/notice_messages.h"
#include "sender/sender.h"
#include "transfer/task.h"

namespace murvane::app {

// The first three counts show even at zero, the other two only when positive: 2 delivered, 1
// unsent and 1 stopped give "已送达 2 · 待确认 0 · 未发送 1 · 已取消 1".
std::string noticeCounts::String() const {
  std::string s = fmt::format("已送达 {} · 待确认 {} · 未发送 {}", Delivered, Unknown, Unsent);
  if (Stored > 0) {
    s += fmt::format(" · 已暂存 {}", Stored);
  }
  if (Stopped > 0) {
    s += fmt::format(" · 已取消 {}", Stopped);
  }
  return s;
}

std::shared_ptr<sendAttempt> sendNoticeHub::begin(const std::string& peer, const std::string& key,
                                                  bool started, const config::Config& settings,
                                                  const clipboard::Content& content) {
  std::string k = key;
  if (!wellFormedNoticeKey(k)) {
    auto fresh = RandomHex(16);
    // If no random key can be had, the key stays empty and the attempt is still created.
    k = fresh ? *fresh : "";
  }
  std::string label(notice_text::kText);
  int64_t total = 1;
  if (content.Kind == "files") {
    label = notice_text::kFiles;
    total = static_cast<int64_t>(content.Files.size());
  } else if (content.Kind == "image") {
    label = notice_text::kImage;
  }
  return std::make_shared<sendAttempt>(*this, makeNoticeRef(peer, k, settings), std::move(label),
                                       total, started);
}

std::shared_ptr<sendAttempt> sendNoticeHub::resume(const delivery& record,
                                                   const config::Config& settings) {
  clipboard::Content files;
  files.Kind = "files";
  // Empty entries are enough, because begin reads only the number of files. Passing started as
  // true keeps attach from posting another start notice.
  files.Files.resize(record.Items.size());
  auto a = begin(record.Scope.Peer, record.NoticeID, true, settings, files);
  a->bindRecord(record.ID);
  return a;
}

// Fills the history view by hand from the stored record. An index past the items, or a record not
// valid under the current settings, is ignored.
void sendNoticeHub::recovered(size_t index, const delivery& record) {
  if (deps_.history == nullptr || index >= record.Items.size()) {
    return;
  }
  config::Config s = settings();
  if (!record.valid(s)) {
    return;
  }
  transfer::View v;
  v.Batch = record.ID;
  v.Name = std::filesystem::path(record.Items[index].Path).filename().string();
  v.Peer = deviceLabel(record.Scope.Peer, s);
  v.Route = std::string(transfer::kRouteLAN);
  v.Index = static_cast<int64_t>(index);
  v.Total = static_cast<int64_t>(record.Items.size());
  v.Size = record.Items[index].Identity.Size;
  v.Sending = true;
  deps_.history->sent(v);
}

sendAttempt::sendAttempt(sendNoticeHub& hub, noticeRef ref, std::string label, int64_t total,
                         bool started)
    : hub_(hub), ref_(std::move(ref)), label_(std::move(label)), total_(total), started_(started) {}

std::string sendAttempt::id() {
  std::lock_guard held(mu_);
  return ref_.Key;
}

noticeRef sendAttempt::ref() {
  std::lock_guard held(mu_);
  return ref_;
}

void sendAttempt::waitForUpload(bool on) {
  std::lock_guard held(mu_);
  waitForUpload_ = on;
}

void sendAttempt::setBatch(const std::string& batch) {
  std::lock_guard held(mu_);
  ref_.Batch = batch;
}

void sendAttempt::setTotal(int64_t total) {
  std::lock_guard held(mu_);
  total_ = total;
}

// Once Tracked is set, task states no longer decide the counts; they come from the ledger that
// capture stores.
void sendAttempt::bindRecord(const std::string& recordID) {
  std::lock_guard held(mu_);
  ref_.Batch = recordID;
  ref_.Tracked = true;
}

// mu_ stays held across hub_.post, so the hub must not wait on this attempt from there.
void sendAttempt::postLocked(noticeScene scene, std::string_view title, std::string status) {
  noticeEvent e;
  e.ref = ref_;
  e.scene = scene;
  e.title = std::string(title);
  e.kind = label_;
  e.status = std::move(status);
  e.total = total_;
  (void)hub_.post(std::move(e));
}

void sendAttempt::track(const std::string& recordID, sender::Sender& s) {
  // Binding comes first so that even the first task is checked against the record's batch. Track a
  // sender once per attempt: a second layer would attach each task twice, and the repeated index
  // would mark the attempt invalid.
  bindRecord(recordID);
  s.OnTask = observe(s.OnTask);
}

taskObserver sendAttempt::observe(taskObserver previous) {
  // The weak pointer keeps the observer from prolonging the attempt's life. The previous observer
  // runs even after the attempt is gone.
  std::weak_ptr<sendAttempt> self = weak_from_this();
  return [self, previous = std::move(previous)](const transfer::Task& t, const std::string& kind,
                                                const std::string& path) {
    if (previous) {
      previous(t, kind, path);
    }
    if (auto a = self.lock()) {
      a->attach(t);
    }
  };
}

void sendAttempt::attach(const transfer::Task& task) {
  transfer::View v = task.View();
  int64_t index = v.Index;
  {
    std::lock_guard held(mu_);
    if (closed_) {
      return;
    }
    // With a total of 3, only indexes 0 to 2 fit, each once and all from one batch. A single
    // misfit makes the whole attempt invalid, and its items then all count as pending.
    bool belongs = v.Sending && !v.Batch.empty() && v.Total == total_ && v.Index >= 0 &&
                   v.Index < total_ && !tasks_.contains(v.Index) &&
                   (ref_.Batch.empty() || ref_.Batch == v.Batch);
    if (!belongs) {
      invalid_ = true;
      return;
    }
    ref_.Batch = v.Batch;
    // Only the first task posts here. With waitForUpload_ set, the start notice is left to
    // start().
    if (tasks_.empty()) {
      postLocked(sceneUpdate, "");
      if (!waitForUpload_ && !started_ && !closed_) {
        started_ = true;
        postLocked(sceneStart, notice_text::kSending);
      }
    }
    tasks_[index] = task;
  }
  // Registered without mu_: a task that reports at once must not wait on us.
  std::weak_ptr<sendAttempt> self = weak_from_this();
  task.ObserveReconnect([self, index](bool dropped) {
    if (auto a = self.lock()) {
      a->reconnect(index, dropped);
    }
  });
}

void sendAttempt::start(bool lan) {
  std::lock_guard held(mu_);
  startLocked(lan);
}

void sendAttempt::startLocked(bool lan) {
  if (lan) {
    started_ = true;
    postLocked(sceneStart, notice_text::kLANStart);
    return;
  }
  if (!started_ && !closed_) {
    started_ = true;
    postLocked(sceneStart, notice_text::kSending);
  }
}

void sendAttempt::reconnect(int64_t index, bool dropped) {
  std::lock_guard held(mu_);
  if (closed_ || invalid_) {
    return;
  }
  if (!dropped) {
    lost_.erase(index);
    return;
  }
  // Only the first loss posts: if items 0 and 2 drop in turn, there is one notice. Another can
  // follow once both are back.
  bool first = lost_.empty();
  lost_.insert(index);
  if (first) {
    postLocked(sceneFailure, notice_text::kReconnecting);
  }
}

// The mark counts only for a task that has also failed; a failed task without it stays pending.
void sendAttempt::markUnsent(int64_t index) {
  std::lock_guard held(mu_);
  unsent_.insert(index);
}

void sendAttempt::capture(deliveryShelf& shelf, const std::string& recordID) {
  // The shelf copies under its own lock; mu_ is taken only afterwards.
  auto record = shelf.get(recordID);
  std::lock_guard held(mu_);
  // A record of another batch or size is ignored, and an earlier ledger is kept.
  if (!record || record->ID != ref_.Batch || static_cast<int64_t>(record->Items.size()) != total_) {
    return;
  }
  noticeCounts c;
  for (const auto& item : record->Items) {
    if (item.State == kItemDelivered) {
      ++c.Delivered;
    } else if (item.State == kItemUnsent) {
      ++c.Unsent;
    } else if (item.State == kItemCancelled) {
      ++c.Stopped;
    } else {
      ++c.Unknown;
    }
  }
  ledger_ = c;
}

noticeCounts sendAttempt::counts() {
  std::lock_guard held(mu_);
  return countsLocked();
}

// The order of the tests sets their weight: an invalid attempt overrides the ledger, and the
// ledger overrides the tasks.
noticeCounts sendAttempt::countsLocked() const {
  noticeCounts c;
  if (invalid_) {
    c.Unknown = total_;
    return c;
  }
  if (ledger_) {
    return *ledger_;
  }
  if (ref_.Tracked) {
    c.Unknown = total_;
    return c;
  }
  if (tasks_.empty()) {
    c.Unsent = total_;
    return c;
  }
  // Items start as pending and move out only on proof, so the sum stays total_. Of 3 items, one
  // confirmed over LAN, one failed and marked unsent and one still running give 1 delivered, 1
  // unsent, 1 pending.
  c.Unknown = total_;
  for (const auto& [index, task] : tasks_) {
    transfer::View v = task.View();
    if (!v.Sending || v.Batch != ref_.Batch || v.Index != index || v.Total != total_) {
      continue;
    }
    const auto& mode = v.Receipt.Mode;
    // Done alone is not delivery: the peer must have confirmed it. An unconfirmed "offline" finish
    // counts as stored instead.
    if (v.State == transfer::kDone && v.Receipt.PeerConfirmed &&
        (mode == "lan" || mode == "p2p" || mode == "stream")) {
      ++c.Delivered;
      --c.Unknown;
    } else if (v.State == transfer::kDone && !v.Receipt.PeerConfirmed && mode == "offline") {
      ++c.Stored;
      --c.Unknown;
    } else if (v.State == transfer::kFailed && unsent_.contains(index)) {
      ++c.Unsent;
      --c.Unknown;
    }
  }
  return c;
}

std::string sendAttempt::failureTitle(const std::optional<Error>& err, size_t lost,
                                      const noticeCounts& c) const {
  if (err) {
    // The hub's own wording goes first; an empty text falls through to the fixed titles.
    if (const auto& reason = hub_.rules().reason; reason) {
      if (auto text = reason(*err); !text.empty()) {
        return text;
      }
    }
    if (err->Is(errCancelUnknown)) return std::string(notice_text::kCancelUnconfirmed);
    if (err->Is(errLedgerWrite)) return std::string(notice_text::kLedgerFailed);
    if (err->Is(errPeerUnreachable)) return std::string(notice_text::kWaitTimedOut);
    if (err->Is(errSourceChanged)) return std::string(notice_text::kSourceChanged);
    if (err->Is(errExitDraftFailed)) return std::string(notice_text::kDraftNotSaved);
    if (err->Is(errBatchStopped) || err->Is(errStoppedPending) || err->Is(errPeerCancelled) ||
        err->Is(transfer::ErrCancelled)) {
      return std::string(notice_text::kSendStopped);
    }
  }
  if (lost > 0) return std::string(notice_text::kReconnectStopped);
  if (c.Unknown > 0) return std::string(notice_text::kResultPending);
  if (c.Unsent == total_) return std::string(notice_text::kNotSent);
  return std::string(notice_text::kIncomplete);
}

void sendAttempt::finish(const std::optional<Error>& err) {
  size_t lost = 0;
  {
    std::lock_guard held(mu_);
    if (closed_) {
      return;
    }
    // Closing before the lock is released makes a second finish return at once and late tasks be
    // ignored, while the silent rule runs without mu_.
    closed_ = true;
    lost = lost_.size();
  }
  const auto& rules = hub_.rules();
  if (err && rules.silent && rules.silent(*err)) {
    std::lock_guard held(mu_);
    tasks_.clear();
    return;
  }
  std::lock_guard held(mu_);
  noticeCounts c = countsLocked();
  // Attached tasks would leave the items pending, but this error means nothing was uploaded, so
  // they become unsent. If even one item has another result, the counts stand.
  if (!invalid_ && !ref_.Tracked && err && rules.offlineBeforeUpload &&
      rules.offlineBeforeUpload(*err) && c.Unknown == total_) {
    c = noticeCounts{};
    c.Unsent = total_;
  }
  tasks_.clear();
  // These two errors block the delivered notice even when every item arrived; other errors do not.
  bool refused = err && (err->Is(errCancelUnknown) || err->Is(errLedgerWrite));
  // The test for a positive total keeps an empty send, where 0 equals 0, from being reported as
  // delivered.
  if (total_ > 0 && !ref_.Batch.empty() && c.Delivered == total_ && !refused) {
    postLocked(sceneDelivered, notice_text::kDelivered);
    return;
  }
  // With 2 stored and 1 delivered of 3, the notice includes the counts; with all 3 stored, the
  // title alone is enough.
  if (!err && c.Stored > 0 && c.Delivered + c.Stored == total_) {
    postLocked(sceneStored, notice_text::kStored, c.Delivered > 0 ? c.String() : "");
    return;
  }
  postLocked(sceneFailure, failureTitle(err, lost, c), c.String());
}

}  // namespace murvane::app
