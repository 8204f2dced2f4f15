// The transfers' test bench: a fake TransferHost (an in-process roster,
// recorded session messages, a FakeClock), a real net::HttpServer on
// 127.0.0.1 that routes every request to Transfers, and a real client.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/test_pattern.h"
#include "core/test_temp_dir.h"
#include "net/direct_client.h"
#include "net/http_server.h"
#include "protocol/header_codec.h"
#include "relayd/transfer_host.h"
#include "relayd/transfers.h"

namespace murvane::relayd::testing {

inline constexpr char kGroup[] = "home";

using TempDir = ::murvane::testing::TempDir;

class FakeHost : public TransferHost {
 public:
  explicit FakeHost(std::filesystem::path dir) : dir_(std::move(dir)) {}

  bool InRoster(const std::string&, const std::string& device) override {
    std::lock_guard<std::mutex> lock(mu);
    return roster.contains(device);
  }
  bool Online(const std::string&, const std::string& device) override {
    std::lock_guard<std::mutex> lock(mu);
    return online.contains(device);
  }
  bool SpeaksV2(const std::string&, const std::string& device) override {
    std::lock_guard<std::mutex> lock(mu);
    return v2.contains(device);
  }
  bool UploadsAllowed(const std::string&, const std::string&, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mu);
    return !refused.contains(to);
  }
  bool Send(const std::string&, const std::string& device, const nlohmann::json& message) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!online.contains(device)) {
      return false;
    }
    sent.emplace_back(device, message);
    changed.notify_all();
    return true;
  }
  GroupLimits Limits(const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    return limits;
  }
  std::optional<WaitTicket> TryWait(const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    if (waits >= maxWaits) {
      return std::nullopt;
    }
    ++waits;
    return WaitTicket([this] {
      std::lock_guard<std::mutex> l(mu);
      --waits;
    });
  }
  std::filesystem::path GroupDir(const std::string& group) override {
    return dir_ / "groups" / group;
  }
  Clock& clock() override { return clk; }

  void SetOnline(const std::string& device, bool on) {
    std::lock_guard<std::mutex> lock(mu);
    if (on) {
      online.insert(device);
    } else {
      online.erase(device);
    }
  }
  // The n-th message sent to device (counted from 0), waiting up to 10 s.
  std::optional<nlohmann::json> Message(const std::string& device, size_t n = 0) {
    std::unique_lock<std::mutex> lock(mu);
    std::optional<nlohmann::json> found;
    changed.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t seen = 0;
      for (auto& [d, m] : sent) {
        if (d == device && seen++ == n) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> lock(mu);
    return sent.size();
  }

  std::mutex mu;
  std::condition_variable changed;
  std::set<std::string> roster{"A", "B"};
  std::set<std::string> online{"A", "B"};
  std::set<std::string> v2;
  std::set<std::string> refused;
  GroupLimits limits{.maxItemBytes = int64_t{4096} << 20,
                     .maxOfflineFileBytes = int64_t{50} << 20,
                     .quotaBytes = int64_t{2048} << 20,
                     .offlineTTL = std::chrono::hours(24)};
  int waits = 0;
  int maxWaits = 64;
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  FakeClock clk;

 private:
  std::filesystem::path dir_;
};

// The item headers a sender writes, from A to B unless changed.
struct ItemSpec {
  std::string from = "A";
  std::string to = "B";
  std::string batch = "b_0123456789ab";
  int64_t index = 0;
  int64_t total = 1;
  std::string kind = "file";
  std::string filename = "report final.pdf";
  std::string mime = "application/pdf";
  int64_t size = 0;
  std::string permit{};  // sent when not empty
};

inline net::Headers ItemHeaders(const ItemSpec& s) {
  net::Headers h;
  h.Set("Authorization", "Bearer secret-token-0123456789");
  h.Set("Content-Type", s.mime);
  h.Set("X-Murvane-From-Id", s.from);
  h.Set("X-Murvane-From-Name", protocol::EncodeHeaderValue("Work PC"));
  h.Set("X-Murvane-To-Id", s.to);
  h.Set("X-Murvane-Batch-Id", s.batch);
  h.Set("X-Murvane-Batch-Index", std::to_string(s.index));
  h.Set("X-Murvane-Batch-Total", std::to_string(s.total));
  h.Set("X-Murvane-Kind", s.kind);
  h.Set("X-Murvane-Filename", protocol::EncodeHeaderValue(s.filename));
  h.Set("X-Murvane-Mime", s.mime);
  h.Set("X-Murvane-Size", std::to_string(s.size));
  h.Set("X-Murvane-Sync-Source", "share");
  if (!s.permit.empty()) {
    h.Set("X-Murvane-Permit", s.permit);
  }
  return h;
}

using ::murvane::testing::Pattern;

class Bench {
 public:
  Bench() { Start(); }
  ~Bench() { Stop(); }

  void Start() {
    auto t = Transfers::Open(host, {kGroup});
    ASSERT_TRUE(t) << t.error().message();
    transfers = std::move(*t);
    net::HttpServerOptions o;
    o.host = "127.0.0.1";
    o.plain = true;
    // Every request here comes from one address: the transfers' own wait
    // bounds are tested, not the server's share of one peer.
    o.maxHandlersPerPeer = 64;
    auto srv = net::HttpServer::Start(o, [this](net::ServerRequest& req, net::ResponseWriter& w) {
      if (!transfers->Handle(kGroup, req, w)) {
        w.Respond(404, {}, "not a transfer path");
      }
    });
    ASSERT_TRUE(srv) << srv.error().message();
    server = std::move(*srv);
  }
  // Ends the server and the transfers, as a relay that stops.
  void Stop() {
    if (transfers) transfers->Close();
    if (server) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      (void)server->Close(ctx);
      cancel();
      server.reset();
    }
    transfers.reset();
  }
  void Restart() {
    Stop();
    Start();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + path;
  }

  net::BufferedResponse Do(const std::string& method, const std::string& path,
                           net::Headers headers = {}, std::string body = {}) {
    if (!headers.Get("Authorization")) {
      headers.Set("Authorization", "Bearer secret-token-0123456789");
    }
    net::Request r{
        .method = method, .url = URL(path), .headers = std::move(headers), .body = std::move(body)};
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
    // A connection of its own: a refusal sent before the body was read may
    // close its connection, which a pooled client could pick up again.
    net::DirectClient fresh;
    auto res = fresh.Fetch(ctx, std::move(r), 256 << 20);
    cancel();
    EXPECT_TRUE(res) << method << " " << path << ": " << (res ? "" : res.error().message());
    return res ? std::move(*res) : net::BufferedResponse{};
  }

  static nlohmann::json Json(const net::BufferedResponse& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  std::filesystem::path ItemsDir() { return host.GroupDir(kGroup) / "items"; }
  size_t ItemFolders() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(ItemsDir(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

  // A stream's folder goes once its sender's handler has answered and
  // returned, which the sender can see a moment before.
  bool FoldersBecome(size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ItemFolders() != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ItemFolders() == n;
  }

  TempDir dir;
  FakeHost host{dir.path()};
  std::unique_ptr<Transfers> transfers;
  std::unique_ptr<net::HttpServer> server;
  net::DirectClient client;
};

}  // namespace murvane::relayd::testing
