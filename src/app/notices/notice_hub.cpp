/*
 * Queues send events and turns them, one at a time, into toasts backed by stored activation links.
 * post appends under queueMu_; run takes events off on the task's thread and passes them to
 * handle, which applies preferences, scope and duplicate checks, saves a link and calls show.
 * Links are guarded by mu_, a separate lock, so posting does not wait for a file write. catchUp
 * runs before run and uses the same links to tell which delivered batches were already announced.
 */
#include "app/notices/notice_hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/notices/notice_messages.h"
#include "app/records/records_codec.h"
#include "core/crypto.h"
#include "core/files.h"

namespace murvane::app {

namespace fs = std::filesystem;

// Reads nothing from disk. A hub built without openNoticeHub starts with no links, and its first
// save replaces the stored file.
sendNoticeHub::sendNoticeHub(fs::path folder, noticeHubDeps deps)
    : deps_(std::move(deps)), path_(std::move(folder) / kNoticeFile) {}

std::unique_ptr<sendNoticeHub> openNoticeHub(const fs::path& folder, noticeHubDeps deps) {
  auto hub = std::make_unique<sendNoticeHub>(folder, std::move(deps));
  hub->load();
  return hub;
}

int64_t sendNoticeHub::nowSeconds() const { return UnixSeconds(deps_.clock->Now()); }

std::string sendNoticeHub::deviceLabel(const std::string& peer, const config::Config& s) const {
  if (deps_.device) {
    return deps_.device(peer, s);
  }
  return std::string(notice_text::kOtherDevice);
}

// ---- the link store ----

void sendNoticeHub::load() {
  struct stat st {};
  // lstat does not follow a symlink, so one at this path is refused like a pipe or device, and an
  // oversized file is turned away before it is read. Each early return leaves links_ empty and the
  // file as it was.
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kNoticeFileMax || deps_.sealer == nullptr) {
    return;
  }
  auto parsed = readSealedJson(*deps_.sealer, path_, kNoticeFileMax);
  if (!parsed) {
    return;
  }
  auto links = decodeNoticeLinks(*parsed);
  if (!links || links->size() > kNoticeLinksMax) {
    return;
  }
  auto held = lock();
  links_ = std::move(*links);
  // Drops expired and out-of-scope links in memory; the file keeps them until the next save.
  prune(nowSeconds(), deps_.current ? deps_.current() : config::Config{}, held);
}

void sendNoticeHub::prune(int64_t now, const config::Config& s,
                          const std::unique_lock<std::mutex>& held) {
  if (!owns(held)) {
    return;
  }
  std::erase_if(links_, [&](const noticeLink& l) { return !l.valid(now, s); });
}

bool sendNoticeHub::save(const std::unique_lock<std::mutex>& held) {
  if (!owns(held) || deps_.sealer == nullptr) {
    return false;
  }
  // The whole list is sealed and written each time. On failure links_ keeps its content, so a
  // later save can still store it.
  auto sealed = sealJson(*deps_.sealer, WriteJson(noticeLinksJson(links_)));
  if (!sealed || sealed->size() > kNoticeFileMax) {
    return false;
  }
  auto suffix = RandomHex(8);
  if (!suffix) {
    return false;
  }
  fs::path tmp = path_.parent_path() / (std::string(kNoticeTempPrefix) + *suffix);
  return replaceDurably(tmp, path_, *sealed, true).has_value();
}

std::string sendNoticeHub::remember(std::vector<noticeRef> refs, noticeScene scene, int64_t now,
                                    const std::unique_lock<std::mutex>& held) {
  if (!owns(held)) {
    return "";
  }
  auto token = RandomHex(16);
  if (!token) {
    return "";
  }
  // Makes room for one: at exactly kNoticeLinksMax links, one is erased from the front, where the
  // oldest are, and the push below restores the maximum.
  if (links_.size() >= kNoticeLinksMax) {
    links_.erase(links_.begin(), links_.begin() + (links_.size() - kNoticeLinksMax + 1));
  }
  links_.push_back(noticeLink{*token, std::move(refs), now + kNoticeLinkLifetime, scene});
  // An empty token tells the caller that the link is not on disk. The link stays in links_, where
  // it still counts for duplicate checks.
  if (!save(held)) {
    return "";
  }
  return *token;
}

std::optional<noticeLink> sendNoticeHub::find(const std::string& token, const config::Config& s) {
  if (!wellFormedNoticeKey(token)) {
    return std::nullopt;
  }
  int64_t now = nowSeconds();
  std::lock_guard held(mu_);
  for (const auto& l : links_) {
    // Validity is tested at lookup because pruning happens only at certain steps; an expired or
    // out-of-scope link is reported as not found.
    if (l.Token == token && l.valid(now, s)) {
      return l;
    }
  }
  return std::nullopt;
}

std::vector<noticeLink> sendNoticeHub::links() {
  std::lock_guard held(mu_);
  return links_;
}

// ---- events ----

bool sendNoticeHub::post(noticeEvent e) {
  {
    std::lock_guard held(queueMu_);
    // When full, the new event is dropped and the queued ones keep their place.
    if (events_.size() >= kNoticeQueueCapacity) {
      return false;
    }
    events_.push_back(std::move(e));
  }
  queueCv_.notify_one();
  return true;
}

void sendNoticeHub::run(const Context& ctx) {
  // Shared with the callback, so the flag does not depend on run's stack frame.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto id = ctx.OnDone([this, ended] {
    // Only signals: the queue lock is never held by a canceller.
    std::lock_guard held(queueMu_);
    // Set under queueMu_, so it cannot slip in between the waiter's check and its sleep, which
    // would lose the wake-up.
    ended->store(true);
    queueCv_.notify_all();
  });
  for (;;) {
    noticeEvent e;
    {
      std::unique_lock held(queueMu_);
      queueCv_.wait(held, [&] { return ended->load() || !events_.empty(); });
      // Cancellation wins over waiting events: whatever is still queued goes unhandled.
      if (ended->load()) {
        break;
      }
      e = std::move(events_.front());
      events_.pop_front();
    }
    // Called with the queue lock released, so post stays quick while a link is saved or a toast
    // shown.
    handle(e);
  }
  ctx.RemoveOnDone(id);
}

namespace {

bool allowedByPreference(const noticeEvent& e, const config::SendNoticePreferences& p) {
  if (!p.enabled) {
    return false;
  }
  switch (e.scene) {
    case sceneStart:
      // The LAN start notice passes even when start notices are switched off.
      return p.start || e.title == notice_text::kLANStart;
    case sceneFailure:
      return p.failure;
    case sceneStored:
    case sceneDelivered:
      return p.success;
    default:
      return false;
  }
}

bool duplicateOf(const noticeLink& l, const noticeEvent& e) {
  // A delivered link silences every later event of its batch and peer. A stored link silences only
  // another stored event, so "stored, then delivered" gives two toasts and "delivered, then
  // stored" one.
  bool scene = l.Scene == sceneDelivered || (e.scene == sceneStored && l.Scene == sceneStored);
  if (!scene || e.ref.Batch.empty()) {
    return false;
  }
  for (const auto& r : l.Refs) {
    if (r.Batch == e.ref.Batch && r.Peer == e.ref.Peer) {
      return true;
    }
  }
  return false;
}

}  // namespace

void sendNoticeHub::handle(const noticeEvent& e) {
  config::Config s = deps_.current ? deps_.current() : config::Config{};
  auto prefs = s.SendNotices();
  bool keyed = !e.ref.Key.empty();
  if (keyed && !e.ref.valid(s)) {
    return;
  }
  int64_t now = nowSeconds();
  if (e.scene == sceneUpdate) {
    auto held = lock();
    bool replaced = false;
    for (auto& l : links_) {
      // An update fills in a batch that was unknown when the toast was made. Links over several
      // batches are skipped, and a link that already has a batch is not changed again.
      if (l.Refs.size() != 1) {
        continue;
      }
      const auto& r = l.Refs.front();
      if (r.Key == e.ref.Key && r.Peer == e.ref.Peer && r.Group == e.ref.Group && r.Batch.empty() &&
          l.valid(now, s)) {
        l.Refs.front() = e.ref;
        replaced = true;
      }
    }
    if (replaced) {
      (void)save(held);
    }
    return;
  }
  bool allowed = allowedByPreference(e, prefs);
  // A delivered event goes on even when its toast is not wanted: its link must be recorded, or
  // catchUp would announce the batch at the next start.
  if (!allowed && e.scene != sceneDelivered) {
    return;
  }
  std::string text;
  if (!keyed) {
    text = e.status;
  } else {
    text = fmt::format("{} · {} {} 项", deviceLabel(e.ref.Peer, s), e.kind, e.total);
    if (!e.status.empty()) {
      text += "\n" + e.status;
    }
  }
  std::string token;
  if (keyed) {
    // The duplicate check and the new link share one hold of mu_, which ends before show is
    // called. If saving fails, the toast still appears, with an empty token.
    auto held = lock();
    prune(now, s, held);
    for (const auto& l : links_) {
      if (duplicateOf(l, e)) {
        return;
      }
    }
    token = remember({e.ref}, e.scene, now, held);
  }
  if (allowed && deps_.show) {
    deps_.show(e.title, text, prefs.sound, token);
  }
}

void sendNoticeHub::catchUp(deliveryShelf* shelf) {
  if (shelf == nullptr) {
    return;
  }
  config::Config s = deps_.current ? deps_.current() : config::Config{};
  auto prefs = s.SendNotices();
  WallTime nowTime = deps_.clock->Now();
  int64_t now = UnixSeconds(nowTime);

  // The shelf's records and claims copied under its own lock, released
  // before mu_. A claimed record belongs to a send or an action that is
  // still running: it announces its own end.
  std::vector<delivery> copies;
  std::set<std::string> claimed;
  {
    auto held = shelf->lock();
    copies = shelf->recordsLocked(held);
    claimed = shelf->claimsLocked(held);
  }
  std::vector<delivery> records;
  for (auto& d : copies) {
    // Empty records are dropped here because all_of is true for an empty list and would pass them
    // as delivered.
    if (claimed.contains(d.ID) || !d.valid(s) || !wellFormedNoticeKey(d.NoticeID) ||
        d.Items.empty()) {
      continue;
    }
    bool all = std::all_of(d.Items.begin(), d.Items.end(),
                           [](const deliveryFile& f) { return f.State == kItemDelivered; });
    if (all) {
      records.push_back(std::move(d));
    }
  }
  if (records.empty()) {
    return;
  }
  std::set<std::string> sentRecently;
  if (deps_.history != nullptr) {
    // The same span as a link's lifetime: once an announcement's link has expired, history entries
    // from before it are too old as well, so the batch is not announced again. Without a history
    // nothing qualifies.
    auto cutoff = nowTime - std::chrono::seconds(kNoticeLinkLifetime);
    for (const auto& en : deps_.history->snapshot().entries) {
      if (en.Sending && en.At && *en.At > cutoff) {
        sentRecently.insert(en.Batch);
      }
    }
  }
  std::string token;
  std::string text;
  {
    auto held = lock();
    prune(now, s, held);
    std::set<std::string> announced;
    for (const auto& l : links_) {
      if (l.Scene != sceneDelivered) {
        continue;
      }
      for (const auto& r : l.Refs) {
        announced.insert(r.Batch);
      }
    }
    std::vector<noticeRef> refs;
    int64_t files = 0;
    for (const auto& d : records) {
      if (refs.size() >= kNoticeLinksMax) {
        break;
      }
      if (announced.contains(d.ID) || !sentRecently.contains(d.ID)) {
        continue;
      }
      noticeRef r = makeNoticeRef(d.Scope.Peer, d.NoticeID, s);
      r.Batch = d.ID;
      r.Tracked = true;
      refs.push_back(std::move(r));
      files += static_cast<int64_t>(d.Items.size());
    }
    if (refs.empty()) {
      return;
    }
    if (refs.size() == 1) {
      text = fmt::format("{} · 文件 {} 项", deviceLabel(refs.front().Peer, s), files);
    } else {
      // Two batches of 3 and 4 files share one toast, "2 批 · 文件 7 项", and one token for both.
      text = fmt::format("{} 批 · 文件 {} 项", refs.size(), files);
    }
    token = remember(std::move(refs), sceneDelivered, now, held);
  }
  // Tested after remember, so batches found while notices are off count as announced and do not
  // turn up later. Unlike in handle, an empty token means no toast.
  if (!prefs.enabled || !prefs.success || token.empty() || !deps_.show) {
    return;
  }
  deps_.show(std::string(notice_text::kCatchUpTitle), text, prefs.sound, token);
}

// ---- the task ----

noticeTask::noticeTask(sendNoticeHub& hub, Context ctx, std::shared_ptr<Latch> ready,
                       deliveryShelf* shelf) {
  // A child context lets the destructor end this task without cancelling the caller's context.
  auto [child, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::thread([&hub, child = child, ready = std::move(ready), shelf] {
    if (ready) {
      WaitAny({ready.get(), &child.Done()});
    }
    // The wait also returns on cancellation; if both have happened, cancellation wins and nothing
    // is announced.
    if (!child.Alive()) {
      return;
    }
    hub.catchUp(shelf);
    hub.run(child);
  });
}

noticeTask::~noticeTask() {
  // Cancel before joining, or run would wait for events forever. A catchUp already under way is
  // not interrupted, so the join lasts until it returns.
  cancel_();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace murvane::app
