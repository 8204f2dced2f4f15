#include "app/pullserve/pull_serve.h"

#include <regex>

#include <gtest/gtest.h>

#include "app/pullserve/pull_serve_messages.h"
#include "app/pullserve/pull_serve_test_util.h"
#include "config/routes.h"

namespace murvane::app {
namespace {

using namespace ::murvane::app::testing;
namespace msg = pull_serve_messages;

lan::LivePullOptions acceptFile(bool files = false, std::string pullID = "") {
  return {.AcceptFile = true,
          .AcceptFiles = files,
          .RemoteAddr = "127.0.0.1:5000",
          .PullID = std::move(pullID)};
}

TEST(PullRequestAllowed, EachOfTheSevenTestsRefuses) {
  const config::Config good = pairedConfig();
  pullRequest lan;
  lan.peer = kPhone;
  lan.device = kSelf;
  lan.generation = good.GroupGeneration;
  lan.peerVersion = 3;
  ASSERT_TRUE(lan.allowed(good));

  config::Config relayCfg = good;
  relayCfg.ServerURL = kServer;
  pullRequest relayReq = lan;
  relayReq.channel = 6;
  relayReq.server = kServer;
  bool standing = true;
  relayReq.live = [&] { return standing; };
  ASSERT_TRUE(relayReq.allowed(relayCfg));

  struct Case {
    std::string name;
    std::function<void(config::Config&, pullRequest&)> change;
    bool relay = false;
  } cases[] = {
      {"no token", [](config::Config& c, pullRequest&) { c.Token.clear(); }},
      {"other generation", [](config::Config& c, pullRequest&) { c.GroupGeneration += 1; }},
      {"other device", [](config::Config& c, pullRequest&) { c.DeviceID = "win-other"; }},
      {"no requester", [](config::Config&, pullRequest& r) { r.peer.clear(); }},
      {"requester is this PC", [](config::Config&, pullRequest& r) { r.peer = kSelf; }},
      {"hidden", [](config::Config& c, pullRequest&) { c.HiddenDeviceIDs.push_back(kPhone); }},
      {"removed", [](config::Config& c, pullRequest&) { c.WindowsPeers[kPhone].Removed = true; }},
      {"re-paired", [](config::Config& c, pullRequest&) { c.WindowsPeers[kPhone].Version = 4; }},
      {"route in conflict", [](config::Config& c, pullRequest&) { c.Routes[kPhone].Conflict = 3; }},
      {"LAN not allowed", [](config::Config& c, pullRequest&) { c.Routes[kPhone].Mask = 6; }},
      {"relay: other server",
       [](config::Config& c, pullRequest&) { c.ServerURL = "https://other.example.com"; }, true},
      {"relay: disconnected", [](config::Config& c, pullRequest&) { c.Disconnect = true; }, true},
      {"relay: channel gone", [](config::Config& c, pullRequest&) { c.Routes[kPhone].Mask = 1; },
       true},
  };
  for (const auto& c : cases) {
    config::Config cfg = c.relay ? relayCfg : good;
    pullRequest r = c.relay ? relayReq : lan;
    c.change(cfg, r);
    EXPECT_FALSE(r.allowed(cfg)) << c.name;
  }
  standing = false;
  EXPECT_FALSE(relayReq.allowed(relayCfg)) << "request no longer standing";
}

TEST(PullServe, TextIsServedAndProtectedTextRefused) {
  pullFixture f;
  f.setText("hello 世界");
  auto out = f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), {});
  EXPECT_EQ(out.Kind, "text");
  EXPECT_EQ(out.MimeType, "text/plain; charset=utf-8");
  EXPECT_EQ(out.Filename, "clipboard.txt");
  EXPECT_EQ(out.Body, "hello 世界");
  EXPECT_TRUE(out.Files.empty());

  for (std::string refused :
       {std::string("MURVANE://pair?u=x"), std::string("my token tok-123 here"),
        std::string("see C:\\Users\\a.txt"), std::string("first\n  \"/etc/passwd\""),
        std::string("content://media/1")}) {
    f.setText(refused);
    auto r = f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), {});
    EXPECT_EQ(r.Kind, "error") << refused;
    EXPECT_EQ(r.Message, msg::kProtected) << refused;
    EXPECT_TRUE(r.Body.empty()) << refused;
  }
  f.setText("ratio 3:1 and a/b");
  EXPECT_EQ(f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), {}).Kind, "text");
}

TEST(PullServe, ImageEmptyAndFailures) {
  pullFixture f;
  f.content = {};
  f.content.Kind = "image";
  f.content.PNGBytes = {0x89, 'P', 'N', 'G'};
  auto img = f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), {});
  EXPECT_EQ(img.Kind, "image");
  EXPECT_EQ(img.MimeType, "image/png");
  EXPECT_TRUE(std::regex_match(img.Filename, std::regex(R"(screenshot_\d{8}_\d{6}\.png)")))
      << img.Filename;
  EXPECT_EQ(img.Body, std::string("\x89PNG"));

  f.content = {};
  f.content.Kind = "";
  auto empty = f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), {});
  EXPECT_EQ(empty.Kind, "empty");
  EXPECT_EQ(empty.Message, msg::kEmpty);

  f.setText("x");
  struct Case {
    std::string name;
    std::string peer;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"padded requester", std::string(kPhone) + " ", [] {}, msg::kBlocked},
      {"unknown requester", "phone-2",
       [&] { f.store->Update([](config::Config& c) { c.Routes["phone-2"].Mask = 6; }).value(); },
       msg::kBlocked},
      {"read fails", kPhone, [&] { f.readFails = true; }, msg::kReadFailed},
      {"token changed during the read", kPhone,
       [&] {
         f.readFails = false;
         f.duringRead = [&] {
           (void)f.store->Update([](config::Config& c) { c.Token = "tok-new"; });
         };
       },
       msg::kChanged},
  };
  for (const auto& c : cases) {
    const config::Config cfg = f.cfg();
    c.arrange();
    auto r = f.pull.liveSnapshot(Context::Background(), c.peer, cfg, {});
    EXPECT_EQ(r.Kind, "error") << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
  }
}

TEST(PullServe, FileAnswersByKindSizeAndPullID) {
  constexpr int64_t k25MiB = 26'214'400;
  const std::string pullID(32, 'a');
  struct Case {
    std::string name;
    std::vector<int64_t> sizes;
    lan::LivePullOptions opts;
    std::string kind;
    std::string message;
    size_t dispatched = 0;
  } cases[] = {
      {"one file of 25 MiB", {k25MiB}, acceptFile(), "file", ""},
      {"one byte more with a pull id",
       {k25MiB + 1},
       acceptFile(false, pullID),
       "error",
       msg::kPullTooLarge},
      {"one byte more without a pull id",
       {k25MiB + 1},
       acceptFile(),
       "queued",
       "已请求传输 1 个文件",
       1},
      {"one byte more, several accepted", {k25MiB + 1}, acceptFile(true, pullID), "files", ""},
      {"two files", {3, 4}, acceptFile(true), "files", ""},
      {"two files, one accepted", {3, 4}, acceptFile(false), "queued", "已请求传输 2 个文件", 1},
      {"a plain pull gets a push", {3}, {}, "queued", "已请求传输 1 个文件", 1},
  };
  for (const auto& c : cases) {
    pullFixture f;
    auto paths = f.setFiles(c.sizes);
    auto r = f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), c.opts);
    EXPECT_EQ(r.Kind, c.kind) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    ASSERT_EQ(f.started.size(), c.dispatched) << c.name;
    for (auto& task : f.started) {
      task();
    }
    ASSERT_EQ(f.dispatched.size(), c.dispatched) << c.name;
    if (c.dispatched == 1) {
      EXPECT_EQ(f.dispatched[0].paths, paths) << c.name;
      EXPECT_EQ(f.dispatched[0].infos.size(), paths.size()) << c.name;
      EXPECT_EQ(f.dispatched[0].r.channel, 1) << c.name;
      EXPECT_EQ(f.dispatched[0].r.peer, kPhone) << c.name;
    }
    if (c.kind == "file" || c.kind == "files") {
      ASSERT_EQ(r.Files.size(), paths.size()) << c.name;
      EXPECT_EQ(r.Files[0].Name, "f0.bin") << c.name;
      EXPECT_EQ(r.Files[0].Info->Size, c.sizes[0]) << c.name;
    }
  }
}

TEST(PullServe, FileCountAndPrivateFilesRefuseTheBatch) {
  pullFixture f;
  auto paths = f.setFiles(std::vector<int64_t>(1000, 1));
  auto thousand = f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), acceptFile(true));
  EXPECT_EQ(thousand.Kind, "files");
  EXPECT_EQ(thousand.Files.size(), 1000u);

  f.content.Files.push_back(paths[0]);
  auto tooMany = f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), acceptFile(true));
  EXPECT_EQ(tooMany.Message, msg::kFileCount);
  f.content.Files.clear();
  EXPECT_EQ(f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), acceptFile(true)).Message,
            msg::kFileCount);

  // A file of the configuration folder after a good one: nothing is sent.
  fs::path secret = f.dir.path() / "conf" / "seal.key";
  { std::ofstream(secret) << "k"; }
  f.content.Files = {paths[0], secret.string()};
  auto priv = f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), acceptFile(true));
  EXPECT_EQ(priv.Kind, "error");
  EXPECT_EQ(priv.Message, "无法共享私有文件、文件夹或链接，整批未发送");
  EXPECT_TRUE(priv.Files.empty());
  EXPECT_TRUE(f.dispatched.empty());

  // Without a file push a plain pull of files cannot be served.
  f.pull.dispatch = nullptr;
  f.content.Files = {paths[0]};
  EXPECT_EQ(f.pull.liveSnapshot(Context::Background(), kPhone, f.cfg(), {}).Message,
            msg::kUpgradeRequester);
}

class RelayPullTest : public ::testing::Test {
 protected:
  RelayPullTest() : f_(relayConfig()) { f_.roster = {rosterDevice(kPhone, "android", true)}; }
  static config::Config relayConfig() {
    config::Config c = pairedConfig();
    c.ServerURL = kServer;
    return c;
  }
  protocol::ClipboardSnapshot pullNow() {
    return f_.pull.remoteSnapshot(Context::Background(), kPhone, f_.cfg(),
                                  [this] { return live_; });
  }
  pullFixture f_;
  bool live_ = true;
};

TEST_F(RelayPullTest, TextIsAnsweredAndFilesAreAlwaysPushed) {
  f_.setText("hello");
  auto text = pullNow();
  EXPECT_EQ(text.Kind, "text");
  EXPECT_EQ(text.Body, "hello");

  f_.setText("MURVANE://PAIR?x");
  EXPECT_EQ(pullNow().Message, msg::kProtected);

  f_.setFiles({5, 6});
  auto files = pullNow();
  EXPECT_EQ(files.Kind, "queued");
  EXPECT_EQ(files.Message, "已请求传输 2 个文件");
  ASSERT_EQ(f_.started.size(), 1u);
  f_.started[0]();
  ASSERT_EQ(f_.dispatched.size(), 1u);
  EXPECT_EQ(f_.dispatched[0].r.channel, 6);
  EXPECT_EQ(f_.dispatched[0].r.server, kServer);
  // The push's copy judges by the strict roster test, not the request's
  // own test that ends with the answer.
  live_ = false;
  EXPECT_FALSE(f_.dispatched[0].r.network().Token.empty());
  f_.roster = {rosterDevice(kPhone, "android", false)};
  EXPECT_TRUE(f_.dispatched[0].r.network().Token.empty());
}

TEST_F(RelayPullTest, RequesterChecks) {
  f_.setText("hello");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  } cases[] = {
      {"request gone", [&] { live_ = false; }, msg::kRequestExpired},
      {"no roster",
       [&] {
         live_ = true;
         f_.pull.relayPeers = nullptr;
       },
       msg::kUnconfirmedRequester},
      {"not a phone",
       [&] {
         f_.pull.relayPeers = [&] { return f_.roster; };
         f_.roster = {rosterDevice(kPhone, "windows", true)};
       },
       msg::kBlocked},
      {"listed as Android in another case",
       [&] { f_.roster = {rosterDevice(kPhone, "Android", true)}; }, msg::kBlocked},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto r = pullNow();
    EXPECT_EQ(r.Kind, "error") << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
  }
  // Offline but on a route with the relay: text is served, files are not.
  f_.roster = {rosterDevice(kPhone, "android", false)};
  EXPECT_EQ(pullNow().Kind, "text");
  f_.setFiles({1});
  EXPECT_EQ(pullNow().Message, msg::kPhoneOffline);
  EXPECT_TRUE(f_.started.empty());
}

TEST_F(RelayPullTest, TunnelOnlyRouteQueuesTextAndImages) {
  ASSERT_TRUE(f_.store->Update([](config::Config& c) { c.Routes[kPhone].Mask = 2; }));
  f_.setText("hello");
  auto text = pullNow();
  EXPECT_EQ(text.Kind, "queued");
  EXPECT_EQ(text.Message, msg::kQueuedP2P);
  EXPECT_TRUE(text.Body.empty());
  EXPECT_EQ(f_.started.size(), 1u);  // the tunnel push, left unrun here

  f_.setFiles({1});
  auto files = pullNow();
  EXPECT_EQ(files.Kind, "queued");
  EXPECT_EQ(files.Message, "已请求传输 1 个文件");
  ASSERT_EQ(f_.started.size(), 2u);
  f_.started[1]();
  ASSERT_EQ(f_.dispatched.size(), 1u);
  EXPECT_EQ(f_.dispatched[0].r.channel, 2);
}

TEST(PullSendFiles, RefusesAStaleOrAbsentRequester) {
  pullFixture f;
  pullRequest r;
  r.store = f.store.get();
  r.peer = kPhone;
  r.device = kSelf;
  r.generation = f.cfg().GroupGeneration;
  r.peerVersion = 3;
  auto other =
      r.sendFiles(Context::Background(), nullptr, {}, {}, rosterDevice("phone-2", "", false));
  ASSERT_TRUE(other.err);
  EXPECT_EQ(other.err->message(), msg::kChanged);

  pullRequest relayReq = r;
  relayReq.channel = 6;
  relayReq.server = kServer;
  ASSERT_TRUE(f.store->Update([](config::Config& c) { c.ServerURL = kServer; }));
  auto offline = relayReq.sendFiles(Context::Background(), nullptr, {}, {},
                                    rosterDevice(kPhone, "android", false));
  ASSERT_TRUE(offline.err);
  EXPECT_EQ(offline.err->message(), msg::kPhoneOffline);

  ASSERT_TRUE(f.store->Update([](config::Config& c) { c.Routes[kPhone].Mask = 1; }));
  auto gone = relayReq.sendFiles(Context::Background(), nullptr, {}, {},
                                 rosterDevice(kPhone, "android", true));
  ASSERT_TRUE(gone.err);
  EXPECT_EQ(gone.err->message(), msg::kChanged);  // the request itself is no longer allowed
}

}  // namespace
}  // namespace murvane::app
