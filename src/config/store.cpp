#include "config/store.h"

#include <utility>

#include "config/peer_groups.h"

namespace murvane::config {

// One registered listener. `newest` is the number of the newest update this
// listener was handed; `pending` holds a configuration that arrived while
// another thread was running the listener. The slot's mutex is never held
// while the listener runs, so a listener may update the store itself.
struct Store::ListenerSlot {
  explicit ListenerSlot(Listener f) : fn(std::move(f)) {}

  const Listener fn;
  std::mutex mu;
  uint64_t newest = 0;
  std::shared_ptr<const Config> pending;
  bool delivering = false;
};

Store::Store(std::filesystem::path path, Config cfg)
    : path_(std::move(path)), cfg_(std::move(cfg)) {}

Config Store::Get() const {
  std::shared_lock lk(mu_);
  return cfg_.clone();
}

Config Store::Network() const { return NetworkConfig(Get()); }

Result<Config> Store::Update(const std::function<void(Config&)>& fn) {
  return updateIf([&](Config& c) {
    fn(c);
    return true;
  });
}

Result<Config> Store::updateIf(const std::function<bool(Config&)>& fn) {
  // Declared in lock order, so they are released mu_ first, then GroupLock.
  std::unique_lock group(GroupLock);
  std::unique_lock lk(mu_);

  Config next = cfg_.clone();
  if (!fn(next)) {
    return cfg_.clone();
  }
  if (auto st = next.Normalize(); !st) {
    return Fail(st.error());
  }
  const bool token_changed = next.Token != cfg_.Token;
  const bool device_changed = next.DeviceID != cfg_.DeviceID;
  next.ReceiptEpoch = cfg_.ReceiptEpoch;
  if (token_changed || device_changed) {
    ++next.ReceiptEpoch;
  } else {
    updatePeerVersions(next, cfg_);
  }
  validatePullSource(next);

  if (auto st = SaveToPath(path_, next); !st) {
    return Fail(st.error());
  }

  next.GroupGeneration = cfg_.GroupGeneration;
  if (token_changed || (!cfg_.WindowsGroup.empty() && device_changed)) {
    ++next.GroupGeneration;
  }
  cfg_ = next.clone();
  const uint64_t seq = ++seq_;
  std::vector<std::shared_ptr<ListenerSlot>> listeners = listeners_;
  lk.unlock();
  group.unlock();

  auto shared = std::make_shared<const Config>(next);
  for (const auto& slot : listeners) {
    Deliver(*slot, seq, shared);
  }
  return next;
}

// Hands update seq to one listener without ever waiting for another thread:
// an update older than one the listener already has is dropped; when another
// thread is running the listener, the configuration is left for that thread,
// which runs the listener again with the newest one before it lets go.
void Store::Deliver(ListenerSlot& slot, uint64_t seq, const std::shared_ptr<const Config>& cfg) {
  std::unique_lock lk(slot.mu);
  if (seq <= slot.newest) {
    return;
  }
  slot.newest = seq;
  slot.pending = cfg;
  if (slot.delivering) {
    return;
  }
  slot.delivering = true;
  while (slot.pending) {
    std::shared_ptr<const Config> current = std::move(slot.pending);
    slot.pending.reset();
    lk.unlock();
    try {
      slot.fn(current->clone());
    } catch (...) {
      lk.lock();
      slot.delivering = false;
      throw;
    }
    lk.lock();
  }
  slot.delivering = false;
}

void Store::OnChange(Listener listener) {
  std::unique_lock lk(mu_);
  listeners_.push_back(std::make_shared<ListenerSlot>(std::move(listener)));
}

TaskbarOptionsResult Store::TaskbarOptions() const {
  std::shared_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) {
    return {};
  }
  return {cfg_.TaskbarScope, cfg_.TaskbarColor, true};
}

}  // namespace murvane::config
