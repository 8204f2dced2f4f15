// What every test of a whole tunnel session stands on: the stand-in relay
// server (HTTPS with a test CA, task control answered "running") that the
// offer goes through, a sending side's options and items over it, the
// trace lines its session writes, bodies over bytes held once, and no STUN
// or interface listings, so that every candidate is loopback, a udp_shim
// port or one a test names.
//
//   class MyTest : public ::testing::Test, public testing::TunnelTestEnv {
//     void SetUp() override { StartRelay(); }
//   };
//   auto sent = internal::SendBatchIn(ctx, Sending(store, side, {Item(...)}), env);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/store.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "net/direct_client.h"
#include "net/tls.h"
#include "p2p/send.h"
#include "p2p/stun.h"
#include "standin/standin.h"
#include "transfer/task.h"

namespace murvane::p2p::testing {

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

// The sending side of a test session: who sends to whom under which token.
struct SendingSide {
  std::string token;
  std::string deviceID;
  std::string deviceName;
  std::string targetID;
  std::string targetName;  // as the sender's tasks show it
};

class TunnelTestEnv {
 public:
  // Starts the relay; a start that fails fails the test.
  void StartRelay() {
    auto started = standin::Server::Start({});
    ASSERT_TRUE(started) << started.error().message();
    relay = std::move(*started);
    auto roots = net::RootStore::FromPem(relay->identity().caPEM);
    ASSERT_TRUE(roots);
    roots_ = *roots;
    serverURL = "https://127.0.0.1:" + std::to_string(relay->Port());
    relay->Script("/api/v1/relay/control", standin::Answer{.body = R"({"state":"running"})"});
  }

  [[nodiscard]] std::string ControlURL() const { return serverURL + "/api/v1/relay/control"; }
  [[nodiscard]] transfer::ControlClient Control() {
    return transfer::ControlClient{&direct, {.roots = roots_}};
  }

  // A batch from side through the relay, its trace into Lines(), no STUN
  // query, loopback among the candidates.
  SendOptions Sending(config::Store& store, const SendingSide& side, std::vector<SendItem> items) {
    SendOptions o;
    o.Store = &store;
    o.ServerURL = serverURL;
    o.Token = side.token;
    o.DeviceID = side.deviceID;
    o.DeviceName = side.deviceName;
    o.TargetID = side.targetID;
    o.Items = std::move(items);
    o.Client = {&direct, {.roots = roots_}};
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(linesMu_);
      lines_.push_back(line);
    };
    o.STUNServers = std::vector<std::string>{};
    o.IncludeLoopback = true;
    return o;
  }

  // An item of content under a new task of registry for side's target.
  static SendItem Item(transfer::Registry& registry, const SendingSide& side, std::string batch,
                       int64_t index, int64_t total, std::string kind, std::string name,
                       std::string content) {
    auto data = std::make_shared<const std::string>(std::move(content));
    SendItem item;
    item.Task = registry.BeginForPeer(batch, index, total, name, side.targetName,
                                      static_cast<int64_t>(data->size()), true, side.targetID,
                                      side.deviceID);
    item.BatchID = std::move(batch);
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

  // The sending sessions' trace lines so far.
  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMu_);
    return lines_;
  }
  void ClearLines() {
    std::lock_guard lock(linesMu_);
    lines_.clear();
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

  std::unique_ptr<standin::Server> relay;
  std::shared_ptr<const net::RootStore> roots_;
  std::string serverURL;
  net::DirectClient direct;

 private:
  std::mutex linesMu_;
  std::vector<std::string> lines_;
};

}  // namespace murvane::p2p::testing
