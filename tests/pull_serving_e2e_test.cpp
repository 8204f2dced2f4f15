// A real murvane (A) on an X display of its own serves its clipboard to a
// paired desktop (D): D is a LAN server in this process at the route's
// fixed address, with pull tickets it confirms; the pulls come from curl;
// A's clipboard is set with xclip as a user's copy would set it.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/files.h"
#include "core/text.h"
#include "lan/pull_ticket.h"
#include "lan/server_test_env.h"
#include "murvane_process.h"
#include "protocol/header_codec.h"
#include "support/ports.h"
#include "support/xvfb.h"

namespace murvane {
namespace {

using namespace std::chrono_literals;
using e2e::MurvaneProcess;
namespace fs = std::filesystem;

// Both sides hold this token: D's store and A's config get it in SetUp, and curl sends it as the
// bearer. The test also copies it to the clipboard and searches A's log for it at the end.
constexpr const char* kToken = "e2e-pull-token-7f3a9c";
// D's device id, the desktop of this test. A's config lists it under windows_peers and routes, and
// each pull names it as the requester.
constexpr const char* kPhone = "desk-d";
constexpr const char* kSelf = "win-a";

// One answer as curl saw it. The status stays 0 when curl got no answer.
struct pulled {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // The keys are stored in lower case, so n must be lower case too. A missing header reads as "",
  // the same as an empty one.
  [[nodiscard]] std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
};

// A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PullServingE2E : public ::testing::Test {
 protected:
  // D comes first because A's config needs its port and certificate fingerprint, and A must be
  // listening before its port is read.
  void SetUp() override {
    if (!::murvane::testing::Xvfb::Installed()) {
      GTEST_SKIP() << "Xvfb and xclip are not installed";
    }
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(d_.server);
    ASSERT_TRUE(d_.store->Update([](config::Config& c) {
      c.DeviceID = kPhone;
      c.Token = kToken;
    }));
    const std::string dAddr = "127.0.0.1:" + std::to_string(d_.server->Port());
    fs::create_directories(a_.data());
    const std::string cfg =
        std::string("{\"device_id\": \"") + kSelf + "\", \"device_name\": \"A\", \"token\": \"" +
        kToken +
        "\", \"lan_port\": " + std::to_string(::murvane::testing::FreeLowPort(INADDR_ANY)) +
        ", \"windows_peers\": {\"" + kPhone + "\": {\"version\": 1, \"added\": true}}" +
        ", \"routes\": {\"" + kPhone + "\": {\"mask\": 1, \"address\": \"" + dAddr +
        "\", \"fingerprint\": \"" + d_.cert.Fingerprint + "\"}}}\n";
    ASSERT_TRUE(WriteFileAtomic(a_.data() / "config.json", cfg, 0600));
    ASSERT_TRUE(a_.Start({"DISPLAY=" + x_.display(), "MURVANE_STUN_SERVERS="}, {}));
    ASSERT_TRUE(a_.WaitListening()) << a_.Log();
    port_ = a_.Port();
    share_ = a_.home() / "share";
    fs::create_directories(share_);
  }
  void TearDown() override {
    if (a_.running()) {
      (void)a_.Stop();
    }
  }

  // Puts data on A's display's clipboard as target, owned by xclip.
  void copy(const std::string& target, const std::string& data) {
    // xclip serves the selection for as long as it lives, so it runs in the background, and
    // timeout ends it after 60 seconds.
    fs::path f = a_.home() / "copy.bin";
    std::ofstream(f, std::ios::binary) << data;
    ::murvane::testing::Shell("timeout 60 xclip -display " + x_.display() +
                              " -selection clipboard -t " + target + " -i '" + f.string() +
                              "' >/dev/null 2>&1 &");
    // xclip needs a moment to take the selection over; a pull made sooner could still meet the
    // previous content.
    std::this_thread::sleep_for(300ms);
  }

  pulled curl(const std::string& path, const std::string& extra) {
    fs::path hdr = a_.home() / "h.txt";
    fs::path out = a_.home() / "b.bin";
    std::error_code ec;
    // The files of the last call go first, so that a failed curl cannot pass off an older answer
    // as its own.
    fs::remove(hdr, ec);
    fs::remove(out, ec);
    auto run = ::murvane::testing::RunShell(
        "curl -sk -D '" + hdr.string() + "' -o '" + out.string() +
        "' -w '%{http_code}' -H 'Authorization: Bearer " + kToken + "' " + extra +
        " 'https://127.0.0.1:" + port_ + path + "' 2>/dev/null");
    pulled r;
    r.status = std::atoi(run.out.c_str());
    r.body = readFile(out);
    std::istringstream lines(readFile(hdr));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      // The split is at the first colon, so a value such as "text/plain; a:b" stays whole. The
      // status line has no colon and is skipped.
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        r.headers[ToLower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
      }
    }
    return r;
  }
  pulled pull(const std::string& extra = "") {
    return curl("/api/v1/lan/clipboard", std::string("-H 'X-Murvane-From-Id: ") + kPhone +
                                             "' -H 'X-Murvane-To-Id: " + kSelf + "' " + extra);
  }
  // A ticket for D to pull from A at its present port. Its callback approves each confirmation and
  // counts it in confirms_, which is atomic so that it may run on another thread. Null when no
  // ticket could be made.
  std::shared_ptr<lan::PullTicket> ticket() {
    auto t = lan::NewPullTicket(kSelf, kPhone, "127.0.0.1:" + port_, [this](const config::Config&) {
      confirms_.fetch_add(1);
      return Ok();
    });
    return t ? *t : nullptr;
  }

  ::murvane::testing::Xvfb x_;
  lan::testing::ServerEnv d_{nullptr};
  // Declared after the display and D, so it is destroyed before them.
  MurvaneProcess a_;
  std::string port_;
  fs::path share_;
  std::atomic<int> confirms_{0};
};

TEST_F(PullServingE2E, TextAndFilesAreServedToTheVerifiedRequester) {
  auto ping = curl("/api/v1/lan/ping", "");
  ASSERT_EQ(ping.status, 200);
  EXPECT_NE(ping.body.find("\"clipboard_pull_supported\":true"), std::string::npos) << ping.body;

  copy("UTF8_STRING", "hello 世界 from A");
  auto text = pull();
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.header("x-murvane-kind"), "text");
  EXPECT_EQ(text.header("x-murvane-mime"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.header("x-murvane-filename"), "clipboard.txt");
  EXPECT_EQ(text.body, "hello 世界 from A");

  // A pairing link in capitals, the token inside other text and a Windows path must all get the
  // same message, with no content in the body.
  for (std::string refused : {std::string("MURVANE://pair?u=x"), std::string("my ") + kToken,
                              std::string("see C:\\Users\\a.txt")}) {
    copy("UTF8_STRING", refused);
    auto r = pull();
    EXPECT_EQ(r.header("x-murvane-kind"), "error") << refused;
    EXPECT_EQ(protocol::DecodeHeaderValue(r.header("x-murvane-message")), "剪贴板含受保护的内容")
        << refused;
    EXPECT_TRUE(r.body.empty()) << refused;
  }

  const fs::path file = share_ / "notes.txt";
  std::ofstream(file, std::ios::binary) << "the file's bytes";
  copy("text/uri-list", "file://" + file.string() + "\r\n");
  auto t = ticket();
  ASSERT_TRUE(t);
  auto one = pull(
      "-H 'X-Murvane-Accept-File: 1' -H 'X-Murvane-Pull-Timeout-Ms: 8000' "
      "-H 'X-Murvane-Pull-Id: " +
      t->ID + "'");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.header("x-murvane-kind"), "file");
  EXPECT_EQ(one.body, "the file's bytes");
  // The pulls before this one carried no ticket, so the count of 1 belongs to the file alone.
  EXPECT_EQ(confirms_.load(), 1);

  // A file of A's own data folder is never offered.
  copy("text/uri-list", "file://" + (a_.data() / "config.json").string() + "\r\n");
  auto t2 = ticket();
  auto priv = pull(
      "-H 'X-Murvane-Accept-File: 1' -H 'X-Murvane-Pull-Timeout-Ms: 8000' "
      "-H 'X-Murvane-Pull-Id: " +
      t2->ID + "'");
  // A fresh ticket and the same headers as the pull that worked leave the file's place as the
  // reason for the refusal.
  EXPECT_EQ(priv.header("x-murvane-kind"), "error");
  EXPECT_EQ(protocol::DecodeHeaderValue(priv.header("x-murvane-message")),
            "无法共享私有文件、文件夹或链接，整批未发送");

  // A is stopped before its log is searched, so that lines written during shutdown are covered as
  // well.
  ASSERT_EQ(a_.Stop(), 0);
  EXPECT_EQ(a_.Log().find(kToken), std::string::npos) << "the token is in A's log";
}

}  // namespace
}  // namespace murvane
