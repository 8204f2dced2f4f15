// Test-only helpers of the push, multipart and route tests: items whose
// bytes are computed from their offset (so a gigabyte costs no memory), a
// sender with its own registry, and the lookups the tests make in a
// stand-in's log.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/executor.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/sender.h"
#include "standin/standin.h"

namespace murvane::sender::testing {

// The byte at offset i of a generated item.
inline uint8_t PatternByte(int64_t i) {
  auto u = static_cast<uint64_t>(i);
  return static_cast<uint8_t>((u * 131) ^ (u >> 9) ^ (u >> 17));
}

inline std::string PatternBytes(int64_t offset, int64_t length) {
  std::string s(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) {
    s[static_cast<size_t>(i)] = static_cast<char>(PatternByte(offset + i));
  }
  return s;
}

// Bytes [offset, offset + length) of the pattern; opens counts every open.
class patternReader final : public ReadCloser {
 public:
  patternReader(int64_t offset, int64_t length) : pos_(offset), end_(offset + length) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), end_ - pos_));
    for (size_t i = 0; i < n; ++i) {
      out[i] = PatternByte(pos_ + static_cast<int64_t>(i));
    }
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  int64_t pos_;
  int64_t end_;
};

// A file item of size bytes of the pattern (size < 0: a body of -size bytes
// sent with its length unknown).
inline uploadItem PatternItem(std::string batch, int64_t index, int64_t total, std::string name,
                              int64_t size, std::string kind = "file") {
  uploadItem item;
  item.batchID = std::move(batch);
  item.batchIndex = index;
  item.batchTotal = total;
  item.kind = std::move(kind);
  item.filename = std::move(name);
  item.mimeType = "application/octet-stream";
  item.size = size;
  item.syncSource = "share";
  const int64_t length = size < 0 ? -size : size;
  item.openBody = [length]() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<patternReader>(0, length));
  };
  item.openRange = [](int64_t offset, int64_t n) -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(std::make_unique<patternReader>(offset, n));
  };
  return item;
}

// The log entries of a stand-in whose path starts with prefix.
inline std::vector<standin::Recorded> Requests(const standin::Server& s, std::string_view prefix) {
  std::vector<standin::Recorded> out;
  for (auto& r : s.Log()) {
    if (r.path.starts_with(prefix)) {
      out.push_back(r);
    }
  }
  return out;
}

// A plain sender for "me" (token "tok-123") with its own registry; cfg may
// be changed under mu while it runs.
class SenderFixture : public ::testing::Test {
 public:
  SenderFixture() {
    cfg.DeviceID = "me";
    cfg.DeviceName = "My PC";
    cfg.Token = "tok-123";
  }
  std::shared_ptr<senderEngine> Make(config::Store* store = nullptr, Options options = {}) {
    options.Registry = &registry;
    if (store != nullptr) {
      return engineOf(New([store] { return store->Network(); }, store, std::move(options)));
    }
    return engineOf(New(
        [this] {
          std::lock_guard lock(mu);
          return cfg;
        },
        nullptr, std::move(options)));
  }
  config::Config Cfg() {
    std::lock_guard lock(mu);
    return cfg;
  }
  // A task for item, as sendBatch registers it.
  void Register(uploadItem& item, const std::string& peer = "peer-1") {
    item.task = registry.BeginForPeer(item.batchID, item.batchIndex, item.batchTotal, item.filename,
                                      "Phone", item.size, true, peer, "me");
  }

  std::mutex mu;
  config::Config cfg;
  Executor executor{4};
  transfer::Registry registry{SystemClock(), executor};
};

}  // namespace murvane::sender::testing
