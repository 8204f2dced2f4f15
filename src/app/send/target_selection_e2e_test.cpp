// Sends without a named device to real receivers: B and C are the murvane
// executable ("--tray") on 127.0.0.1, each with its own application data
// and runtime folders and a fixed lan_port, both in one pairing group (C is
// given B's token). A is this process: a real store with routes to each
// receiver's address and certificate, and a real peer book beside it.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/errors.h"
#include "app/peers/peer_book.h"
#include "app/send/send_flow.h"
#include "app/send/send_flow_test_util.h"
#include "core/encoding.h"
#include "lan/cert.h"
#include "tests/murvane_process.h"
#include "tests/support/cert_fingerprint.h"

namespace murvane::app {
namespace {

using namespace std::chrono_literals;

struct Receiver {
  e2e::MurvaneProcess process;
  int port = 0;
  std::string id;
  std::string fingerprint;
};

class SelectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Launch(b_, "");
    ASSERT_FALSE(b_.id.empty());
    token_ = b_.process.Config()["token"].get<std::string>();
    Launch(c_, token_);
    ASSERT_EQ(c_.process.Config()["token"].get<std::string>(), token_);
  }
  void TearDown() override {
    cancelRoot_();
    flow_.waitRequests();
  }
  void Launch(Receiver& r, const std::string& token) {
    r.port = testing::ClosedPort();
    fs::create_directories(r.process.data());
    std::string cfg = "{\"lan_port\": " + std::to_string(r.port);
    if (!token.empty()) {
      cfg += ", \"token\": \"" + token + "\"";
    }
    ASSERT_TRUE(WriteFileAtomic(r.process.data() / "config.json", cfg + "}\n", 0600));
    fs::create_directories(r.process.home() / "run");
    ASSERT_TRUE(
        r.process.Start({"XDG_RUNTIME_DIR=" + (r.process.home() / "run").string()}, {"--tray"}));
    ASSERT_TRUE(r.process.WaitListening()) << r.process.Log();
    r.id = r.process.Config()["device_id"].get<std::string>();
    r.fingerprint = murvane::testing::CertPemFingerprint(r.process.data() / "cert.pem");
    ASSERT_EQ(r.fingerprint.size(), 64u);
  }
  // A paired to the given receivers over the LAN, its book opened as
  // start-up opens it.
  void Pair(const std::vector<const Receiver*>& peers, const std::string& defaultTarget = "") {
    config::Config c;
    c.DeviceID = "win-a0000001";
    c.DeviceName = "A";
    c.Token = token_;
    c.DefaultTargetID = defaultTarget;
    for (const auto* p : peers) {
      config::Route r;
      r.Mask = 1;
      r.Name = "PC " + p->id;
      r.Address = "127.0.0.1:" + std::to_string(p->port);
      r.Fingerprint = p->fingerprint;
      c.Routes[p->id] = r;
    }
    store_ = std::make_unique<config::Store>(b_.process.home() / "a-config.json", c);
    book_ = openPeerBook(b_.process.home() / kPeerBookFileName, store_->Network());
    store_->OnChange([this](config::Config next) {
      book_->changed(next);
      flow_.changed(next);
    });
    flow_.store = store_.get();
    flow_.book = book_.get();
    flow_.senderOptions.Registry = &registry_;
  }
  // A file sent without a device.
  sender::PushOutcome SendFile(const std::string& name) {
    fs::path file = b_.process.home() / "outgoing" / name;
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(WriteFileAtomic(file, "content of " + name, 0600));
    return flow_.send(root_, "", SystemClock().Monotonic() + 15s, store_->Network(),
                      testing::Files({file.string()}));
  }
  static bool Received(const Receiver& r, const std::string& name) {
    return fs::exists(r.process.data() / "Received" / name);
  }

  Receiver b_, c_;
  std::string token_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<peerBook> book_;
  Executor executor_{2};
  transfer::Registry registry_{SystemClock(), executor_};
  std::pair<Context, CancelFunc> rootPair_ = WithCancel(Context::Background());
  Context root_ = rootPair_.first;
  CancelFunc cancelRoot_ = rootPair_.second;
  windowsSends flow_;
};

TEST_F(SelectE2E, TheOnlyListedDeviceGetsIt) {
  Pair({&b_});
  auto out = SendFile("only.txt");
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Mode, "lan");
  EXPECT_TRUE(e2e::Eventually([&] { return Received(b_, "only.txt"); })) << b_.process.Log();
  EXPECT_FALSE(Received(c_, "only.txt"));
}

TEST_F(SelectE2E, TwoListedWithoutADefaultSendNothing) {
  Pair({&b_, &c_});
  // Both as the LAN peer cache holds them after a discovery pass: found at
  // their addresses with their certificates, so the picker would ask.
  flow_.local = [this] {
    std::vector<protocol::DeviceInfo> seen;
    for (const Receiver* r : {&b_, &c_}) {
      protocol::DeviceInfo d;
      d.device_id = r->id;
      d.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string(r->port)};
      d.lan_cert_fp = r->fingerprint;
      d.LANFound = true;
      seen.push_back(d);
    }
    return seen;
  };
  auto out = SendFile("two.txt");
  ASSERT_TRUE(out.err);
  // The picker is not there yet: no choice, as when the user closes it.
  EXPECT_TRUE(out.err->Is(ErrContextCanceled)) << out.err->message();
  // Both are numbered in the book, and neither got the file.
  auto text = ReadFile(b_.process.home() / kPeerBookFileName);
  ASSERT_TRUE(text) << text.error().message();
  auto order = decodePeerOrder(*text);
  ASSERT_TRUE(order) << *text;
  std::vector<std::string> known;
  for (const auto& p : order->Known) {
    known.push_back(p.ID);
  }
  std::sort(known.begin(), known.end());
  std::vector<std::string> want = {b_.id, c_.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(known, want);
  // The request ended before any dispatch.
  EXPECT_FALSE(Received(b_, "two.txt"));
  EXPECT_FALSE(Received(c_, "two.txt"));
}

TEST_F(SelectE2E, TheDefaultTargetAloneGetsIt) {
  Pair({&b_, &c_}, c_.id);
  auto out = SendFile("default.txt");
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_TRUE(e2e::Eventually([&] { return Received(c_, "default.txt"); })) << c_.process.Log();
  EXPECT_FALSE(Received(b_, "default.txt"));
}

}  // namespace
}  // namespace murvane::app
