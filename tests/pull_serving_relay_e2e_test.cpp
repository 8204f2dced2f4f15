// A phone (P) pulls the clipboard of a real murvane (A) through the real
// murvane-relay: A runs on an X display of its own with its clipboard set by
// xclip; P is an "android" WebSocket session of the group; the pull is P's
// POST to the relay.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "murvane_process.h"
#include "protocol/header_codec.h"
#include "relay/relay_process.h"
#include "support/ports.h"
#include "support/xvfb.h"

namespace murvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSelf = "win-a";
constexpr const char* kPhone = "phone-p";

class PullServingRelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::murvane::testing::Xvfb::Installed()) {
      GTEST_SKIP() << "Xvfb and xclip are not installed";
    }
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
    phone_ = std::make_unique<TlsDevice>(relay_,
                                         TlsDevice::Options{.id = kPhone, .platform = "android"});
    ASSERT_TRUE(phone_->open());
    ASSERT_TRUE(phone_->Next("welcome"));
  }
  void TearDown() override {
    if (a_.running()) {
      (void)a_.Stop();
    }
  }

  // A with the phone's route at mask.
  void startA(int mask) {
    fs::create_directories(a_.data());
    const std::string cfg =
        std::string("{\"device_id\": \"") + kSelf + "\", \"device_name\": \"A\", \"token\": \"" +
        relay_.Token() +
        "\", \"server_url\": \"https://127.0.0.1:" + std::to_string(relay_.port()) +
        "\", \"lan_port\": " + std::to_string(::murvane::testing::FreeLowPort(INADDR_ANY)) +
        ", \"windows_peers\": {\"" + kPhone + "\": {\"version\": 1, \"added\": true}}" +
        ", \"routes\": {\"" + kPhone + "\": {\"mask\": " + std::to_string(mask) + "}}}\n";
    ASSERT_TRUE(WriteFileAtomic(a_.data() / "config.json", cfg, 0600));
    ASSERT_TRUE(a_.Start({"DISPLAY=" + x_.display(), "MURVANE_STUN_SERVERS=",
                          "SSL_CERT_FILE=" + (relay_.data() / "tls" / "cert.pem").string()},
                         {}));
    ASSERT_TRUE(a_.WaitListening()) << a_.Log();
    // A is in the group once the relay lists it online.
    ASSERT_TRUE(Eventually([&] {
      auto r = relay_.Call("GET", "/api/v1/devices");
      return r.status == 200 &&
             r.body.find(std::string("\"") + kSelf + "\"") != std::string::npos &&
             r.body.find("\"online\":true") != std::string::npos;
    })) << a_.Log();
    // A's session has the phone in its roster once a devices list came.
    std::this_thread::sleep_for(500ms);
  }

  void copy(const std::string& target, const std::string& data) {
    fs::path f = a_.home() / "copy.bin";
    std::ofstream(f, std::ios::binary) << data;
    ::murvane::testing::Shell("timeout 60 xclip -display " + x_.display() +
                              " -selection clipboard -t " + target + " -i '" + f.string() +
                              "' >/dev/null 2>&1 &");
    std::this_thread::sleep_for(300ms);
  }

  relayd::testing::HttpAnswer pull() {
    return relay_.Call(
        "POST", "/api/v1/clipboard/pull",
        std::string(R"({"from_device_id":")") + kPhone + R"(","to_device_id":")" + kSelf + "\"}",
        {{"Content-Type", "application/json"}});
  }

  ::murvane::testing::Xvfb x_;
  RelayProcess relay_;
  std::unique_ptr<TlsDevice> phone_;
  MurvaneProcess a_;
};

TEST_F(PullServingRelayE2E, PhoneGetsTextProtectedTextIsRefusedFilesArePushed) {
  startA(4);
  copy("UTF8_STRING", "relay text 你好");
  auto text = pull();
  ASSERT_EQ(text.status, 200) << text.body << a_.Log();
  EXPECT_EQ(text.body, "relay text 你好");
  EXPECT_EQ(text.headers["X-Murvane-From-Id"], kSelf);
  EXPECT_EQ(text.headers["X-Murvane-Kind"], "text");

  copy("UTF8_STRING", "murvane://pair?u=x");
  auto refused = pull();
  EXPECT_EQ(refused.headers["X-Murvane-Kind"], "error") << refused.status << refused.body;
  EXPECT_EQ(protocol::DecodeHeaderValue(refused.headers["X-Murvane-Message"]),
            "剪贴板含受保护的内容");

  const fs::path one = a_.home() / "one.txt";
  const fs::path two = a_.home() / "two.txt";
  std::ofstream(one) << "first";
  std::ofstream(two) << "second";
  copy("text/uri-list", "file://" + one.string() + "\r\nfile://" + two.string() + "\r\n");
  auto files = pull();
  EXPECT_EQ(files.headers["X-Murvane-Kind"], "queued") << files.status << files.body;
  EXPECT_EQ(protocol::DecodeHeaderValue(files.headers["X-Murvane-Message"]), "已请求传输 2 个文件");
  EXPECT_TRUE(files.body.empty());
  // The push of both files is offered to the phone.
  auto incoming = phone_->Next("incoming_transfer", std::chrono::milliseconds(15000));
  EXPECT_TRUE(incoming) << a_.Log();

  ASSERT_EQ(a_.Stop(), 0);
  EXPECT_EQ(a_.Log().find(relay_.Token()), std::string::npos) << "the token is in A's log";
}

TEST_F(PullServingRelayE2E, TunnelOnlyRouteQueuesText) {
  startA(2);
  copy("UTF8_STRING", "over the tunnel");
  auto text = pull();
  EXPECT_EQ(text.headers["X-Murvane-Kind"], "queued") << text.status << text.body << a_.Log();
  EXPECT_EQ(protocol::DecodeHeaderValue(text.headers["X-Murvane-Message"]),
            "正在通过 P2P 发送剪贴板");
  EXPECT_TRUE(text.body.empty());
  // The content goes as an ordinary tunnel transfer: its offer reaches P.
  EXPECT_TRUE(phone_->Next("p2p_offer", std::chrono::milliseconds(15000))) << a_.Log();
}

}  // namespace
}  // namespace murvane::e2e
