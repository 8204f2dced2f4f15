// Test-only: the receiving device of relay sends: its session at the
// murvane-relay (so the relay lists it online), and a loop that takes every
// announced item: v1 items are pulled and committed, v2 chunks fetched six
// at once and acknowledged in order (up to a limit a test may hold back).
// Items staged while it was away come with its welcome.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/encoding.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "relay/relay_process.h"

namespace murvane::e2e {

// The target device: its session at the relay and a loop that takes every
// announced item.
class ReceivingDevice {
 public:
  // keep false: bytes are counted and hashed, not kept (large benchmarks).
  ReceivingDevice(RelayProcess& relay, std::string id, bool keep = true)
      : relay_(relay), id_(std::move(id)), keep_(keep) {
    device_ = std::make_unique<TlsDevice>(relay_, TlsDevice::Options{.id = id_});
    auto welcome = device_->open() ? device_->Next("welcome") : std::nullopt;
    ok_ = welcome.has_value();
    // Items staged while the device was away come with its welcome.
    if (welcome && (*welcome)["pending_items"].is_array()) {
      pending_ = (*welcome)["pending_items"];
    }
    loop_ = std::thread([this] { Loop(); });
  }
  ~ReceivingDevice() { Stop(); }
  void Stop() {
    stop_ = true;
    if (loop_.joinable()) {
      loop_.join();
    }
    device_.reset();
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // The receiver confirms no chunk at or above limit (and pulls none).
  void AckLimit(int64_t limit) { ackLimit_ = limit; }
  // Confirms every k-th chunk (and the last) instead of each one.
  void AckEvery(int64_t k) { ackEvery_ = std::max<int64_t>(k, 1); }
  // The last chunked transfer announced.
  std::string ChunkedID() {
    std::lock_guard lock(mu_);
    return chunkedID_;
  }
  // Received items by file name: bytes and relay version.
  std::optional<std::pair<std::string, int64_t>> Item(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = items_.find(name);
    if (it == items_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

 private:
  void Loop() {
    for (const auto& t : pending_) {
      Take(t);
    }
    while (!stop_) {
      auto m = device_->Next("incoming_transfer", std::chrono::milliseconds(200));
      if (m) {
        Take((*m)["transfer"]);
      }
    }
  }
  void Take(const OrderedJson& t) {
    const std::string id = t.value("transfer_id", "");
    const std::string name = t.value("filename", "");
    const int64_t version = t.value("relay_v", int64_t{1});
    std::string bytes;
    if (version >= 2) {
      {
        std::lock_guard lock(mu_);
        chunkedID_ = id;
      }
      bytes = PullChunks(id, t.value("size", int64_t{0}));
    } else {
      auto pull =
          relay_.Call("GET", "/api/v1/relay/pull/" + id, "", {{"X-Murvane-Receipt", "commit-v1"}});
      if (pull.status != 200) {
        return;
      }
      bytes = pull.body;
      std::map<std::string, std::string> h = {
          {"X-Murvane-From-Id", pull.headers["X-Murvane-To-Id"]},
          {"X-Murvane-To-Id", pull.headers["X-Murvane-From-Id"]},
          {"X-Murvane-Batch-Id", pull.headers["X-Murvane-Batch-Id"]},
          {"X-Murvane-Batch-Index", pull.headers["X-Murvane-Batch-Index"]},
          {"X-Murvane-Batch-Total", pull.headers["X-Murvane-Batch-Total"]},
          {"X-Murvane-Size", std::to_string(pull.body.size())},
      };
      if (pull.headers.contains("X-Murvane-Receipt-Id")) {
        h["X-Murvane-Receipt-Id"] = pull.headers["X-Murvane-Receipt-Id"];
      }
      (void)relay_.Call("POST", "/api/v1/relay/commit/" + id, "", h);
    }
    std::lock_guard lock(mu_);
    items_[name] = {bytes, version};
  }
  // One request on the device's kept connections (chunks come quickly).
  Answer Fetch(const std::string& method, const std::string& target, const std::string& pullID) {
    Answer a;
    std::shared_ptr<const net::RootStore> roots;
    std::string token;
    {
      // The fetchers ask at once: the first one loads the relay's root.
      std::lock_guard lock(fetchMu_);
      if (!roots_) {
        auto r = net::RootStore::FromPem(relay_.CertPEM());
        if (!r) {
          return a;
        }
        roots_ = *r;
        token_ = relay_.Token();
      }
      roots = roots_;
      token = token_;
    }
    net::Request req{.method = method,
                     .url = "https://127.0.0.1:" + std::to_string(relay_.port()) + target};
    req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("X-Murvane-Pull-Id", pullID);
    req.tls.roots = roots;
    auto r = client_.Fetch(Context::Background(), std::move(req), 1 << 20);
    if (r) {
      a.status = r->status;
      a.body = std::move(r->body);
    }
    return a;
  }

  // One chunk, asked again while the relay answers that it is not in yet.
  Answer FetchChunk(const std::string& id, int64_t n, const std::atomic<bool>& over) {
    const std::string target = "/api/v2/relay/" + id + "/chunk/" + std::to_string(n);
    for (;;) {
      Answer a = Fetch("GET", target, "pull-" + id);
      if (a.status != 204 || stop_ || over) {
        return a;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // One fetcher's hand-over place: the chunk it fetched, until taken.
  struct FetchSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> chunk;
  };

  // The chunks in order, fetched six at once as murvane's download does
  // (six fetchers; each takes the chunk six past the one it handed over
  // once that is taken) and confirmed every ackEvery_ chunks, or sooner
  // when the next chunk is not in yet; without keep_, "sha256:" and the
  // digest of them.
  std::string PullChunks(const std::string& id, int64_t size) {
    constexpr int64_t kFetchers = 6;
    const int64_t count = size <= 0 ? 1 : (size - 1) / 524288 + 1;
    const int64_t end = std::min<int64_t>(count, ackLimit_);
    const std::string base = "/api/v2/relay/" + id;
    std::array<FetchSlot, kFetchers> slots;
    std::atomic<bool> over{false};
    std::vector<std::thread> fetchers;
    for (int64_t first = 0; first < kFetchers && first < end; ++first) {
      fetchers.emplace_back([&, first] {
        FetchSlot& slot = slots[static_cast<size_t>(first)];
        for (int64_t n = first; n < end; n += kFetchers) {
          {
            std::unique_lock lock(slot.mu);
            slot.cv.wait(lock, [&] { return !slot.chunk || over || stop_; });
          }
          if (over || stop_) {
            return;
          }
          Answer got = FetchChunk(id, n, over);
          const bool fetched = got.status == 200;
          {
            std::lock_guard lock(slot.mu);
            slot.chunk = std::move(got);
          }
          slot.cv.notify_all();
          if (!fetched) {
            return;
          }
        }
      });
    }
    auto take = [&](int64_t n) -> std::optional<Answer> {
      FetchSlot& slot = slots[static_cast<size_t>(n % kFetchers)];
      std::unique_lock lock(slot.mu);
      while (!slot.chunk && !stop_) {
        slot.cv.wait_for(lock, std::chrono::milliseconds(200));
      }
      std::optional<Answer> got = std::exchange(slot.chunk, std::nullopt);
      lock.unlock();
      slot.cv.notify_all();
      return got;
    };
    auto waiting = [&](int64_t n) {
      FetchSlot& slot = slots[static_cast<size_t>(n % kFetchers)];
      std::lock_guard lock(slot.mu);
      return !slot.chunk.has_value();
    };
    std::string all;
    Sha256Hasher hash;
    int64_t confirmed = 0;
    for (int64_t n = 0; n < end && !stop_; ++n) {
      auto chunk = take(n);
      if (!chunk || chunk->status != 200) {
        break;
      }
      if (keep_) {
        all += chunk->body;
      } else {
        hash.Update(chunk->body);
      }
      const int64_t taken = n + 1;
      if (taken - confirmed >= ackEvery_ || taken == end || waiting(taken)) {
        (void)Fetch("POST", base + "/ack?next=" + std::to_string(taken), "pull-" + id);
        confirmed = taken;
      }
    }
    over = true;
    for (auto& slot : slots) {
      std::lock_guard lock(slot.mu);
      slot.cv.notify_all();
    }
    for (auto& t : fetchers) {
      t.join();
    }
    if (!keep_) {
      Sha256Digest d = hash.Finish();
      return "sha256:" + HexEncode(std::span<const uint8_t>(d.data(), d.size()));
    }
    return all;
  }

  RelayProcess& relay_;
  std::string id_;
  bool keep_ = true;
  // Idle connections kept for the six fetchers, as murvane's relay client.
  net::DirectClient client_{net::ClientOptions{.max_idle_per_host = 8}};
  std::mutex fetchMu_;
  std::shared_ptr<const net::RootStore> roots_;
  std::string token_;
  std::unique_ptr<TlsDevice> device_;
  bool ok_ = false;
  OrderedJson pending_ = OrderedJson::array();
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ackLimit_{INT64_MAX};
  std::atomic<int64_t> ackEvery_{1};
  std::string chunkedID_;
  std::thread loop_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, int64_t>> items_;
};

}  // namespace murvane::e2e
