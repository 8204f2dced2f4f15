/*
 * Builds the record of one relay download, decides whether it may still go on, and keeps the
 * client's tables of in-flight, completed and refused items. An announced item enters through
 * admitNewPull, which builds the record and lets admitPull check the tables and enter it under one
 * lock. While it runs, wait and allowed hold the settings it started with against the current
 * ones. At its end cleanup notes a delivered item as completed, with its receipt if that is still
 * unconfirmed, and resendReceipt sends that receipt when the item is announced again. The tables
 * share mu_ and are keyed by pullKey::text().
 */
#include "relay/pull.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "config/config.h"
#include "core/encoding.h"
#include "relay/client.h"
#include "relay/internal.h"
#include "relay/messages.h"

namespace murvane::relay {

using namespace std::chrono_literals;

const Error errRelayWaiting = Error::Sentinel(std::string(kMsgRelayWaiting));
const Error errRelaySessionInvalid = Error::Sentinel(std::string(kMsgRelaySessionInvalid));

Error relayError(const Error& kind, const std::string& detail) {
  return Error::WithCause(kind.message() + "：" + detail, kind);
}

namespace {

constexpr Duration kCompletedFor = 600s;
// Going above this starts the sweep. Cutting to 128 and not just to 256 leaves room for 128 more
// entries before the next one.
constexpr size_t kCompletedMax = 256;
constexpr size_t kCompletedCut = 128;
// The server keeps an undelivered item for up to a day.
constexpr Duration kRefusedFor = 24h;
constexpr size_t kRefusedMax = 256;
constexpr size_t kRefusedCut = 128;

}  // namespace

// Rounds up without adding to size, which could overflow: 524289 gives 524288 / 524288 + 1 = 2.
// For size 0 the division truncates -1 / 524288 to 0, so an empty item still has one chunk.
int64_t chunkCount(int64_t size) { return (size - 1) / kRelayChunkBytes + 1; }

std::string pullKey::text() const {
  // Lengths first, so that no two field lists give the same text.
  std::string out;
  for (const std::string* f : {&server, &from, &to, &id}) {
    out += std::to_string(f->size()) + ":" + *f + "|";
  }
  // Needs no length in front: a SHA-256 digest is always 64 hex digits.
  out += HexEncode(group);
  return out;
}

pullKey newPullKey(const std::string& serverURL, const std::string& token,
                   const protocol::TransferMeta& item) {
  pullKey k;
  k.server = std::string(config::TrimTrailingSlashes(serverURL));
  k.from = item.from_device_id;
  k.to = item.to_device_id;
  k.id = item.transfer_id;
  // Keeps the token itself out of the table keys, while items of the same id under two tokens
  // still get two keys.
  k.group = Sha256(token);
  return k;
}

Result<std::unique_ptr<relayPull>> newRelayPull(const Context& ctx, Client& client,
                                                const config::Config& cfg,
                                                const protocol::TransferMeta& item) {
  auto p = std::make_unique<relayPull>();
  // A context of its own lets one download be cancelled without touching the caller's or its
  // neighbours'.
  auto [child, cancel] = WithCancel(ctx);
  p->ctx = child;
  p->cancel = cancel;
  if (item.relay_v == 2) {
    // A failed draw fails the record: nothing may be requested with an
    // empty or predictable pull id.
    auto id = RandomHex(16);
    if (!id) {
      cancel();
      return Fail(id.error());
    }
    p->pullID = *id;
  }
  p->client = &client;
  p->base = std::string(config::TrimTrailingSlashes(cfg.ServerURL)) + "/api/v2/relay/" +
            EscapePathSegment(item.transfer_id);
  // Kept with any trailing "/", unlike base: allowed compares it with the setting character by
  // character.
  p->server = cfg.ServerURL;
  p->token = cfg.Token;
  p->meta = item;
  p->local = item;
  p->count = chunkCount(item.size);
  p->digest = std::make_unique<Sha256Hasher>();
  p->retryWindow = 90s;
  p->lastProgress = client.clock().Monotonic();
  return p;
}

bool relayPull::allowed(const config::Config& cfg) const {
  // An item without a generation is refused outright, so a missing value can't pass for a match.
  if (!meta.GroupGeneration || cfg.GroupGeneration != *meta.GroupGeneration) {
    return false;
  }
  if (server != cfg.ServerURL || token != cfg.Token) {
    return false;
  }
  if (cfg.DeviceID != meta.to_device_id) {
    return false;
  }
  return client->relayAllowed(cfg, meta);
}

// Blocks while the task is paused, then asks the gate with settings read after the pause, so a
// change made meanwhile still stops the download. A refusal cancels the whole record, not just
// this step.
murvane::Status relayPull::wait(const Context& waitCtx) {
  MonoTime started = client->clock().Monotonic();
  if (waitStarted) {
    waitStarted();
  }
  auto st = task.Wait(waitCtx);
  if (!st) {
    return st;
  }
  // Shifts the mark by the time spent here: with the last progress 10 s before a pause of 120 s,
  // it is still 10 s back afterwards, and the retry window has lost nothing.
  lastProgress += client->clock().Monotonic() - started;
  config::Config now = client->opts().GetConfig ? client->opts().GetConfig() : config::Config{};
  if (allowed(now)) {
    return Ok();
  }
  cancel();
  return Fail(ErrContextCanceled);
}

void relayPull::cleanup() {
  if (file && file->is_open()) {
    (void)file->Close();
  }
  // publish clears path once the store has the file, so a path still set names a temporary file
  // that nobody else will remove.
  if (!path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    path.clear();
  }
  // Undelivered items are not remembered here, so a later announcement can start them again.
  if (delivered) {
    std::shared_ptr<pendingReceipt> receipt;
    if (unconfirmed) {
      receipt = std::make_shared<pendingReceipt>(*unconfirmed);
    }
    client->recordCompletedPull(newPullKey(server, token, meta), std::move(receipt));
  }
}

void Client::recordCompletedPull(const pullKey& key, std::shared_ptr<pendingReceipt> receipt) {
  MonoTime now = clock_->Monotonic();
  std::unique_lock lock(mu_);
  completedPull_[key.text()] = completedEntry{.at = now, .receipt = std::move(receipt)};
  if (completedPull_.size() > kCompletedMax) {
    std::erase_if(completedPull_,
                  [&](const auto& e) { return now - e.second.at >= kCompletedFor; });
  }
  if (completedPull_.size() > kCompletedMax) {
    // The table's own order: any entry may go, the new one included.
    auto it = completedPull_.begin();
    while (completedPull_.size() > kCompletedCut && it != completedPull_.end()) {
      it = completedPull_.erase(it);
    }
  }
}

void Client::recordRefusedPull(const pullKey& key) {
  MonoTime now = clock_->Monotonic();
  std::unique_lock lock(mu_);
  refusedPull_[key.text()] = now;
  if (refusedPull_.size() > kRefusedMax) {
    std::erase_if(refusedPull_, [&](const auto& e) { return now - e.second >= kRefusedFor; });
  }
  // Still full: the oldest go, so that an item refused long ago shows at
  // worst once more.
  if (refusedPull_.size() > kRefusedMax) {
    std::vector<std::pair<MonoTime, std::string>> byAge;
    byAge.reserve(refusedPull_.size());
    for (const auto& [k, at] : refusedPull_) {
      byAge.emplace_back(at, k);
    }
    std::sort(byAge.begin(), byAge.end());
    // With 257 entries this erases indexes 0 to 128 and leaves the 128 youngest. Adding to i
    // avoids an unsigned subtraction that could wrap.
    for (size_t i = 0; i + kRefusedCut < byAge.size(); ++i) {
      refusedPull_.erase(byAge[i].second);
    }
  }
}

bool Client::pullRefused(const pullKey& key) const {
  std::shared_lock lock(mu_);
  auto it = refusedPull_.find(key.text());
  return it != refusedPull_.end() && clock_->Monotonic() - it->second < kRefusedFor;
}

size_t Client::completedPulls() const {
  std::shared_lock lock(mu_);
  return completedPull_.size();
}

bool Client::pullCompleted(const pullKey& key) const {
  std::shared_lock lock(mu_);
  auto it = completedPull_.find(key.text());
  return it != completedPull_.end() && clock_->Monotonic() - it->second.at < kCompletedFor;
}

// Looks up and enters under one lock, so two announcements of one item can't both get in. The
// table keeps the bare pointer: the record has to outlive its entry, which leaveInFlight removes.
Client::Admission Client::admitPull(const pullKey& key, relayPull* pull) {
  MonoTime now = clock_->Monotonic();
  std::unique_lock lock(mu_);
  std::string k = key.text();
  if (inFlightPull_.count(k) != 0) {
    return Admission::InFlight;
  }
  if (auto it = refusedPull_.find(k); it != refusedPull_.end()) {
    if (now - it->second < kRefusedFor) {
      return Admission::Refused;
    }
    refusedPull_.erase(it);
  }
  if (auto it = completedPull_.find(k); it != completedPull_.end()) {
    if (now - it->second.at < kCompletedFor) {
      return Admission::Completed;
    }
    completedPull_.erase(it);
  }
  inFlightPull_[k] = pull;
  return Admission::Entered;
}

Result<admittedPull> Client::admitNewPull(const Context& ctx, const config::Config& cfg,
                                          const protocol::TransferMeta& item) {
  admittedPull admitted;
  admitted.key = newPullKey(cfg.ServerURL, cfg.Token, item);
  // Built before the tables are asked, because admitPull stores the record's address. A record
  // that isn't entered is cancelled and dropped below.
  auto made = newRelayPull(WithClock(ctx, *clock_), *this, cfg, item);
  if (!made) {
    return Fail(made.error());
  }
  admitted.pull = std::move(*made);
  admitted.admission = admitPull(admitted.key, admitted.pull.get());
  switch (admitted.admission) {
    case Admission::InFlight:
    case Admission::Refused:
      admitted.pull->cancel();
      admitted.pull.reset();
      break;
    case Admission::Completed:
      admitted.pull->cancel();
      // Takes the caller's ctx, since the record's own has just been cancelled.
      resendReceipt(ctx, admitted.key);
      admitted.pull.reset();
      break;
    case Admission::Entered:
      break;
  }
  return admitted;
}

Deferred Client::openReceiveGuard(const protocol::TransferMeta& meta) {
  receiver::EndFunc release;
  if (auto* tracker = dynamic_cast<receiver::ReceiveTracker*>(opts_.Ingestor.get())) {
    release = tracker->BeginReceive(meta);
  }
  // With an Ingestor that is no ReceiveTracker release stays empty, and the guard does nothing at
  // its end.
  return Deferred([release = std::move(release)] {
    if (release) {
      release();
    }
  });
}

void Client::resendReceipt(const Context& ctx, const pullKey& key) {
  std::shared_ptr<pendingReceipt> receipt;
  {
    // Taken out, so that two announcements at once send it once.
    std::unique_lock lock(mu_);
    auto it = completedPull_.find(key.text());
    if (it == completedPull_.end() || !it->second.receipt) {
      return;
    }
    receipt = std::move(it->second.receipt);
  }
  // Sent without the lock, so a slow server doesn't block the tables.
  auto st = sendPendingReceipt(*this, ctx, *receipt);
  if (st) {
    logf("relay " + receipt->meta.transfer_id + " receipt confirmed");
    return;
  }
  logf("relay " + receipt->meta.transfer_id +
       " published, receipt unconfirmed: " + st.error().message());
  std::unique_lock lock(mu_);
  // Looked up afresh, as the entry may have been dropped or given another receipt during the send.
  // In both cases this receipt is let go.
  auto it = completedPull_.find(key.text());
  if (it != completedPull_.end() && !it->second.receipt) {
    it->second.receipt = std::move(receipt);
  }
}

void Client::enterInFlight(const pullKey& key, relayPull* pull) {
  std::unique_lock lock(mu_);
  inFlightPull_[key.text()] = pull;
}

void Client::leaveInFlight(const pullKey& key) {
  std::unique_lock lock(mu_);
  inFlightPull_.erase(key.text());
}

// Concerns the in-flight table, not refusedPull_: it stops the downloads whose gate fails under
// cfg. Holding the lock keeps leaveInFlight from removing an entry during the walk.
void Client::cancelRefusedPulls(const config::Config& cfg) {
  std::shared_lock lock(mu_);
  for (const auto& [key, pull] : inFlightPull_) {
    if (!pull->allowed(cfg)) {
      pull->cancel();
    }
  }
}

}  // namespace murvane::relay
