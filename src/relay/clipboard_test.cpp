// Clipboard pull answers against the stand-in server (real HTTPS): which
// requests are taken, what is confirmed and posted, and how a post fails.
#include <gtest/gtest.h>

#include <atomic>

#include "protocol/header_codec.h"
#include "relay/client.h"
#include "relay/test_env.h"
#include "standin/standin.h"
#include "standin/ws_script.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::Env;

const std::string kID = "cp_0123456789abcdef01234567";

// 204 to the pending check, {"ok":true} to the post.
standin::Answer PendingThenOK(const standin::Recorded& r) {
  if (r.method == "HEAD") {
    return standin::Answer{.status = 204};
  }
  return standin::Answer{.status = 200, .body = R"({"ok":true})"};
}
const std::string kPath = "/api/v1/clipboard/pull/" + kID;

class ClipboardTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto srv = standin::Server::Start({});
    ASSERT_TRUE(srv) << srv.error().message();
    srv_ = std::move(*srv);
    env_ = std::make_unique<Env>(srv_->URL(""), srv_->identity().caPEM);
    AnswerWith(204, 200, R"({"ok":true})");
    roster_ = {protocol::DeviceInfo{.device_id = "P", .platform = "android", .online = true}};
  }
  void TearDown() override {
    if (client_) {
      client_->wg.Wait();
    }
  }

  // HEAD answers head; POST answers post with body.
  void AnswerWith(int head, int post, std::string body) {
    srv_->Route(kPath, [=](const standin::Recorded& r) {
      if (r.method == "HEAD") {
        return standin::Answer{.status = head};
      }
      return standin::Answer{.status = post, .body = body};
    });
  }

  void MakeClient() {
    auto o = env_->MakeOptions();
    o.OnClipboardPull = [this](const Context& ctx, const std::string& from, const config::Config&,
                               const std::function<bool()>& pending) {
      requester_ = from;
      if (block_) {
        producing_.Fire();
        ctx.Done().Wait();
      }
      (void)pending;
      return snapshot_;
    };
    o.OnClipboardSent = [this](const std::string&, const std::string& kind, size_t bytes,
                               const std::optional<Error>& err) {
      std::lock_guard lock(mu_);
      sentKind_ = kind;
      sentBytes_ = bytes;
      sentErr_ = err ? err->message() : "";
      ++sent_;
    };
    client_ = NewWindowsClient(std::move(o));
    if (connected_) {
      client_->publishDeviceList(roster_, env_->Settings());
    }
  }

  // Hands one request to the client and waits for its answer to end.
  void Request(const std::string& id = kID, const std::string& from = "P") {
    if (!client_) {
      MakeClient();
    }
    client_->requestClipboard(ctx_, id, from, env_->Settings());
    client_->wg.Wait();
  }

  std::vector<standin::Recorded> Posts() {
    std::vector<standin::Recorded> out;
    for (auto& r : srv_->Log()) {
      if (r.method == "POST") {
        out.push_back(r);
      }
    }
    return out;
  }
  size_t Heads() {
    size_t n = 0;
    for (auto& r : srv_->Log()) {
      n += r.method == "HEAD";
    }
    return n;
  }

  std::unique_ptr<standin::Server> srv_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
  std::vector<protocol::DeviceInfo> roster_;
  bool connected_ = true;
  bool block_ = false;
  Latch producing_;
  protocol::ClipboardSnapshot snapshot_{.Kind = "text", .MimeType = "text/plain", .Body = "hello"};
  std::string requester_;
  std::mutex mu_;
  std::string sentKind_, sentErr_;
  size_t sentBytes_ = 0;
  int sent_ = 0;
};

TEST_F(ClipboardTest, ConfirmsThenPostsTheText) {
  snapshot_.Filename = "a b.txt";
  Request();
  // Confirmed before the producer runs and once more before content goes.
  ASSERT_EQ(Heads(), 2u);
  auto log = srv_->Log();
  EXPECT_EQ(log[0].method, "HEAD");
  EXPECT_EQ(log[0].headers.Value("Authorization"), "Bearer tok");
  EXPECT_EQ(log[0].headers.Value("X-Murvane-From-Id"), "P");
  EXPECT_EQ(log[0].headers.Value("X-Murvane-To-Id"), "pc-1");
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto& p = posts[0];
  EXPECT_EQ(p.headers.Value("X-Murvane-From-Id"), "pc-1");
  EXPECT_EQ(p.headers.Value("X-Murvane-To-Id"), "P");
  EXPECT_EQ(p.headers.Value("X-Murvane-Kind"), "text");
  EXPECT_EQ(p.headers.Value("X-Murvane-Mime"), "text/plain");
  EXPECT_EQ(p.headers.Value("Content-Type"), "text/plain");
  EXPECT_EQ(p.headers.Value("X-Murvane-Filename"), protocol::EncodeHeaderValue("a b.txt"));
  EXPECT_EQ(p.body, "hello");
  EXPECT_EQ(requester_, "P");
  EXPECT_EQ(sent_, 1);
  EXPECT_EQ(sentErr_, "");
  EXPECT_EQ(sentBytes_, 5u);
}

TEST_F(ClipboardTest, RefusedRequestsSendNothing) {
  struct Case {
    const char* what;
    std::string id;
    std::string from;
    std::function<void(ClipboardTest&)> setup;
  } cases[] = {
      {"upper-case hex", "cp_0123456789ABCDEF01234567", "P", nullptr},
      {"23 digits", "cp_0123456789abcdef0123456", "P", nullptr},
      {"windows requester", kID, "P", [](ClipboardTest& t) { t.roster_[0].platform = "windows"; }},
      {"listed twice", kID, "P", [](ClipboardTest& t) { t.roster_.push_back(t.roster_[0]); }},
      {"own id", kID, "pc-1", [](ClipboardTest& t) { t.roster_[0].device_id = "pc-1"; }},
      {"before welcome", kID, "P", [](ClipboardTest& t) { t.connected_ = false; }},
      {"LAN only", kID, "P",
       [](ClipboardTest& t) { t.env_->Change([](config::Config& c) { c.Routes["P"].Mask = 1; }); }},
      {"hidden", kID, "P",
       [](ClipboardTest& t) {
         t.env_->Change([](config::Config& c) { c.HiddenDeviceIDs = {"P"}; });
       }},
  };
  for (const auto& k : cases) {
    SetUp();
    client_.reset();
    connected_ = true;
    if (k.setup) {
      k.setup(*this);
    }
    Request(k.id, k.from);
    EXPECT_EQ(srv_->Log().size(), 0u) << k.what;
    EXPECT_FALSE(client_->clipboardRequestKnown(k.id)) << k.what;
  }
}

TEST_F(ClipboardTest, ARepeatedIdIsTakenOnce) {
  Request();
  size_t heads = Heads();
  Request();
  EXPECT_EQ(Heads(), heads);
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(ClipboardTest, AFifthRequestWhileFourBlockIsNotRemembered) {
  Latch release;
  std::atomic<int> producing{0};
  auto o = env_->MakeOptions();
  o.OnClipboardPull = [&](const Context&, const std::string&, const config::Config&,
                          const std::function<bool()>&) {
    ++producing;
    release.Wait();
    return protocol::ClipboardSnapshot{.Kind = "empty"};
  };
  client_ = NewWindowsClient(std::move(o));
  client_->publishDeviceList(roster_, env_->Settings());
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "cp_%024d", i);
    ids.push_back(id);
    srv_->Route(std::string("/api/v1/clipboard/pull/") + id, PendingThenOK);
  }
  for (int i = 0; i < 4; ++i) {
    client_->requestClipboard(ctx_, ids[i], "P", env_->Settings());
  }
  client_->requestClipboard(ctx_, ids[4], "P", env_->Settings());
  EXPECT_FALSE(client_->clipboardRequestKnown(ids[4]));
  release.Fire();
  client_->wg.Wait();
  EXPECT_EQ(Posts().size(), 4u);
  client_->requestClipboard(ctx_, ids[4], "P", env_->Settings());
  client_->wg.Wait();
  EXPECT_TRUE(client_->clipboardRequestKnown(ids[4]));
  EXPECT_EQ(Posts().size(), 5u);
}

TEST_F(ClipboardTest, AProducerPastTenSecondsPostsNothing) {
  block_ = true;
  ctx_ = WithClock(Context::Background(), env_->clock);
  MakeClient();
  client_->requestClipboard(ctx_, kID, "P", env_->Settings());
  ASSERT_TRUE(producing_.WaitFor(10s));
  env_->clock.Advance(10s);
  client_->wg.Wait();
  EXPECT_EQ(requester_, "P");
  EXPECT_TRUE(Posts().empty());
}

TEST_F(ClipboardTest, DirectOnlyRoutesPostStatusAnswersOnly) {
  env_->Change([](config::Config& c) { c.Routes["P"].Mask = 2; });
  struct Case {
    protocol::ClipboardSnapshot snap;
    bool posted;
  } cases[] = {
      {{.Kind = "empty", .MimeType = "text/plain", .Filename = "x", .Message = "空"}, true},
      {{.Kind = "error", .MimeType = "text/plain", .Message = "不行"}, true},
      {{.Kind = "queued", .Filename = "x"}, true},
      {{.Kind = "queued", .Body = "b"}, false},
      {{.Kind = "text", .MimeType = "text/plain", .Body = "t"}, false},
      {{.Kind = "image", .MimeType = "image/png", .Body = "png"}, false},
      {{.Kind = "files", .Body = "f"}, false},
  };
  int n = 0;
  for (const auto& k : cases) {
    char id[32];
    std::snprintf(id, sizeof id, "cp_%024d", n++);
    std::string path = std::string("/api/v1/clipboard/pull/") + id;
    srv_->Route(path, PendingThenOK);
    snapshot_ = k.snap;
    size_t before = Posts().size();
    Request(id);
    auto posts = Posts();
    ASSERT_EQ(posts.size(), before + (k.posted ? 1 : 0)) << k.snap.Kind;
    if (k.posted) {
      const auto& p = posts.back();
      EXPECT_EQ(p.headers.Value("X-Murvane-Kind"), k.snap.Kind);
      EXPECT_FALSE(p.headers.Has("X-Murvane-Mime"));
      EXPECT_FALSE(p.headers.Has("X-Murvane-Filename"));
      EXPECT_FALSE(p.headers.Has("Content-Type"));
      EXPECT_EQ(p.headers.Has("X-Murvane-Message"), !k.snap.Message.empty());
      EXPECT_TRUE(p.body.empty());
    }
  }
}

TEST_F(ClipboardTest, ContentAboveTwentyFiveMebibytesBecomesAnError) {
  for (size_t size : {size_t{26214401}, size_t{26214400}}) {
    SetUp();
    client_.reset();
    sent_ = 0;
    snapshot_ = {.Kind = "text", .MimeType = "text/plain", .Body = std::string(size, 'a')};
    Request();
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    if (size > 26214400) {
      EXPECT_EQ(posts[0].headers.Value("X-Murvane-Kind"), "error");
      EXPECT_EQ(posts[0].headers.Value("X-Murvane-Message"),
                protocol::EncodeHeaderValue("剪贴板内容超过 25 MiB 实时拉取上限"));
      EXPECT_EQ(posts[0].bodyBytes, 0u);
      EXPECT_FALSE(posts[0].headers.Has("X-Murvane-Mime"));
      EXPECT_EQ(sent_, 0);  // no content was posted
    } else {
      EXPECT_EQ(posts[0].headers.Value("X-Murvane-Kind"), "text");
      EXPECT_EQ(posts[0].bodyBytes, size);
      EXPECT_EQ(sent_, 1);
      EXPECT_EQ(sentErr_, "");
    }
  }
}

TEST_F(ClipboardTest, UnconfirmedPostsReachTheSentHook) {
  struct Case {
    int status;
    std::string body;
    std::string err;
  } cases[] = {
      {200, R"({"ok":false})", "剪贴板回传未确认"},
      {200, "not json", "剪贴板回传未确认"},
      {500, R"({"ok":true})", "剪贴板回传未确认：HTTP 500"},
  };
  for (const auto& k : cases) {
    SetUp();
    client_.reset();
    AnswerWith(204, k.status, k.body);
    sent_ = 0;
    Request();
    EXPECT_EQ(sent_, 1);
    EXPECT_EQ(sentErr_, k.err);
    EXPECT_EQ(sentKind_, "text");
  }
}

TEST_F(ClipboardTest, ARequestNoLongerPendingIsNotProduced) {
  AnswerWith(404, 200, R"({"ok":true})");
  Request();
  EXPECT_EQ(Heads(), 1u);
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(requester_, "");
}

TEST_F(ClipboardTest, ARouteRevokedMidUploadBreaksThePost) {
  MakeClient();
  int reads = 0;
  auto check = [&] { return ++reads <= 2; };
  protocol::ClipboardSnapshot snap{.Kind = "text", .Body = std::string(200000, 'x')};
  auto st = client_->postClipboard(ctx_, kID, "P", check, env_->Settings(), snap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "剪贴板回传授权已失效");
  EXPECT_EQ(reads, 3);
}

TEST_F(ClipboardTest, The257thIdEvictsTheFirst) {
  AnswerWith(404, 200, "");
  MakeClient();
  auto id = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "cp_%024x", i);
    return std::string(buf);
  };
  for (int i = 0; i < 257; ++i) {
    srv_->Route("/api/v1/clipboard/pull/" + id(i),
                [](const standin::Recorded&) { return standin::Answer{.status = 404}; });
    Request(id(i));
  }
  EXPECT_EQ(client_->clipboardRequestCount(), 256u);
  EXPECT_FALSE(client_->clipboardRequestKnown(id(0)));
  EXPECT_TRUE(client_->clipboardRequestKnown(id(1)));
  EXPECT_TRUE(client_->clipboardRequestKnown(id(256)));
}

TEST(ClipboardProducer, WithoutOneARequestIsDroppedAndLoggedOnce) {
  auto srv = standin::Server::Start({});
  ASSERT_TRUE(srv);
  Env env((*srv)->URL(""), (*srv)->identity().caPEM);
  auto client = NewWindowsClient(env.MakeOptions());
  client->publishDeviceList(
      {protocol::DeviceInfo{.device_id = "P", .platform = "android", .online = true}},
      env.Settings());
  client->requestClipboard(Context::Background(), kID, "P", env.Settings());
  client->requestClipboard(Context::Background(), kID, "P", env.Settings());
  client->wg.Wait();
  EXPECT_FALSE(client->clipboardRequestKnown(kID));
  EXPECT_EQ((*srv)->Log().size(), 0u);
  int said = 0;
  for (const auto& l : env.Logs()) {
    said += l == "relay clipboard pull: no producer";
  }
  EXPECT_LE(said, 1);  // once per process: an earlier test may have said it
}

// A session whose answer is blocked in the producer and whose tunnel answer
// runs: Close returns once both have ended.
TEST(ClipboardClose, WaitsForABlockedProducer) {
  auto wsr = standin::WsScript::Start({});
  ASSERT_TRUE(wsr);
  auto& ws = *wsr;
  ws->AnswerPlain(204);
  Env env(ws->ServerURL(), ws->identity().caPEM);
  Latch producing;
  std::atomic<bool> produced{false};
  auto o = env.MakeOptions();
  o.OnClipboardPull = [&](const Context& ctx, const std::string&, const config::Config&,
                          const std::function<bool()>&) {
    producing.Fire();
    ctx.Done().Wait();
    produced = true;
    return protocol::ClipboardSnapshot{.Kind = "empty"};
  };
  Latch offering;
  std::atomic<bool> offered{false};
  o.handleOffer = [&](const Context& ctx, const p2p::OfferOptions&) -> murvane::Status {
    offering.Fire();
    ctx.Done().Wait();
    offered = true;
    return Ok();
  };
  auto client = NewWindowsClient(std::move(o));
  client->Start(Context::Background());
  auto peer = ws->WaitForPeer(0);
  ASSERT_TRUE(peer);
  peer->Send(R"({"type":"welcome","devices":[{"device_id":"P","platform":"android"}]})");
  peer->Send(R"({"type":"clipboard_pull_request","request_id":")" + kID +
             R"(","from_device_id":"P","to_device_id":"pc-1"})");
  peer->Send(R"({"type":"p2p_offer","session_id":"s1","from_device_id":"P"})");
  ASSERT_TRUE(producing.WaitFor(10s));
  ASSERT_TRUE(offering.WaitFor(10s));
  client->Close();
  EXPECT_TRUE(produced.load());
  EXPECT_TRUE(offered.load());
}

}  // namespace
}  // namespace murvane::relay
