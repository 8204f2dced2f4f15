// Sending to a second murvane on 127.0.0.1, as the application core will
// once it calls SendSelectedFiles: a Sender built in this process pushes a
// batch over the LAN to the running executable, pinned to its cert.pem and
// with the token from its config.json, and the files land in its receive
// folder. A peer that took a whole item and went silent (the fault proxy
// swallows its answer) fails the item on the no-receipt text, and the item
// is never sent again.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "clipboard/file_approval.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/json.h"
#include "core/test_pattern.h"
#include "fault_proxy/fault_proxy.h"
#include "lan/cert.h"
#include "murvane_process.h"
#include "sender/errors.h"
#include "sender/sender.h"
#include "support/cert_fingerprint.h"

namespace murvane::e2e {
namespace {

using ::murvane::testing::Pattern;

class SenderLANE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fs::exists(fs::path(MURVANE_BINARY).parent_path() / "config.json"));
    ASSERT_TRUE(m_.Start());
    ASSERT_TRUE(m_.WaitListening()) << m_.Log();
    OrderedJson peer = m_.Config();
    ASSERT_TRUE(peer.is_object());
    port_ = m_.Port();
    target_.device_id = peer["device_id"].get<std::string>();
    target_.name = "murvane";
    target_.lan_addrs = std::vector<std::string>{"127.0.0.1:" + port_};
    target_.lan_cert_fp = murvane::testing::CertPemFingerprint(m_.data() / "cert.pem");
    ASSERT_EQ(target_.lan_cert_fp.size(), 64u);
    cfg_.DeviceID = "android-e2e0sender";
    cfg_.DeviceName = "E2E phone";
    cfg_.Token = peer["token"].get<std::string>();
    sender_ = sender::New([this] { return cfg_; }, nullptr, {.Registry = &registry_});
    tmp_ = m_.home() / "outgoing";
    fs::create_directories(tmp_);
  }

  // Files written here and selected as the user would.
  std::pair<std::vector<std::string>, std::vector<std::optional<clipboard::FileStatus>>> Select(
      const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> paths;
    for (const auto& [name, data] : files) {
      EXPECT_TRUE(WriteFileAtomic(tmp_ / name, data, 0600));
      paths.push_back((tmp_ / name).string());
    }
    auto picked = clipboard::ApproveFiles(paths);
    EXPECT_TRUE(picked) << picked.error().message();
    std::vector<std::optional<clipboard::FileStatus>> ids;
    for (auto& p : picked.value_or(std::vector<clipboard::FileStatus>{})) {
      ids.emplace_back(p);
    }
    return {paths, ids};
  }
  fs::path Received(const std::string& name) const { return m_.data() / "Received" / name; }

  MurvaneProcess m_;
  std::string port_;
  config::Config cfg_;
  protocol::DeviceInfo target_;
  Executor executor_{2};
  transfer::Registry registry_{SystemClock(), executor_};
  std::shared_ptr<sender::Sender> sender_;
  fs::path tmp_;
};

TEST_F(SenderLANE2E, SelectedFilesLandInThePeersReceiveFolder) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.txt", ""},
      {"note 中文.txt", "hello from the sender"},
      {"photo.jpg", Pattern(300000, 1)},
      {"big.bin", Pattern(9 * 1024 * 1024 + 17, 2)},  // in chunks
  };
  auto [paths, ids] = Select(files);
  auto sent = sender_->SendSelectedFiles(Context::Background(), target_, paths, "share", ids);
  ASSERT_FALSE(sent.err) << sent.err->message();
  EXPECT_EQ(sent.result.Mode, "lan");
  EXPECT_EQ(sent.result.Count, 4);
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(Eventually([&, n = name] { return fs::exists(Received(n)); })) << name << "\n"
                                                                               << m_.Log();
    EXPECT_TRUE(ReadFile(Received(name)).value_or("<unreadable>") == data) << name;
  }
  for (const auto& v : registry_.Snapshot()) {
    EXPECT_EQ(v.State, "done") << v.Name;
  }
}

TEST_F(SenderLANE2E, PeerSilentAfterTheWholeBodyIsNeverSentTheItemAgain) {
  const std::string data = Pattern(2 * 1024 * 1024, 3);
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = std::stoi(port_)});
  ASSERT_TRUE(proxy);
  // The ping and the control reports pass; once a connection has carried
  // the item, murvane's answer vanishes and the connection stays open.
  (*proxy)->SilenceAfter(data.size());
  target_.lan_addrs = std::vector<std::string>{(*proxy)->Address()};
  auto [paths, ids] = Select({{"quiet.bin", data}});

  FakeClock clock;
  auto sending = std::async(std::launch::async, [&, p = paths, i = ids] {
    return sender_->SendSelectedFiles(WithClock(Context::Background(), clock), target_, p, "share",
                                      i);
  });
  ASSERT_TRUE((*proxy)->WaitForBytesUp(data.size()));
  // Murvane has the item; its answer never comes. The 30 s wait for it runs
  // on the clock.
  ASSERT_TRUE(Eventually([&] { return fs::exists(Received("quiet.bin")); })) << m_.Log();
  for (int i = 0;
       i < 60 && sending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready;
       ++i) {
    clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_TRUE(sent.err);
  EXPECT_TRUE(sent.err->Is(sender::ErrLANNoReceipt)) << sent.err->message();
  auto views = registry_.Snapshot();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].State, "failed");
  EXPECT_EQ(views[0].Note, sender::ErrLANNoReceipt.message());
  EXPECT_FALSE(views[0].Retryable) << "not offered again";
  EXPECT_LT((*proxy)->BytesUp(), 2 * data.size()) << "the item went once";
  EXPECT_TRUE(ReadFile(Received("quiet.bin")).value_or("") == data);
  EXPECT_FALSE(fs::exists(Received("quiet (1).bin"))) << "no second copy";
}

}  // namespace
}  // namespace murvane::e2e
