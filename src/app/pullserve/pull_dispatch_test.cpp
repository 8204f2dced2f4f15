// The file push of a pull, end to end over the LAN: A's pull record pushes
// the copied file to the requester's real LAN server, found at its route's
// fixed address and pinned to its certificate.
#include "app/pullserve/pull_dispatch.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "app/pullserve/pull_serve_messages.h"
#include "app/pullserve/pull_serve_test_util.h"
#include "lan/server_test_env.h"
#include "lan/test_util.h"

namespace murvane::app {
namespace {

namespace fs = std::filesystem;
using namespace ::murvane::app::testing;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PullDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d_.server);
    ASSERT_TRUE(d_.store->Update([](config::Config& c) { c.DeviceID = kPhone; }));
    ASSERT_TRUE(a_.store->Update([this](config::Config& c) {
      c.Routes[kPhone].Address = "127.0.0.1:" + std::to_string(d_.server->Port());
      c.Routes[kPhone].Fingerprint = d_.cert.Fingerprint;
    }));
    a_.pull.go = nullptr;  // the push runs inside the answer here
    a_.pull.dispatch = pullDispatch({
        .snapshot = [] { return std::vector<protocol::DeviceInfo>{}; },
        .report = [this](const Error& e) { reported_.push_back(e.message()); },
    });
  }

  lan::testing::ServerEnv d_{nullptr};
  pullFixture a_;
  std::vector<std::string> reported_;
};

TEST_F(PullDispatchTest, FileTooLargeForTheAnswerIsPushedByteIdentical) {
  auto paths = a_.setFiles({26'214'401});
  {
    // Not all zeros: a pattern with a marked start and end.
    std::fstream f(paths[0], std::ios::in | std::ios::out | std::ios::binary);
    f << "start of the file";
    f.seekp(26'214'401 - 3);
    f << "end";
  }
  auto r = a_.pull.liveSnapshot(
      Context::Background(), kPhone, a_.cfg(),
      {.AcceptFile = true, .AcceptFiles = false, .RemoteAddr = "127.0.0.1:1", .PullID = ""});
  EXPECT_EQ(r.Kind, "queued");
  EXPECT_EQ(r.Message, "已请求传输 1 个文件");
  EXPECT_TRUE(reported_.empty()) << reported_.front();
  const fs::path received = d_.Received("f0.bin");
  ASSERT_TRUE(lan::testing::Eventually([&] {
    std::error_code ec;
    return fs::file_size(received, ec) == 26'214'401u;
  }));
  EXPECT_TRUE(readFile(received) == readFile(paths[0]));
}

TEST_F(PullDispatchTest, RequesterNoLongerKnownIsReportedToTheUser) {
  ASSERT_TRUE(a_.store->Update([](config::Config& c) { c.Routes[kPhone].Address.clear(); }));
  a_.setFiles({10});
  auto r = a_.pull.liveSnapshot(Context::Background(), kPhone, a_.cfg(), {});
  EXPECT_EQ(r.Kind, "queued");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0], errSendChanged.message());
}

}  // namespace
}  // namespace murvane::app
