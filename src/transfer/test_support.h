// A registry on a fake clock with its own executor, and helpers that reach
// the lock-held internals, for the tests of this module.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/executor.h"
#include "transfer/registry_internal.h"
#include "transfer/task.h"

namespace murvane::transfer::testing {

inline Receipt MakeReceipt(std::string mode, std::string transferID = "",
                           bool peerConfirmed = false, std::string historyText = "") {
  Receipt r;
  r.Mode = std::move(mode);
  r.TransferID = std::move(transferID);
  r.PeerConfirmed = peerConfirmed;
  r.HistoryText = std::move(historyText);
  return r;
}

class RegistryFixture : public ::testing::Test {
 public:
  // Declared in this order so the registry goes first, then the executor
  // waits for callbacks still running, then the clock goes.
  FakeClock clock;
  Executor executor{8};
  Registry reg{clock, executor};

  Task Send(const std::string& batch, int64_t index, const std::string& peerID = "peer-a",
            int64_t size = 100, const std::string& localID = "me") {
    return reg.BeginForPeer(batch, index, 2, "item", "Phone", size, true, peerID, localID);
  }
  Task Recv(const std::string& batch, int64_t index, const std::string& peerID = "peer-a",
            int64_t size = 100, const std::string& localID = "me") {
    return reg.BeginForPeer(batch, index, 2, "item", "Phone", size, false, peerID, localID);
  }

  // Runs fn(locked, task state) with the registry lock held.
  template <typename F>
  auto Locked(const Task& t, F fn) {
    internal::Locked l(*reg.core());
    return fn(l, *t.internalState());
  }
  template <typename F>
  auto Locked(F fn) {
    internal::Locked l(*reg.core());
    return fn(l);
  }

  // A report from the peer, as the control exchange applies it.
  void Remote(const Task& t, std::string_view state) {
    internal::Locked l(*reg.core());
    internal::Change(l, t.internalState(), state, true);
  }
  void RemoteGroup(const Task& t, std::string_view group, bool peerCancelledBatch = false) {
    internal::Locked l(*reg.core());
    internal::ApplyRemoteGroup(l, t.internalState(), group, peerCancelledBatch);
  }
  // Puts a task under a LAN control state.
  std::shared_ptr<internal::LanControlState> Lan(const Task& t) {
    internal::Locked l(*reg.core());
    auto& state = *t.internalState();
    state.lan = std::make_shared<internal::LanControlState>();
    return state.lan;
  }
  std::string Group(const Task& t) {
    internal::Locked l(*reg.core());
    return t.internalState()->groupCommand;
  }
  size_t CountUnder(const std::string& id) {
    internal::Locked l(*reg.core());
    auto it = reg.core()->taskIndex.find(id);
    return it == reg.core()->taskIndex.end() ? 0 : it->second.size();
  }
  bool Indexed(const Task& t) {
    internal::Locked l(*reg.core());
    return internal::Current(l, t.internalState());
  }
};

}  // namespace murvane::transfer::testing
