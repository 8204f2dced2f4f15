// The relay client against the real murvane-relay: it joins the group and
// is listed online, leaves on Close, refuses a certificate that does not
// name the address it dialled, and answers a phone's clipboard pull.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "core/crypto.h"
#include "core/encoding.h"
#include "fault_proxy/fault_proxy.h"
#include "net/tls.h"
#include "relay/client.h"
#include "relay/test_env.h"
#include "tests/relay/relay_process.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using e2e::DeviceIn;
using e2e::RelayProcess;
using testing::Env;

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening());
    url_ = "https://127.0.0.1:" + std::to_string(relay_.port());
    env_ = std::make_unique<Env>(url_, relay_.CertPEM());
    env_->Change([&](config::Config& c) { c.Token = relay_.Token(); });
  }
  void TearDown() override {
    if (client_) {
      client_->Close();
    }
  }
  Options RealClock() {
    auto o = env_->MakeOptions();
    o.clock = nullptr;
    return o;
  }
  const OrderedJson* Listed(const std::string& id) {
    devices_ = relay_.Call("GET", "/api/v1/devices").json();
    if (!devices_.is_object()) {
      return nullptr;
    }
    return DeviceIn(devices_["devices"], id);
  }

  RelayProcess relay_;
  std::string url_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<Client> client_;
  OrderedJson devices_;
};

TEST_F(RelayServerTest, JoinsTheGroupThroughTheSystemStoreAndLeavesOnClose) {
  // The relay's own certificate as the system store (SSL_CERT_FILE).
  std::string certFile = (relay_.data() / "tls" / "cert.pem").string();
  ::setenv("SSL_CERT_FILE", certFile.c_str(), 1);
  auto o = RealClock();
  o.roots = nullptr;
  // The hello carries the caller's LAN fingerprint unchanged.
  std::string pem = relay_.CertPEM();
  o.CertFP = Sha256Hex(pem);
  e2e::TlsDevice phone(relay_, {.id = "P", .platform = "android"});
  client_ = NewWindowsClient(std::move(o));
  client_->Start(Context::Background());
  ASSERT_TRUE(env_->WaitStatus(
      [](const relay::Status& s) { return s.Connected && s.OnlinePeers == 1; }, 0, 15s));
  const OrderedJson* me = Listed("pc-1");
  ASSERT_NE(me, nullptr) << devices_.dump();
  EXPECT_EQ((*me)["online"], true);
  EXPECT_EQ((*me)["platform"], "windows");
  EXPECT_EQ((*me)["name"], "PC");
  EXPECT_EQ((*me)["lan_addrs"], OrderedJson::array());
  EXPECT_EQ((*me)["lan_cert_fp"], Sha256Hex(pem));

  client_->Close();
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        const OrderedJson* d = Listed("pc-1");
        return d != nullptr && (*d)["online"] == false;
      },
      1s));
}

TEST_F(RelayServerTest, ANameTheCertificateDoesNotHoldIsRefused) {
  auto proxy = faultproxy::Proxy::Start({.host = "127.0.0.2", .upstreamPort = relay_.port()});
  ASSERT_TRUE(proxy) << proxy.error().message();
  std::string viaProxy = "https://127.0.0.2:" + std::to_string((*proxy)->Port());
  env_->Change([&](config::Config& c) { c.ServerURL = viaProxy; });
  client_ = NewWindowsClient(RealClock());
  client_->Start(Context::Background());
  ASSERT_TRUE(env_->WaitStatus(testing::Ended, 0, 15s));
  std::string err = client_->Status().LastError;
  EXPECT_EQ(
      err.rfind("ws dial wss://127.0.0.2:" + std::to_string((*proxy)->Port()) + "/api/v1/ws: ", 0),
      0u)
      << err;
  EXPECT_NE(err.find("certificate"), std::string::npos) << err;
  EXPECT_FALSE(client_->Status().Connected);
}

TEST_F(RelayServerTest, APhonePullsThisPCsClipboard) {
  auto o = RealClock();
  o.OnClipboardPull = [](const Context&, const std::string& from, const config::Config&,
                         const std::function<bool()>& pending) {
    if (from != "P" || !pending()) {
      return protocol::ClipboardSnapshot{.Kind = "error", .Message = "no"};
    }
    return protocol::ClipboardSnapshot{
        .Kind = "text", .MimeType = "text/plain", .Body = "text of the PC"};
  };
  e2e::TlsDevice phone(relay_, {.id = "P", .platform = "android"});
  client_ = NewWindowsClient(std::move(o));
  client_->Start(Context::Background());
  ASSERT_TRUE(env_->WaitStatus(
      [](const relay::Status& s) { return s.Connected && s.OnlinePeers == 1; }, 0, 15s));
  auto pulled = relay_.Call(
      "POST", "/api/v1/clipboard/pull", R"({"from_device_id":"P","to_device_id":"pc-1"})",
      {{"X-Murvane-From-Id", "P"}, {"X-Murvane-To-Id", "pc-1"}, {"X-Murvane-Consent-Ms", "30000"}});
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  EXPECT_EQ(pulled.body, "text of the PC");
  EXPECT_EQ(pulled.headers["X-Murvane-From-Id"], "pc-1");
  EXPECT_EQ(pulled.headers["X-Murvane-Kind"], "text");
}

}  // namespace
}  // namespace murvane::relay
