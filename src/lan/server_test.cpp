#include "lan/server.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/routes.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/text.h"
#include "lan/test_util.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"

namespace murvane::lan {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string body;
};

// Runs curl against the server (never anything but 127.0.0.1).
Answer Curl(const std::string& args) {
  // The -w option prints a newline and the status code after the body, which lets one pipe carry
  // both. -k accepts the certificate the fixture made for itself. The command passes through a
  // shell, so callers must quote their arguments.
  std::string cmd = "curl -sk -o - -w '\\n%{http_code}' " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  ::pclose(p);
  // The last newline is the one -w wrote; the body may hold others. "Method Not Allowed\n\n405"
  // splits into a body that keeps its own newline and the status 405.
  auto nl = out.rfind('\n');
  Answer a;
  // When curl gets no response it prints 000, so the status reads 0 and matches no expected code.
  a.status = std::atoi(out.c_str() + nl + 1);
  a.body = out.substr(0, nl);
  return a;
}

// The seed is fixed, so each call yields the same sequence, and a shorter result is a prefix of a
// longer one. Failures repeat exactly, but two calls don't give unrelated data.
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (auto& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

// Each test gets its own folder, config and server, so received names and open sessions don't
// carry over from one test to the next.
class LanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> ips;
    auto cert = LoadOrCreateCert(dir_.path() / "id", SystemClock(), &ips);
    ASSERT_TRUE(cert) << cert.error().message();
    cert_ = *cert;
    // The request helpers rely on these values: Auth() sends this token by default, and
    // ItemHeaders() addresses its items to this DeviceID.
    config::Config cfg;
    cfg.DeviceID = "win-self";
    cfg.DeviceName = "My PC";
    cfg.Token = "tok-123";
    cfg.ReceiveDir = (dir_.path() / "Received").string();
    store_ = std::make_unique<config::Store>(dir_.path() / "config.json", cfg);
    auto staging = receiver::NewStaging(dir_.path() / "staging");
    ASSERT_TRUE(staging) << staging.error().message();
    staging_ = std::move(*staging);
    memory_ = std::make_shared<platform::MemoryClipboard>();
    clip_ = std::make_shared<clipboard::WinClipboard>(memory_);
    receiver::AggregatorOptions o;
    o.cache = staging_.get();
    o.clip = clip_;
    o.echoGuard = &echo_;
    // Reads the store at each call instead of keeping a copy, so a test's Update reaches the
    // running objects without a restart.
    o.getConfig = [this] { return store_->Get(); };
    o.executor = &executor_;
    agg_ = receiver::NewAggregator(o);
    // Port 0 lets the system choose a free port, so parallel runs don't collide. Url() asks the
    // server which one it got.
    auto srv = Server::start({.port = 0,
                              .cert = &cert_,
                              .getConfig = [this] { return store_->Get(); },
                              .ingestor = agg_.get(),
                              .store = store_.get(),
                              .registry = &registry_,
                              .host = "127.0.0.1"});
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
  }
  void TearDown() override {
    if (server_) {
      // The server closes before the aggregator because its requests feed agg_. The timeout keeps
      // a stuck request from hanging the run.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
      (void)server_->Close(ctx);
    }
    agg_->Close();
  }
  // The single quotes keep the URL one word for the shell.
  std::string Url(const std::string& path) const {
    return "'https://127.0.0.1:" + std::to_string(server_->Port()) + path + "'";
  }
  // The trailing space, here and in ItemHeaders, lets the pieces be joined without separators.
  static std::string Auth(const std::string& token = "tok-123") {
    return "-H 'Authorization: Bearer " + token + "' ";
  }
  // The batch total is fixed at 1, so 0 is the only valid index. The size is whatever the caller
  // declares and need not match the body, which the refusal tests use.
  static std::string ItemHeaders(const std::string& batch, const std::string& name, int64_t size,
                                 const std::string& kind = "file", int index = 0) {
    return "-H 'X-Murvane-Kind: " + kind + "' -H 'X-Murvane-Batch-Id: " + batch +
           "' -H 'X-Murvane-Batch-Index: " + std::to_string(index) +
           "' -H 'X-Murvane-Batch-Total: 1' "
           "-H 'X-Murvane-From-Id: phone-1' -H 'X-Murvane-To-Id: win-self' "
           "-H 'X-Murvane-Filename: " +
           name + "' -H 'X-Murvane-Size: " + std::to_string(size) + "' ";
  }
  // The temporary stream closes at the end of its statement, so the file is complete before curl
  // opens it. Writing the same name again replaces the content.
  std::string WriteTemp(const std::string& name, const std::string& data) {
    fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  fs::path Received(const std::string& name) const { return dir_.path() / "Received" / name; }

  // Members are destroyed in reverse order, so server_ goes before the aggregator, registry, store
  // and certificate it was given pointers to, and dir_ goes last.
  testing::TempDir dir_;
  CertBundle cert_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<receiver::Staging> staging_;
  std::shared_ptr<platform::MemoryClipboard> memory_;
  std::shared_ptr<clipboard::WinClipboard> clip_;
  clipboard::EchoGuard echo_;
  Executor executor_{4};
  transfer::Registry registry_;
  std::shared_ptr<receiver::Aggregator> agg_;
  std::unique_ptr<Server> server_;
};

TEST_F(LanServerTest, AuthenticationAndRouting) {
  struct Case {
    std::string args;
    int status;
    std::string body;
  };
  const std::string ping = Url("/api/v1/lan/ping");
  const std::string unauthorized =
      R"({"ok":false,"code":"UNAUTHORIZED","error":"invalid or missing bearer token"})";
  // The scheme word matches in any case, but it must be present: the bare token is refused like a
  // wrong one. A wrong method with a good token gives 405, not 401.
  for (const auto& c : std::vector<Case>{
           {Auth() + ping, 200,
            R"({"ok":true,"device_id":"win-self","name":"My PC","platform":"windows"})"},
           {"-H 'Authorization: bearer tok-123' " + ping, 200,
            R"({"ok":true,"device_id":"win-self","name":"My PC","platform":"windows"})"},
           {"-H 'Authorization: tok-123' " + ping, 401, unauthorized},
           {Auth("tok-124") + ping, 401, unauthorized},
           {ping, 401, unauthorized},
           {"-X POST " + Auth() + ping, 405,
            R"({"ok":false,"code":"METHOD_NOT_ALLOWED","error":"GET required"})"},
           {Auth() + Url("/api/v1/lan/push"), 405,
            R"({"ok":false,"code":"METHOD_NOT_ALLOWED","error":"POST required"})"},
           {Auth() + Url("/api/v1/lan/control"), 405, "Method Not Allowed\n"},
           {"-X POST " + Auth() + Url("/api/v1/lan/control"), 404, ""},
           {Auth() + Url("/nothing"), 404, "404 page not found\n"},
       }) {
    auto a = Curl(c.args);
    // Both sides are trimmed, so a final newline in the answer doesn't matter.
    EXPECT_EQ(a.status, c.status) << c.args;
    EXPECT_EQ(TrimSpace(a.body), TrimSpace(c.body)) << c.args;
  }
  // An empty configured token refuses every request.
  ASSERT_TRUE(store_->Update([](config::Config& c) { c.Token.clear(); }));
  // The sent token is empty like the stored one, so a plain comparison would let it in. The
  // request must still get 401, and so must the former token.
  EXPECT_EQ(Curl("-H 'Authorization: Bearer ' " + ping).status, 401);
  EXPECT_EQ(Curl(Auth() + ping).status, 401);
}

TEST_F(LanServerTest, EmptyClipboardPull) {
  // With "-D -" curl writes the response headers to the same output, so a.body holds headers and
  // body together.
  auto a = Curl("-D - " + Auth() + Url("/api/v1/lan/clipboard"));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("X-Murvane-Kind: empty"), std::string::npos) << a.body;
  // Non-ASCII text travels percent-encoded in the header; only the start of the message is
  // compared.
  EXPECT_NE(a.body.find("X-Murvane-Message: %E7%94%B5%E8%84%91"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(a.body.find("Content-Length: 0"), std::string::npos);
}

TEST_F(LanServerTest, PushLandsByteIdenticalAndRepeatsGetANewName) {
  // 8 << 20 is 8388608, the byte count expected in the reply.
  std::string data = RandomBytes(8 << 20);
  std::string file = WriteTemp("src.bin", data);
  // The Expect header makes curl wait for an interim answer before it sends the body.
  // --data-binary keeps the bytes as they are, where --data would drop newlines from a file.
  std::string args = "-H 'Expect: 100-continue' --data-binary @" + file + " " + Auth();
  auto a = Curl(args + ItemHeaders("b1", "photo.bin", static_cast<int64_t>(data.size())) +
                Url("/api/v1/lan/push"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(TrimSpace(a.body), R"({"ok":true,"mode":"lan","bytes":8388608})");
  EXPECT_TRUE(ReadFile(Received("photo.bin")).value_or("") == data);

  // A new batch with the same file name must not replace the first file; it lands under a numbered
  // name.
  auto b = Curl(args + ItemHeaders("b2", "photo.bin", static_cast<int64_t>(data.size())) +
                Url("/api/v1/lan/push"));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_TRUE(ReadFile(Received("photo (1).bin")).value_or("") == data);
}

TEST_F(LanServerTest, PushRefusals) {
  std::string file = WriteTemp("body.bin", RandomBytes(5000));
  const std::string push = Url("/api/v1/lan/push");
  const std::string failed =
      R"({"ok":false,"code":"INGEST_FAILED","error":"接收中断，请检查接收目录或网络"})";
  struct Case {
    std::string name;
    int64_t declared;
  };
  // The body has 5000 bytes in both cases. Declared as 6000, it ends with 1000 still due; declared
  // as 4000, checkedBody lets through at most 4001 before it fails. Neither may leave a file under
  // its final name.
  for (const auto& c : std::vector<Case>{{"short.bin", 6000}, {"long.bin", 4000}}) {
    auto a = Curl("--data-binary @" + file + " " + Auth() + ItemHeaders("b9", c.name, c.declared) +
                  push);
    EXPECT_EQ(a.status, 500) << c.name;
    EXPECT_EQ(TrimSpace(a.body), failed);
    EXPECT_FALSE(fs::exists(Received(c.name)));
  }
  // The size is right here; only index 1 in a batch of 1 is out of range, so the header parser
  // refuses it.
  auto bad = Curl("--data-binary @" + file + " " + Auth() +
                  ItemHeaders("b9", "x.bin", 5000, "file", 1) + push);
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("INVALID_HEADERS"), std::string::npos);

  // A route without the LAN bit refuses the sender.
  ASSERT_TRUE(store_->Update(
      [](config::Config& c) { config::SetRoute(c, "phone-1", config::ChannelRelay, ""); }));
  // phone-1 is the sender ItemHeaders names. admitLAN answers before a task exists or the body is
  // read.
  auto refused =
      Curl("--data-binary @" + file + " " + Auth() + ItemHeaders("b10", "y.bin", 5000) + push);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(TrimSpace(refused.body),
            R"({"ok":false,"code":"ROUTE_DISABLED","error":"局域网已关闭或通道待同步"})");
}

TEST_F(LanServerTest, TextPushReachesTheClipboard) {
  uint32_t before = memory_->Sequence();
  // 11 is the length of "hello there"; another number would fail the size check.
  auto a = Curl("--data-binary 'hello there' " + Auth() + ItemHeaders("bt", "", 11, "text") +
                Url("/api/v1/lan/push"));
  ASSERT_EQ(a.status, 200) << a.body;
  // Work handed to executor_ can outlast the HTTP answer, so the clipboard is looked at only when
  // the executor is idle.
  executor_.WaitIdle();
  EXPECT_NE(memory_->Sequence(), before);
}

TEST_F(LanServerTest, PeerRoute) {
  const std::string url = Url("/api/v1/routes/peer");
  auto ok = Curl(Auth() +
                 "--data '{\"device\":\"phone-1\",\"target\":\"win-self\",\"policy\":{}}' " + url);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto parsed = ParseJson(ok.body);
  ASSERT_TRUE(parsed);
  // The answer is written from this server's side, so device and target are swapped against the
  // request.
  EXPECT_EQ((*parsed)["device"], "win-self");
  EXPECT_EQ((*parsed)["target"], "phone-1");
  std::vector<std::string> keys;
  for (auto& [k, v] : (*parsed)["policy"].items()) {
    keys.push_back(k);
  }
  // This checks order as well as names. The list isn't alphabetical, so the JSON object must keep
  // the order in which keys were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"mask", "a", "b", "at", "source"}));

  const std::string invalid = R"({"ok":false,"code":"INVALID_PEER","error":""})";
  const std::string head = "{\"device\":\"phone-1\",\"target\":\"win-self\",\"x\":\"";
  // The device pair is the one accepted above. The padding is 8193 minus the head and the two
  // closing characters, which makes the file exactly 8193 bytes.
  std::string big = WriteTemp("big.json", head + std::string(8193 - head.size() - 2, 'a') + "\"}");
  ASSERT_EQ(fs::file_size(big), 8193u);
  // A peer claiming this server's own id, a target that isn't this server, and an oversized body
  // all get the same answer, with no hint of which rule failed.
  for (const auto& body :
       {std::string("--data '{\"device\":\"win-self\",\"target\":\"win-self\"}' "),
        std::string("--data '{\"device\":\"phone-1\",\"target\":\"other\"}' "),
        "--data-binary @" + big + " "}) {
    auto a = Curl(Auth() + body + url);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(TrimSpace(a.body), invalid) << body;
  }
  auto noAuth = Curl("--data '{}' " + url);
  EXPECT_EQ(noAuth.status, 401);
  EXPECT_EQ(TrimSpace(noAuth.body), R"({"ok":false,"code":"UNAUTHORIZED","error":""})");
}

TEST_F(LanServerTest, ChunkedUploadInReverseOrderFourAtATime) {
  // 10 MiB in chunks of 4 MiB makes three: 4, 4 and 2 MiB.
  const int64_t size = 10 << 20;
  std::string data = RandomBytes(static_cast<size_t>(size));
  auto init = Curl("-X POST " + Auth() + ItemHeaders("bm", "big.bin", size) +
                   "-H 'X-Murvane-Chunk-Size: 4194304' " + Url("/api/v1/lan/multipart/init"));
  ASSERT_EQ(init.status, 200) << init.body;
  auto j = ParseJson(init.body);
  ASSERT_TRUE(j);
  std::string id = (*j)["transfer_id"];
  EXPECT_EQ((*j)["chunk_count"], 3);
  const int64_t chunk = 4 << 20;
  // Cuts len bytes from the start of chunk i. Index and length are both in the file name, so the
  // short sample of chunk 2 and its full version are separate files.
  auto part = [&](int64_t i, int64_t len) {
    return WriteTemp("c" + std::to_string(i) + "-" + std::to_string(len),
                     data.substr(static_cast<size_t>(i * chunk), static_cast<size_t>(len)));
  };
  const std::string base = "/api/v1/lan/multipart/" + id + "/";

  // Chunk 2 is 2 MiB: 4 MiB of data exceeds it.
  auto over = Curl("-X PUT --data-binary @" + WriteTemp("over", data.substr(0, chunk)) + " " +
                   Auth() + Url(base + "2"));
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find("chunk 2 exceeded expected 2097152 bytes"), std::string::npos)
      << over.body;
  // Too few bytes are refused too, and both refusals must leave chunk 2 open for the proper upload
  // below.
  auto under = Curl("-X PUT --data-binary @" + part(2, 1000) + " " + Auth() + Url(base + "2"));
  EXPECT_NE(under.body.find("chunk 2 expected 2097152 bytes, got 1000"), std::string::npos);

  std::vector<std::thread> senders;
  std::vector<Answer> answers(3);
  for (int64_t i = 2; i >= 0; --i) {
    // The last chunk has 10485760 - 8388608 = 2097152 bytes.
    int64_t len = i == 2 ? size - 2 * chunk : chunk;
    std::string file = part(i, len);
    // i and file are copied because the loop moves on while the thread runs. Each thread writes
    // its own slot of a vector that is already full size, so no lock is needed; the joins come
    // before the reads.
    senders.emplace_back([&, i, file] {
      answers[static_cast<size_t>(i)] =
          Curl("-X PUT --data-binary @" + file + " " + Auth() + Url(base + std::to_string(i)));
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body;
  }
  // The same bytes again are accepted; other bytes conflict.
  EXPECT_EQ(Curl("-X PUT --data-binary @" + part(0, chunk) + " " + Auth() + Url(base + "0")).status,
            200);
  // Chunk 1 is sent the bytes of chunk 0: the length is right and only the content differs, so the
  // refusal is a conflict and not a size error.
  auto conflict = Curl("-X PUT --data-binary @" + WriteTemp("c1x", data.substr(0, chunk)) + " " +
                       Auth() + Url(base + "1"));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_NE(conflict.body.find("CHUNK_CONFLICT"), std::string::npos);
  // Valid indexes run from 0 to 2, so 3 is the first one beyond.
  EXPECT_NE(
      Curl("-X PUT --data x " + Auth() + Url(base + "3")).body.find("chunk index out of range"),
      std::string::npos);
  EXPECT_NE(Curl("-X PUT --data x " + Auth() + Url(base + "abc")).body.find("invalid chunk index"),
            std::string::npos);
  EXPECT_EQ(Curl("-X PUT --data x " + Auth() + Url("/api/v1/lan/multipart/" + id)).status, 404);

  auto done = Curl("-X POST " + Auth() + Url(base + "complete"));
  ASSERT_EQ(done.status, 200) << done.body;
  // Comparing the whole file shows that each chunk landed at its own offset, whatever order they
  // arrived in, and that the refused bytes left no trace.
  EXPECT_EQ(ReadFile(Received("big.bin")).value_or(""), data);
  // A successful completion ends the session, so the same id is unknown afterwards.
  auto gone = Curl("-X POST " + Auth() + Url(base + "complete"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("SESSION_NOT_FOUND"), std::string::npos);
}

TEST_F(LanServerTest, ChunkedUploadLimits) {
  const std::string init = Url("/api/v1/lan/multipart/init");
  auto text = Curl("-X POST " + Auth() + ItemHeaders("bx", "t.txt", 10, "text") + init);
  EXPECT_NE(text.body.find("INVALID_KIND"), std::string::npos);
  // The size is exactly 65537 chunks of 16777216 bytes. The LL suffix is needed because the
  // product, 1099528404992, doesn't fit in 32 bits. Only headers are sent, so no such data has to
  // exist.
  auto many = Curl("-X POST " + Auth() + ItemHeaders("bx", "m.bin", 65537LL * 16777216) +
                   "-H 'X-Murvane-Chunk-Size: 16777216' " + init);
  EXPECT_NE(many.body.find("INVALID_CHUNK_COUNT"), std::string::npos) << many.body;

  // No chunk size is sent, and the 3000000 bytes then count as a single chunk, as the "0 of 1"
  // message below shows.
  auto start = [&](int i) {
    return Curl("-X POST " + Auth() + ItemHeaders("bs" + std::to_string(i), "s.bin", 3000000) +
                init);
  };
  auto first = start(0);
  ASSERT_EQ(first.status, 200);
  std::string id = (*ParseJson(first.body))["transfer_id"];
  // Completing too early is refused but must keep the session open, since the count at the end
  // includes it.
  EXPECT_NE(Curl("-X POST " + Auth() + Url("/api/v1/lan/multipart/" + id + "/complete"))
                .body.find("received 0 of 1 chunks"),
            std::string::npos);
  // Fifteen more starts bring the open sessions to 16, and the next one must be turned away.
  for (int i = 1; i < 16; ++i) {
    ASSERT_EQ(start(i).status, 200) << i;
  }
  auto extra = start(16);
  EXPECT_EQ(extra.status, 429);
  EXPECT_NE(extra.body.find("TOO_MANY_SESSIONS"), std::string::npos);
  // Still 16: the two refused inits and the extra start took no place.
  EXPECT_EQ(server_->ActiveMultipartSessions(), 16u);
}

TEST_F(LanServerTest, OnlyTls12AndLater) {
  std::string port = std::to_string(server_->Port());
  // What s_client reports of the session it got; its exit status alone can
  // be 1 under load even when the handshake succeeded.
  auto negotiated = [&](const std::string& flags) {
    // The piped echo ends the input, so s_client quits after the handshake, and timeout bounds a
    // hang. The report goes partly to stderr, hence 2>&1.
    std::string cmd = "echo | timeout 10 openssl s_client -brief -connect 127.0.0.1:" + port + " " +
                      flags + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
      }
      ::pclose(p);
    }
    return out;
  };
  // Security level 0 makes the client willing to use TLS 1.1. Without it the client itself could
  // decline, and the result would say nothing about the server.
  EXPECT_EQ(negotiated("-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'").find("Protocol version: TLSv1.1"),
            std::string::npos);
  std::string tls12;
  // Stops at the first run that reports TLS 1.2, after three tries at most.
  for (int attempt = 0; attempt < 3 && tls12.find("Protocol version: TLSv1.2") == std::string::npos;
       ++attempt) {
    tls12 = negotiated("-tls1_2");
  }
  EXPECT_NE(tls12.find("Protocol version: TLSv1.2"), std::string::npos) << tls12;
}

TEST_F(LanServerTest, BusyPortFallsBack) {
  // Asks for the port the fixture's server already holds. The start must succeed on another port,
  // and Port() must report the real one.
  auto other = Server::start({.port = server_->Port(),
                              .cert = &cert_,
                              .getConfig = [this] { return store_->Get(); },
                              .ingestor = agg_.get(),
                              .registry = &registry_,
                              .host = "127.0.0.1"});
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE((*other)->Port(), server_->Port());
  EXPECT_GT((*other)->Port(), 0);
}

}  // namespace
}  // namespace murvane::lan
