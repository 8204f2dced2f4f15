// One side of a session in a p2p_peer process of its own, killed with
// SIGKILL in the middle of an item: the other side, in this process, must
// notice on its own inactivity limit and clean up.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "core/files.h"
#include "p2p/errors.h"
#include "p2p/responder_internal.h"
#include "p2p/responder_test_env.h"
#include "p2p/session_test_env.h"
#include "p2p/test_support.h"
#include "p2p_peer/receiver.h"

namespace murvane::p2p {
namespace {

using std::chrono::milliseconds;

// A p2p_peer child with its standard input held open and "ready" read
// when it serves.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args, bool waitReady) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    args.insert(args.begin(), P2P_PEER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execv(P2P_PEER_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (waitReady) {
      char ready[16] = {};
      EXPECT_GT(::read(stdout_, ready, sizeof ready - 1), 0);
      EXPECT_EQ(std::string(ready), "ready\n");
    }
  }
  ~PeerProcess() {
    Kill();
    ::close(stdin_);
    ::close(stdout_);
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

class KilledPeerTest : public ::testing::Test,
                       public testing::ReceiverWorld,
                       public testing::TunnelTestEnv {
 protected:
  void SetUp() override {
    StartRelay();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store->Update([&](config::Config& c) { c.ServerURL = serverURL; }));
    caFile = (peerDir.path() / "ca.pem").string();
    ASSERT_TRUE(WriteFileAtomic(caFile, relay->identity().caPEM, 0600));
  }

  std::string caFile;
  config::testing::TempDir peerDir;
};

TEST_F(KilledPeerTest, AKilledSenderLeavesAnInterruptedSessionAndNoPartFile) {
  OfferOptions base = Options();
  base.ControlURL = serverURL + "/api/v1/relay/control";
  base.STUNServers = std::vector<std::string>{};
  base.IncludeLoopback = true;
  base.InactivityTimeout = std::chrono::seconds(1);
  internal::ResponderEnv renv;
  renv.sources = testing::NoSources();
  renv.registry = &registry;
  renv.control = transfer::ControlClient{&direct, {.roots = roots_}};
  auto rx =
      p2ppeer::Receiver::Start({.base = base, .run = [&](const Context& c, const OfferOptions& o) {
                                  return internal::HandleOfferIn(c, o, renv);
                                }});
  relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::HandlerOf(*rx)));

  // A large sparse file: the sender is still at it when it is killed.
  std::string file = (peerDir.path() / "big.bin").string();
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
  std::filesystem::create_directories(peerDir.path() / "sender");
  PeerProcess sender({"--mode",
                      "sender",
                      "--token",
                      testing::kRespToken,
                      "--device-id",
                      "phone",
                      "--target",
                      "me",
                      "--dir",
                      (peerDir.path() / "sender").string(),
                      "--server-url",
                      serverURL,
                      "--ca",
                      caFile,
                      "--file",
                      file,
                      "--no-stun",
                      "--loopback",
                      "--inactivity-ms",
                      "1000"},
                     false);
  ASSERT_TRUE(testing::Eventually([&] {
    auto views = registry.Snapshot();
    return views.size() == 1 && views[0].Bytes > 0;
  }));
  ASSERT_EQ(PartFiles(), 1);
  sender.Kill();
  ASSERT_TRUE(rx->WaitEnded(1));
  auto results = rx->Results();
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().message(), "P2P 直连后传输中断: inactivity timeout");
  EXPECT_EQ(PartFiles(), 0);
  EXPECT_EQ(registry.Snapshot().at(0).State, "failed");
  EXPECT_NE(rx->Line("end").find("result=P2P 直连后传输中断"), std::string::npos);
}

TEST_F(KilledPeerTest, AKilledReceiverStallsTheSender) {
  std::string control = (peerDir.path() / "rx.sock").string();
  std::filesystem::create_directories(peerDir.path() / "receiver");
  PeerProcess receiverProc({"--mode", "receiver", "--token", testing::kRespToken, "--device-id",
                            "me", "--dir", (peerDir.path() / "receiver").string(), "--server-url",
                            serverURL, "--control", control, "--no-stun", "--loopback"},
                           true);
  relay->Route("/api/v1/p2p/offer", p2ppeer::OfferRoute(p2ppeer::ControlHandler(control)));

  config::Config sender;
  sender.Token = testing::kRespToken;
  sender.DeviceID = "phone";
  sender.DeviceName = "Phone";
  sender.ServerURL = serverURL;
  config::Store senderStore(peerDir.path() / "sender.json", sender);
  std::mutex linesMu;
  std::vector<std::string> lines;
  SendOptions o;
  o.Store = &senderStore;
  o.ServerURL = serverURL;
  o.Token = testing::kRespToken;
  o.DeviceID = "phone";
  o.DeviceName = "Phone";
  o.TargetID = "me";
  o.Client = {&direct, {.roots = roots_}};
  o.Logf = [&](const std::string& l) {
    std::lock_guard lock(linesMu);
    lines.push_back(l);
  };
  o.STUNServers = std::vector<std::string>{};
  o.IncludeLoopback = true;
  o.InactivityTimeout = std::chrono::seconds(1);
  SendItem item;
  item.BatchID = "b_killed_rx";
  item.BatchIndex = 0;
  item.BatchTotal = 1;
  item.Kind = "file";
  item.Filename = "big.bin";
  item.Size = int64_t{1} << 30;
  item.SyncSource = "share";
  item.Open = []() -> Result<std::unique_ptr<BodyReader>> {
    return std::unique_ptr<BodyReader>(std::make_unique<testing::PatternBody>(uint64_t{1} << 30));
  };
  o.Items = {item};
  internal::SessionEnv env;
  env.sources = testing::NoSources();
  auto pending = std::async(std::launch::async,
                            [&] { return internal::SendBatchIn(Context::Background(), o, env); });
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(linesMu);
    for (const auto& l : lines) {
      if (l.find(" stage=first_data_ack ") != std::string::npos) return true;
    }
    return false;
  }));
  receiverProc.Kill();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto sent = pending.get();
  ASSERT_TRUE(sent.Err);
  EXPECT_EQ(sent.Err->message(),
            "P2P 直连后传输中断 (file 0): p2p transfer stalled (inactivity timeout)");
}

}  // namespace
}  // namespace murvane::p2p
