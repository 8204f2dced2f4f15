// Benchmark (built on demand: ninja desktop_bench; run ./desktop_bench): the
// "snapshot" poll the page sends every 650 ms, with 200 devices, 1,000
// transfer tasks and 20 receive records: the time to build the answer, to
// encode it as the channel writes it, and its size in bytes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/peers/peer_book.h"
#include "app/send/send_flow.h"
#include "core/executor.h"
#include "desktop/channel.h"
#include "desktop/handler.h"

using namespace murvane;
namespace fs = std::filesystem;

// Fills a store, a task registry and a roster with made-up data, then sends the same "snapshot"
// command through the real handler kRounds times. The time is averaged over all rounds, the first
// included; the size is that of the last round.
int main() {
  constexpr int kDevices = 200;
  constexpr int kTasks = 1000;
  constexpr int kRounds = 50;

  // mkdtemp replaces the six X in place, so it needs this writable string, which holds the
  // folder's real name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "murvane-snapshot-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;

  auto cfg = config::DefaultConfig();
  if (!cfg) return 1;
  cfg->DeviceID = "win-bench";
  cfg->Token = "bench-token";
  cfg->ServerURL = "https://relay.example:8443";
  std::vector<protocol::DeviceInfo> devices;
  for (int i = 0; i < kDevices; ++i) {
    // The same id keys the peer, its route, its alias and the device record, so each row finds its
    // data in all four.
    const std::string id = "device-" + std::to_string(i);
    config::PeerState p;
    p.Version = 1;
    p.Added = true;
    p.Name = "Device " + std::to_string(i);
    cfg->WindowsPeers[id] = p;
    // With 200 devices the last number runs from 1 to 200, so no two share a route.
    cfg->Routes[id].Address = "10.0.0." + std::to_string(i % 250 + 1) + ":18443";
    cfg->Aliases[id] = "note " + std::to_string(i);
    protocol::DeviceInfo d;
    d.device_id = id;
    d.name = p.Name;
    // Gives 100 devices online and 67 found on the LAN, in overlapping groups.
    d.online = i % 2 == 0;
    d.LANFound = i % 3 == 0;
    d.LANDiscovery = std::chrono::milliseconds(i % 40 + 1);
    devices.push_back(d);
  }
  config::Store store(dir / "config.json", *cfg);

  Executor executor(2);
  transfer::Registry registry(SystemClock(), executor);
  std::vector<transfer::Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Batches of ten: task 237 becomes index 7 of batch-23, which makes 100 batches in all.
    tasks.push_back(registry.BeginForPeer("batch-" + std::to_string(i / 10), i % 10, 10,
                                          "file-" + std::to_string(i) + ".bin", "Device", 1 << 20,
                                          true, "device-1", "win-bench"));
  }
  auto book = app::openPeerBook({}, store.Network());
  app::windowsSends sends;
  sends.store = &store;
  sends.book = book.get();
  sends.senderOptions.Registry = &registry;

  std::vector<lan::ReceiveCard> cards;
  // Twice as many cards as kSnapshotReceiveCards, so the cap is part of what is measured.
  for (int i = 0; i < 40; ++i) {
    cards.push_back({.Key = std::to_string(100000000000 + i),
                     .Total = 3,
                     .Saved = 1,
                     .Revision = std::string(32, 'r')});
  }

  desktop::handlerArgs a;
  a.store = &store;
  a.appData = dir;
  a.desktop.sends = &sends;
  // Captured by reference, as the roster is below: both vectors are declared before the handler
  // and so outlive it.
  a.desktop.received.ReceiveCards = [&] { return cards; };
  a.rosterSource = [&] { return devices; };
  auto handle = desktop::desktopHandler(std::move(a));

  desktop::command c;
  c.Action = "snapshot";
  double buildMs = 0, encodeMs = 0;
  size_t bytes = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto snap = handle(c);
    auto t1 = std::chrono::steady_clock::now();
    if (!snap) return 1;
    desktop::response rsp;
    // Moved, so that the encoding time does not include a copy of the whole answer.
    rsp.Data = std::move(*snap);
    bytes = desktop::encodeResponse(rsp).size();
    auto t2 = std::chrono::steady_clock::now();
    buildMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    encodeMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  std::printf(
      "snapshot: %d devices, %d tasks, 20 receive records: build %.2f ms, encode %.2f ms, "
      "%zu bytes (polled every 650 ms)\n",
      kDevices, kTasks, buildMs / kRounds, encodeMs / kRounds, bytes);
  std::error_code ec;
  // With an error code the call does not throw, and a failed clean-up leaves the result unchanged.
  fs::remove_all(dir, ec);
  return 0;
}
