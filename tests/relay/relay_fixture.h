// Test-only: what the relay process tests share: the real murvane-relay on
// 127.0.0.1 over TLS with its own certificate trusted, and device A ("pc-a",
// "Work PC"), the sender's engine in the test process, sending files to
// target_ through it.
//
//   class MyRelayTest : public RelayFixture {};
//   TEST_F(MyRelayTest, X) { auto sent = SendFile(File("a.bin", Pattern(1000))); }
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/executor.h"
#include "net/tls.h"
#include "p2p/send.h"
#include "protocol/records.h"
#include "relay/relay_process.h"
#include "sender/files.h"
#include "sender/sender.h"
#include "transfer/task.h"

namespace murvane::e2e {

// n bytes of a fixed pseudo-random sequence (the seed picks which).
inline std::string Pattern(size_t n, uint32_t seed = 7) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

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

  // A fresh sender of device A with the current settings in cfgA_.
  std::shared_ptr<sender::Sender> A() {
    sender::Options o;
    o.Registry = &registryA_;
    o.RelayRoots = roots_;
    o.SendBatch = p2p::StandInSendBatch;
    return sender::New([this] { return cfgA_; }, nullptr, o);
  }
  // A file of these bytes in the relay's test folder; its path.
  std::string File(const std::string& name, const std::string& bytes) {
    auto p = relay_.dir() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The file at path sent by A to target_ on the share source.
  sender::PushOutcome SendFile(const std::string& path) {
    auto info = sender::relaySourceInfo(path);
    EXPECT_TRUE(info);
    return A()->SendSelectedFiles(Context::Background(), target_, {path}, "share", {*info});
  }

  RelayProcess relay_;
  std::shared_ptr<const net::RootStore> roots_;
  std::string server_;  // the relay's address as the settings hold it
  config::Config cfgA_;
  protocol::DeviceInfo target_;
  Executor executorA_{4};
  transfer::Registry registryA_{SystemClock(), executorA_};
};

}  // namespace murvane::e2e
