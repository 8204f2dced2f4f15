// Store: the one owner of the current configuration and of config.json.
//
// Readers get deep copies (Get, Network). Every change goes through Update or
// updateIf, which hold GroupLock and then the store's own lock exclusively
// from the copy to the stored result: they normalise, keep the identity
// counters (ReceiptEpoch, GroupGeneration), save the file and only then make
// the result current. Listeners run afterwards, outside the locks, each with
// its own copy; a listener may read or update the store.
//
//   auto opened = config::OpenStore(path, config::PortableConfigPath());
//   if (!opened) return Fail(opened.error());
//   auto next = opened->store->Update([](config::Config& c) { c.Theme = "dark"; });
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/rw_lock.h"
#include "core/result.h"

namespace murvane::config {

using Listener = std::function<void(Config)>;

struct TaskbarOptionsResult {
  std::string scope;
  std::string color;
  bool ok = false;
};

class Store {
 public:
  Store(std::filesystem::path path, Config cfg);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Held exclusively by every update for its whole read-modify-write-save.
  // Others take it shared (never twice on one thread) to keep the
  // configuration, and with it the pairing group, from changing under work
  // that depends on it. Lock order: GroupLock, then the store's own lock.
  RwLock GroupLock;

  // A deep copy of the current configuration.
  [[nodiscard]] Config Get() const;
  // Get passed through NetworkConfig.
  [[nodiscard]] Config Network() const;

  // updateIf with a function that always applies.
  [[nodiscard]] Result<Config> Update(const std::function<void(Config&)>& fn);
  // Runs fn on a copy under both locks; fn must not call the store. When fn
  // returns false nothing is saved, no listener runs and the current
  // configuration is returned. On a save failure the store keeps its
  // configuration and counters, no listener runs and the error is returned
  // (the current configuration stays readable through Get).
  [[nodiscard]] Result<Config> updateIf(const std::function<bool(Config&)>& fn);

  // Adds a listener, called after every later successful update. When two
  // updates race, a listener is never handed an older configuration after
  // a newer one: the older notice is dropped.
  void OnChange(Listener listener);

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

  // The taskbar scope and colour without waiting: not ok while an update
  // holds the store's lock.
  [[nodiscard]] TaskbarOptionsResult TaskbarOptions() const;

 private:
  struct ListenerSlot;
  static void Deliver(ListenerSlot& slot, uint64_t seq, const std::shared_ptr<const Config>& cfg);

  mutable std::shared_mutex mu_;  // guards cfg_, listeners_ and seq_
  const std::filesystem::path path_;
  Config cfg_;
  std::vector<std::shared_ptr<ListenerSlot>> listeners_;
  uint64_t seq_ = 0;  // number of the last successful update
};

struct OpenedStore {
  std::unique_ptr<Store> store;
  // True only when a new default configuration was made and saved.
  bool created = false;
};

// Loads path, importing portable_path (when non-empty and different) or
// creating a default configuration when path does not exist.
[[nodiscard]] Result<OpenedStore> OpenStore(const std::filesystem::path& path,
                                            const std::filesystem::path& portable_path);

// Normalises a copy of cfg and writes it to path (mode 0600, folder 0700)
// through path + ".tmp", so that a crash never leaves a half-written file.
[[nodiscard]] Status SaveToPath(const std::filesystem::path& path, const Config& cfg);

}  // namespace murvane::config
