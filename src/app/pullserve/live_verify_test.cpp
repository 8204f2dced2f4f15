// The verified live provider against real LAN servers with real TLS: this
// PC (A) serves the pull; the requester (D) is a second LAN server that
// answers the ping at its route's fixed address and confirms its pull
// tickets; the pull itself comes from curl.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "app/pullserve/pull_serve.h"
#include "app/pullserve/pull_serve_messages.h"
#include "app/pullserve/pull_serve_test_util.h"
#include "core/text.h"
#include "lan/pull_ticket.h"
#include "lan/server_test_env.h"
#include "phoneclip/live_source_messages.h"
#include "protocol/header_codec.h"
#include "sender/live_probe.h"
#include "tests/support/shell.h"

namespace murvane::app {
namespace {

namespace fs = std::filesystem;
namespace msg = pull_serve_messages;
using lan::testing::ServerEnv;
using ::murvane::app::testing::kPhone;
using ::murvane::app::testing::kSelf;

struct pulled {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  [[nodiscard]] std::string message() const {
    return protocol::DecodeHeaderValue(header("x-murvane-message"));
  }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class VerifiedLANTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.server && d_.server);
    // D is the paired phone with a LAN server of its own.
    ASSERT_TRUE(d_.store->Update([](config::Config& c) { c.DeviceID = kPhone; }));
    dAddr_ = "127.0.0.1:" + std::to_string(d_.server->Port());
    ASSERT_TRUE(a_.store->Update([this](config::Config& c) {
      c.WindowsPeers[kPhone].Version = 3;
      c.WindowsPeers[kPhone].Added = true;
      c.Routes[kPhone].Mask = 7;
      c.Routes[kPhone].Address = dAddr_;
      c.Routes[kPhone].Fingerprint = d_.cert.Fingerprint;
    }));
    config::Store* s = a_.store.get();
    sender_ = sender::New([s] { return s->Network(); }, s, {});
    pull_.store = s;
    pull_.read = [this]() -> Result<clipboard::Content> {
      std::lock_guard lock(mu_);
      return content_;
    };
    pull_.probe = [this](const Context& c, const config::Config& cfg,
                         const protocol::DeviceInfo& dev) {
      probes_.fetch_add(1);
      sender::LiveProbe p = sender::ProbeLiveLAN(*sender_, c, cfg, dev);
      return pullProbe{.addr = p.addr, .client = p.client};
    };
    a_.server->SetLiveClipboardProvider(verifiedLANProvider(pull_, nullptr, nullptr));
    fs::create_directories(share_.path());
  }
  // The servers end first: their handlers read the members declared after
  // them (the provider, the clipboard content).
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    if (a_.server) (void)a_.server->Close(ctx);
    if (d_.server) (void)d_.server->Close(ctx);
    cancel();
  }

  void setFiles(std::vector<std::string> paths) {
    std::lock_guard lock(mu_);
    content_ = {};
    content_.Kind = "files";
    content_.Files = std::move(paths);
  }
  std::string shareFile(const std::string& name, const std::string& data) {
    fs::path p = share_.path() / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  // A ticket at D for a pull from A, counting D's confirmations.
  std::shared_ptr<lan::PullTicket> ticket() {
    auto t = lan::NewPullTicket(kSelf, kPhone, "127.0.0.1:" + std::to_string(a_.server->Port()),
                                [this](const config::Config&) {
                                  confirms_.fetch_add(1);
                                  return Ok();
                                });
    EXPECT_TRUE(t);
    return t ? *t : nullptr;
  }

  pulled curlPull(const std::string& extra) {
    fs::path hdr = share_.path() / ".." / "curl-head.txt";
    fs::path out = share_.path() / ".." / "curl-body.bin";
    std::error_code ec;
    fs::remove(hdr, ec);
    fs::remove(out, ec);
    auto run = ::murvane::testing::RunShell(
        "curl -sk -D '" + hdr.string() + "' -o '" + out.string() +
        "' -w '%{http_code}' -H 'Authorization: Bearer tok-123' -H 'X-Murvane-From-Id: phone-1' "
        "-H 'X-Murvane-To-Id: win-self' " +
        extra + " 'https://127.0.0.1:" + std::to_string(a_.server->Port()) +
        "/api/v1/lan/clipboard' 2>/dev/null");
    pulled r;
    r.status = std::atoi(run.out.c_str());
    r.body = readFile(out);
    std::istringstream lines(readFile(hdr));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        r.headers[ToLower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
      }
    }
    return r;
  }
  static std::string fileArgs(const std::string& pullID, bool several) {
    std::string a = "-H 'X-Murvane-Accept-File: 1' -H 'X-Murvane-Pull-Timeout-Ms: 8000' ";
    if (several) {
      a += "-H 'X-Murvane-Accept-Files: 1' ";
    }
    if (!pullID.empty()) {
      a += "-H 'X-Murvane-Pull-Id: " + pullID + "' ";
    }
    return a;
  }

  ServerEnv a_{nullptr};
  ServerEnv d_{nullptr};
  ::murvane::testing::TempDir shareRoot_;
  ::murvane::testing::TempDir share_{shareRoot_.path()};
  std::string dAddr_;
  std::shared_ptr<sender::Sender> sender_;
  windowsPull pull_;
  std::mutex mu_;
  clipboard::Content content_;
  std::atomic<int> probes_{0};
  std::atomic<int> confirms_{0};
};

TEST_F(VerifiedLANTest, ConfirmedRequesterGetsOneFileOrSeveral) {
  const std::string a = shareFile("a.txt", "alpha bytes");
  const std::string b = shareFile("报告.bin", std::string(300'000, 'b'));
  setFiles({a});
  auto t1 = ticket();
  auto one = curlPull(fileArgs(t1->ID, false));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.header("x-murvane-kind"), "file");
  EXPECT_EQ(protocol::DecodeHeaderValue(one.header("x-murvane-filename")), "a.txt");
  EXPECT_EQ(one.body, "alpha bytes");
  EXPECT_EQ(confirms_.load(), 1);  // exactly one confirmation at D
  EXPECT_TRUE(t1->done());

  setFiles({a, b});
  auto t2 = ticket();
  auto two = curlPull(fileArgs(t2->ID, true));
  ASSERT_EQ(two.status, 200);
  EXPECT_EQ(two.header("x-murvane-kind"), "files");
  EXPECT_EQ(two.header("x-murvane-file-count"), "2");
  EXPECT_NE(two.body.find("alpha bytes"), std::string::npos);
  EXPECT_NE(two.body.find(std::string(300'000, 'b')), std::string::npos);
  EXPECT_EQ(confirms_.load(), 2);
}

TEST_F(VerifiedLANTest, UnconfirmedOrUnverifiableRequestersGetNothing) {
  setFiles({shareFile("a.txt", "alpha")});
  // D knows no such pull: it answers 403.
  auto unknown = curlPull(fileArgs(std::string(32, 'c'), false));
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.header("x-murvane-kind"), "error");
  EXPECT_EQ(unknown.message(), msg::kNotConfirmed);
  EXPECT_TRUE(unknown.body.empty());

  // The route's fixed address names another IP than the request's.
  ASSERT_TRUE(a_.store->Update(
      [](config::Config& c) { c.Routes[kPhone].Address = "127.0.0.2:" + std::string("18443"); }));
  const int before = probes_.load();
  auto t = ticket();
  auto elsewhere = curlPull(fileArgs(t->ID, false));
  EXPECT_EQ(elsewhere.message(), msg::kVerifyFailed);
  EXPECT_EQ(probes_.load(), before);
  EXPECT_EQ(confirms_.load(), 0);

  // Another certificate pinned for the route: the ping is refused.
  ASSERT_TRUE(a_.store->Update([this](config::Config& c) {
    c.Routes[kPhone].Address = dAddr_;
    c.Routes[kPhone].Fingerprint = a_.cert.Fingerprint;
  }));
  auto pinned = curlPull(fileArgs(t->ID, false));
  EXPECT_EQ(pinned.message(), msg::kVerifyFailed);
  EXPECT_EQ(confirms_.load(), 0);
}

TEST_F(VerifiedLANTest, PlainPullIsServedWithoutVerification) {
  {
    std::lock_guard lock(mu_);
    content_ = {};
    content_.Kind = "text";
    content_.Text = "plain text";
  }
  auto r = curlPull("");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-murvane-kind"), "text");
  EXPECT_EQ(r.header("x-murvane-mime"), "text/plain; charset=utf-8");
  EXPECT_EQ(protocol::DecodeHeaderValue(r.header("x-murvane-filename")), "clipboard.txt");
  EXPECT_EQ(r.body, "plain text");
  EXPECT_EQ(probes_.load(), 0);

  // Copied files for a plain pull go out as a push, never in the answer:
  // without a file push here, the requester is told to upgrade.
  setFiles({shareFile("a.txt", "alpha")});
  auto files = curlPull("");
  EXPECT_EQ(files.header("x-murvane-kind"), "error");
  EXPECT_EQ(files.message(), msg::kUpgradeRequester);
}

TEST_F(VerifiedLANTest, PrivateFilesRefuseTheWholeBatch) {
  const std::string ok = shareFile("ok.txt", "ok");
  const std::string target = shareFile("target.txt", "t");
  fs::create_symlink(target, share_.path() / "link.txt");
  fs::create_hard_link(target, share_.path() / "hard.txt");
  fs::create_directories(share_.path() / "folder");
  const std::string launcher = shareFile("run.desktop", "[Desktop Entry]");
  const fs::path secret = a_.dir.path() / "seal.key";
  std::ofstream(secret) << "k";
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"symbolic link", (share_.path() / "link.txt").string()},
      {"hard-linked file", (share_.path() / "hard.txt").string()},
      {"folder", (share_.path() / "folder").string()},
      {"file in the data folder", secret.string()},
      {"desktop launcher", launcher},
  };
  for (const auto& c : cases) {
    setFiles({ok, c.path});
    auto t = ticket();
    auto r = curlPull(fileArgs(t->ID, true));
    EXPECT_EQ(r.header("x-murvane-kind"), "error") << c.name;
    EXPECT_EQ(r.message(), phoneclip::live_messages::kNotShareable) << c.name;
    EXPECT_TRUE(r.body.empty()) << c.name;
  }
  std::vector<std::string> many(1001, ok);
  setFiles(many);
  auto t = ticket();
  EXPECT_EQ(curlPull(fileArgs(t->ID, true)).message(), msg::kFileCount);
}

TEST_F(VerifiedLANTest, RequestFormsRefusedBeforeAnyTraffic) {
  const config::Config cfg = a_.store->Network();
  struct Case {
    std::string name;
    lan::LivePullOptions opts;
  } cases[] = {
      {"pull id without AcceptFile", {.RemoteAddr = "127.0.0.1:1", .PullID = std::string(32, 'a')}},
      {"upper-case pull id",
       {.AcceptFile = true, .RemoteAddr = "127.0.0.1:1", .PullID = std::string(32, 'A')}},
      {"31 characters",
       {.AcceptFile = true, .RemoteAddr = "127.0.0.1:1", .PullID = std::string(31, 'a')}},
      {"33 characters",
       {.AcceptFile = true, .RemoteAddr = "127.0.0.1:1", .PullID = std::string(33, 'a')}},
      {"no remote address", {.AcceptFile = true, .RemoteAddr = "nowhere", .PullID = ""}},
  };
  for (const auto& c : cases) {
    auto r = pull_.verifiedLAN(Context::Background(), kPhone, cfg, c.opts, nullptr, nullptr);
    EXPECT_EQ(r.Kind, "error") << c.name;
    EXPECT_EQ(r.Message, msg::kVerifyFailed) << c.name;
  }
  EXPECT_EQ(probes_.load(), 0);
}

// The LAN listing passes of the probe, without a fixed route address.
TEST(ProbeLiveRequester, ListingPasses) {
  config::Config cfg = ::murvane::app::testing::pairedConfig();
  auto device = [](std::string fp, std::vector<std::string> addrs) {
    protocol::DeviceInfo d;
    d.device_id = kPhone;
    d.lan_cert_fp = std::move(fp);
    d.lan_addrs = std::move(addrs);
    return d;
  };
  struct Case {
    std::string name;
    std::vector<protocol::DeviceInfo> first;
    std::vector<protocol::DeviceInfo> second;
    std::string routePin;
    int probes;  // live probes made
    bool found;
  } cases[] = {
      {"listed once", {device("ab12", {"192.168.1.5:18443"})}, {}, "", 1, true},
      {"listed twice, both agreeing",
       {device("ab12", {"192.168.1.5:18443"}), device("ab12", {"192.168.1.5:18443"})},
       {device("ab12", {"192.168.1.5:18443"})},
       "",
       0,
       false},
      {"no fingerprint", {device("", {"192.168.1.5:18443"})}, {}, "", 0, false},
      {"other fingerprint than the route's",
       {device("ab12", {"192.168.1.5:18443"})},
       {},
       "cd34",
       0,
       false},
      {"pin compared ignoring case", {device("AB12", {"192.168.1.5:18443"})}, {}, "ab12", 1, true},
      {"other IP only, then found by the refresh",
       {device("ab12", {"192.168.1.9:18443"})},
       {device("ab12", {"192.168.1.5:18444"})},
       "",
       1,
       true},
      {"other IP in both passes",
       {device("ab12", {"192.168.1.9:18443"})},
       {device("ab12", {"10.0.0.5:18443"})},
       "",
       0,
       false},
      {"mapped IPv6 address of the request",
       {device("ab12", {"[::ffff:192.168.1.5]:1"})},
       {},
       "",
       1,
       true},
  };
  for (const auto& c : cases) {
    cfg.Routes[kPhone].Fingerprint = c.routePin;
    int probes = 0;
    pullProbeFunc probe = [&](const Context&, const config::Config&,
                              const protocol::DeviceInfo& d) {
      ++probes;
      pullProbe p;
      p.addr = d.lan_addrs->front();
      // Any client object stands for a probe that answered.
      p.client = sender::HTTPClient(std::make_shared<net::DirectClient>(), {}, {});
      return p;
    };
    auto found = probeLiveRequester(
        Context::Background(), kPhone, "192.168.1.5:40000", [&] { return c.first; },
        [&](const Context&, const config::Config&) { return c.second; }, cfg, probe);
    EXPECT_EQ(probes, c.probes) << c.name;
    EXPECT_EQ(static_cast<bool>(found.client), c.found) << c.name;
  }
  // A fixed address on another IP refuses without any probe.
  cfg.Routes[kPhone].Address = "192.168.1.7:18443";
  int probes = 0;
  auto none = probeLiveRequester(
      Context::Background(), kPhone, "192.168.1.5:40000",
      [] { return std::vector<protocol::DeviceInfo>{}; }, nullptr, cfg,
      [&](const Context&, const config::Config&, const protocol::DeviceInfo&) {
        ++probes;
        return pullProbe{};
      });
  EXPECT_FALSE(none.client);
  EXPECT_EQ(probes, 0);
}

TEST(PullAddrIP, PortsDroppedAndMappedAddressesUnmapped) {
  EXPECT_EQ(pullAddrIP("192.168.1.5:80"), "192.168.1.5");
  EXPECT_EQ(pullAddrIP("[::ffff:192.168.1.5]:80"), "192.168.1.5");
  EXPECT_EQ(pullAddrIP("[fe80::1]:80"), "fe80::1");
  EXPECT_EQ(pullAddrIP("[fe80::1%eth0]:80"), "");
  EXPECT_EQ(pullAddrIP("192.168.1.5"), "");
  EXPECT_EQ(pullAddrIP("host.local:80"), "");
  EXPECT_EQ(pullAddrIP("192.168.1.5:70000"), "");
}

}  // namespace
}  // namespace murvane::app
