// Test-only: the stand-in scripted as the relay server's chunked upload
// interface ("/api/v2/relay/"), with one session whose receiver confirms
// chunks in order as they arrive (up to a limit that a test may hold back),
// and a relay-facing fixture that builds senders trusting the stand-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "net/tls.h"
#include "sender/internal.h"
#include "sender/push_test_util.h"
#include "sender/relay_upload.h"
#include "standin/standin.h"

namespace murvane::sender::testing {

// Scripts one relay session in memory: Handle gets requests from the routes FakeRelayV2 registers,
// with the index telling them apart, 0 and up for a chunk, -1 for status, -2 for init, -3 for the
// session itself. An override may answer first; otherwise HandleCounted stores the chunk and
// AdvanceLocked moves the confirmed position. The test's thread and the server's threads share
// this state under one mutex. FakeRelayV2 closes the script when it is destroyed, and RelayFixture
// supplies a trusted server, a configuration and a target for the sender under test.
class FakeRelayV2Impl {
 public:
  using Override = std::function<std::optional<standin::Answer>(const standin::Recorded&)>;

  // The count comes from the same relayChunkCount the upload uses, so both sides agree on when the
  // transfer is done; a size of 0 still gives one chunk.
  FakeRelayV2Impl(int64_t size, std::string id)
      : id_(std::move(id)), size_(size), count_(relayChunkCount(size)) {}

  // Ends the overrides (they may refer to a test's locals) and waits for
  // the requests inside; later requests get the plain answers.
  void Close() {
    std::unique_lock lock(mu_);
    override_ = nullptr;
    // Releases held status queries at once instead of after their 50 ms. Close must not be called
    // from an override: that request counts as active, so the wait would not end.
    closing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  [[nodiscard]] const std::string& id() const { return id_; }
  // The receiver confirms no chunk at or above limit.
  void AckLimit(int64_t limit) {
    std::lock_guard lock(mu_);
    ackLimit_ = limit;
    // Chunks stored above the old limit are confirmed right here, with no further request. A lower
    // limit does not move the position back.
    AdvanceLocked();
    cv_.notify_all();
  }
  // Chunk replies report the confirmed position as 0 (stale).
  void StaleChunkReplies() {
    std::lock_guard lock(mu_);
    stale_ = true;
  }
  void SetOverride(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  [[nodiscard]] int64_t Next() {
    std::lock_guard lock(mu_);
    return next_;
  }
  [[nodiscard]] int Puts(int64_t i) {
    std::lock_guard lock(mu_);
    return puts_[i];
  }
  [[nodiscard]] int64_t MaxPutIndex() {
    std::lock_guard lock(mu_);
    return puts_.empty() ? -1 : puts_.rbegin()->first;
  }
  [[nodiscard]] int Deletes() {
    std::lock_guard lock(mu_);
    return deletes_;
  }
  [[nodiscard]] bool BadDigest() {
    std::lock_guard lock(mu_);
    return badDigest_;
  }
  [[nodiscard]] std::string Assembled() {
    std::lock_guard lock(mu_);
    std::string all;
    // The map is ordered by index, so the bytes join in file order however the chunks arrived; an
    // index that did not arrive is passed over.
    for (auto& [i, bytes] : chunks_) {
      all += bytes;
    }
    return all;
  }
  // Needs no lock, as it reads only members fixed at construction, so both HandleCounted, which
  // holds the mutex, and an override can call it. The upload refuses a reply whose done disagrees
  // with next, hence the two are derived together.
  [[nodiscard]] std::string Reply(int64_t next) const {
    return R"({"ok":true,"transfer_id":")" + id_ +
           R"(","mode":"stream","chunk_size":524288,"next":)" + std::to_string(next) +
           R"(,"done":)" + (next == count_ ? "true" : "false") + "}";
  }
  [[nodiscard]] int64_t Count() const { return count_; }

 public:
  // The request is counted before its override can run and until its answer is ready, which is
  // what lets Close wait for code that refers to a test's locals. The mutex is free in between
  // because HandleCounted takes it itself.
  standin::Answer Handle(const standin::Recorded& r, int64_t index) {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    standin::Answer a = HandleCounted(r, index);
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
    return a;
  }

 private:
  standin::Answer Json(const std::string& body) const {
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
  }
  // The caller holds mu_. With chunks 0, 1 and 3 stored the position stops at 2; when chunk 2
  // arrives it goes straight to 4, unless ackLimit_ is lower.
  void AdvanceLocked() {
    while (next_ < count_ && next_ < ackLimit_ && chunks_.contains(next_)) {
      ++next_;
    }
  }
  standin::Answer HandleCounted(const standin::Recorded& r, int64_t index) {
    std::unique_lock lock(mu_);
    if (override_) {
      // Copied and called without the mutex, so that an override may block or call Next, Puts and
      // the like, and SetOverride may replace it meanwhile. If it returns nullopt the plain answer
      // follows.
      Override o = override_;
      lock.unlock();
      if (auto a = o(r)) {
        return *a;
      }
      lock.lock();
    }
    if (index == -3) {
      ++deletes_;
      return Json(R"({"ok":true})");
    }
    if (index >= 0) {
      ++puts_[index];
      // A wrong digest is only noted for BadDigest; the chunk is still stored and confirmed.
      if (r.headers.Value("X-Murvane-SHA256") != Sha256Hex(r.body)) {
        badDigest_ = true;
      }
      // A chunk sent again replaces its bytes, while puts_ counts both requests.
      chunks_[index] = r.body;
      AdvanceLocked();
      cv_.notify_all();
      // With stale_ set the real position still advances, but only init and status answers show
      // it.
      return Json(Reply(stale_ ? 0 : next_));
    }
    if (index == -1) {
      auto q = r.target.find("after=");
      if (q != std::string::npos) {
        // The offset 6 skips "after=" itself. For "after=3" the answer waits until the position is
        // 4 or higher, the session closes or the time runs out; the wait gives up the mutex so
        // that chunks can come in.
        const int64_t after = std::stoll(r.target.substr(q + 6));
        // Held until the receiver moves past after, for a short while.
        cv_.wait_for(lock, std::chrono::milliseconds(50),
                     [&] { return next_ > after || closing_; });
      }
    }
    // Init ends here too and reports the current position, so a second init resumes the session
    // rather than resetting it.
    return Json(Reply(next_));
  }

  std::string id_;
  int64_t size_;
  int64_t count_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::string> chunks_;
  std::map<int64_t, int> puts_;
  int64_t next_ = 0;
  int64_t ackLimit_ = INT64_MAX;
  int deletes_ = 0;
  bool badDigest_ = false;
  bool stale_ = false;
  Override override_;
  int active_ = 0;
  bool closing_ = false;
};

// The routes hold the state, so a request that comes late finds it alive.
class FakeRelayV2 {
 public:
  using Override = FakeRelayV2Impl::Override;

  FakeRelayV2(standin::Server& s, int64_t size, std::string id = "t1")
      : impl_(std::make_shared<FakeRelayV2Impl>(size, std::move(id))) {
    // Each route captures this pointer by value and so shares ownership of the state with the
    // wrapper.
    auto impl = impl_;
    const std::string base = "/api/v2/relay/" + impl->id();
    s.Route("/api/v2/relay/init",
            [impl](const standin::Recorded& r) { return impl->Handle(r, -2); });
    s.Route(base + "/status", [impl](const standin::Recorded& r) { return impl->Handle(r, -1); });
    // The method is not looked at: whatever reaches this route counts as a delete.
    s.Route(base, [impl](const standin::Recorded& r) { return impl->Handle(r, -3); });
    for (int64_t i = 0; i < impl->Count(); ++i) {
      s.Route(base + "/chunk/" + std::to_string(i),
              [impl, i](const standin::Recorded& r) { return impl->Handle(r, i); });
    }
  }
  ~FakeRelayV2() { impl_->Close(); }
  // A copy would share the state, and the first of the two to be destroyed would close it for the
  // other.
  FakeRelayV2(const FakeRelayV2&) = delete;
  FakeRelayV2& operator=(const FakeRelayV2&) = delete;

  void AckLimit(int64_t limit) { impl_->AckLimit(limit); }
  void StaleChunkReplies() { impl_->StaleChunkReplies(); }
  void SetOverride(Override o) { impl_->SetOverride(std::move(o)); }
  [[nodiscard]] int64_t Next() { return impl_->Next(); }
  [[nodiscard]] int Puts(int64_t i) { return impl_->Puts(i); }
  [[nodiscard]] int64_t MaxPutIndex() { return impl_->MaxPutIndex(); }
  [[nodiscard]] int Deletes() { return impl_->Deletes(); }
  [[nodiscard]] bool BadDigest() { return impl_->BadDigest(); }
  [[nodiscard]] std::string Assembled() { return impl_->Assembled(); }
  [[nodiscard]] std::string Reply(int64_t next) const { return impl_->Reply(next); }
  [[nodiscard]] int64_t Count() const { return impl_->Count(); }

 private:
  std::shared_ptr<FakeRelayV2Impl> impl_;
};

// A sender fixture whose relay is a stand-in over HTTPS.
class RelayFixture : public SenderFixture {
 public:
  RelayFixture() {
    auto s = standin::Server::Start({});
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    auto r = net::RootStore::FromPem(server->identity().caPEM);
    EXPECT_TRUE(r.has_value());
    roots = *r;
    cfg.ServerURL = server->URL("");
    target.device_id = "peer-1";
    target.name = "Phone";
    target.online = true;
  }
  Options Opts() {
    Options o;
    o.Registry = &registry;
    o.RelayRoots = roots;
    return o;
  }
  std::shared_ptr<senderEngine> Plain() { return Make(nullptr, Opts()); }
  std::function<config::Config()> Source() {
    // Captures this, so the function must not outlive the fixture.
    return [this] { return Cfg(); };
  }
  void Change(const std::function<void(config::Config&)>& fn) {
    std::lock_guard lock(mu);
    fn(cfg);
  }
  // The views of the registry's tasks, by batch index.
  transfer::View TaskView(int64_t index) {
    for (auto& v : registry.Snapshot()) {
      if (v.Index == index) {
        return v;
      }
    }
    return {};
  }

  std::unique_ptr<standin::Server> server;
  std::shared_ptr<const net::RootStore> roots;
  protocol::DeviceInfo target;
};

}  // namespace murvane::sender::testing
