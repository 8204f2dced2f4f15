// Test-only: device B of relay receives, a relay client in the test
// process with its own settings, receive folder, staging, clipboard (in
// memory) and task registry, connected to a real murvane-relay.
//
//   DeviceB b(relay.dir() / "b", "https://127.0.0.1:" + port, relay.Token(), roots);
//   b.Start();  b.Online();  ...  b.Received()["a.bin"]
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/store.h"
#include "core/files.h"
#include "net/tls.h"
#include "receiver/receive_store_test_util.h"
#include "relay/client.h"
#include "relay/relay_process.h"

namespace murvane::e2e {

// Device B: a relay client with its own settings, receive folder, staging,
// clipboard and task registry.
class DeviceB : public receiver::testing::ReceiveStore {
 public:
  DeviceB(const fs::path& dir, const std::string& server, const std::string& token,
          std::shared_ptr<const net::RootStore> roots)
      : dir_(dir) {
    fs::create_directories(dir_);
    config::Config cfg;
    cfg.DeviceID = "pc-b";
    cfg.DeviceName = "Home PC";
    cfg.Token = token;
    cfg.ServerURL = server;
    cfg.ReceiveDir = (dir_ / "Received").string();
    store = std::make_unique<config::Store>(dir_ / "config.json", cfg);
    OpenReceiveStore(dir_ / "staging", [this] { return store->Get(); });
    relay::Options o;
    o.Store = store.get();
    o.GetConfig = [this] { return store->Network(); };
    o.Ingestor = aggregator;
    o.registry = &registry;
    o.roots = std::move(roots);
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    };
    client = relay::NewWindowsClient(std::move(o));
  }
  ~DeviceB() {
    client->Close();
    aggregator->Close();
  }
  void Start() { client->Start(Context::Background()); }
  bool Online() {
    return Eventually([&] { return client->Status().Connected; });
  }
  std::map<std::string, std::string> Received() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "Received", ec)) {
      if (e.is_regular_file()) {
        out[e.path().filename().string()] = ReadFile(e.path()).value_or("");
      }
    }
    return out;
  }
  int RelayTemps() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "staging", ec)) {
      n += e.path().filename().string().rfind("relay-", 0) == 0;
    }
    return n;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  std::unique_ptr<config::Store> store;
  std::unique_ptr<relay::Client> client;

 private:
  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// Device B joins once, so that the relay knows it, and leaves: true once the
// relay lists it offline.
inline bool KnownAndGone(RelayProcess& relay, std::unique_ptr<DeviceB> b) {
  b->Start();
  if (!b->Online()) {
    return false;
  }
  b.reset();
  return Eventually([&] { return relay.ListsOffline("pc-b"); });
}

}  // namespace murvane::e2e
