// Test fixture of relay downloads: the stand-in as the relay server (a
// small model of its chunked and single-body download endpoints that a
// test can override answer by answer), a client on a fake clock, and a
// real receive store (staging and aggregator) in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/store.h"
#include "config/test_util.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "protocol/header_codec.h"
#include "receiver/receive_store_test_util.h"
#include "relay/client.h"
#include "relay/pull.h"
#include "relay/test_env.h"
#include "standin/standin.h"
#include "transfer/task.h"

namespace murvane::relay::testing {

inline std::string Pattern(size_t n, int salt = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 131 + size_t(salt)) % 251);
  }
  return s;
}

// A chunked item of the given size from device "A" to "pc-1".
inline protocol::TransferMeta V2Item(int64_t size, std::string id = "t1") {
  protocol::TransferMeta m;
  m.transfer_id = std::move(id);
  m.batch_id = "b1";
  m.batch_total = 1;
  m.from_device_id = "A";
  m.from_device_name = "Phone A";
  m.to_device_id = "pc-1";
  m.kind = "file";
  m.filename = "a.bin";
  m.size = size;
  m.mode = "stream";
  m.relay_v = 2;
  m.chunk_size = kRelayChunkBytes;
  return m;
}

// A single-body item.
inline protocol::TransferMeta V1Item(int64_t size, std::string mode = "stream",
                                     std::string id = "v1") {
  protocol::TransferMeta m = V2Item(size, std::move(id));
  m.relay_v = 1;
  m.chunk_size = 0;
  m.mode = std::move(mode);
  m.filename = "a b.txt";
  m.mime_type = "text/plain";
  return m;
}

// The item headers a server sends with a single body.
inline std::vector<std::pair<std::string, std::string>> ItemHeaders(
    const protocol::TransferMeta& m) {
  return {
      {"X-Murvane-Transfer-Id", m.transfer_id},
      {"X-Murvane-Mode", m.mode},
      {"X-Murvane-From-Id", m.from_device_id},
      {"X-Murvane-To-Id", m.to_device_id},
      {"X-Murvane-From-Name", protocol::EncodeHeaderValue(m.from_device_name)},
      {"X-Murvane-Batch-Id", m.batch_id},
      {"X-Murvane-Batch-Index", std::to_string(m.batch_index)},
      {"X-Murvane-Batch-Total", std::to_string(m.batch_total)},
      {"X-Murvane-Kind", m.kind},
      {"X-Murvane-Filename", protocol::EncodeHeaderValue(m.filename)},
      {"X-Murvane-Mime", m.mime_type.empty() ? "application/octet-stream" : m.mime_type},
      {"X-Murvane-Size", std::to_string(m.size)},
      {"X-Murvane-Sync-Source", m.sync_source.empty() ? "share" : m.sync_source},
  };
}

// The relay server's chunked download of one item, as the stand-in plays
// it: status, chunks and acks follow the server's rules (the first pull id
// binds the item) unless a test scripts an override for a request.
class ChunkedItem {
 public:
  ChunkedItem(standin::Server& server, protocol::TransferMeta meta, std::string content)
      : server_(server), meta_(std::move(meta)), content_(std::move(content)) {
    std::string base = "/api/v2/relay/" + meta_.transfer_id;
    server_.Route(base + "/status", [this](const standin::Recorded&) {
      std::lock_guard lock(mu_);
      if (statusOverride_) {
        return *statusOverride_;
      }
      return Receipt(next_);
    });
    server_.Route(base + "/ack", [this](const standin::Recorded& r) {
      std::lock_guard lock(mu_);
      if (auto refused = OtherPull(r)) {
        return *refused;
      }
      int64_t asked = std::stoll(r.target.substr(r.target.find("next=") + 5));
      if (onAck) {
        onAck(asked);
      }
      if (ackOverride_ && ackOverride_(asked)) {
        return standin::Answer{.status = 503};
      }
      if (!smallerAck_.empty()) {
        int64_t given = smallerAck_.front();
        smallerAck_.erase(smallerAck_.begin());
        return Receipt(given);
      }
      next_ = std::max(next_, asked);
      return Receipt(next_);
    });
    for (int64_t n = 0; n < chunkCount(meta_.size); ++n) {
      server_.Route(base + "/chunk/" + std::to_string(n), [this, n](const standin::Recorded& r) {
        std::lock_guard lock(mu_);
        if (auto refused = OtherPull(r)) {
          return *refused;
        }
        auto& queue = chunkOverrides_[n];
        if (!queue.empty()) {
          standin::Answer a = queue.front();
          queue.erase(queue.begin());
          return a;
        }
        return Chunk(n);
      });
    }
    server_.Script(base, standin::Answer{.status = 200, .body = R"({"ok":true})"});
  }

  // The stand-in's handlers may still be answering a request that the
  // client gave up on when a test ends: taking the lock orders the
  // handlers that already ran before the item goes. (The server may be
  // gone by now, as where the items outlive it: nothing of it is touched.)
  ~ChunkedItem() { std::lock_guard lock(mu_); }
  ChunkedItem(const ChunkedItem&) = delete;
  ChunkedItem& operator=(const ChunkedItem&) = delete;

  // The server's regular answer for chunk n.
  [[nodiscard]] standin::Answer Chunk(int64_t n) const {
    std::string data = content_.substr(size_t(n * kRelayChunkBytes), size_t(kRelayChunkBytes));
    return standin::Answer{
        .status = 200, .headers = {{"X-Murvane-SHA256", HexEncode(Sha256(data))}}, .body = data};
  }
  [[nodiscard]] standin::Answer Receipt(int64_t next) const {
    int64_t count = chunkCount(meta_.size);
    std::string doc = R"({"ok":true,"mode":"stream","transfer_id":")" + meta_.transfer_id +
                      R"(","chunk_size":524288,"next":)" + std::to_string(next) + R"(,"done":)" +
                      (next == count ? "true" : "false") + "}";
    return standin::Answer{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = doc};
  }

  // The next answers to chunk n, before the regular ones.
  void OverrideChunk(int64_t n, std::vector<standin::Answer> answers) {
    std::lock_guard lock(mu_);
    auto& q = chunkOverrides_[n];
    q.insert(q.end(), answers.begin(), answers.end());
  }
  void OverrideStatus(standin::Answer a) {
    std::lock_guard lock(mu_);
    statusOverride_ = std::move(a);
  }
  // Acks for which refuse(next) holds get 503.
  void RefuseAcks(std::function<bool(int64_t)> refuse) {
    std::lock_guard lock(mu_);
    ackOverride_ = std::move(refuse);
  }
  // The next acks are answered with these counts instead of taken.
  void AnswerAcksWith(std::vector<int64_t> nexts) {
    std::lock_guard lock(mu_);
    smallerAck_ = std::move(nexts);
  }
  [[nodiscard]] int64_t Next() const {
    std::lock_guard lock(mu_);
    return next_;
  }
  // The item is bound to another download already, as after a pull that
  // this PC lost.
  void BindTo(std::string pullID) {
    std::lock_guard lock(mu_);
    boundPull_ = std::move(pullID);
  }
  // Told of every ack, with its count, before it is answered.
  std::function<void(int64_t)> onAck;

  [[nodiscard]] std::string Base() const { return "/api/v2/relay/" + meta_.transfer_id; }

 private:
  // Under mu_: as the relay server does, the first chunk or ack request
  // binds the item to its pull id, and one with another id is refused.
  std::optional<standin::Answer> OtherPull(const standin::Recorded& r) {
    std::string id = r.headers.Value("X-Murvane-Pull-Id");
    if (boundPull_.empty()) {
      boundPull_ = id;
    }
    if (id != boundPull_) {
      return standin::Answer{.status = 409, .body = R"({"ok":false,"code":"PULL_ID_MISMATCH"})"};
    }
    return std::nullopt;
  }

  standin::Server& server_;
  protocol::TransferMeta meta_;
  std::string content_;
  mutable std::mutex mu_;
  int64_t next_ = 0;
  std::optional<standin::Answer> statusOverride_;
  std::function<bool(int64_t)> ackOverride_;
  std::vector<int64_t> smallerAck_;
  std::map<int64_t, std::vector<standin::Answer>> chunkOverrides_;
  std::string boundPull_;
};

// A receiving PC: the stand-in as its relay server, a real receive store,
// and a client on a fake clock (its task registry on the system clock).
class Receiver : public receiver::testing::ReceiveStore {
 public:
  // withStore: the client reads its settings from a configuration store
  // (which route synchronisation needs) instead of the test's settings.
  explicit Receiver(bool withStore = false) {
    auto s = standin::Server::Start({.clock = &serverClock});
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
    env = std::make_unique<Env>(server->URL(""), server->identity().caPEM);
    // The server URL as the settings hold it: without the trailing "/".
    env->Change([&](config::Config& c) {
      c.ServerURL = std::string(config::TrimTrailingSlashes(c.ServerURL));
      c.ReceiveDir = (dir.path() / "Received").string();
    });
    OpenReceiveStore(dir.path() / "staging", [this] { return env->Settings(); });
    Options o = env->MakeOptions();
    o.Ingestor = aggregator;
    o.registry = &registry;
    if (withStore) {
      store = std::make_unique<config::Store>(dir.path() / "config.json", env->Settings());
      o.Store = store.get();
      o.GetConfig = [this] { return store->Network(); };
    }
    client = NewWindowsClient(std::move(o));
  }
  ~Receiver() {
    client.reset();
    aggregator->Close();
  }

  // Files in the receive folder: name -> content.
  std::map<std::string, std::string> Received() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(dir.path() / "Received", ec)) {
      if (e.is_regular_file()) {
        auto data = ReadFile(e.path());
        out[e.path().filename().string()] = data ? *data : std::string();
      }
    }
    return out;
  }
  // "relay-*" temporary files left in the staging area.
  int RelayTemps() {
    int n = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(dir.path() / "staging", ec)) {
      n += e.path().filename().string().rfind("relay-", 0) == 0;
    }
    return n;
  }
  // The registry's view of the task with this id (a default view when
  // the snapshot has none).
  transfer::View TaskView(const std::string& id) {
    for (auto& v : registry.Snapshot()) {
      if (v.ID == id) {
        return v;
      }
    }
    return {};
  }
  std::vector<standin::Recorded> Requests(const std::string& prefix) {
    std::vector<standin::Recorded> out;
    for (auto& r : server->Log()) {
      if (r.path.rfind(prefix, 0) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

  config::testing::TempDir dir;
  // The stand-in's own clock: scripted delays hold an answer until a test
  // moves it.
  FakeClock serverClock;
  std::unique_ptr<standin::Server> server;
  std::unique_ptr<Env> env;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<Client> client;
};

}  // namespace murvane::relay::testing
