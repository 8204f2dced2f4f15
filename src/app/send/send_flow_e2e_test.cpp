// The send flow against a real receiving device: B is the murvane executable
// ("--tray") on 127.0.0.1 with its own application data and runtime folders
// and a fixed lan_port, A is this process with a real store paired to B by
// configuration (B's token, a route with B's address, the fingerprint of its
// cert.pem and the LAN channel). Files land in B's receive folder, a text on
// B's clipboard (B on an Xvfb display of its own, read back with xclip), and
// A's log tells the request's story without ever naming B's id.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <regex>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/send/send_flow.h"
#include "app/send/send_flow_test_util.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/test_pattern.h"
#include "lan/cert.h"
#include "tests/murvane_process.h"
#include "tests/support/cert_fingerprint.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace murvane::app {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

using ::murvane::testing::Pattern;

using Xvfb = ::murvane::testing::Xvfb;

class SendFlowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    port_ = testing::ClosedPort();
    fs::create_directories(b_.data());
    ASSERT_TRUE(WriteFileAtomic(b_.data() / "config.json",
                                "{\"lan_port\": " + std::to_string(port_) + "}\n", 0600));
    StartB(1);
    OrderedJson peer = b_.Config();
    ASSERT_TRUE(peer.is_object());
    bID_ = peer["device_id"].get<std::string>();
    token_ = peer["token"].get<std::string>();
    fingerprint_ = murvane::testing::CertPemFingerprint(b_.data() / "cert.pem");
    ASSERT_EQ(fingerprint_.size(), 64u);
    logPath_ = b_.home() / "a.log";
    ASSERT_TRUE(InitLogger(logPath_));
  }
  void TearDown() override {
    cancelRoot_();
    flow_.waitRequests();
    CloseLogger();
  }
  void StartB(size_t run) {
    fs::create_directories(b_.home() / "run");
    ASSERT_TRUE(
        b_.Start({"DISPLAY=" + xvfb_.display(), "XDG_RUNTIME_DIR=" + (b_.home() / "run").string()},
                 {"--tray"}));
    ASSERT_TRUE(b_.WaitListening(run)) << b_.Log();
    ASSERT_EQ(b_.Port(), std::to_string(port_));
  }
  // A paired to B: LAN only, or LAN and relay with a server.
  void Pair(int64_t mask, const std::string& server) {
    config::Config c;
    c.DeviceID = "win-a0000001";
    c.DeviceName = "A";
    c.Token = token_;
    c.ServerURL = server;
    config::Route r;
    r.Mask = mask;
    r.Address = "127.0.0.1:" + std::to_string(port_);
    r.Fingerprint = fingerprint_;
    c.Routes[bID_] = r;
    store_ = std::make_unique<config::Store>(b_.home() / "a-config.json", c);
    flow_.store = store_.get();
    flow_.senderOptions.Registry = &registry_;
    flow_.noOnline = [this] { ++noOnline_; };
    flow_.prompt = [this](windowsSends&, sendSelection&) {
      ++prompts_;
      return Status{};
    };
  }
  sender::PushOutcome Send(clipboard::Content content) {
    return flow_.send(root_, bID_, SystemClock().Monotonic() + 15s, store_->Network(),
                      std::move(content));
  }
  std::string ALog() const { return ReadFile(logPath_).value_or(""); }
  std::vector<std::string> SendLines() const {
    std::vector<std::string> lines;
    std::string log = ALog();
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.find(" send ") != std::string::npos) {
        lines.push_back(line);
      }
      if (end == std::string::npos) {
        break;
      }
      at = end + 1;
    }
    return lines;
  }

  Xvfb xvfb_;
  e2e::MurvaneProcess b_;
  int port_ = 0;
  std::string bID_, token_, fingerprint_;
  fs::path logPath_;
  std::unique_ptr<config::Store> store_;
  Executor executor_{2};
  transfer::Registry registry_{SystemClock(), executor_};
  std::atomic<int> noOnline_{0};
  std::atomic<int> prompts_{0};
  std::pair<Context, CancelFunc> rootPair_ = WithCancel(Context::Background());
  Context root_ = rootPair_.first;
  CancelFunc cancelRoot_ = rootPair_.second;
  windowsSends flow_;
};

TEST_F(SendFlowE2E, FilesAndATextGoOverTheLAN) {
  Pair(1, "");
  fs::path out = b_.home() / "outgoing";
  fs::create_directories(out);
  const std::string big = Pattern(3 * 1024 * 1024, 7);
  const std::string note = "说明：发送流程的端到端测试\n";
  ASSERT_TRUE(WriteFileAtomic(out / "big.bin", big, 0600));
  ASSERT_TRUE(WriteFileAtomic(out / "说明 文档.txt", note, 0600));
  clipboard::Content files;
  files.Kind = "files";
  files.Files = {(out / "big.bin").string(), (out / "说明 文档.txt").string()};
  auto sent = Send(files);
  // The first LAN probe of a cold process pair has one second; under the
  // sanitizers on a loaded machine B's first TLS answer can miss it, which
  // the flow reports as nobody online. One more try shows whether B is
  // reachable at all.
  if (sent.err && noOnline_.load() == 1) {
    noOnline_ = 0;
    sent = Send(files);
  }
  ASSERT_FALSE(sent.err) << sent.err->message() << "\n" << ALog();
  EXPECT_EQ(sent.result.Mode, "lan");
  for (const auto& [name, data] : {std::pair{"big.bin", big}, std::pair{"说明 文档.txt", note}}) {
    fs::path got = b_.data() / "Received" / name;
    ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(got); })) << name << "\n" << b_.Log();
    EXPECT_TRUE(ReadFile(got).value_or("") == data) << name;
  }

  sent = Send(testing::Text("来自 A 的文本"));
  ASSERT_FALSE(sent.err) << sent.err->message();
  EXPECT_TRUE(e2e::Eventually([&] { return xvfb_.Clipboard() == "来自 A 的文本"; }))
      << xvfb_.Clipboard();
  EXPECT_EQ(prompts_.load(), 0);
  EXPECT_FALSE(flow_.waiting());

  // The log: per request a payload line, the final line and the finish.
  const std::regex payload(
      R"(send batch=([A-Z2-7]{12}) target=([0-9a-f]{12}) stage=payload source=task elapsed_ms=\d+ )"
      R"(result=ok first=none permit_started=false body_started=true$)");
  const std::regex final(
      R"(send attempt=([A-Z2-7]{12}) stage=final direct_attempted=false route=lan elapsed_ms=\d+ result=ok$)");
  const std::regex finish(
      R"(send batch=([A-Z2-7]{12}) target=([0-9a-f]{12}) stage=finish source=batch elapsed_ms=\d+ )"
      R"(result=ok first=none permit_started=false body_started=true$)");
  std::vector<std::string> batches, targets;
  std::smatch m;
  auto lines = SendLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find(bID_), std::string::npos) << lines[i];
    if (std::regex_search(lines[i], m, payload)) {
      batches.push_back(m[1]);
      targets.push_back(m[2]);
      ASSERT_LT(i + 2, lines.size());
      ASSERT_TRUE(std::regex_search(lines[i + 1], m, final)) << lines[i + 1];
      EXPECT_EQ(m[1], batches.back());
      ASSERT_TRUE(std::regex_search(lines[i + 2], m, finish)) << lines[i + 2];
      EXPECT_EQ(m[1], batches.back());
    }
  }
  ASSERT_EQ(batches.size(), 2u) << ALog();
  EXPECT_EQ(targets[0], targets[1]);
  EXPECT_NE(batches[0], batches[1]);
}

TEST_F(SendFlowE2E, NothingIsSentWhileTheDeviceIsAway) {
  Pair(1, "");
  ASSERT_EQ(b_.Stop(), 0);
  auto sent = Send(testing::Text("nobody hears"));
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->SameAs(errNoOnline)) << sent.err->message();
  EXPECT_EQ(noOnline_.load(), 1);
  EXPECT_TRUE(registry_.Snapshot().empty()) << "no unsent row";
  auto lines = SendLines();
  ASSERT_FALSE(lines.empty());
  bool final = false;
  for (const auto& l : lines) {
    final = final || l.find("stage=final direct_attempted=false route=none") != std::string::npos;
  }
  EXPECT_TRUE(final) << ALog();
}

// The server is configured and B offline: the request waits in the channel
// prompt until B's LAN server comes up, then goes over the LAN.
TEST_F(SendFlowE2E, TheLANComingBackEndsTheWait) {
  auto relay = standin::Server::Start({.plain = true});
  ASSERT_TRUE(relay);
  (*relay)->Script("/api/v1/routes",
                   testing::JSON(200, R"({"routes":{},"policies":{},"version":2})"));
  (*relay)->Script("/api/v1/server/config",
                   testing::JSON(200, R"({"ok":true,"max_offline_mb":100,"min_offline_mb":1,)"
                                      R"("max_offline_file_bytes":104857600,)"
                                      R"("max_offline_total_bytes":104857600,)"
                                      R"("offline_ttl_seconds":3600})"));
  (*relay)->Script("/api/v1/devices", testing::JSON(200, R"({"ok":true,"devices":[{"device_id":")" +
                                                             bID_ + R"(","online":false}]})"));
  Pair(5, (*relay)->URL(""));
  flow_.status = [this] {
    relay::Status st;
    st.Connected = true;
    protocol::DeviceInfo d;
    d.device_id = bID_;
    st.Devices.push_back(d);
    return st;
  };
  ASSERT_EQ(b_.Stop(), 0);
  std::promise<sender::PushOutcome> done;
  auto result = done.get_future();
  flow_.start(root_, bID_, std::nullopt, store_->Network(), testing::Text("after the wait"),
              [&](const sender::PushOutcome& o) { done.set_value(o); });
  ASSERT_TRUE(WaitFor([&] { return flow_.waiting().has_value(); }));
  EXPECT_EQ(prompts_.load(), 1);
  StartB(2);
  auto up = std::chrono::steady_clock::now();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - up, 2500ms);
  auto out = result.get();
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Mode, "lan");
  EXPECT_TRUE(e2e::Eventually([&] { return xvfb_.Clipboard() == "after the wait"; }));
  EXPECT_EQ((*relay)->Count("/api/v2/relay/upload"), 0u);
}

}  // namespace
}  // namespace murvane::app
