// The tunnel's session tests' world: the stand-in relay server (HTTPS with a
// test CA) whose offer script hands each offer to a p2p_peer, a real
// configuration store and task registry, no STUN and no interface
// listings, so that every candidate is loopback or a udp_shim port.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/store.h"
#include "config/test_util.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "p2p/send.h"
#include "p2p/session_internal.h"
#include "p2p_peer/p2p_peer.h"
#include "p2p_peer/signalling.h"
#include "standin/standin.h"

namespace murvane::p2p::testing {

inline constexpr const char* kToken = "tok-p2p-session";

// A body over bytes held once; reads hand out at most 4000 bytes.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::shared_ptr<const std::string> data,
                      std::function<void()> atEnd = nullptr)
      : data_(std::move(data)), atEnd_(std::move(atEnd)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min({out.size(), data_->size() - pos_, size_t{4000}});
    if (n == 0 && atEnd_) {
      atEnd_();
      atEnd_ = nullptr;
    }
    std::memcpy(out.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<const std::string> data_;
  std::function<void()> atEnd_;
  size_t pos_ = 0;
};

// n bytes of a fixed pattern, made as they are read.
class PatternBody final : public BodyReader {
 public:
  explicit PatternBody(uint64_t n) : n_(n) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t k = static_cast<size_t>(std::min<uint64_t>(out.size(), n_ - pos_));
    for (size_t i = 0; i < k; ++i) out[i] = static_cast<uint8_t>((pos_ + i) * 131 % 251);
    pos_ += k;
    return k;
  }
  Status Close() override { return Ok(); }
  static std::string Digest(uint64_t n) {
    PatternBody b(n);
    Sha256Hasher h;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto got = b.Read(buf);
      if (!got || *got == 0) break;
      h.Update(std::span(buf).first(*got));
    }
    return HexEncode(h.Finish());
  }

 private:
  uint64_t n_;
  uint64_t pos_ = 0;
};

inline CandidateSources NoSources() {
  return {[] { return std::vector<std::string>{}; },
          [](uint16_t) { return std::vector<std::string>{}; },
          [](int, const std::string&) { return std::vector<boost::asio::ip::address>{}; }};
}

class SessionEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = standin::Server::Start({});
    ASSERT_TRUE(started) << started.error().message();
    relay = std::move(*started);
    auto roots = net::RootStore::FromPem(relay->identity().caPEM);
    ASSERT_TRUE(roots);
    roots_ = *roots;
    config::Config cfg;
    cfg.Token = kToken;
    cfg.DeviceID = "me";
    cfg.DeviceName = "My PC";
    cfg.ServerURL = "https://127.0.0.1:" + std::to_string(relay->Port());
    store = std::make_unique<config::Store>(dir.path() / "config.json", cfg);
    relay->Script("/api/v1/relay/control", standin::Answer{.body = R"({"state":"running"})"});
    peer = p2ppeer::Peer::Start({.token = kToken});
    relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::HandlerOf(*peer)));
    env.sources = NoSources();
    env.history = &history;
    env.stats = &stats;
  }
  void TearDown() override { peer.reset(); }

  SendOptions Options(std::vector<SendItem> items) {
    SendOptions o;
    o.Store = store.get();
    o.ServerURL = store->Get().ServerURL;
    o.Token = kToken;
    o.DeviceID = "me";
    o.DeviceName = "My PC";
    o.TargetID = "phone";
    o.Items = std::move(items);
    o.Client = {&direct, {.roots = roots_}};
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    o.STUNServers = std::vector<std::string>{};
    o.IncludeLoopback = true;
    return o;
  }

  SendItem Item(int64_t index, int64_t total, std::string kind, std::string name,
                std::string content, std::string batch = "b_000000000001") {
    auto data = std::make_shared<const std::string>(std::move(content));
    SendItem item;
    item.Task = registry.BeginForPeer(batch, index, total, name, "Phone",
                                      static_cast<int64_t>(data->size()), true, "phone", "me");
    item.BatchID = batch;
    item.BatchIndex = index;
    item.BatchTotal = total;
    item.Kind = std::move(kind);
    item.Filename = std::move(name);
    item.MimeType = "application/octet-stream";
    item.Size = static_cast<int64_t>(data->size());
    item.SyncSource = "share";
    item.Open = [data]() -> Result<std::unique_ptr<BodyReader>> {
      return std::unique_ptr<BodyReader>(std::make_unique<StringBody>(data));
    };
    return item;
  }

  BatchOutcome Send(const SendOptions& o, const Context& ctx = Context::Background()) {
    return internal::SendBatchIn(ctx, o, env);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  // The first line of a stage, or "".
  std::string Line(const std::string& stage) {
    for (const auto& l : Lines()) {
      if (l.find(" stage=" + stage + " ") != std::string::npos) return l;
    }
    return "";
  }
  bool HasStage(const std::string& stage) { return !Line(stage).empty(); }
  int64_t ElapsedAt(const std::string& stage) {
    std::string l = Line(stage);
    size_t at = l.find("elapsed_ms=");
    return at == std::string::npos ? -1 : std::stoll(l.substr(at + 11));
  }
  // The frames of the peer's only session of the given type.
  std::vector<p2ppeer::FrameRecord> Frames(uint8_t type, size_t session = 0) {
    std::vector<p2ppeer::FrameRecord> out;
    auto sessions = peer->Sessions();
    if (sessions.size() <= session) return out;
    for (const auto& f : sessions[session].frames) {
      if (f.type == type) out.push_back(f);
    }
    return out;
  }

  config::testing::TempDir dir;
  std::unique_ptr<standin::Server> relay;
  std::shared_ptr<const net::RootStore> roots_;
  net::DirectClient direct;
  std::unique_ptr<config::Store> store;
  Executor executor{4};
  transfer::Registry registry{SystemClock(), executor};
  std::unique_ptr<p2ppeer::Peer> peer;
  retryHistory history;
  internal::windowStats stats;
  internal::SessionEnv env;
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace murvane::p2p::testing
