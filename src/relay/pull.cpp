#include "relay/pull.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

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
constexpr size_t kCompletedMax = 256;
constexpr size_t kCompletedCut = 128;

// "^[a-zA-Z0-9_-]{1,128}$": what the log line may show of a server's id.
bool ValidTransferID(const std::string& id) {
  if (id.empty() || id.size() > 128) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_' || ch == '-';
  });
}

}  // namespace

int64_t chunkCount(int64_t size) { return (size - 1) / kRelayChunkBytes + 1; }

std::string pullKey::text() const {
  // Lengths first, so that no two field lists give the same text.
  std::string out;
  for (const std::string* f : {&server, &from, &to, &id}) {
    out += std::to_string(f->size()) + ":" + *f + "|";
  }
  out += HexEncode(group);
  return out;
}

pullKey newPullKey(const std::string& serverURL, const std::string& token,
                   const protocol::TransferMeta& item) {
  pullKey k;
  k.server = TrimTrailingSlashes(serverURL);
  k.from = item.from_device_id;
  k.to = item.to_device_id;
  k.id = item.transfer_id;
  k.group = Sha256(token);
  return k;
}

Result<std::unique_ptr<relayPull>> newRelayPull(const Context& ctx, Client& client,
                                                const config::Config& cfg,
                                                const protocol::TransferMeta& item) {
  auto p = std::make_unique<relayPull>();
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
  p->base =
      TrimTrailingSlashes(cfg.ServerURL) + "/api/v2/relay/" + EscapePathSegment(item.transfer_id);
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

murvane::Status relayPull::wait(const Context& waitCtx) {
  MonoTime started = client->clock().Monotonic();
  if (waitStarted) {
    waitStarted();
  }
  auto st = task.Wait(waitCtx);
  if (!st) {
    return st;
  }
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
  if (!path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    path.clear();
  }
  if (delivered) {
    client->recordCompletedPull(newPullKey(server, token, meta));
  }
}

void Client::recordCompletedPull(const pullKey& key) {
  MonoTime now = clock_->Monotonic();
  std::unique_lock lock(mu_);
  completedPull_[key.text()] = now;
  if (completedPull_.size() > kCompletedMax) {
    std::erase_if(completedPull_, [&](const auto& e) { return now - e.second >= kCompletedFor; });
  }
  if (completedPull_.size() > kCompletedMax) {
    // The table's own order: any entry may go, the new one included.
    auto it = completedPull_.begin();
    while (completedPull_.size() > kCompletedCut && it != completedPull_.end()) {
      it = completedPull_.erase(it);
    }
  }
}

size_t Client::completedPulls() const {
  std::shared_lock lock(mu_);
  return completedPull_.size();
}

bool Client::pullCompleted(const pullKey& key) const {
  std::shared_lock lock(mu_);
  auto it = completedPull_.find(key.text());
  return it != completedPull_.end() && clock_->Monotonic() - it->second < kCompletedFor;
}

void Client::enterInFlight(const pullKey& key, relayPull* pull) {
  std::unique_lock lock(mu_);
  inFlightPull_[key.text()] = pull;
}

void Client::leaveInFlight(const pullKey& key) {
  std::unique_lock lock(mu_);
  inFlightPull_.erase(key.text());
}

void Client::cancelRefusedPulls(const config::Config& cfg) {
  std::shared_lock lock(mu_);
  for (const auto& [key, pull] : inFlightPull_) {
    if (!pull->allowed(cfg)) {
      pull->cancel();
    }
  }
}

// The download itself is not built yet: an announced item that passes the
// session's checks is logged once and stays on the server.
void Client::pullTransfer(const Context& ctx, const config::Config& cfg,
                          protocol::TransferMeta item) {
  (void)ctx;
  item.GroupGeneration = cfg.GroupGeneration;
  config::Config now = opts_.GetConfig ? opts_.GetConfig() : config::Config{};
  if (now.GroupGeneration != cfg.GroupGeneration) {
    return;
  }
  if (item.to_device_id != cfg.DeviceID || !ValidTransferID(item.transfer_id) ||
      !relayAllowed(cfg, item)) {
    return;
  }
  static std::mutex seenMu;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(seenMu);
    if (seen.size() >= 1024) {
      seen.clear();
    }
    if (!seen.insert(item.transfer_id).second) {
      return;
    }
  }
  logf("relay item " + item.transfer_id + ": download not built");
}

}  // namespace murvane::relay
