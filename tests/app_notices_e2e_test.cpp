// Send notices of the real murvane as desktop notifications: A's session bus
// is a private dbus-daemon whose notification server records every call, B
// is a second murvane paired over the LAN on 127.0.0.1 (A's route names it
// "Bee"). Each case launches "murvane --send" of three files from A with
// other notice settings and reads what reached the notification server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "notify_server/notify_server.h"
#include "paired_murvane.h"

namespace murvane::e2e {
namespace {

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetwork);

size_t SentEntries(const OrderedJson& history) {
  size_t n = 0;
  if (history.is_array()) {
    for (const auto& e : history) n += e.value("Sending", false) ? 1 : 0;
  }
  return n;
}

struct Sent {
  std::vector<notify::Call> notifies;
  std::string log;
  fs::path data;
};

class NoticesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = notify::PrivateBus::Start();
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    auto server = notify::Server::Start(bus_->address(), {.capabilities = {"actions", "body"}});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(a_.Prepare() && b_.Prepare());
    a_.RouteTo(b_, 1, "Bee");
    b_.RouteTo(a_, 1, "Aye");
    a_.settings["default_target_id"] = b_.id;
    ASSERT_TRUE(b_.Launch()) << b_.proc.Log();
  }

  // A's "murvane --send" of three files with these notice settings (none:
  // the defaults), until the three are in A's history and B's folder.
  void SendThree(const OrderedJson& notices) {
    if (!notices.is_null()) {
      a_.settings["windows_send_notices"] = notices;
    }
    const fs::path out = a_.proc.home() / "outgoing";
    fs::create_directories(out);
    std::vector<std::string> args = {"--send"};
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      ASSERT_TRUE(WriteFileAtomic(out / name, std::string(name) + " body\n", 0600));
      args.push_back((out / name).string());
    }
    ASSERT_TRUE(a_.Launch({"DBUS_SESSION_BUS_ADDRESS=" + bus_->address()}, args)) << a_.proc.Log();
    ASSERT_TRUE(Eventually([&] { return SentEntries(a_.History()) == 3; }, 60s))
        << a_.proc.Log() << "\n---\n"
        << b_.proc.Log();
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      EXPECT_TRUE(Eventually([&] { return fs::exists(b_.received(name)); }, 20s)) << name;
    }
  }
  [[nodiscard]] std::vector<notify::Call> Notifies() const {
    std::vector<notify::Call> out;
    for (const auto& c : server_->Calls()) {
      if (c.method == "Notify") out.push_back(c);
    }
    return out;
  }
  [[nodiscard]] fs::path LinkStore() const { return a_.proc.data() / "send-notices.dat"; }

  std::unique_ptr<notify::PrivateBus> bus_;
  std::unique_ptr<notify::Server> server_;
  PairedDevice a_{"win-a0000001", "A"};
  PairedDevice b_{"win-b0000002", "B"};
};

// The title and body as the GVariant text of Notify shows them.
std::string Shown(const std::string& title, const std::string& body) {
  return "('Murvane', uint32 0, '', '" + title + "', '" + body + "', ";
}

TEST_F(NoticesE2E, ADeliveredSendIsOneNotificationThatOpensIt) {
  SendThree(nullptr);
  ASSERT_TRUE(server_->WaitForCalls("Notify", 1, 20s)) << a_.proc.Log();
  const auto calls = Notifies();
  ASSERT_EQ(calls.size(), 1u);
  const std::string& args = calls[0].args;
  EXPECT_EQ(args.rfind(Shown("已送达", "Bee · 文件 3 项"), 0), 0u) << args;
  EXPECT_NE(args.find("['default', '查看']"), std::string::npos) << args;
  EXPECT_EQ(args.find("suppress-sound"), std::string::npos) << args;
  // The server's click opens the send in the running headless program (no
  // display, so no desktop window: the log names the page it was asked for).
  std::this_thread::sleep_for(200ms);  // the reply (and its id) is in
  server_->EmitActionInvoked(1, "default");
  EXPECT_TRUE(a_.proc.WaitForLogLine("desktop window not available: page=notice")) << a_.proc.Log();

  // The link behind the notification is stored sealed, for the owner only.
  auto stored = ReadFile(LinkStore());
  ASSERT_TRUE(stored) << a_.proc.Log();
  EXPECT_EQ(stored->find("Bee"), std::string::npos);
  EXPECT_EQ(stored->find(b_.id), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(LinkStore().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0600u);
}

TEST_F(NoticesE2E, AStartNoticeAndNoSound) {
  SendThree(
      {{"enabled", true}, {"start", true}, {"failure", true}, {"success", true}, {"sound", false}});
  ASSERT_TRUE(server_->WaitForCalls("Notify", 2, 20s)) << a_.proc.Log();
  const auto calls = Notifies();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].args.find("'正在发送'"), std::string::npos) << calls[0].args;
  EXPECT_EQ(calls[1].args.rfind(Shown("已送达", "Bee · 文件 3 项"), 0), 0u) << calls[1].args;
  for (const auto& c : calls) {
    EXPECT_NE(c.args.find("'suppress-sound': <true>"), std::string::npos) << c.args;
  }
}

TEST_F(NoticesE2E, NoticesOffShowNothingYetKeepTheLink) {
  SendThree(
      {{"enabled", false}, {"start", true}, {"failure", true}, {"success", true}, {"sound", true}});
  ASSERT_TRUE(Eventually([&] { return fs::exists(LinkStore()); }, 20s)) << a_.proc.Log();
  // Once A has stopped nothing more can reach the bus.
  EXPECT_EQ(a_.proc.Stop(), 0) << a_.proc.Log();
  EXPECT_TRUE(Notifies().empty()) << Notifies()[0].args;
}

}  // namespace
}  // namespace murvane::e2e
