// Helpers shared by the receive store's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/test_temp_dir.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"
#include "receiver/io_internal.h"

namespace murvane::receiver::testing {

namespace fs = std::filesystem;

using TempDir = ::murvane::testing::TempDir;

inline std::string ReadText(const fs::path& p) {
  auto data = ReadFile(p);
  EXPECT_TRUE(data.has_value()) << p;
  return data ? *data : std::string();
}

inline void WriteText(const fs::path& p, std::string_view text) {
  auto st = WriteFileAtomic(p, text, 0600);
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

// The names in a folder (sorted).
inline std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Sets the modification time of p (not following a link).
inline void SetMTime(const fs::path& p, WallTime t) {
  timespec ts[2];
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Sets the time of a folder and of everything below it.
inline void AgeTree(const fs::path& dir, WallTime t) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    SetMTime(e.path(), t);
  }
  SetMTime(dir, t);
}

// A reader that hands out data in small chunks and can fail after some bytes.
class ChunkReader final : public Reader {
 public:
  explicit ChunkReader(std::string data, size_t chunk = 7000,
                       std::optional<size_t> fail_after = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), fail_after_(fail_after) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fail_after_ && pos_ >= *fail_after_) {
      return Fail("connection reset");
    }
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    if (fail_after_) {
      n = std::min(n, *fail_after_ - pos_);
    }
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<size_t> fail_after_;
  size_t pos_ = 0;
};

// A configuration that tests change under a lock.
class ConfigSource {
 public:
  ConfigSource() { cfg_.ReceiveDir = ""; }
  config::Config Get() const {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  template <typename Fn>
  config::Config Update(Fn fn) {
    std::lock_guard lock(mu_);
    fn(cfg_);
    return cfg_;
  }

 private:
  mutable std::mutex mu_;
  config::Config cfg_;
};

// An aggregator on a real staging area, the in-memory clipboard, a fake
// clock and an executor of its own, recording every delivery.
class AggregatorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto staging = NewStaging(dir_.path() / "staging");
    ASSERT_TRUE(staging) << staging.error().message();
    staging_ = std::move(*staging);
    receive_dir_ = dir_.path() / "Received";
    config_.Update([&](config::Config& c) { c.ReceiveDir = receive_dir_.string(); });
    memory_ = std::make_shared<platform::MemoryClipboard>();
    clip_ = std::make_shared<clipboard::WinClipboard>(memory_, clock_);
  }
  void TearDown() override {
    if (agg_) {
      agg_->Close();
    }
  }

  // Options before Make(); tests may change them.
  AggregatorOptions Options() {
    AggregatorOptions o;
    o.cache = staging_.get();
    o.clip = clip_;
    o.echoGuard = &guard_;
    o.getConfig = [this] { return config_.Get(); };
    o.inactivityTimeout = std::chrono::seconds(15);
    o.lanBatchGap = std::chrono::seconds(120);
    o.onDelivered = [this](const DeliveryEvent& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
    o.clock = &clock_;
    o.executor = &executor_;
    return o;
  }
  void Make() { Make(Options()); }
  void Make(AggregatorOptions o) {
    agg_ = NewAggregator(std::move(o));
    // The upkeep task's hourly tick is armed once it runs.
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }

  static protocol::TransferMeta Meta(std::string batch, int64_t index, int64_t total,
                                     std::string kind = "file", std::string name = "") {
    protocol::TransferMeta m;
    m.transfer_id = batch + "-" + std::to_string(index);
    m.batch_id = std::move(batch);
    m.batch_index = index;
    m.batch_total = total;
    m.from_device_id = "phone-1";
    m.from_device_name = "Pixel";
    m.kind = std::move(kind);
    m.filename = name.empty() ? "item" + std::to_string(index) + ".bin" : std::move(name);
    m.mode = "lan";
    m.sync_source = "share";
    return m;
  }

  IngestResult Push(const protocol::TransferMeta& meta, const std::string& body) {
    ChunkReader reader(body);
    return agg_->Ingest(meta, reader);
  }

  // Lets queued flushes finish, then returns what was delivered.
  std::vector<DeliveryEvent> Events() {
    executor_.WaitIdle();
    std::lock_guard lock(mu_);
    return events_;
  }
  // Moves the fake clock and lets the flushes it started finish.
  void Advance(Duration d) {
    clock_.Advance(d);
    executor_.WaitIdle();
  }

  // A completed file in the cache, as a channel would hand it over.
  std::string CachedFile(const std::string& body) {
    auto file = agg_->CreateCacheFile("", "");
    EXPECT_TRUE(file) << file.error().message();
    EXPECT_TRUE(file->Write(AsBytes(body)));
    std::string path = file->path();
    EXPECT_TRUE(file->Close());
    return path;
  }

  TempDir dir_;
  std::unique_ptr<Staging> staging_;
  fs::path receive_dir_;
  ConfigSource config_;
  FakeClock clock_;
  Executor executor_{4};
  clipboard::EchoGuard guard_{std::chrono::seconds(6), clock_};
  std::shared_ptr<platform::MemoryClipboard> memory_;
  std::shared_ptr<clipboard::WinClipboard> clip_;
  std::shared_ptr<Aggregator> agg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DeliveryEvent> events_;
};

}  // namespace murvane::receiver::testing
