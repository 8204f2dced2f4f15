// Test-only: what the relay process tests share: the real murvane-relay on
// 127.0.0.1 over TLS with its own certificate trusted, and device A ("pc-a",
// "Work PC"), the sender's engine in the test process, sending files to
// target_ through it.
//
//   class MyRelayTest : public RelayFixture {};
//   TEST_F(MyRelayTest, X) { auto sent = SendFile(File("a.bin", Pattern(1000))); }
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/executor.h"
#include "core/files.h"
#include "net/tls.h"
#include "p2p/send.h"
#include "protocol/records.h"
#include "relay/relay_process.h"
#include "sender/files.h"
#include "sender/sender.h"
#include "transfer/task.h"

namespace murvane::e2e {

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
    auto roots = net::RootStore::FromPem(relay_.CertPEM());
    ASSERT_TRUE(roots);
    roots_ = *roots;
    server_ = "https://127.0.0.1:" + std::to_string(relay_.port());
    cfgA_.DeviceID = "pc-a";
    cfgA_.DeviceName = "Work PC";
    cfgA_.Token = relay_.Token();
    cfgA_.ServerURL = server_;
  }

  // Device A's sender options: its task registry and the relay's
  // certificate trusted; the tunnel is the stand-in's unless this build's
  // own is asked for.
  [[nodiscard]] sender::Options OptionsA(bool ownTunnel = false) {
    sender::Options o;
    o.Registry = &registryA_;
    o.RelayRoots = roots_;
    if (!ownTunnel) {
      o.SendBatch = p2p::StandInSendBatch;
    }
    return o;
  }
  // A fresh sender of device A; it reads cfgA_ as it stands at each use.
  std::shared_ptr<sender::Sender> A() {
    return sender::New(
        [this] {
          std::lock_guard lock(cfgMu_);
          return cfgA_;
        },
        nullptr, OptionsA());
  }
  // A fresh sender of device A that keeps its latest task in task, under
  // mu (the engine reports it from threads of its own).
  std::shared_ptr<sender::Sender> AKeepingTask(std::mutex& mu, transfer::Task& task) {
    auto s = A();
    s->OnTask = [&mu, &task](const transfer::Task& t, const std::string&, const std::string&) {
      std::lock_guard lock(mu);
      task = t;
    };
    return s;
  }
  // A's relay address, changed while a send may be reading the settings.
  void SetServerForA(const std::string& url) {
    std::lock_guard lock(cfgMu_);
    cfgA_.ServerURL = url;
  }
  // A file of these bytes in the relay's test folder; its path.
  std::string File(const std::string& name, const std::string& bytes) {
    auto p = relay_.dir() / name;
    EXPECT_TRUE(WriteFileAtomic(p, bytes, 0600));
    return p.string();
  }
  // The file at path sent by s to target_ on the share source.
  sender::PushOutcome SendFileBy(sender::Sender& s, const std::string& path,
                                 const Context& ctx = Context::Background()) {
    auto info = sender::relaySourceInfo(path);
    EXPECT_TRUE(info);
    return s.SendSelectedFiles(ctx, target_, {path}, "share", {*info});
  }
  // The file at path sent by a fresh sender of A.
  sender::PushOutcome SendFile(const std::string& path,
                               const Context& ctx = Context::Background()) {
    return SendFileBy(*A(), path, ctx);
  }

  RelayProcess relay_;
  std::shared_ptr<const net::RootStore> roots_;
  std::string server_;  // the relay's address as the settings hold it
  std::mutex cfgMu_;
  config::Config cfgA_;  // change it under cfgMu_ once a send may run
  protocol::DeviceInfo target_;
  Executor executorA_{4};
  transfer::Registry registryA_{SystemClock(), executorA_};
};

}  // namespace murvane::e2e
