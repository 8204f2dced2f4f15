// The receiving device as a p2p_peer process holding its WebSocket session
// at a small relay played by this test (the offer comes as "p2p_offer" over
// the session, the answer goes back as "p2p_answer" and becomes the offer's
// HTTP answer, as the relay server does it), a real SendBatch posting the
// offer: the file lands in that process's Received folder.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/files.h"
#include "core/json.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "p2p/responder_test_env.h"
#include "p2p/session_test_env.h"
#include "p2p/test_support.h"

namespace murvane::p2p {
namespace {

using std::chrono::milliseconds;

// One device's session and the offers waiting for its answer.
class MiniRelay {
 public:
  MiniRelay() {
    net::HttpServerOptions plain;
    plain.host = "127.0.0.1";
    plain.plain = true;
    auto server = net::HttpServer::Start(
        plain, [this](net::ServerRequest& req, net::ResponseWriter& w) { Handle(req, w); });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  bool WaitSession() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ws_ != nullptr; });
  }
  int Offers() {
    std::lock_guard lock(mu_);
    return offers_;
  }

 private:
  void Handle(net::ServerRequest& req, net::ResponseWriter& w) {
    if (req.path() == "/api/v1/ws") {
      (void)w.AcceptWebSocket(
          {}, {.onOpen = {},
               .onText = [this](const std::shared_ptr<net::WebSocketSession>& ws,
                                std::string_view m) { OnMessage(ws, std::string(m)); },
               .onClosed = {}});
      return;
    }
    if (req.path() == "/api/v1/relay/control") {
      w.Respond(200, {}, R"({"state":"running"})");
      return;
    }
    if (req.path() != "/api/v1/p2p/offer") {
      w.Respond(404, {}, "");
      return;
    }
    std::string body;
    uint8_t buf[4096];
    for (;;) {
      auto n = req.ReadBody(buf);
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<char*>(buf), *n);
    }
    auto offer = ParseJson(body);
    if (!offer) {
      w.Respond(400, {}, "");
      return;
    }
    std::string id = (*offer)["session_id"].get<std::string>();
    OrderedJson msg = OrderedJson::object();
    msg["type"] = "p2p_offer";
    msg["session_id"] = id;
    msg["from_device_id"] = (*offer)["from_device_id"];
    msg["to_device_id"] = (*offer)["to_device_id"];
    msg["candidates"] = (*offer)["candidates"];
    std::shared_ptr<net::WebSocketSession> ws;
    {
      std::lock_guard lock(mu_);
      ws = ws_;
      ++offers_;
    }
    if (ws == nullptr) {
      w.Respond(409, {}, R"({"ok":false,"code":"TARGET_OFFLINE","error":"offline"})");
      return;
    }
    ws->SendText(WriteJson(msg));
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(2500),
                      [&] { return answers_.count(id) != 0; })) {
      lock.unlock();
      w.Respond(504, {}, R"({"ok":false,"code":"P2P_TIMEOUT","error":"timeout"})");
      return;
    }
    OrderedJson reply = OrderedJson::object();
    reply["ok"] = true;
    reply["session_id"] = id;
    reply["candidates"] = answers_[id];
    lock.unlock();
    w.Respond(200, {}, WriteJson(reply));
  }

  void OnMessage(const std::shared_ptr<net::WebSocketSession>& ws, const std::string& text) {
    auto j = ParseJson(text);
    if (!j || !j->contains("type")) return;
    std::string type = (*j)["type"].get<std::string>();
    if (type == "hello") {
      ws->SendText(R"({"type":"welcome","devices":[]})");
      std::lock_guard lock(mu_);
      ws_ = ws;
      cv_.notify_all();
    } else if (type == "p2p_answer") {
      std::lock_guard lock(mu_);
      answers_[(*j)["session_id"].get<std::string>()] = (*j)["candidates"];
      cv_.notify_all();
    }
  }

  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<net::WebSocketSession> ws_;
  std::map<std::string, OrderedJson> answers_;
  int offers_ = 0;
};

TEST(ResponderRelayTest, TheReceiverProcessAnswersOverItsRelaySession) {
  MiniRelay relay;
  config::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "rx");
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string rxDir = (dir.path() / "rx").string();
  std::string url = relay.URL();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(P2P_PEER_BINARY, P2P_PEER_BINARY, "--mode", "receiver", "--token", testing::kRespToken,
            "--device-id", "me", "--dir", rxDir.c_str(), "--server-url", url.c_str(), "--relay",
            "--no-stun", "--loopback", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(in[0]);
  ::close(out[1]);
  char ready[16] = {};
  ASSERT_GT(::read(out[0], ready, sizeof ready - 1), 0);
  EXPECT_EQ(std::string(ready), "ready\n");
  ASSERT_TRUE(relay.WaitSession());

  config::Config cfg;
  cfg.Token = testing::kRespToken;
  cfg.DeviceID = "phone";
  cfg.DeviceName = "Phone";
  cfg.ServerURL = url;
  config::Store store(dir.path() / "sender.json", cfg);
  net::DirectClient direct;
  std::string content = testing::Pattern(2 * 1024 * 1024 + 5, 8);
  auto data = std::make_shared<const std::string>(content);
  SendItem item;
  item.BatchID = "b_relay_0001";
  item.BatchIndex = 0;
  item.BatchTotal = 1;
  item.Kind = "file";
  item.Filename = "via-relay.bin";
  item.Size = static_cast<int64_t>(content.size());
  item.SyncSource = "share";
  item.Open = [data]() -> Result<std::unique_ptr<BodyReader>> {
    return std::unique_ptr<BodyReader>(std::make_unique<testing::StringBody>(data));
  };
  SendOptions o;
  o.Store = &store;
  o.ServerURL = url;
  o.Token = testing::kRespToken;
  o.DeviceID = "phone";
  o.DeviceName = "Phone";
  o.TargetID = "me";
  o.Items = {item};
  o.Client = {&direct, {}};
  o.STUNServers = std::vector<std::string>{};
  o.IncludeLoopback = true;
  internal::SessionEnv env;
  env.sources = testing::NoSources();
  auto sent = internal::SendBatchIn(Context::Background(), o, env);
  ASSERT_FALSE(sent.Err) << sent.Err->message();
  EXPECT_EQ(relay.Offers(), 1);

  std::string got;
  ASSERT_TRUE(testing::Eventually([&] {
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(dir.path() / "rx" / "Received", ec)) {
      if (e.path().filename() == "via-relay.bin") {
        auto d = ReadFile(e.path());
        got = d ? *d : "";
      }
    }
    return got.size() == content.size();
  }));
  EXPECT_EQ(got, content);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace murvane::p2p
