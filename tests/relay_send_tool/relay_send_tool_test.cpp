// The relay send tool against the stand-in as the relay, over TLS trusted
// through SSL_CERT_FILE.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "standin/standin.h"
#include "support/shell.h"

namespace murvane {
namespace {

// The tool's exit status and what it printed on standard output.
::murvane::testing::ShellRun Tool(const std::string& env, const std::string& args) {
  return ::murvane::testing::RunShell(env + " " + RELAY_SEND_TOOL + " " + args + " 2>/dev/null");
}

class RelaySendToolTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto s = standin::Server::Start({});
    ASSERT_TRUE(s);
    server = std::move(*s);
    dir = std::filesystem::temp_directory_path() /
          ("relay-send-tool-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "ca.pem") << server->identity().caPEM;
    std::ofstream(dir / "a.txt") << "hello relay";
    env = "SSL_CERT_FILE=" + (dir / "ca.pem").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<standin::Server> server;
  std::filesystem::path dir;
  std::string env;
};

TEST_F(RelaySendToolTest, SendsAnOfflineItemThroughThePush) {
  server->Route("/api/v1/relay/push", [](const standin::Recorded& r) {
    return standin::Answer{.status = 202,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = R"({"ok":true,"bytes":)" + std::to_string(r.bodyBytes) +
                                   R"(,"mode":"offline","transfer_id":"x1"})"};
  });
  auto r = Tool(env, "send --server " + server->URL("") + " --token tok --from me --to peer " +
                         (dir / "a.txt").string());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(
      r.out.find(R"(result {"error":"","mode":"offline","count":1,"bytes":11,"batch_id":"b_)"),
      std::string::npos)
      << r.out;
  auto log = server->Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().body, "hello relay");
  EXPECT_EQ(log.back().headers.Value("X-Murvane-To-Id"), "peer");
}

TEST_F(RelaySendToolTest, AFailedSendAndBadUsage) {
  server->Script("/api/v1/relay/authorize",
                 standin::Answer{.status = 403, .body = R"({"ok":false,"code":"NO"})"});
  auto r =
      Tool(env, "send --server " + server->URL("") +
                    " --token tok --from me --to peer --storage allow " + (dir / "a.txt").string());
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("服务器未授权公网暂存或不支持此功能，未上传该项内容"), std::string::npos)
      << r.out;
  EXPECT_EQ(Tool(env, "send --token tok").code, 2);
  EXPECT_EQ(Tool(env, "push").code, 2);
  EXPECT_EQ(Tool(env, "send --server x --token t --from a --to b --storage maybe f").code, 2);
}

}  // namespace
}  // namespace murvane
