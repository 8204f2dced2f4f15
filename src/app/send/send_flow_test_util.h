// Test-only: a send flow over a real configuration store in a temporary
// folder, the stand-in scripted as the relay server (plain HTTP on
// 127.0.0.1), an injected relay status and a task registry of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/send/send_flow.h"
#include "core/executor.h"
#include "core/files.h"
#include "standin/standin.h"
#include "tests/support/ports.h"
#include "transfer/task.h"

namespace murvane::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kPeer = "android-peer0001";
inline constexpr const char* kSelf = "win-self0001";

// A loopback port nobody listens on. It lies below the system's range of
// ephemeral ports, so that a process given it (and restarted on it) does not
// find it taken by some other test's outgoing connection meanwhile.
inline int ClosedPort() {
  const int port = ::murvane::testing::FreeLowPort();
  return port != 0 ? port : ::murvane::testing::BindLoopbackOnce(0);
}

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

inline standin::Answer JSON(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The relay's permits and pushes: stored for an offline peer, or streamed
// to a live receiver (the authorization asked with "X-Murvane-Storage:
// online").
inline void ScriptStorage(standin::Server& relay, bool live = false) {
  auto permits = std::make_shared<std::atomic<int>>(0);
  relay.Route("/api/v1/relay/authorize", [permits](const standin::Recorded& r) {
    const bool online = r.headers.Value("X-Murvane-Storage") == "online";
    std::string permit = std::string(63, 'a') + std::to_string(++*permits % 10);
    return JSON(200, R"({"ok":true,"permit":")" + permit + "\"" +
                         (online ? R"(,"online_only":true)" : "") + "}");
  });
  relay.Route("/api/v1/relay/push", [live](const standin::Recorded& r) {
    return JSON(live ? 200 : 202, R"({"ok":true,"bytes":)" + std::to_string(r.bodyBytes) +
                                      R"(,"mode":")" + (live ? "stream" : "offline") +
                                      R"(","transfer_id":"p1"})");
  });
}

inline clipboard::Content Files(std::vector<std::string> paths) {
  clipboard::Content c;
  c.Kind = std::string(clipboard::kKindFiles);
  c.Files = std::move(paths);
  return c;
}
inline clipboard::Content Text(std::string text) {
  clipboard::Content c;
  c.Kind = std::string(clipboard::kKindText);
  c.Text = std::move(text);
  return c;
}

class FlowFixture : public ::testing::Test {
 protected:
  // mask: the agreed channels with the peer; server: whether a relay server
  // is configured.
  void Build(int64_t mask, bool server) {
    char tmpl[] = "/tmp/murvane-flow-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = standin::Server::Start({.plain = true});
    ASSERT_TRUE(s.has_value());
    relay_ = std::move(*s);
    relay_->Script("/api/v1/routes", JSON(200, R"({"routes":{},"policies":{},"version":2})"));
    relay_->Script("/api/v1/server/config",
                   JSON(200, R"({"ok":true,"max_offline_mb":100,"min_offline_mb":1,)"
                             R"("max_offline_file_bytes":104857600,)"
                             R"("max_offline_total_bytes":104857600,"offline_ttl_seconds":3600})"));
    SetServerDevices(false);
    config::Config c;
    c.DeviceID = kSelf;
    c.DeviceName = "PC";
    c.Token = "tok-flow-0123456789";
    if (server) {
      c.ServerURL = relay_->URL("");
    }
    config::Route r;
    r.Mask = mask;
    r.Address = "127.0.0.1:" + std::to_string(ClosedPort());
    r.Fingerprint = std::string(64, 'a');
    r.Name = "Phone";
    c.Routes[kPeer] = r;
    store_ = std::make_unique<config::Store>(dir_ / "config.json", c);
    flow_.store = store_.get();
    flow_.status = [this] {
      std::lock_guard lock(mu_);
      return status_;
    };
    flow_.senderOptions.Registry = &registry_;
    flow_.noOnline = [this] { ++noOnlineCalls_; };
    store_->OnChange([this](config::Config next) { flow_.changed(std::move(next)); });
    SetRoster({{kPeer, false}});
  }

  // As shutdown does: the root context first, then the wait for requests.
  void TearDown() override {
    cancelRoot_();
    flow_.waitRequests();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // The relay session's roster: connected, with these devices.
  void SetRoster(const std::vector<std::pair<std::string, bool>>& devices, bool connected = true) {
    std::lock_guard lock(mu_);
    status_ = {};
    status_.Connected = connected;
    status_.Configured = connected;
    for (const auto& [id, online] : devices) {
      protocol::DeviceInfo d;
      d.device_id = id;
      d.name = "Phone";  // the server lists each device under its name
      d.online = online;
      status_.Devices.push_back(d);
    }
  }
  // What the server's device list says of the peer.
  void SetServerDevices(bool online) {
    relay_->Script("/api/v1/devices",
                   JSON(200, std::string(R"({"ok":true,"devices":[{"device_id":")") + kPeer +
                                 R"(","online":)" + (online ? "true" : "false") + "}]}"));
  }

  std::string File(const std::string& name, const std::string& data) {
    fs::path p = dir_ / "out" / name;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(WriteFileAtomic(p, data, 0600));
    return p.string();
  }

  // A request on a thread of its own; its outcome arrives in the future.
  std::future<sender::PushOutcome> Start(clipboard::Content content) {
    auto done = std::make_shared<std::promise<sender::PushOutcome>>();
    auto f = done->get_future();
    flow_.start(root_, kPeer, std::nullopt, store_->Network(), std::move(content),
                [done](const sender::PushOutcome& out) { done->set_value(out); });
    return f;
  }
  // Waits for a published offer whose id differs from after.
  std::optional<sendOffer> WaitOffer(const std::string& after = "") {
    std::optional<sendOffer> got;
    WaitFor([&] {
      got = flow_.waiting();
      return got && got->ID != after;
    });
    return got && got->ID != after ? got : std::nullopt;
  }
  static std::optional<Error> Outcome(std::future<sender::PushOutcome>& f,
                                      std::chrono::seconds limit = 20s) {
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the request did not end";
      return Error("did not end");
    }
    return f.get().err;
  }
  // The failure notes of the unsent rows.
  std::vector<std::string> UnsentRows() {
    std::vector<std::string> rows;
    for (const auto& v : registry_.Snapshot()) {
      if (v.Batch.rfind("unsent_", 0) == 0) {
        rows.push_back(v.Note);
      }
    }
    return rows;
  }

  std::pair<Context, CancelFunc> rootPair_ = WithCancel(Context::Background());
  Context root_ = rootPair_.first;
  CancelFunc cancelRoot_ = rootPair_.second;
  fs::path dir_;
  std::unique_ptr<standin::Server> relay_;
  std::unique_ptr<config::Store> store_;
  std::mutex mu_;
  relay::Status status_;
  Executor executor_{2};
  transfer::Registry registry_{SystemClock(), executor_};
  std::atomic<int> noOnlineCalls_{0};
  windowsSends flow_;
};

}  // namespace murvane::app::testing
