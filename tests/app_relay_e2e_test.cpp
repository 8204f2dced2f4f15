// Two real murvane processes in one group of the real murvane-relay over TLS,
// in a network namespace of the test's own with only loopback: both join at
// start-up and list each other, a stopped device leaves the other's count, a
// relay whose certificate is not trusted (or does not name the address) is
// never joined, a file sent on the public channel goes through the relay, and
// one stored for a stopped device lands once it starts.
#include <gtest/gtest.h>

#include <map>

#include "fault_proxy/fault_proxy.h"
#include "notify_server/notify_server.h"
#include "paired_murvane.h"
#include "relay/relay_process.h"
#include "support/cert_fingerprint.h"

namespace murvane::e2e {
namespace {

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

std::string TrayStatus(size_t others) {
  return "tray status: Murvane · 公网已连接 · 发现 " + std::to_string(others) + " 台其他设备";
}

class AppRelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(relay_.WaitListening()) << relay_.Log();
    ASSERT_TRUE(a_.Prepare() && b_.Prepare());
    for (PairedDevice* d : {&a_, &b_}) {
      d->UseRelay(relay_.Token(), "https://127.0.0.1:" + std::to_string(relay_.port()));
    }
    a_.RouteTo(b_, 4, "Bee");
    b_.RouteTo(a_, 4, "Aye");
    a_.settings["default_target_id"] = b_.id;
  }
  [[nodiscard]] std::string TrustRelay() const {
    return "SSL_CERT_FILE=" + (relay_.data() / "tls" / "cert.pem").string();
  }
  // The items the relay keeps staged from device id (null when it does not
  // answer).
  OrderedJson Outgoing(const std::string& id) {
    auto answer = relay_.Call("GET", "/api/v1/relay/outgoing?device_id=" + id);
    return answer.status == 200 ? answer.json()["items"] : OrderedJson(nullptr);
  }

  RelayProcess relay_;
  PairedDevice a_{"win-a0000001", "Desk A"};
  PairedDevice b_{"win-b0000002", "Desk B"};
};

TEST_F(AppRelayE2E, BothJoinAndListEachOtherAndAStoppedOneLeaves) {
  ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
  ASSERT_TRUE(a_.Launch({TrustRelay()})) << a_.proc.Log();
  ASSERT_TRUE(b_.proc.WaitForLogLine(TrayStatus(1), 1, 30s)) << b_.proc.Log();
  ASSERT_TRUE(a_.proc.WaitForLogLine(TrayStatus(1), 1, 30s)) << a_.proc.Log();

  const OrderedJson devices = relay_.Devices();
  for (const PairedDevice* d : {&a_, &b_}) {
    SCOPED_TRACE(d->name);
    const OrderedJson* listed = DeviceIn(devices, d->id);
    ASSERT_NE(listed, nullptr) << devices.dump();
    EXPECT_TRUE(listed->value("online", false));
    EXPECT_EQ(listed->value("platform", ""), "windows");
    EXPECT_EQ(listed->value("name", ""), d->name);
    EXPECT_EQ((*listed)["lan_addrs"], OrderedJson::array());
    EXPECT_EQ(listed->value("lan_cert_fp", ""),
              murvane::testing::CertPemFingerprint(d->proc.data() / "cert.pem"));
    EXPECT_EQ(d->proc.LogCount("relay client not available"), 0u);
    EXPECT_EQ(d->proc.Log().find(relay_.Token()), std::string::npos) << "the token is logged";
  }

  EXPECT_EQ(a_.proc.Stop(), 0);
  EXPECT_TRUE(Eventually([&] { return !relay_.ListsOnline(a_.id); }, 5s))
      << relay_.Devices().dump();
  EXPECT_TRUE(b_.proc.WaitForLogLine(TrayStatus(0), 1, 30s)) << b_.proc.Log();
  EXPECT_TRUE(relay_.ListsOnline(b_.id));
}

// Without a trusted certificate, or at an address the certificate does not
// name, the session never opens: the dial's certificate error is logged and
// the tray keeps saying it reconnects.
TEST_F(AppRelayE2E, AnUntrustedRelayIsNeverJoined) {
  auto proxy =
      faultproxy::Proxy::Start({.host = "127.0.0.2", .port = 0, .upstreamPort = relay_.port()});
  ASSERT_TRUE(proxy) << proxy.error().message();
  const std::string other = (*proxy)->Address();
  b_.settings["server_url"] = "https://" + other;

  ASSERT_TRUE(a_.Launch()) << a_.proc.Log();                // no SSL_CERT_FILE
  ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();  // a name not in the certificate
  struct Case {
    PairedDevice* device;
    std::string url;
  } cases[] = {
      {&a_, "wss://127.0.0.1:" + std::to_string(relay_.port()) + "/api/v1/ws"},
      {&b_, "wss://" + other + "/api/v1/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string ended = "relay session ended: ws dial " + c.url + ": ";
    ASSERT_TRUE(c.device->proc.WaitForLogLine(ended, 1, 30s)) << c.device->proc.Log();
    const auto lines = LinesWith(c.device->proc.Log(), ended);
    EXPECT_NE(lines[0].find("certificate"), std::string::npos) << lines[0];
    EXPECT_TRUE(c.device->proc.WaitForLogLine("公网重连中", 1, 10s)) << c.device->proc.Log();
    EXPECT_EQ(c.device->proc.LogCount("公网已连接"), 0u);
  }
  const OrderedJson devices = relay_.Devices();
  EXPECT_EQ(DeviceIn(devices, a_.id), nullptr) << devices.dump();
  EXPECT_EQ(DeviceIn(devices, b_.id), nullptr) << devices.dump();
}

std::string Pattern(size_t n, size_t mul, size_t mod) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * mul) % mod);
  return data;
}

// The files in B's receive folder by name.
std::map<std::string, std::string> ReceivedFiles(const PairedDevice& d) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d.proc.data() / "Received", ec)) {
    out[e.path().filename().string()] = ReadFile(e.path()).value_or("");
  }
  return out;
}

// A file on the public channel, of several chunks or of one short piece.
class AppRelayPublicSend : public AppRelayE2E, public ::testing::WithParamInterface<size_t> {};

TEST_P(AppRelayPublicSend, AFileOnThePublicChannelGoesThroughTheRelay) {
  const fs::path file = a_.proc.home() / "report.bin";
  const std::string data = Pattern(GetParam(), 131, 251);
  ASSERT_TRUE(WriteFileAtomic(file, data, 0600));
  ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
  ASSERT_TRUE(b_.proc.WaitForLogLine(TrayStatus(0), 1, 30s)) << b_.proc.Log();
  ASSERT_TRUE(a_.Launch({TrustRelay(), "MURVANE_SEND_CHANNEL=public"}, {"--send", file.string()}))
      << a_.proc.Log();

  ASSERT_TRUE(a_.proc.WaitForLogLine("channel dialog not available: answered public", 1, 30s))
      << a_.proc.Log();
  // B pulls the relay's item into its receive folder, byte for byte, and A
  // hears that it was delivered over the live relay stream.
  ASSERT_TRUE(
      Eventually([&] { return ReadFile(b_.received("report.bin")).value_or("") == data; }, 60s))
      << a_.proc.Log() << "\n---\n"
      << b_.proc.Log() << "\n---\n"
      << relay_.Log();
  ASSERT_TRUE(a_.proc.WaitForLogLine("stage=final", 1, 30s)) << a_.proc.Log();
  const auto finals = LinesWith(a_.proc.Log(), "stage=final");
  ASSERT_EQ(finals.size(), 1u) << a_.proc.Log();
  EXPECT_NE(finals[0].find(" route=stream "), std::string::npos) << finals[0];
  EXPECT_TRUE(finals[0].ends_with(" result=ok")) << finals[0];
  EXPECT_EQ(a_.proc.LogCount("无法连接服务器，本次未发送"), 0u);
  EXPECT_EQ(ReceivedFiles(b_).size(), 1u);
  EXPECT_EQ(b_.proc.LogCount("delivery batch="), 1u) << b_.proc.Log();

  EXPECT_EQ(a_.proc.Stop(), 0);
  EXPECT_TRUE(Eventually([&] { return !relay_.ListsOnline(a_.id); }, 5s))
      << relay_.Devices().dump();
}

INSTANTIATE_TEST_SUITE_P(Sizes, AppRelayPublicSend,
                         ::testing::Values(size_t{3} << 20, size_t{1000}),
                         [](const auto& size) { return std::to_string(size.param) + "B"; });

// A file for a device that is offline is stored on the relay on the storage
// channel, and lands once that device starts again; the commit then takes
// it off A's outgoing list.
TEST_F(AppRelayE2E, AStoredFileLandsWhenItsDeviceStarts) {
  const fs::path file = a_.proc.home() / "later.bin";
  const std::string data = Pattern(1572865, 37, 253);
  ASSERT_TRUE(WriteFileAtomic(file, data, 0600));
  // B joins once, so that the relay knows it, and goes.
  ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
  ASSERT_TRUE(Eventually([&] { return relay_.ListsOnline(b_.id); }, 30s))
      << relay_.Devices().dump();
  EXPECT_EQ(b_.proc.Stop(), 0);
  ASSERT_TRUE(Eventually([&] { return !relay_.ListsOnline(b_.id); }, 10s))
      << relay_.Devices().dump();

  ASSERT_TRUE(a_.Launch({TrustRelay(), "MURVANE_SEND_CHANNEL=storage"}, {"--send", file.string()}))
      << a_.proc.Log();
  ASSERT_TRUE(a_.proc.WaitForLogLine("stage=final", 1, 60s)) << a_.proc.Log();
  const auto finals = LinesWith(a_.proc.Log(), "stage=final");
  ASSERT_EQ(finals.size(), 1u) << a_.proc.Log();
  EXPECT_NE(finals[0].find(" route=offline "), std::string::npos) << finals[0];
  EXPECT_TRUE(finals[0].ends_with(" result=ok")) << finals[0];
  EXPECT_FALSE(fs::exists(b_.received("later.bin")));
  const OrderedJson staged = Outgoing(a_.id);
  ASSERT_TRUE(staged.is_array());
  ASSERT_EQ(staged.size(), 1u) << staged.dump();
  EXPECT_EQ(staged[0].value("filename", ""), "later.bin");

  ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
  EXPECT_TRUE(
      Eventually([&] { return ReadFile(b_.received("later.bin")).value_or("") == data; }, 60s))
      << b_.proc.Log() << "\n---\n"
      << relay_.Log();
  // B's commit takes the item off A's list; it landed once.
  EXPECT_TRUE(Eventually([&] { return Outgoing(a_.id) == OrderedJson::array(); }, 30s))
      << Outgoing(a_.id).dump() << "\n---\n"
      << b_.proc.Log();
  EXPECT_EQ(ReceivedFiles(b_).size(), 1u);
  EXPECT_EQ(b_.proc.LogCount("delivery batch="), 1u) << b_.proc.Log();
}

// Without an answer for the channel dialog (none can be shown here) a file
// handed to the running A by a second launch stops there, before anything reaches the relay, and
// the user is told why in a desktop notification.
TEST_F(AppRelayE2E, WithoutAChannelAnswerNothingIsSent) {
  auto bus = notify::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message();
  auto notices = notify::Server::Start((*bus)->address(), {});
  ASSERT_TRUE(notices) << notices.error().message();
  const fs::path file = a_.proc.home() / "report.bin";
  ASSERT_TRUE(WriteFileAtomic(file, "not for the relay\n", 0600));
  ASSERT_TRUE(b_.Launch({TrustRelay()})) << b_.proc.Log();
  ASSERT_TRUE(b_.proc.WaitForLogLine(TrayStatus(0), 1, 30s)) << b_.proc.Log();
  // A is running already; the second launch hands the file to it.
  ASSERT_TRUE(a_.Launch({TrustRelay(), "DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address()}))
      << a_.proc.Log();
  ASSERT_TRUE(a_.proc.WaitForLogLine(TrayStatus(1), 1, 30s)) << a_.proc.Log();
  EXPECT_EQ(a_.RunSecond({"--send", file.string()}), 0);

  ASSERT_TRUE((*notices)->WaitForCalls("Notify", 1, 30s)) << a_.proc.Log();
  std::string shown;
  for (const auto& c : (*notices)->Calls()) {
    if (c.method == "Notify") shown = c.args;
  }
  // The reason reaches the user, whether as the title of the send's own
  // notice or as the text of a failure without one.
  EXPECT_NE(shown.find("'无法打开通道确认窗口，本次未发送'"), std::string::npos) << shown;
  EXPECT_EQ(a_.proc.LogCount("channel dialog not available\n"), 1u) << a_.proc.Log();
  EXPECT_EQ(a_.proc.LogCount("无法连接服务器，本次未发送"), 0u);
  EXPECT_EQ(a_.proc.LogCount("stage=permit"), 0u) << "the relay was asked for a permit";
  EXPECT_FALSE(fs::exists(b_.received("report.bin")));
}

}  // namespace
}  // namespace murvane::e2e
