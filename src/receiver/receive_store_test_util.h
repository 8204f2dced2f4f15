// Test-only: the receive store of a receiving device as the tunnel, relay
// download and relay process tests build it: staging in a folder, an
// in-memory clipboard behind the Windows clipboard layer, the echo guard,
// an executor with the task registry of receives on it, and the aggregator
// over all of them.
//
//   class MyDevice : public receiver::testing::ReceiveStore {
//     MyDevice() { OpenReceiveStore(dir / "staging", [this] { return store->Get(); }); }
//     ~MyDevice() { aggregator->Close(); }   // before what getConfig reads goes
//   };
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/executor.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"
#include "transfer/task.h"

namespace murvane::receiver::testing {

// Opened in two steps, so that a device whose settings live in members of
// its own can hold the store as a base and open it once those are made.
class ReceiveStore {
 public:
  ReceiveStore() = default;
  ~ReceiveStore() {
    if (aggregator) {
      aggregator->Close();
    }
  }
  ReceiveStore(const ReceiveStore&) = delete;
  ReceiveStore& operator=(const ReceiveStore&) = delete;

  // Makes the staging under stagingDir (throws when it cannot), the
  // clipboard and the aggregator, which reads the settings through
  // getConfig and tells onDelivered (when given) of every delivery.
  void OpenReceiveStore(const std::filesystem::path& stagingDir,
                        std::function<config::Config()> getConfig,
                        std::function<void(const DeliveryEvent&)> onDelivered = nullptr) {
    auto made = NewStaging(stagingDir);
    if (!made) {
      throw std::runtime_error("staging: " + made.error().message());
    }
    staging = std::move(*made);
    memory = std::make_shared<platform::MemoryClipboard>();
    clip = std::make_shared<clipboard::WinClipboard>(memory, SystemClock());
    AggregatorOptions ao;
    ao.cache = staging.get();
    ao.clip = clip;
    ao.echoGuard = &guard;
    ao.getConfig = std::move(getConfig);
    ao.onDelivered = std::move(onDelivered);
    ao.executor = &executor;
    aggregator = NewAggregator(ao);
  }

  std::unique_ptr<Staging> staging;
  std::shared_ptr<platform::MemoryClipboard> memory;
  std::shared_ptr<clipboard::WinClipboard> clip;
  clipboard::EchoGuard guard{std::chrono::seconds(6), SystemClock()};
  Executor executor{4};
  transfer::Registry registry{SystemClock(), executor};
  std::shared_ptr<Aggregator> aggregator;
};

}  // namespace murvane::receiver::testing
