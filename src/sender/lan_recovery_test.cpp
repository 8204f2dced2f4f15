// LAN recovery against the stand-in playing the receiver, with the fault
// proxy in front where the network must fail: chunk attempts and their
// retries, the chunk receipt, the workers of a resume, the peer's other
// addresses, and the gap wait with its scripted replies.
#include "sender/lan_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fault_proxy/fault_proxy.h"
#include "net/errors.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/messages.h"
#include "sender/sender_testing.h"
#include "sender/tracked_test_util.h"

namespace murvane::sender {
namespace {

using namespace std::chrono_literals;
using testing::kBatch;

constexpr auto kChunkPath = "/api/v1/lan/multipart/t1/0";
constexpr auto kControlPath = "/api/v1/lan/control";
constexpr int64_t kMiB = 1024 * 1024;
const std::string kGap = "00112233445566778899aabbccddeeff";
const std::string kPauseID = "0123456789abcdef0123456789abcdef";

std::string ChunkReceipt(int64_t index, size_t bytes) {
  return R"({"ok":true,"chunk_index":)" + std::to_string(index) + R"(,"bytes":)" +
         std::to_string(bytes) + "}";
}

// The reconnect marks a task reported, in order.
class Marks {
 public:
  void Watch(const transfer::Task& t) {
    t.ObserveReconnect([this](bool on) {
      std::lock_guard lock(mu_);
      seen_.push_back(on);
    });
  }
  std::vector<bool> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> seen_;
};

class LANRecoveryTest : public testing::ReceiptPeerFixture {
 protected:
  void SetUp() override {
    ReceiptPeerFixture::SetUp();
    lanRecoveryTimings t;
    t.chunkBudget = 3s;
    SetLANTimingsForTesting(*sender, t);
    client = newPinnedLANClient(sender->io(), peer.lan_cert_fp, Duration{0});
  }
  void TearDown() override { client.CloseIdleConnections(); }

  uploadItem Item(int64_t size) {
    auto data = std::make_shared<const std::string>(testing::PatternBytes(0, size));
    uploadItem item;
    item.batchID = kBatch;
    item.batchTotal = 1;
    item.kind = "file";
    item.filename = "a.bin";
    item.size = size;
    item.openRange = [data](int64_t off, int64_t len) -> Result<std::unique_ptr<ReadCloser>> {
      return OpenBytes(data, static_cast<uint64_t>(off), static_cast<uint64_t>(len));
    };
    Register(item);
    return item;
  }
  std::shared_ptr<windowsLANSession> Session(const uploadItem& item) {
    auto s = sender->beginLANRecovery(Cfg(), peer, item);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  std::string URL(const std::string& address, const std::string& path = kChunkPath) {
    return "https://" + address + path;
  }

  HTTPClient client;
};

TEST(TemporaryLANFailure, OnlyPassingFaultsCount) {
  const struct {
    const char* name;
    Error err;
    bool temporary;
  } cases[] = {
      {"503 without a code", APIError{503, "", "busy"}.ToError(), true},
      {"502", APIError{502, "", ""}.ToError(), true},
      {"504", APIError{504, "", ""}.ToError(), true},
      {"503 with a code", APIError{503, "BUSY", "busy"}.ToError(), false},
      {"500", APIError{500, "", ""}.ToError(), false},
      {"404", APIError{404, "", ""}.ToError(), false},
      {"a coded reply wrapping a dial error",
       Error::Join(APIError{503, "BUSY", ""}.ToError(), net::Tagged("dial", {net::ErrDial})),
       false},
      {"dial", net::Tagged("dial tcp: refused", {net::ErrDial}), true},
      {"read", net::Tagged("read: reset", {net::ErrRead, net::ErrConnReset}), true},
      {"write", net::Tagged("write: broken pipe", {net::ErrWrite, net::ErrBrokenPipe}), true},
      {"EOF", Error::Wrap("put", net::ErrEOF), true},
      {"unexpected EOF", net::ErrUnexpectedEOF, true},
      {"closed connection", net::ErrConnClosed, true},
      {"i/o timeout", net::ErrTimeout, true},
      {"the attempt's own limit", Error::Wrap("put", ErrDeadlineExceeded), true},
      {"a certificate", net::ErrCertificate, false},
      {"cancelled", ErrContextCanceled, false},
      {"anything else", Error("boom"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temporaryLANFailure(c.err), c.temporary) << c.name;
  }
}

TEST_F(LANRecoveryTest, ChunkRepliesAreRetriedOnlyWhenTheFaultMayPass) {
  const int64_t size = 1000;
  const std::string good = ChunkReceipt(0, size);
  const struct {
    const char* name;
    std::vector<standin::Answer> answers;
    size_t puts;
    const char* error;  // empty: success
  } cases[] = {
      {"503 without a code", {{.status = 503, .body = "busy"}, {.body = good}}, 2, ""},
      {"503 with a code",
       {{.status = 503, .body = R"({"ok":false,"code":"BUSY","error":"x"})"}},
       1,
       "BUSY"},
      {"404", {{.status = 404, .body = "no"}}, 1, "404"},
      {"400 without a rejoin record",
       {{.status = 400, .body = R"({"ok":false,"error":"bad"})"}},
       1,
       "400"},
      {"200 without chunk_index",
       {{.body = R"({"ok":true,"bytes":1000})"}},
       1,
       "局域网分片回执无效"},
      {"200 with other bytes", {{.body = ChunkReceipt(0, 999)}}, 1, "局域网分片回执无效"},
      {"200 with a key twice",
       {{.body = R"({"ok":true,"chunk_index":0,"chunk_index":0,"bytes":1000})"}},
       1,
       "局域网分片回执无效"},
      {"200 not ok",
       {{.body = R"({"ok":false,"chunk_index":0,"bytes":1000})"}},
       1,
       "局域网分片回执无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peerServer->Script(kChunkPath, c.answers);
    const size_t before = peerServer->Count(kChunkPath);
    uploadItem item = Item(size);
    auto session = Session(item);
    ASSERT_TRUE(session);
    Status st = session->put(Context::Background(), client, URL(Address(*peerServer)), 0, 0, size);
    EXPECT_EQ(peerServer->Count(kChunkPath) - before, c.puts);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(item.task.View().Bytes, size);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      EXPECT_EQ(item.task.View().Bytes, 0);
    }
  }
}

TEST_F(LANRecoveryTest, AChunkRetriedAfterAResetClearsTheNoteAndTheReconnectMark) {
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peerServer->Port()});
  ASSERT_TRUE(proxy);
  peerServer->Script(kChunkPath, standin::Answer{.body = ChunkReceipt(0, 5000)});
  uploadItem item = Item(5000);
  Marks marks;
  marks.Watch(item.task);
  auto session = Session(item);
  (*proxy)->Reset();
  Status st = Fail("not run");
  std::thread put([&] {
    st = session->put(Context::Background(), client, URL((*proxy)->Address()), 0, 0, 5000);
  });
  ASSERT_TRUE((*proxy)->WaitForConnections(1));
  // The first attempt was reset at accept; the retry 250 ms later passes.
  (*proxy)->Pass();
  put.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(peerServer->Count(kChunkPath), 1u);
  EXPECT_EQ(marks.Seen(), (std::vector<bool>{true, false}));
  EXPECT_EQ(item.task.View().Note, "");
}

TEST_F(LANRecoveryTest, AReceiverGoneForTheWholeBudgetEndsTheChunkAfterDoublingWaits) {
  lanRecoveryTimings t;
  t.chunkBudget = 12s;
  SetLANTimingsForTesting(*sender, t);
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peerServer->Port()});
  ASSERT_TRUE(proxy);
  (*proxy)->Reset();
  uploadItem item = Item(5000);
  Marks marks;
  marks.Watch(item.task);
  auto session = Session(item);
  Status st = session->put(Context::Background(), client, URL((*proxy)->Address()), 0, 0, 5000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), messages::kChunkRecoveryTimeout);
  // Attempts at 0, 0.25, 0.75, 1.75, 3.75, 7.75 and 11.75 s: the budget
  // is used up by the waits of 0.25, 0.5, 1, 2, 4, 4 and 4 s.
  auto accepts = (*proxy)->AcceptTimes();
  ASSERT_EQ(accepts.size(), 7u);
  const std::vector<Duration> waits = {250ms, 500ms, 1s, 2s, 4s, 4s};
  for (size_t i = 0; i < waits.size(); ++i) {
    const Duration gap = accepts[i + 1] - accepts[i];
    EXPECT_GE(gap, waits[i] - 20ms) << i;
    EXPECT_LE(gap, waits[i] + 300ms) << i;
  }
  // It gave up: still marked reconnecting, the note cleared.
  EXPECT_EQ(marks.Seen(), (std::vector<bool>{true}));
  EXPECT_EQ(item.task.View().Note, "");
}

TEST_F(LANRecoveryTest, AtItsOwnValuesAChunkRidesOutNinetySeconds) {
  SetLANTimingsForTesting(*sender, lanRecoveryTimings{});
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peerServer->Port()});
  ASSERT_TRUE(proxy);
  (*proxy)->Reset();
  uploadItem item = Item(5000);
  auto session = Session(item);
  const auto start = std::chrono::steady_clock::now();
  Status st = session->put(Context::Background(), client, URL((*proxy)->Address()), 0, 0, 5000);
  const Duration took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), messages::kChunkRecoveryTimeout);
  // The budget is charged with every wait before it is taken, so the last
  // attempt comes a wait before the 90 s end.
  EXPECT_GE(took, 85s);
  EXPECT_LE(took, 91s);
  auto accepts = (*proxy)->AcceptTimes();
  ASSERT_GE(accepts.size(), 6u);
  const std::vector<Duration> waits = {250ms, 500ms, 1s, 2s, 4s};
  for (size_t i = 0; i + 1 < accepts.size(); ++i) {
    const Duration want = i < waits.size() ? waits[i] : Duration(4s);
    EXPECT_GE(accepts[i + 1] - accepts[i], want - 20ms) << i;
    EXPECT_LE(accepts[i + 1] - accepts[i], want + 300ms) << i;
  }
}

TEST_F(LANRecoveryTest, AttemptsIntoABlackHoleEndAtTheirLimitAndAreRetried) {
  lanRecoveryTimings t;
  t.chunkBudget = 2s;
  t.attemptLimit = 300ms;
  SetLANTimingsForTesting(*sender, t);
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peerServer->Port()});
  ASSERT_TRUE(proxy);
  (*proxy)->BlackHole(faultproxy::Direction::Both);
  uploadItem item = Item(5000);
  auto session = Session(item);
  Status st = session->put(Context::Background(), client, URL((*proxy)->Address()), 0, 0, 5000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), messages::kChunkRecoveryTimeout);
  EXPECT_GE((*proxy)->Connections(), 2u);
  EXPECT_EQ(peerServer->Count(kChunkPath), 0u);
}

TEST_F(LANRecoveryTest, AChannelThatWentAwayStopsTheChunkBeforeItsAttempt) {
  uploadItem item = Item(5000);
  auto session = Session(item);
  Change([](config::Config& c) { c.HiddenDeviceIDs.push_back(testing::kPeerID); });
  Status st = session->put(Context::Background(), client, URL(Address(*peerServer)), 0, 0, 5000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrChannelUnavailable));
  EXPECT_EQ(peerServer->Count(kChunkPath), 0u);
  EXPECT_FALSE(sender->beginLANRecovery(Cfg(), peer, item));
}

// A session that holds every put until `expected` of them run at once.
class CountingSession final : public lanRecoverySession {
 public:
  explicit CountingSession(int expected) : expected_(expected) {}
  Status check() override { return Ok(); }
  void close() override {}
  Status put(const Context&, const HTTPClient&, const std::string& url, int64_t index,
             int64_t offset, int64_t length) override {
    std::unique_lock lock(mu_);
    puts_.push_back(url + " " + std::to_string(index) + " " + std::to_string(offset) + " " +
                    std::to_string(length));
    max_ = std::max(max_, ++inFlight_);
    if (inFlight_ >= expected_) {
      released_ = true;
      cv_.notify_all();
    }
    cv_.wait_for(lock, 5s, [this] { return released_; });
    --inFlight_;
    return Ok();
  }
  int Max() {
    std::lock_guard lock(mu_);
    return max_;
  }
  std::vector<std::string> Puts() {
    std::lock_guard lock(mu_);
    std::sort(puts_.begin(), puts_.end());
    return puts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int expected_;
  int inFlight_ = 0;
  int max_ = 0;
  bool released_ = false;
  std::vector<std::string> puts_;
};

LANPartial Partial(int64_t size, int64_t chunkSize, const std::vector<int64_t>& held) {
  LANPartial p;
  p.transferID = "t2";
  p.chunkSize = chunkSize;
  p.count = (size - 1) / chunkSize + 1;
  p.bitmap.assign(static_cast<size_t>((p.count + 7) / 8), 0);
  for (int64_t i : held) {
    p.bitmap[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
    p.ReceivedBytes += std::min(chunkSize, size - i * chunkSize);
  }
  return p;
}

TEST(PutMissing, WorkersFollowTheItemsParallelismAndTheMissingChunks) {
  const int64_t chunk = 4 * kMiB;
  std::vector<int64_t> allBut2;
  for (int64_t i = 0; i < 25; ++i) {
    if (i != 3 && i != 17) {
      allBut2.push_back(i);
    }
  }
  const struct {
    const char* name;
    int64_t size;
    std::vector<int64_t> held;
    int workers;
  } cases[] = {
      {"100 MiB", 100 * kMiB, {}, 6},
      {"20 MiB", 20 * kMiB, {}, 4},
      {"6 MiB", 6 * kMiB, {}, 1},
      {"2 missing of 100 MiB", 100 * kMiB, allBut2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uploadItem item;
    item.kind = "file";
    item.size = c.size;
    LANPartial p = Partial(c.size, chunk, c.held);
    CountingSession session(c.workers);
    ASSERT_TRUE(putMissing(p, Context::Background(), session, HTTPClient(), "https://x/", item));
    EXPECT_EQ(session.Max(), c.workers);
    EXPECT_EQ(static_cast<int64_t>(session.Puts().size()),
              p.count - static_cast<int64_t>(c.held.size()));
  }
  uploadItem whole;
  whole.kind = "file";
  whole.size = 10;
  CountingSession none(1);
  ASSERT_TRUE(putMissing(Partial(10, 262144, {0}), Context::Background(), none, HTTPClient(),
                         "https://x/", whole));
  EXPECT_TRUE(none.Puts().empty()) << "a full bitmap sends nothing";
}

TEST_F(LANRecoveryTest, AlternatesAreThePeersCanonicalPrivateAddressesOnce) {
  auto ep = sender->receiptPeer(Context::Background(), peer);
  ASSERT_TRUE(ep) << ep.error().message();
  Change([](config::Config& c) { c.Routes[testing::kPeerID].Address = "10.0.0.9:8443"; });
  ep->cfg = Cfg();
  ep->addr = "127.0.0.1:1111";
  ep->peer.lan_addrs = std::vector<std::string>{"127.0.0.1:1111", "8.8.8.8:443", "192.168.1.4:8443",
                                                " 192.168.1.4:8443", "not an address"};
  std::string fp = peer.lan_cert_fp;
  std::transform(fp.begin(), fp.end(), fp.begin(), ::toupper);
  sender->SetLANRediscovery([fp](const Context&) {
    protocol::DeviceInfo same;
    same.device_id = testing::kPeerID;
    same.lan_cert_fp = fp;
    same.lan_addrs = std::vector<std::string>{"127.0.0.2:2222", "10.0.0.9:8443"};
    protocol::DeviceInfo otherPrint = same;
    otherPrint.lan_cert_fp = std::string(64, 'a');
    otherPrint.lan_addrs = std::vector<std::string>{"127.0.0.3:3333"};
    protocol::DeviceInfo otherID = same;
    otherID.device_id = "peer-2";
    otherID.lan_addrs = std::vector<std::string>{"127.0.0.4:4444"};
    return std::vector{same, otherPrint, otherID};
  });
  EXPECT_EQ(ep->alternates(Context::Background(), "127.0.0.1:1111"),
            (std::vector<std::string>{"10.0.0.9:8443", "192.168.1.4:8443", "127.0.0.2:2222"}));
  EXPECT_EQ(ep->alternates(Context::Background(), "10.0.0.9:8443"),
            (std::vector<std::string>{"127.0.0.1:1111", "192.168.1.4:8443", "127.0.0.2:2222"}));
}

}  // namespace
}  // namespace murvane::sender
