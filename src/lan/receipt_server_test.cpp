// The receipt book on the real LAN server, with curl as the sender.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clipboard/echo_guard.h"
#include "clipboard/win_clipboard.h"
#include "config/routes.h"
#include "config/store.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/executor.h"
#include "core/files.h"
#include "core/json.h"
#include "lan/receipt_records.h"
#include "lan/server.h"
#include "lan/server_test_env.h"
#include "lan/test_util.h"
#include "platform/clipboard_memory.h"
#include "receiver/aggregator.h"
#include "receiver/cache_manager.h"

namespace murvane::lan {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kKillDirEnv = "MURVANE_RECEIPT_KILL_DIR";

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// Runs curl against the server on 127.0.0.1 (the certificate is the
// server's own self-signed one, so it is not verified here).
CurlAnswer curl(int port, const std::string& method, const std::string& path,
                const std::vector<std::string>& headers, const fs::path* bodyFile) {
  // Bounded, so that a request the server never answers fails the test
  // instead of hanging it.
  std::string cmd = "curl -sk --max-time 30 -X " + method + " -o - -w '\\n%{http_code}'";
  for (const auto& h : headers) {
    cmd += " -H '" + h + "'";
  }
  if (bodyFile != nullptr) {
    cmd += " --data-binary @'" + bodyFile->string() + "'";
  }
  cmd += " 'https://127.0.0.1:" + std::to_string(port) + path + "' 2>/dev/null";
  CurlAnswer a;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return a;
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  ::pclose(p);
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) {
    return a;
  }
  a.status = std::atoi(out.c_str() + nl + 1);
  a.body = out.substr(0, nl);
  return a;
}

std::string codeOf(const CurlAnswer& a) {
  auto j = ParseJson(a.body);
  return j && j->is_object() && j->contains("code") ? (*j)["code"].get<std::string>() : "";
}

// A LAN server with the receipt book for "win-self", token "tok-123", that
// admits LAN items from "phone-1". The server and the task registry run on a
// fake clock; tests may hook the named steps of chunked uploads.
class ReceiptServerTest : public ::testing::Test {
 protected:
  ReceiptServerTest() : registry_(clock_, executor_) {
    auto bundle = LoadOrCreateCert(base_ / "id", SystemClock(), nullptr);
    EXPECT_TRUE(bundle);
    cert_ = bundle.value_or(CertBundle{});
    config::Config cfg;
    cfg.DeviceID = "win-self";
    cfg.DeviceName = "My PC";
    cfg.Token = "tok-123";
    cfg.ReceiveDir = (base_ / "Received").string();
    config::SetRoute(cfg, "phone-1", config::ChannelLAN, "127.0.0.1:1");
    store_ = std::make_unique<config::Store>(base_ / "config.json", cfg);
    auto staged = receiver::NewStaging(base_ / "staging");
    EXPECT_TRUE(staged);
    staging_ = std::move(*staged);
    memory_ = std::make_shared<platform::MemoryClipboard>();
    clip_ = std::make_shared<clipboard::WinClipboard>(memory_);
    receiver::AggregatorOptions o;
    o.cache = staging_.get();
    o.clip = clip_;
    o.echoGuard = &echo_;
    o.getConfig = [this] { return store_->Get(); };
    o.executor = &executor_;
    aggregator_ = receiver::NewAggregator(o);
    startServer();
  }
  ~ReceiptServerTest() override {
    stopServer();
    aggregator_->Close();
  }

  void startServer() {
    ServerOptions options;
    options.port = 0;
    options.cert = &cert_;
    options.getConfig = [this] { return store_->Get(); };
    options.ingestor = aggregator_.get();
    options.store = store_.get();
    options.registry = &registry_;
    options.clock = &clock_;
    options.host = "127.0.0.1";
    options.stepHookForTesting = [this](std::string_view step) -> Status {
      std::function<Status(std::string_view)> hook;
      {
        std::lock_guard<std::mutex> lock(hookMu_);
        hook = hook_;
      }
      return hook ? hook(step) : Ok();
    };
    auto srv = Server::StartReceiptServer(std::move(options), receiptDir().string());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
  }
  void stopServer() {
    if (server_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
      (void)server_->Close(ctx);
      server_.reset();
    }
  }
  fs::path receiptDir() const { return base_ / "lan-receipts"; }

  fs::path bodyFile(const std::string& content) {
    fs::path p = dir_.path() / ("body-" + Sha256Hex(content).substr(0, 8));
    EXPECT_TRUE(WriteFileAtomic(p, content, 0600));
    return p;
  }

  std::vector<std::string> receiptHeaders(const std::string& batch, int64_t index, int64_t total,
                                          const std::string& digest, int64_t size) {
    return {"Authorization: Bearer tok-123",
            "X-Murvane-Receipt: 1",
            "X-Murvane-SHA256: " + digest,
            "X-Murvane-From-Id: phone-1",
            "X-Murvane-To-Id: win-self",
            "X-Murvane-Batch-Id: " + batch,
            "X-Murvane-Batch-Index: " + std::to_string(index),
            "X-Murvane-Batch-Total: " + std::to_string(total),
            "X-Murvane-Size: " + std::to_string(size)};
  }
  CurlAnswer pushItem(const std::string& batch, int64_t index, int64_t total,
                      const std::string& announced, const std::string& sent,
                      const std::string& name) {
    auto h = receiptHeaders(batch, index, total, Sha256Hex(announced),
                            static_cast<int64_t>(announced.size()));
    h.push_back("X-Murvane-Kind: file");
    h.push_back("X-Murvane-Filename: " + name);
    fs::path body = bodyFile(sent);
    return curl(server_->Port(), "POST", "/api/v1/lan/push", h, &body);
  }
  fs::path receiptOf(const std::string& batch, int64_t index) {
    protocol::TransferMeta m;
    m.batch_id = batch;
    m.batch_index = index;
    m.from_device_id = "phone-1";
    m.to_device_id = "win-self";
    return receiptDir() / ReceiptName(store_->Get(), m);
  }
  std::string fingerprintOf(const std::string& batch, int64_t index, int64_t total,
                            const std::string& body) {
    return ReceiptFingerprint(receiptOf(batch, index).filename().string(), total,
                              static_cast<int64_t>(body.size()), Sha256Hex(body));
  }

  // A receipt-backed upload of one item in chunks of kUploadChunk bytes.
  static constexpr int64_t kUploadChunk = 262'144;
  struct Upload {
    std::string batch;
    std::string id;
    std::string content;
    std::vector<std::string> item;  // its receipt headers
    fs::path file;                  // the file the server writes
  };
  Upload startUpload(const std::string& batch, int64_t chunks) {
    std::string content(static_cast<size_t>(chunks * kUploadChunk - 1000), '\0');
    for (size_t i = 0; i < content.size(); i++) {
      content[i] = static_cast<char>('a' + (i * 13 + batch.back()) % 26);
    }
    return startUploadOf(batch, std::move(content));
  }
  // An upload whose every chunk differs from every other, so that a chunk
  // taken for another one shows.
  Upload startDistinctUpload(const std::string& batch, int64_t chunks) {
    std::string content(static_cast<size_t>(chunks * kUploadChunk - 1000), '\0');
    std::mt19937_64 bytes(std::hash<std::string>{}(batch));
    for (auto& c : content) {
      c = static_cast<char>(bytes());
    }
    return startUploadOf(batch, std::move(content));
  }
  Upload startUploadOf(const std::string& batch, std::string content) {
    Upload u;
    u.batch = batch;
    u.content = std::move(content);
    u.item =
        receiptHeaders(batch, 0, 1, Sha256Hex(u.content), static_cast<int64_t>(u.content.size()));
    auto init = u.item;
    init.push_back("X-Murvane-Kind: file");
    init.push_back("X-Murvane-Filename: " + batch + ".bin");
    init.push_back("X-Murvane-Chunk-Size: " + std::to_string(kUploadChunk));
    std::set<fs::path> before = incomingFiles();
    auto started = curl(server_->Port(), "POST", "/api/v1/lan/multipart/init", init, nullptr);
    EXPECT_EQ(started.status, 200) << started.body;
    if (auto j = ParseJson(started.body); j && j->contains("transfer_id")) {
      u.id = (*j)["transfer_id"];
    }
    for (const auto& f : incomingFiles()) {
      if (before.count(f) == 0) {
        u.file = f;
      }
    }
    EXPECT_FALSE(u.file.empty()) << "no file for the upload";
    return u;
  }
  std::string part(const Upload& u, int64_t index) {
    return u.content.substr(static_cast<size_t>(index * kUploadChunk), kUploadChunk);
  }
  CurlAnswer putChunk(const Upload& u, const std::string& id, int64_t index) {
    fs::path body = bodyFile(part(u, index));
    return curl(server_->Port(), "PUT", "/api/v1/lan/multipart/" + id + "/" + std::to_string(index),
                {"Authorization: Bearer tok-123"}, &body);
  }
  // Chunk index of the upload sent by a raw client: act runs once half of
  // the body is in and the server reads the rest. The status and the body.
  std::pair<int, std::string> putChunkAround(const Upload& u, int64_t index,
                                             const std::function<void()>& act) {
    testing::RawTlsClient c(server_->Port());
    EXPECT_TRUE(c.connected());
    const std::string body = part(u, index);
    const size_t half = body.size() / 2;
    c.Send("PUT /api/v1/lan/multipart/" + u.id + "/" + std::to_string(index) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-123\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, half));
    // The body is read under an idle guard, whose tick is a timer beside the
    // upload janitor's: once it is there, the request is past its checks.
    EXPECT_TRUE(testing::Eventually([&] { return clock_.PendingTimers() >= 2; }));
    act();
    c.Send(body.substr(half));
    c.Read(std::chrono::seconds(20));
    return {c.status(), c.body()};
  }
  // A chunk request of a raw client with the first half of its body sent,
  // once the server reads that body: then reading bodies are in flight
  // (each one read under an idle guard adds a timer beside the upload
  // janitor's). finish sends the rest and gives the answer's status.
  struct HalfSentChunk {
    std::unique_ptr<testing::RawTlsClient> client;
    std::string rest;
    int finish() {
      client->Send(rest);
      client->Read(std::chrono::seconds(20));
      return client->status();
    }
  };
  HalfSentChunk sendHalf(const std::string& id, int64_t index, const std::string& body,
                         size_t reading) {
    HalfSentChunk h{std::make_unique<testing::RawTlsClient>(server_->Port()),
                    body.substr(body.size() / 2)};
    EXPECT_TRUE(h.client->connected());
    h.client->Send("PUT /api/v1/lan/multipart/" + id + "/" + std::to_string(index) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-123\r\n"
                   "Content-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
    EXPECT_TRUE(testing::Eventually([&] { return clock_.PendingTimers() >= 1 + reading; }));
    return h;
  }
  CurlAnswer complete(const std::string& id) {
    return curl(server_->Port(), "POST", "/api/v1/lan/multipart/" + id + "/complete",
                {"Authorization: Bearer tok-123"}, nullptr);
  }
  // Whether chunk index of the upload's file still holds only zeros.
  bool zerosAt(const Upload& u, int64_t index) {
    auto content = ReadFile(u.file);
    if (!content) {
      return false;
    }
    std::string range = content->substr(static_cast<size_t>(index * kUploadChunk), kUploadChunk);
    return !range.empty() && range.find_first_not_of('\0') == std::string::npos;
  }
  std::set<fs::path> incomingFiles() {
    std::set<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(base_ / "staging", ec)) {
      if (e.path().filename().string().rfind("incoming-", 0) == 0) {
        out.insert(e.path());
      }
    }
    return out;
  }
  // Switches the LAN channel of phone-1 off or back on; unlike hiding it,
  // this leaves the peer's list version as it was.
  void setLAN(bool on) {
    ASSERT_TRUE(store_->Update([on](config::Config& c) {
      config::SetRoute(c, "phone-1", on ? config::ChannelLAN : config::ChannelRelay,
                       on ? "127.0.0.1:1" : "");
    }));
  }
  void setHidden(bool hidden) {
    ASSERT_TRUE(store_->Update([hidden](config::Config& c) {
      c.HiddenDeviceIDs.clear();
      if (hidden) {
        c.HiddenDeviceIDs.push_back("phone-1");
      }
    }));
  }
  // Moves the fake clock on by d, stopping at every sweep of the upload
  // janitor until it has armed its next one, so that each sweep runs at the
  // time it was due and the tests know when the next one comes.
  void advance(Duration d) {
    while (d > Duration{0}) {
      ASSERT_TRUE(testing::Eventually([&] { return clock_.PendingTimers() == 1; }));
      Duration step = std::min(d, janitorDue_ - clock_.Monotonic());
      clock_.Advance(step);
      d -= step;
      if (clock_.Monotonic() >= janitorDue_) {
        janitorDue_ += kUploadSweepPeriod;
      }
    }
    ASSERT_TRUE(testing::Eventually([&] { return clock_.PendingTimers() == 1; }));
  }
  void advanceToNextSweep() { advance(janitorDue_ - clock_.Monotonic()); }
  void setHook(std::function<Status(std::string_view)> hook) {
    std::lock_guard<std::mutex> lock(hookMu_);
    hook_ = std::move(hook);
  }

  // The kill test's server process keeps its state in the folder it is
  // given, so that a restart finds it again.
  static fs::path baseDir(const TempDir& dir) {
    const char* given = std::getenv(kKillDirEnv);
    return given != nullptr ? fs::path(given) : dir.path();
  }

  TempDir dir_;
  fs::path base_ = baseDir(dir_);
  CertBundle cert_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<receiver::Staging> staging_;
  std::shared_ptr<platform::MemoryClipboard> memory_;
  std::shared_ptr<clipboard::WinClipboard> clip_;
  clipboard::EchoGuard echo_;
  Executor executor_{4};
  FakeClock clock_;
  transfer::Registry registry_;
  std::mutex hookMu_;
  std::function<Status(std::string_view)> hook_;
  // When the upload janitor, armed as the server starts, sweeps next.
  MonoTime janitorDue_ = clock_.Monotonic() + kUploadSweepPeriod;
  std::shared_ptr<receiver::Aggregator> aggregator_;
  std::unique_ptr<Server> server_;
  const std::string batch_ = "b_" + std::string(32, 'a');
};

TEST_F(ReceiptServerTest, PingAdvertisesTheBook) {
  auto a =
      curl(server_->Port(), "GET", "/api/v1/lan/ping", {"Authorization: Bearer tok-123"}, nullptr);
  ASSERT_EQ(a.status, 200);
  auto j = ParseJson(a.body);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["receipt_version"], 1);
  EXPECT_EQ((*j)["resume_version"], 1);
  EXPECT_EQ((*j)["gap_version"], 1);
  EXPECT_EQ(server_->EnableLANReceipts(receiptDir().string()).error().message(),
            "LAN receipts already enabled");
}

TEST_F(ReceiptServerTest, ReceiptPushIsDeliveredOnceAndAMismatchStaysPending) {
  const std::string body = "photo bytes";
  auto first = pushItem(batch_, 0, 1, body, body, "photo.bin");
  ASSERT_EQ(first.status, 200) << first.body;
  fs::path receipt = receiptOf(batch_, 0);
  auto content = ReadFile(receipt);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "delivered:" + fingerprintOf(batch_, 0, 1, body));
  struct stat st {};
  ASSERT_EQ(::stat(receipt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = pushItem(batch_, 0, 1, body, body, "photo.bin");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(codeOf(again), "RECEIPT_CONFLICT");

  // The lookup answers delivered.
  auto h = receiptHeaders(batch_, 0, 1, Sha256Hex(body), static_cast<int64_t>(body.size()));
  auto look = curl(server_->Port(), "GET", "/api/v1/lan/receipt", h, nullptr);
  ASSERT_EQ(look.status, 200) << look.body;
  EXPECT_EQ((*ParseJson(look.body))["state"], "delivered");

  const std::string other = "b_" + std::string(32, 'b');
  auto bad = pushItem(other, 0, 1, "announced!!", "different!!", "bad.bin");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(codeOf(bad), "RECEIPT_CONFLICT");
  EXPECT_EQ(*ReadFile(receiptOf(other, 0)), "pending:" + fingerprintOf(other, 0, 1, "announced!!"));
  EXPECT_FALSE(fs::exists(base_ / "Received" / "bad.bin"));
}

TEST_F(ReceiptServerTest, CancelledBatchIsRefusedAlsoAfterARestart) {
  const std::string body = "x1";
  auto h = receiptHeaders(batch_, 0, 3, Sha256Hex(body), 2);
  protocol::TransferMeta meta;
  meta.batch_id = batch_;
  meta.from_device_id = "phone-1";
  meta.to_device_id = "win-self";
  ASSERT_TRUE(writeBatchRecord(receiptDir() / CancelName(store_->Get(), meta), kCancelPrefix, 3));
  for (int run = 0; run < 2; run++) {
    auto a = pushItem(batch_, 1, 3, body, body, "c.bin");
    EXPECT_EQ(a.status, 409) << run;
    EXPECT_EQ(codeOf(a), "BATCH_CANCELLED") << run;
    stopServer();
    startServer();
  }
}

TEST_F(ReceiptServerTest, ControlRequestsFollowTheDispatchOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int want;
  } cases[] = {
      {"no token", {"X-Murvane-Control-Version: 1"}, 401},
      {"version 1 to another device",
       {"Authorization: Bearer tok-123", "X-Murvane-Control-Version: 1", "X-Murvane-To-Id: other",
        "X-Murvane-Task: lan_x", "X-Murvane-State: running"},
       400},
      {"gap request for an unknown gap",
       {"Authorization: Bearer tok-123", "X-Murvane-Control-Version: 1",
        "X-Murvane-To-Id: win-self", "X-Murvane-From-Id: phone-1",
        "X-Murvane-Task: gap:" + std::string(32, '1'), "X-Murvane-State: running"},
       404},
      {"malformed gap task",
       {"Authorization: Bearer tok-123", "X-Murvane-Control-Version: 1",
        "X-Murvane-To-Id: win-self", "X-Murvane-Task: gap:zz", "X-Murvane-State: running"},
       400},
  };
  for (const auto& c : cases) {
    auto a = curl(server_->Port(), "POST", "/api/v1/lan/control", c.headers, nullptr);
    EXPECT_EQ(a.status, c.want) << c.name;
  }
  server_->PauseForExit();
  auto exiting = curl(server_->Port(), "POST", "/api/v1/lan/control",
                      {"Authorization: Bearer tok-123"}, nullptr);
  EXPECT_EQ(exiting.status, 409);
  EXPECT_EQ(exiting.body, "");
}

TEST_F(ReceiptServerTest, ChunkedUploadLooksUpPartialResumesAndCompletes) {
  constexpr int64_t kChunk = 262'144;
  std::string content(3 * kChunk - 100, '\0');
  for (size_t i = 0; i < content.size(); i++) {
    content[i] = static_cast<char>('a' + i % 23);
  }
  const std::string digest = Sha256Hex(content);
  auto item = receiptHeaders(batch_, 0, 1, digest, static_cast<int64_t>(content.size()));
  auto init = item;
  init.push_back("X-Murvane-Kind: file");
  init.push_back("X-Murvane-Filename: big.bin");
  init.push_back("X-Murvane-Chunk-Size: " + std::to_string(kChunk));
  auto started = curl(server_->Port(), "POST", "/api/v1/lan/multipart/init", init, nullptr);
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id = (*ParseJson(started.body))["transfer_id"];
  EXPECT_EQ(*ReadFile(receiptOf(batch_, 0)), "pending:" + fingerprintOf(batch_, 0, 1, content));

  auto putChunk = [&](const std::string& uploadID, int64_t index) {
    fs::path part = bodyFile(content.substr(static_cast<size_t>(index * kChunk), kChunk));
    return curl(server_->Port(), "PUT",
                "/api/v1/lan/multipart/" + uploadID + "/" + std::to_string(index),
                {"Authorization: Bearer tok-123"}, &part);
  };
  ASSERT_EQ(putChunk(id, 0).status, 200);
  ASSERT_EQ(putChunk(id, 2).status, 200);

  auto look = curl(server_->Port(), "GET", "/api/v1/lan/receipt", item, nullptr);
  ASSERT_EQ(look.status, 200) << look.body;
  auto partial = *ParseJson(look.body);
  EXPECT_EQ(partial["state"], "partial");
  EXPECT_EQ(partial["transfer_id"], id);
  EXPECT_EQ(partial["chunk_count"], 3);
  EXPECT_EQ(partial["received"], "05");

  auto resumed =
      curl(server_->Port(), "POST", "/api/v1/lan/multipart/" + id + "/resume", item, nullptr);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  std::string fresh = (*ParseJson(resumed.body))["transfer_id"];
  EXPECT_NE(fresh, id);
  EXPECT_TRUE(fresh.rfind("lanmp_", 0) == 0 && IsLowerHex(fresh.substr(6), 32)) << fresh;
  auto stale =
      curl(server_->Port(), "POST", "/api/v1/lan/multipart/" + id + "/resume", item, nullptr);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(codeOf(stale), "DELIVERY_UNCONFIRMED");
  auto oldChunk = putChunk(id, 1);
  EXPECT_EQ(oldChunk.status, 404);
  EXPECT_EQ(codeOf(oldChunk), "SESSION_NOT_FOUND");

  ASSERT_EQ(putChunk(fresh, 1).status, 200);
  auto done = curl(server_->Port(), "POST", "/api/v1/lan/multipart/" + fresh + "/complete",
                   {"Authorization: Bearer tok-123"}, nullptr);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(*ReadFile(receiptOf(batch_, 0)), "delivered:" + fingerprintOf(batch_, 0, 1, content));
  auto after = curl(server_->Port(), "GET", "/api/v1/lan/receipt", item, nullptr);
  EXPECT_EQ((*ParseJson(after.body))["state"], "delivered");
  EXPECT_EQ(server_->ActiveMultipartSessions(), 0u);
}

std::string errorOf(const std::string& body) {
  auto j = ParseJson(body);
  return j && j->is_object() && j->contains("error") ? (*j)["error"].get<std::string>() : "<none>";
}

// Every receipt-backed chunk asks its receipt entry, in order: expired
// uploads are missing, a failing route check refuses before the body, and
// under the rotation lock a replaced id or a task that does not run refuses
// before anything is written.
TEST_F(ReceiptServerTest, ReceiptChunksAskTheirReceiptBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    bool whileBodyComes;  // act once chunk 1's body is half sent
    std::function<void(const Upload&)> act;
    int status;
    const char* code;
    const char* error;
  } cases[] = {
      {"121 s idle, before any sweep", false,
       [&](const Upload&) { advance(std::chrono::seconds(121)); }, 404, "SESSION_NOT_FOUND",
       "multipart session not found or expired"},
      {"sender hidden after chunk 0", false, [&](const Upload&) { setHidden(true); }, 409,
       "ROUTE_DISABLED", ""},
      {"id rotated while the chunk waits", true,
       [&](const Upload& u) {
         auto resumed = curl(server_->Port(), "POST", "/api/v1/lan/multipart/" + u.id + "/resume",
                             u.item, nullptr);
         EXPECT_EQ(resumed.status, 200) << resumed.body;
       },
       409, "DELIVERY_UNCONFIRMED", ""},
      {"receiving task paused by the peer", true,
       [&](const Upload& u) {
         auto paused = curl(server_->Port(), "POST", "/api/v1/lan/control",
                            {"Authorization: Bearer tok-123", "X-Murvane-Task: " + u.batch + ":0",
                             "X-Murvane-From-Id: phone-1", "X-Murvane-State: paused"},
                            nullptr);
         EXPECT_EQ(paused.status, 200) << paused.body;
       },
       409, "DELIVERY_UNCONFIRMED", ""},
  };
  char tag = 'a';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunk 0 lands right after a sweep, so the next sweep that could see
    // the upload idle for more than 120 s is 150 s away.
    advanceToNextSweep();
    Upload u = startUpload("b_" + std::string(31, 'c') + tag++, 3);
    ASSERT_EQ(putChunk(u, u.id, 0).status, 200);
    const size_t open = server_->ActiveMultipartSessions();
    int status = 0;
    std::string body;
    if (c.whileBodyComes) {
      std::tie(status, body) = putChunkAround(u, 1, [&] { c.act(u); });
    } else {
      c.act(u);
      auto a = putChunk(u, u.id, 1);
      status = a.status;
      body = a.body;
    }
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(codeOf({status, body}), c.code) << body;
    EXPECT_EQ(errorOf(body), c.error);
    EXPECT_TRUE(zerosAt(u, 1)) << "the refused chunk was written";
    EXPECT_EQ(server_->ActiveMultipartSessions(), open) << "the upload left the table";
    setHidden(false);
  }
}

// A completion that cannot be delivered now leaves the upload for a later
// one; once the route is back the lookup offers it and it completes. (A
// hidden sender is refused the same way, but showing it again gives it a
// new list version, which its receipt does not carry: that upload stays
// undeliverable until it expires.)
TEST_F(ReceiptServerTest, CompletionWithoutTheRouteKeepsTheUpload) {
  Upload hidden = startUpload("b_" + std::string(32, 'd'), 1);
  ASSERT_EQ(putChunk(hidden, hidden.id, 0).status, 200);
  Upload u = startUpload(batch_, 3);
  for (int64_t i = 0; i < 3; i++) {
    ASSERT_EQ(putChunk(u, u.id, i).status, 200) << i;
  }
  setLAN(false);
  auto refused = complete(u.id);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(codeOf(refused), "DELIVERY_UNCONFIRMED");
  EXPECT_EQ(errorOf(refused.body), "");
  EXPECT_EQ(server_->ActiveMultipartSessions(), 2u);

  setLAN(true);
  auto look = curl(server_->Port(), "GET", "/api/v1/lan/receipt", u.item, nullptr);
  ASSERT_EQ(look.status, 200) << look.body;
  auto partial = *ParseJson(look.body);
  EXPECT_EQ(partial["state"], "partial");
  EXPECT_EQ(partial["transfer_id"], u.id);
  EXPECT_EQ(partial["received"], "07");
  auto done = complete(u.id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(*ReadFile(receiptOf(batch_, 0)), "delivered:" + fingerprintOf(batch_, 0, 1, u.content));
  EXPECT_EQ(server_->ActiveMultipartSessions(), 1u);

  setHidden(true);
  auto whileHidden = complete(hidden.id);
  EXPECT_EQ(whileHidden.status, 409);
  EXPECT_EQ(codeOf(whileHidden), "DELIVERY_UNCONFIRMED");
  EXPECT_EQ(server_->ActiveMultipartSessions(), 1u);
}

// A chunk whose own digest advance failed after it was written leaves the
// digest behind; the completion moves it over the file and delivers.
TEST_F(ReceiptServerTest, ACompletionCatchesUpADigestLeftBehind) {
  Upload u = startUpload(batch_, 3);
  ASSERT_EQ(putChunk(u, u.id, 2).status, 200);
  ASSERT_EQ(putChunk(u, u.id, 1).status, 200);
  setHook([](std::string_view step) -> Status {
    return step == "digest" ? Status(Fail("request ended")) : Ok();
  });
  auto last = putChunk(u, u.id, 0);
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(codeOf(last), "CHUNK_VERIFY_FAILED");
  setHook(nullptr);
  auto done = complete(u.id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(*ReadFile(receiptOf(batch_, 0)), "delivered:" + fingerprintOf(batch_, 0, 1, u.content));
  EXPECT_EQ(ReadFile(base_ / "Received" / (batch_ + ".bin")).value_or(""), u.content);
}

// A chunk hashed while its body arrives leaves the digest untouched when it
// is refused: the item still proves out once its chunks come right.
TEST_F(ReceiptServerTest, ARefusedChunkLeavesTheDigestAsItWas) {
  Upload u = startUpload(batch_, 2);
  std::string shortPart = part(u, 0).substr(0, 100'000);
  fs::path shortBody = bodyFile(shortPart);
  auto refused = curl(server_->Port(), "PUT", "/api/v1/lan/multipart/" + u.id + "/0",
                      {"Authorization: Bearer tok-123"}, &shortBody);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(codeOf(refused), "CHUNK_SIZE_MISMATCH");
  ASSERT_EQ(putChunk(u, u.id, 0).status, 200);
  ASSERT_EQ(putChunk(u, u.id, 0).status, 200) << "a repeat with the same bytes";
  ASSERT_EQ(putChunk(u, u.id, 1).status, 200);
  auto done = complete(u.id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(ReadFile(base_ / "Received" / (batch_ + ".bin")).value_or(""), u.content);
}

// A chunk whose body is hashed on from the digest of the request for the
// chunk before, while both arrive, keeps that digest only when the bytes
// before are the file's: when they lost to other bytes written first, or
// never came whole, the chunk is hashed again and the item still proves
// out.
TEST_F(ReceiptServerTest, AChunkHashedAfterBytesThatDidNotLandIsHashedAgain) {
  struct Case {
    const char* name;
    bool losesToOtherBytes;  // else its connection ends half way
  };
  for (const Case& c : {Case{"loses to other bytes", true}, Case{"never comes whole", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::Eventually([&] { return clock_.PendingTimers() == 1; }));
    Upload u =
        startDistinctUpload("b_" + std::string(31, 'c') + (c.losesToOtherBytes ? "1" : "2"), 4);
    std::string other = part(u, 0);
    other[10] = static_cast<char>(other[10] ^ 1);
    HalfSentChunk before = sendHalf(u.id, 0, c.losesToOtherBytes ? other : part(u, 0), 1);
    HalfSentChunk after = sendHalf(u.id, 1, part(u, 1), 2);
    if (c.losesToOtherBytes) {
      ASSERT_EQ(putChunk(u, u.id, 0).status, 200);
      EXPECT_EQ(before.finish(), 409);
      EXPECT_NE(before.client->body().find("CHUNK_CONFLICT"), std::string::npos);
    } else {
      before.client.reset();
    }
    EXPECT_EQ(after.finish(), 200) << after.client->body();
    for (int64_t i = c.losesToOtherBytes ? 2 : 0; i < 4; i++) {
      if (i != 1) {
        ASSERT_EQ(putChunk(u, u.id, i).status, 200) << i;
      }
    }
    auto done = complete(u.id);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(*ReadFile(receiptOf(u.batch, 0)),
              "delivered:" + fingerprintOf(u.batch, 0, 1, u.content));
    EXPECT_EQ(ReadFile(base_ / "Received" / (u.batch + ".bin")).value_or(""), u.content);
  }
}

// Chunks that come ahead of a gap are hashed on from the chunk that closes
// it, whatever the order: the item proves out with the digest it announced.
TEST_F(ReceiptServerTest, ChunksAheadOfAGapAreHashedWhenItCloses) {
  const std::vector<std::vector<int64_t>> orders = {
      {4, 3, 2, 1, 0}, {1, 0, 3, 2, 4}, {0, 2, 3, 4, 1}, {0, 1, 3, 4, 2}};
  for (size_t k = 0; k < orders.size(); k++) {
    SCOPED_TRACE("order " + std::to_string(k));
    Upload u = startDistinctUpload("b_" + std::string(31, 'e') + std::to_string(k), 5);
    for (int64_t i : orders[k]) {
      ASSERT_EQ(putChunk(u, u.id, i).status, 200) << i;
    }
    auto done = complete(u.id);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(*ReadFile(receiptOf(u.batch, 0)),
              "delivered:" + fingerprintOf(u.batch, 0, 1, u.content));
  }
}

// The rotation lock is let go before the digest advance: a resume never
// waits behind a chunk whose digest waits on a paused task.
TEST_F(ReceiptServerTest, AResumeDoesNotWaitForAChunkBlockedOnAPausedTask) {
  Upload u = startUpload(batch_, 3);
  Latch parked, release;
  setHook([&](std::string_view step) -> Status {
    if (step == "digest") {
      parked.Fire();
      release.WaitFor(std::chrono::seconds(20));
    } else if (step == "resume") {
      // The resume has seen the task running; now it is paused, and the
      // chunk goes on into its digest advance, where it waits.
      EXPECT_TRUE(registry_.Apply({batch_ + ":0"}, "paused", false));
      release.Fire();
    }
    return Ok();
  });
  std::atomic<bool> answered{false};
  CurlAnswer chunk;
  std::thread sender([&] {
    chunk = putChunk(u, u.id, 0);
    answered.store(true);
  });
  ASSERT_TRUE(parked.WaitFor(std::chrono::seconds(20)));
  auto resumed =
      curl(server_->Port(), "POST", "/api/v1/lan/multipart/" + u.id + "/resume", u.item, nullptr);
  EXPECT_EQ(resumed.status, 409) << "the resume waited for the chunk";
  EXPECT_EQ(codeOf(resumed), "DELIVERY_UNCONFIRMED");
  EXPECT_FALSE(answered.load()) << "the chunk did not wait on the paused task";
  ASSERT_TRUE(registry_.Apply({batch_ + ":0"}, "running", false));
  sender.join();
  setHook(nullptr);
  EXPECT_EQ(chunk.status, 200) << chunk.body;
  auto look = curl(server_->Port(), "GET", "/api/v1/lan/receipt", u.item, nullptr);
  ASSERT_EQ(look.status, 200) << look.body;
  EXPECT_EQ((*ParseJson(look.body))["transfer_id"], u.id) << "a refused resume keeps the id";
}

// The server process of the kill test: serves until it is killed.
class ReceiptKillChild : public ReceiptServerTest {};

TEST_F(ReceiptKillChild, Serve) {
  if (std::getenv(kKillDirEnv) == nullptr) {
    GTEST_SKIP() << "runs only as the kill test's server process";
  }
  ASSERT_TRUE(WriteFileAtomic(base_ / "port", std::to_string(server_->Port()), 0600));
  for (;;) {
    ::pause();
  }
}

// This test binary again, running only test with envName set to dir; in
// a process group of its own when ownGroup (so that a kill reaches the
// curl processes it starts too). Its temporary folder is dir too, so that
// the temporary files of a killed child go with the test's folder.
pid_t spawnSelf(const std::string& test, const char* envName, const fs::path& dir, bool ownGroup) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  std::string env = std::string(envName) + "=" + dir.string();
  std::string tmp = "TMPDIR=" + dir.string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) {
      envp.push_back(*e);
    }
  }
  envp.push_back(env.data());
  envp.push_back(tmp.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  if (ownGroup) {
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &quiet, &attr, argv, envp.data());
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&quiet);
  return rc == 0 ? pid : -1;
}

pid_t spawnServer(const fs::path& base) {
  std::error_code ec;
  fs::remove(base / "port", ec);
  return spawnSelf("ReceiptKillChild.Serve", kKillDirEnv, base, false);
}

int waitPort(const fs::path& base) {
  for (int i = 0; i < 1000; i++) {
    if (auto p = ReadFile(base / "port"); p && !p->empty()) {
      return std::atoi(p->c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// kill -9 of the server at random points of receipt-backed pushes and
// chunked uploads, then a restart: every receipt is one whole record, and
// the lookup agrees with it (a delivered item stays delivered, a lost
// upload is never reported as partial).
TEST(ReceiptKillTest, KilledServerLeavesWholeReceiptsAndConsistentLookups) {
  TempDir base;
  config::Config cfg;
  cfg.DeviceID = "win-self";
  cfg.Token = "tok-123";
  struct Sent {
    std::string batch;
    int64_t index;
    std::string content;
  };
  std::vector<Sent> sent;
  std::set<std::string> delivered;  // batch#index seen delivered
  std::mt19937 rng(2024);
  auto headersOf = [](const Sent& it) {
    return std::vector<std::string>{"Authorization: Bearer tok-123",
                                    "X-Murvane-Receipt: 1",
                                    "X-Murvane-SHA256: " + Sha256Hex(it.content),
                                    "X-Murvane-From-Id: phone-1",
                                    "X-Murvane-To-Id: win-self",
                                    "X-Murvane-Batch-Id: " + it.batch,
                                    "X-Murvane-Batch-Index: " + std::to_string(it.index),
                                    "X-Murvane-Batch-Total: 8",
                                    "X-Murvane-Size: " + std::to_string(it.content.size())};
  };
  auto receiptFile = [&](const Sent& it) {
    protocol::TransferMeta m;
    m.batch_id = it.batch;
    m.batch_index = it.index;
    m.from_device_id = "phone-1";
    m.to_device_id = "win-self";
    return base.path() / "lan-receipts" / ReceiptName(cfg, m);
  };
  auto checkAll = [&](int port) {
    for (const auto& e : fs::directory_iterator(base.path() / "lan-receipts")) {
      std::string name = e.path().filename().string();
      if (!IsLowerHex(name, 64)) {
        continue;
      }
      std::string content = ReadFile(e.path()).value_or("<unreadable>");
      auto colon = content.find(':');
      std::string state = content.substr(0, colon + 1);
      EXPECT_TRUE((state == "pending:" || state == "delivered:" || state == "delivered-gap:") &&
                  IsLowerHex(content.substr(colon + 1), 64))
          << name << ": " << content;
    }
    for (const auto& it : sent) {
      std::string key = it.batch + "#" + std::to_string(it.index);
      auto look = curl(port, "GET", "/api/v1/lan/receipt", headersOf(it), nullptr);
      ASSERT_EQ(look.status, 200) << key << " " << look.body;
      auto j = ParseJson(look.body);
      ASSERT_TRUE(j) << look.body;
      std::string state = (*j)["state"];
      EXPECT_NE(state, "partial") << key << ": uploads do not survive a restart";
      if (delivered.count(key) != 0) {
        EXPECT_EQ(state, "delivered") << key;
      }
      bool onDisk = ReadFile(receiptFile(it)).value_or("").rfind("delivered:", 0) == 0;
      EXPECT_EQ(state == "delivered", onDisk) << key;
      if (state == "delivered") {
        delivered.insert(key);
      }
    }
  };

  for (int round = 0; round < 4; round++) {
    pid_t pid = spawnServer(base.path());
    ASSERT_GT(pid, 0);
    int port = waitPort(base.path());
    ASSERT_GT(port, 0);
    checkAll(port);
    std::string batch = "b_" + std::string(31, 'a') + std::to_string(round);
    std::vector<Sent> round_items;
    for (int64_t i = 0; i < 8; i++) {
      std::string content(static_cast<size_t>(i == 7 ? 600'000 : 20'000 + i), '\0');
      for (size_t k = 0; k < content.size(); k++) {
        content[k] = static_cast<char>('a' + (k * 7 + static_cast<size_t>(i)) % 26);
      }
      round_items.push_back({batch, i, content});
    }
    sent.insert(sent.end(), round_items.begin(), round_items.end());
    TempDir bodies;
    std::thread sender([&] {
      for (const auto& it : round_items) {
        fs::path body = bodies.path() / std::to_string(it.index);
        (void)WriteFileAtomic(body, it.content, 0600);
        auto h = headersOf(it);
        h.push_back("X-Murvane-Kind: file");
        h.push_back("X-Murvane-Filename: k" + std::to_string(it.index) + ".bin");
        if (it.index < 7) {
          if (curl(port, "POST", "/api/v1/lan/push", h, &body).status == 0) {
            return;  // the server is gone
          }
          continue;
        }
        h.push_back("X-Murvane-Chunk-Size: 262144");
        auto init = curl(port, "POST", "/api/v1/lan/multipart/init", h, nullptr);
        auto j = ParseJson(init.body);
        if (init.status != 200 || !j) {
          return;
        }
        std::string id = (*j)["transfer_id"];
        for (int64_t c = 0; c < 3; c++) {
          fs::path part = bodies.path() / ("part" + std::to_string(c));
          (void)WriteFileAtomic(part, it.content.substr(static_cast<size_t>(c) * 262144, 262144),
                                0600);
          if (curl(port, "PUT", "/api/v1/lan/multipart/" + id + "/" + std::to_string(c),
                   {"Authorization: Bearer tok-123"}, &part)
                  .status == 0) {
            return;
          }
        }
        (void)curl(port, "POST", "/api/v1/lan/multipart/" + id + "/complete",
                   {"Authorization: Bearer tok-123"}, nullptr);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 400));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    sender.join();
  }
  pid_t pid = spawnServer(base.path());
  ASSERT_GT(pid, 0);
  int port = waitPort(base.path());
  ASSERT_GT(port, 0);
  checkAll(port);
  EXPECT_FALSE(delivered.empty()) << "no item got through before a kill";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

constexpr const char* kSenderDirEnv = "MURVANE_KILLED_SENDER_DIR";
constexpr int kSenderStreams = 4;

// The sender process of the killed-sender test: PUTs the chunks of the
// plan in its folder ("port id count", the bodies in part<i>) over four
// streams at once and notes the index of each chunk answered 200 in
// "acked", until it is killed.
TEST(KilledChunkSender, Send) {
  const char* dir = std::getenv(kSenderDirEnv);
  if (dir == nullptr) {
    GTEST_SKIP() << "runs only as the killed-sender test's sending process";
  }
  std::istringstream plan(ReadFile(fs::path(dir) / "plan").value_or(""));
  int port = 0;
  std::string id;
  int64_t count = 0;
  plan >> port >> id >> count;
  ASSERT_GT(count, 0);
  int acked =
      ::open((fs::path(dir) / "acked").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(acked, 0);
  std::vector<std::thread> streams;
  for (int k = 0; k < kSenderStreams; k++) {
    streams.emplace_back([&, k] {
      for (int64_t i = k; i < count; i += kSenderStreams) {
        fs::path body = fs::path(dir) / ("part" + std::to_string(i));
        if (curl(port, "PUT", "/api/v1/lan/multipart/" + id + "/" + std::to_string(i),
                 {"Authorization: Bearer tok-123"}, &body)
                .status != 200) {
          return;
        }
        // One write per answer, so that what a kill leaves is whole lines.
        std::string line = std::to_string(i) + "\n";
        (void)!::write(acked, line.data(), line.size());
      }
    });
  }
  for (auto& t : streams) {
    t.join();
  }
  ::close(acked);
}

// kill -9 of a sender in the middle of a chunked upload over four streams
// (it and its curl processes): the resume that follows reports every chunk
// the sender had its answer for, and the item completes from there with
// the bytes and the digest it announced.
TEST_F(ReceiptServerTest, AKilledSenderLosesNoAcknowledgedChunk) {
  constexpr int64_t kChunks = 24;
  std::mt19937 rng(4103);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Upload u = startDistinctUpload("b_" + std::string(31, 'f') + std::to_string(round), kChunks);
    TempDir work;
    for (int64_t i = 0; i < kChunks; i++) {
      ASSERT_TRUE(WriteFileAtomic(work.path() / ("part" + std::to_string(i)), part(u, i), 0600));
    }
    ASSERT_TRUE(WriteFileAtomic(
        work.path() / "plan",
        std::to_string(server_->Port()) + " " + u.id + " " + std::to_string(kChunks), 0600));
    auto ackedNow = [&] {
      std::set<int64_t> out;
      std::istringstream in(ReadFile(work.path() / "acked").value_or(""));
      for (int64_t i; in >> i;) {
        out.insert(i);
      }
      return out;
    };
    pid_t pid = spawnSelf("KilledChunkSender.Send", kSenderDirEnv, work.path(), true);
    ASSERT_GT(pid, 0);
    // Killed after a few answers, a little later in each round.
    (void)testing::Eventually(
        [&] { return ackedNow().size() >= static_cast<size_t>(1 + 2 * round); });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::set<int64_t> acked = ackedNow();

    auto resumed =
        curl(server_->Port(), "POST", "/api/v1/lan/multipart/" + u.id + "/resume", u.item, nullptr);
    ASSERT_EQ(resumed.status, 200) << resumed.body;
    auto j = ParseJson(resumed.body);
    ASSERT_TRUE(j && j->contains("received") && j->contains("transfer_id")) << resumed.body;
    EXPECT_EQ((*j)["state"], "partial");
    auto bitmap = HexDecode((*j)["received"].get<std::string>());
    ASSERT_TRUE(bitmap && bitmap->size() == (kChunks + 7) / 8) << resumed.body;
    auto received = [&](int64_t i) {
      return ((*bitmap)[static_cast<size_t>(i / 8)] >> (i % 8) & 1) != 0;
    };
    for (int64_t i : acked) {
      EXPECT_TRUE(received(i)) << "chunk " << i << " was acknowledged but is missing";
    }
    const std::string id = (*j)["transfer_id"];
    for (int64_t i = 0; i < kChunks; i++) {
      if (!received(i)) {
        ASSERT_EQ(putChunk(u, id, i).status, 200) << i;
      }
    }
    auto done = complete(id);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(*ReadFile(receiptOf(u.batch, 0)),
              "delivered:" + fingerprintOf(u.batch, 0, 1, u.content));
    EXPECT_EQ(ReadFile(base_ / "Received" / (u.batch + ".bin")).value_or(""), u.content);
  }
}

}  // namespace
}  // namespace murvane::lan
