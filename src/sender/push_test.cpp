// LAN pushes: the transfer headers as the stand-in receives them, the
// choice between one request and a multipart upload by size, and whole
// batches to the landed LAN server on 127.0.0.1, whose files must land
// byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "lan/server_test_env.h"
#include "protocol/header_names.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/push_test_util.h"
#include "sender/route_rules.h"
#include "sender/test_util.h"
#include "sender/transfer_headers.h"

namespace murvane::sender {
namespace {

namespace fs = std::filesystem;
using testing::PatternBytes;
using testing::PatternItem;
using testing::Requests;

constexpr auto kPush = "/api/v1/lan/push";
constexpr auto kInit = "/api/v1/lan/multipart/init";
constexpr int64_t kMiB = 1024 * 1024;

const std::vector<std::string> kTransferHeaders = {
    "Authorization",        "Content-Type",       "X-Murvane-From-Id",     "X-Murvane-From-Name",
    "X-Murvane-To-Id",      "X-Murvane-Batch-Id", "X-Murvane-Batch-Index", "X-Murvane-Batch-Total",
    "X-Murvane-Kind",       "X-Murvane-Filename", "X-Murvane-Mime",        "X-Murvane-Size",
    "X-Murvane-Sync-Source"};

// Where each of the transfer headers stands among the request's fields.
std::vector<size_t> Positions(const protocol::Headers& h) {
  std::vector<size_t> at;
  for (const auto& name : kTransferHeaders) {
    size_t found = SIZE_MAX;
    for (size_t i = 0; i < h.fields().size(); ++i) {
      if (EqualFoldAscii(h.fields()[i].name, name)) {
        EXPECT_EQ(found, SIZE_MAX) << name << " set twice";
        found = i;
      }
    }
    at.push_back(found);
  }
  return at;
}

// Chunk requests that answer only once `workers` of them are in at once (or
// the last ones came), so the most seen at once is the pool's size.
class ChunkGate {
 public:
  ChunkGate(standin::Server& s, const std::string& id, int64_t count, int workers)
      : count_(count), workers_(workers) {
    for (int64_t i = 0; i < count; ++i) {
      s.Route("/api/v1/lan/multipart/" + id + "/" + std::to_string(i),
              [this](const standin::Recorded&) {
                std::unique_lock lock(mu_);
                const int64_t ticket = ++arrived_;
                ++in_;
                most_ = std::max(most_, in_);
                if (in_ >= workers_ || arrived_ == count_) {
                  released_ = arrived_;
                  cv_.notify_all();
                }
                cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ticket <= released_; });
                --in_;
                return standin::Answer{.body = R"({"ok":true})"};
              });
    }
  }
  int most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int64_t count_;
  const int workers_;
  int64_t arrived_ = 0;
  int64_t released_ = 0;
  int in_ = 0;
  int most_ = 0;
};

class PushTest : public testing::SenderFixture {
 public:
  PushTest() {
    auto started = standin::Server::Start({.bodyLimit = 1024});
    EXPECT_TRUE(started);
    peer = std::move(*started);
    s = Make();
    client = newPinnedLANClient(s->io(), peer->identity().fingerprint, Duration{0});
    target.device_id = "peer-1";
    addr = "127.0.0.1:" + std::to_string(peer->Port());
  }
  PushOutcome Push(uploadItem item) {
    Register(item);
    return s->pushLANItem(Context::Background(), addr, client, Cfg(), target, item);
  }
  void ScriptMultipart(int64_t size,
                       const std::string& reply = R"({"ok":true,"transfer_id":"t1"})") {
    peer->Script(kInit, standin::Answer{.body = reply});
    peer->Script("/api/v1/lan/multipart/t1/complete",
                 standin::Answer{.body = R"({"ok":true,"bytes":)" + std::to_string(size) +
                                         R"(,"transfer_id":"t1"})"});
  }
  std::unique_ptr<standin::Server> peer;
  std::shared_ptr<senderEngine> s;
  HTTPClient client;
  protocol::DeviceInfo target;
  std::string addr;
};

TEST_F(PushTest, EmptyItemCarriesEveryHeaderOnce) {
  {
    std::lock_guard lock(mu);
    cfg.DeviceName = "A b+c 中";
  }
  peer->Script(kPush, standin::Answer{.body = R"({"ok":true,"bytes":0})"});
  uploadItem item = PatternItem("b_0123456789ab", 2, 5, "x y+z 文.txt", 0);
  item.syncSource = "";
  item.mimeType = "";
  PushOutcome out = Push(item);
  ASSERT_FALSE(out.err) << out.err->message();
  auto pushes = Requests(*peer, kPush);
  ASSERT_EQ(pushes.size(), 1u);
  const auto& h = pushes[0].headers;
  EXPECT_EQ(pushes[0].method, "POST");
  EXPECT_EQ(h.Get("Content-Length"), "0");
  auto at = Positions(h);
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << "the headers go in their order";
  EXPECT_EQ(std::count(at.begin(), at.end(), SIZE_MAX), 0) << "every header is sent";
  EXPECT_EQ(h.Value("Authorization"), "Bearer tok-123");
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_EQ(h.Get("X-Murvane-Mime"), "");
  EXPECT_EQ(h.Get("X-Murvane-Sync-Source"), "") << "an empty sync source still goes";
  EXPECT_EQ(h.Value("X-Murvane-From-Id"), "me");
  EXPECT_EQ(h.Value("X-Murvane-From-Name"), "A%20b%2Bc%20%E4%B8%AD");
  EXPECT_EQ(h.Value("X-Murvane-To-Id"), "peer-1");
  EXPECT_EQ(h.Value("X-Murvane-Batch-Id"), "b_0123456789ab");
  EXPECT_EQ(h.Value("X-Murvane-Batch-Index"), "2");
  EXPECT_EQ(h.Value("X-Murvane-Batch-Total"), "5");
  EXPECT_EQ(h.Value("X-Murvane-Kind"), "file");
  EXPECT_EQ(h.Value("X-Murvane-Filename"), "x%20y%2Bz%20%E6%96%87.txt");
  EXPECT_EQ(h.Value("X-Murvane-Size"), "0");
  EXPECT_FALSE(h.Has("X-Murvane-Permit")) << "only under a storage grant";
}

TEST_F(PushTest, HeadersReplaceEarlierValuesAndKeepANegativeSize) {
  net::Headers h;
  h.Set("X-Murvane-Kind", "old");
  h.Set("authorization", "Bearer stale");
  uploadItem item = PatternItem("b1", 0, 1, "a", -1);
  applyMurvaneHeaders(h, Cfg(), target, item);
  EXPECT_EQ(h.fields().size(), 13u);
  EXPECT_EQ(h.Get("X-Murvane-Kind"), "file");
  EXPECT_EQ(h.Get("Authorization"), "Bearer tok-123");
  EXPECT_EQ(h.Get("X-Murvane-Size"), "-1");
}

TEST_F(PushTest, UnknownSizeGoesChunked) {
  peer->Script(kPush, standin::Answer{.body = R"({"ok":true,"bytes":5000})"});
  PushOutcome out = Push(PatternItem("b1", 0, 1, "a.bin", -5000));
  ASSERT_FALSE(out.err) << out.err->message();
  auto r = Requests(*peer, kPush).at(0);
  EXPECT_EQ(r.headers.Value("X-Murvane-Size"), "-5000");
  EXPECT_EQ(r.headers.Value("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.headers.Has("Content-Length"));
  EXPECT_EQ(r.bodyBytes, 5000u);
}

TEST(LANChunkWorkers, Table) {
  struct Case {
    std::string kind;
    int64_t size;
    int want;
  };
  for (const auto& c : std::vector<Case>{{"text", 100 * kMiB, 1},
                                         {"file", 0, 1},
                                         {"file", 8 * kMiB, 1},
                                         {"file", 8 * kMiB + 1, 3},
                                         {"image", 12 * kMiB, 3},
                                         {"file", 12 * kMiB + 1, 4},
                                         {"file", 64 * kMiB, 4},
                                         {"file", 64 * kMiB + 1, 6},
                                         {"video", INT64_MAX, 6}}) {
    EXPECT_EQ(lanChunkWorkers(c.kind, c.size), c.want) << c.kind << " " << c.size;
  }
}

TEST_F(PushTest, SizesChooseOneRequestOrChunks) {
  // At the limit, as text, or without range opens: one request.
  for (uploadItem item : {PatternItem("b1", 0, 1, "a.bin", 8 * kMiB),
                          PatternItem("b2", 0, 1, "t.txt", 9 * kMiB, "text"), [] {
                            auto i = PatternItem("b3", 0, 1, "n.bin", 9 * kMiB);
                            i.openRange = nullptr;
                            return i;
                          }()}) {
    peer->Script(
        kPush, standin::Answer{.body = R"({"ok":true,"bytes":)" + std::to_string(item.size) + "}"});
    PushOutcome out = Push(item);
    ASSERT_FALSE(out.err) << out.err->message();
  }
  EXPECT_EQ(Requests(*peer, kPush).size(), 3u);
  EXPECT_EQ(Requests(*peer, "/api/v1/lan/multipart").size(), 0u);

  struct Case {
    int64_t size;
    int64_t chunks;
    int workers;
  };
  for (const Case& c :
       {Case{8 * kMiB + 1, 3, 3}, Case{64 * kMiB, 16, 4}, Case{64 * kMiB + 1, 17, 6}}) {
    SCOPED_TRACE(c.size);
    auto fresh = standin::Server::Start({.bodyLimit = 1024});
    ASSERT_TRUE(fresh);
    peer = std::move(*fresh);
    addr = "127.0.0.1:" + std::to_string(peer->Port());
    client = newPinnedLANClient(s->io(), peer->identity().fingerprint, Duration{0});
    ScriptMultipart(c.size);
    ChunkGate gate(*peer, "t1", c.chunks, c.workers);
    PushOutcome out = Push(PatternItem("b4", 0, 1, "big.bin", c.size));
    ASSERT_FALSE(out.err) << out.err->message();
    EXPECT_EQ(out.result.TransferID, "t1");
    EXPECT_EQ(gate.most(), c.workers);

    auto init = Requests(*peer, kInit);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].headers.Value("X-Murvane-Chunk-Size"), "4194304");
    EXPECT_EQ(init[0].headers.Value("X-Murvane-Chunk-Count"), std::to_string(c.chunks));
    EXPECT_EQ(init[0].headers.Value("X-Murvane-Size"), std::to_string(c.size));
    auto puts = Requests(*peer, "/api/v1/lan/multipart/t1/");
    ASSERT_EQ(static_cast<int64_t>(puts.size()), c.chunks + 1);  // and the complete
    uint64_t total = 0;
    for (const auto& p : puts) {
      if (p.path.ends_with("/complete")) {
        EXPECT_EQ(p.method, "POST");
        EXPECT_EQ(p.headers.Value("Authorization"), "Bearer tok-123");
        continue;
      }
      EXPECT_EQ(p.method, "PUT");
      EXPECT_EQ(p.headers.Value("Content-Type"), "application/octet-stream");
      EXPECT_EQ(p.headers.Value("Authorization"), "Bearer tok-123");
      for (const auto& f : p.headers.fields()) {
        EXPECT_FALSE(f.name.starts_with("X-Murvane-")) << f.name << " on a chunk";
      }
      total += p.bodyBytes;
    }
    EXPECT_EQ(total, static_cast<uint64_t>(c.size));
    EXPECT_EQ(puts.back().path, "/api/v1/lan/multipart/t1/complete") << "complete comes last";
  }
}

TEST_F(PushTest, ChunkGeometryFollowsTheReply) {
  for (const auto& [reply, want] : std::vector<std::pair<std::string, std::vector<uint64_t>>>{
           {R"({"ok":true,"transfer_id":"t1","chunk_size":8388608})",
            {8 * kMiB, 8 * kMiB, 4 * kMiB}},
           {R"({"ok":true,"transfer_id":"t1"})",
            {4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB, 4 * kMiB}},
       }) {
    SCOPED_TRACE(reply);
    auto fresh = standin::Server::Start({.bodyLimit = 1024});
    ASSERT_TRUE(fresh);
    peer = std::move(*fresh);
    addr = "127.0.0.1:" + std::to_string(peer->Port());
    client = newPinnedLANClient(s->io(), peer->identity().fingerprint, Duration{0});
    ScriptMultipart(20 * kMiB, reply);
    for (size_t i = 0; i < want.size(); ++i) {
      peer->Script("/api/v1/lan/multipart/t1/" + std::to_string(i),
                   standin::Answer{.body = R"({"ok":true})"});
    }
    PushOutcome out = Push(PatternItem("b5", 0, 1, "twenty.bin", 20 * kMiB));
    ASSERT_FALSE(out.err) << out.err->message();
    std::vector<uint64_t> got;
    for (size_t i = 0; i < want.size(); ++i) {
      auto r = Requests(*peer, "/api/v1/lan/multipart/t1/" + std::to_string(i));
      ASSERT_EQ(r.size(), 1u) << i;
      got.push_back(r[0].bodyBytes);
    }
    EXPECT_EQ(got, want);
  }
}

// Whole batches to the landed LAN server.
class LandingTest : public testing::SenderFixture {
 public:
  LandingTest() {
    s = Make();
    target.device_id = "win-self";
    target.name = "My PC";
    target.lan_addrs = std::vector<std::string>{"127.0.0.1:" + std::to_string(env.server->Port())};
    target.lan_cert_fp = env.cert.Fingerprint;
  }
  std::string Received(const std::string& name) {
    return ReadFile(env.Received(name)).value_or("<missing>");
  }
  lan::testing::ServerEnv env{nullptr};
  std::shared_ptr<senderEngine> s;
  protocol::DeviceInfo target;
  testing::TempDir tmp;
};

TEST_F(LandingTest, FilesLandByteIdentical) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> want;
  for (const auto& [name, size] :
       std::vector<std::pair<std::string, int64_t>>{{"empty.bin", 0},
                                                    {"one.bin", 1},
                                                    {"odd.bin", 1000003},
                                                    {"limit.bin", 8 * kMiB},
                                                    {"chunks.bin", 8 * kMiB + 1}}) {
    std::string data = PatternBytes(size, size);
    testing::WriteText(tmp.path() / name, data);
    paths.push_back((tmp.path() / name).string());
    want[name] = data;
  }
  auto picked = clipboard::ApproveFiles(paths);
  ASSERT_TRUE(picked) << picked.error().message();
  std::vector<std::optional<clipboard::FileStatus>> ids(picked->begin(), picked->end());
  auto sent = s->SendSelectedFiles(Context::Background(), target, paths, "share", ids);
  ASSERT_FALSE(sent.err) << sent.err->message();
  EXPECT_EQ(sent.result.Mode, "lan");
  EXPECT_EQ(sent.result.Count, 5);
  EXPECT_EQ(sent.result.Bytes, 2 * 8 * kMiB + 1 + 1000003 + 1);
  EXPECT_EQ(sent.result.TargetName, "My PC");
  for (const auto& [name, data] : want) {
    ASSERT_TRUE(lan::testing::Eventually([&] { return fs::exists(env.Received(name)); })) << name;
    EXPECT_TRUE(Received(name) == data) << name;
  }
  for (const auto& v : registry.Snapshot()) {
    EXPECT_EQ(v.State, "done") << v.Name;
    EXPECT_TRUE(v.Receipt.PeerConfirmed) << v.Name;
  }
}

// A reader of the pattern that stops halfway until its task is cancelled.
class stallingReader final : public ReadCloser {
 public:
  stallingReader(int64_t size, transfer::Task task, Latch* halfway)
      : size_(size), task_(std::move(task)), halfway_(halfway) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ >= size_ / 2) {
      halfway_->Fire();
      for (int i = 0; i < 10000 && task_.State() != transfer::kCancelled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return Fail("stopped");
    }
    size_t n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), size_ / 2 - pos_));
    for (size_t i = 0; i < n; ++i) {
      out[i] = testing::PatternByte(pos_ + static_cast<int64_t>(i));
    }
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  int64_t size_;
  int64_t pos_ = 0;
  transfer::Task task_;
  Latch* halfway_;
};

TEST_F(LandingTest, CancelMidwayEndsBothTasksAndNothingLands) {
  Latch halfway;
  uploadItem item = PatternItem("b_00000000c001", 0, 1, "cancelled.bin", 4 * kMiB);
  item.openRange = nullptr;
  // OnTask runs before the push opens the body.
  auto registered = std::make_shared<transfer::Task>();
  s->OnTask = [registered](const transfer::Task& t, const std::string&, const std::string&) {
    *registered = t;
  };
  item.openBody = [registered, &halfway]() -> Result<std::unique_ptr<ReadCloser>> {
    return std::unique_ptr<ReadCloser>(
        std::make_unique<stallingReader>(4 * kMiB, *registered, &halfway));
  };
  auto sending = std::async(std::launch::async, [&] {
    std::vector<uploadItem> items{item};
    return s->sendBatch(Context::Background(), item.batchID, items, target);
  });
  halfway.Wait();
  transfer::Task task = *registered;
  ASSERT_TRUE(task.Control("cancelled"));
  PushOutcome out = sending.get();
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "传输已取消");
  EXPECT_EQ(task.State(), "cancelled");
  // The receiver's task ends, and never as received. (It ends failed, not
  // cancelled: the aborted connection reaches the receiver before the
  // cancel report, and a failed task takes no later cancel.)
  ASSERT_TRUE(lan::testing::Eventually([&] {
    auto views = env.registry.Snapshot();
    return std::none_of(views.begin(), views.end(),
                        [](const transfer::View& v) { return v.State == "running"; });
  }));
  for (const auto& v : env.registry.Snapshot()) {
    EXPECT_NE(v.State, "done") << v.Name;
  }
  EXPECT_FALSE(fs::exists(env.Received("cancelled.bin")));
}

TEST_F(LandingTest, ItemCancelledBeforeItsPushIsPassedOver) {
  std::vector<uploadItem> items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(
        PatternItem("b_00000000c002", i, 3, "item" + std::to_string(i) + ".bin", 1000 + i));
  }
  s->OnTask = [&](const transfer::Task& t, const std::string&, const std::string&) {
    if (t.View().Index == 1) {
      ASSERT_TRUE(t.Control("cancelled"));
    }
  };
  PushOutcome out = s->sendBatch(Context::Background(), "b_00000000c002", items, target);
  ASSERT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(out.result.Count, 2);
  EXPECT_EQ(out.result.Bytes, 1000 + 1002);
  EXPECT_FALSE(fs::exists(env.Received("item1.bin")));
}

}  // namespace
}  // namespace murvane::sender
