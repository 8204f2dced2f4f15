// Resumed items and the rejoin record against the stand-in playing a
// receiver that holds part of an item: only the missing chunks go, a resume
// reply that cannot continue the upload sends nothing, and the rejoin
// record proves the receiver's session before a chunk is sent again.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "fault_proxy/fault_proxy.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/lan_recovery.h"
#include "sender/messages.h"
#include "sender/tracked_test_util.h"
#include "sender/tracked_transport.h"

namespace murvane::sender {
namespace {

using namespace std::chrono_literals;
using testing::kBatch;
using testing::kPeerID;

constexpr int64_t kChunk = 262144;
constexpr int64_t kSize = 5 * kChunk - 100;  // 5 chunks, the last one short
// The tests append the session id and then a chunk index, "complete" or "resume", as in new1/4 or
// old1/resume.
constexpr auto kMultipart = "/api/v1/lan/multipart/";

// The bitmap of the held chunks in the receipt's hex form.
std::string Bitmap(const std::vector<int>& held, int count = 5) {
  // The byte count rounds up, so 5 chunks need (5 + 7) / 8 = 1 byte. Each held index must be below
  // count, since it is used to address the bytes directly.
  std::vector<uint8_t> bytes(static_cast<size_t>((count + 7) / 8), 0);
  for (int i : held) {
    // The lowest bit of a byte stands for its first chunk: {0, 2} sets 1 and 4 and gives "05", {0,
    // 3} gives "09".
    bytes[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return HexEncode(bytes);
}

// Two session ids keep the steps of a resume apart: old1 is the upload the receipt reports, new1
// the one the resume reply continues. SetUp answers the chunks and the completion of new1, and
// each test supplies the receipt and resume replies, so a request to the wrong session shows up in
// the counts.
class ResumeTest : public testing::ReceiptPeerFixture {
 protected:
  void SetUp() override {
    ReceiptPeerFixture::SetUp();
    file = File("r.bin", testing::PatternBytes(0, kSize), 0);
    file.Resume = true;
    for (int i = 0; i < 5; ++i) {
      // Each route echoes the size of the body it received, so the short last chunk is
      // acknowledged with its own length. The index is captured by value because the handler runs
      // after the loop has moved on.
      peerServer->Route(
          std::string(kMultipart) + "new1/" + std::to_string(i), [i](const standin::Recorded& r) {
            return standin::Answer{.body = R"({"ok":true,"chunk_index":)" + std::to_string(i) +
                                           R"(,"bytes":)" + std::to_string(r.bodyBytes) + "}"};
          });
    }
    peerServer->Script(std::string(kMultipart) + "new1/complete",
                       standin::Answer{.body = R"({"ok":true,"bytes":)" + std::to_string(kSize) +
                                               R"(,"mode":"lan","transfer_id":"new1"})"});
  }

  // A receipt reply naming the item, in the state given, with extra members.
  std::string Reply(const std::string& state, const std::string& more) const {
    // The extra members go in unescaped just before the closing brace, so they must be empty or
    // begin with a comma. The digest is the file's own, which means the reply can be built once
    // SetUp has prepared the file.
    return R"({"ok":true,"state":")" + state + R"(","batch_id":")" + kBatch +
           R"(","from_id":"me","to_id":")" + kPeerID + R"(","sha256":")" + file.Digest +
           R"(","batch_index":0,"batch_total":1,"bytes":)" + std::to_string(kSize) + more + "}";
  }
  static std::string Partial(const std::string& id, const std::string& bitmap,
                             int64_t chunk = kChunk, int count = 5) {
    // The fragment begins with a comma and leaves the object open, so that Reply can close it and
    // a test can append one more member, such as a removal pause.
    return R"(,"transfer_id":")" + id + R"(","chunk_size":)" + std::to_string(chunk) +
           R"(,"chunk_count":)" + std::to_string(count) + R"(,"received":")" + bitmap + "\"";
  }
  // The two replies are used in order: the receipt query is answered first and names old1, then
  // the resume request to old1 is answered with the session to continue.
  void Holds(const std::string& first, const std::string& resumed) {
    peerServer->Script(testing::kReceiptPath, standin::Answer{.body = first});
    peerServer->Script(std::string(kMultipart) + "old1/resume", standin::Answer{.body = resumed});
  }
  // Takes the last path segment of each PUT in the log, whatever session it names, so a chunk sent
  // to old1 would be seen too. Sorting makes the result independent of the order in which the
  // chunks arrived; plain string order is enough for one-digit indexes.
  std::vector<std::string> Chunks() {
    std::vector<std::string> out;
    for (const auto& r : peerServer->Log()) {
      if (r.method == "PUT") {
        out.push_back(r.path.substr(r.path.rfind('/') + 1));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  PushOutcome Send() {
    // A batch total of 1 leaves no gap between items and this call passes no hooks, so the test
    // exercises the resume path alone.
    return sender->SendTrackedLAN(Context::Background(), peer, kBatch, 1, {file},
                                  [this](int64_t index, const std::string& state) -> Status {
                                    std::lock_guard lock(mu);
                                    seen.push_back(std::to_string(index) + " " + state);
                                    return Ok();
                                  });
  }

  TrackedFile file;
  // One entry per call of the record function, as index and state, for example "0 delivered".
  std::vector<std::string> seen;
};

// Both replies carry the bitmap "05", so 5 - 2 = 3 chunks are left, and they go to new1 before its
// completion is requested.
TEST_F(ResumeTest, OnlyTheMissingChunksGoThenTheCompletion) {
  Holds(Reply("partial", Partial("old1", Bitmap({0, 2}))),
        Reply("partial", Partial("new1", Bitmap({0, 2}))));
  auto sent = Send();
  ASSERT_FALSE(sent.err) << sent.err->message();
  EXPECT_EQ(Chunks(), (std::vector<std::string>{"1", "3", "4"}));
  EXPECT_EQ(peerServer->Count(std::string(kMultipart) + "new1/complete"), 1u);
  EXPECT_EQ(sent.result.Count, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"0 delivered"})) << "a resumed item is never pending";
  auto resume = testing::Requests(*peerServer, std::string(kMultipart) + "old1/resume");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].method, "POST");
  // The last chunk is the short one.
  for (const auto& r : peerServer->Log()) {
    if (r.path == std::string(kMultipart) + "new1/4") {
      // Chunk 4 starts at 4 * 262144 and ends at the file's size, which leaves 262144 - 100 =
      // 262044 bytes.
      EXPECT_EQ(r.bodyBytes, static_cast<uint64_t>(kChunk - 100));
    }
  }
}

// With all five bits set ("1f") there is nothing to upload, yet the receiver has still reported
// the item as partial, so the completion request has to follow.
TEST_F(ResumeTest, AFullBitmapGoesStraightToTheCompletion) {
  Holds(Reply("partial", Partial("old1", Bitmap({0, 1, 2, 3, 4}))),
        Reply("partial", Partial("new1", Bitmap({0, 1, 2, 3, 4}))));
  auto sent = Send();
  ASSERT_FALSE(sent.err) << sent.err->message();
  EXPECT_TRUE(Chunks().empty());
  EXPECT_EQ(peerServer->Count(std::string(kMultipart) + "new1/complete"), 1u);
}

// The receipt is the same good one in each case, so the resume reply alone decides. The chunk size
// case is consistent in itself, one chunk of the whole size, but disagrees with the receipt; the
// lost chunk case drops chunk 2, which the receipt had listed.
TEST_F(ResumeTest, AResumeReplyThatCannotContinueTheUploadSendsNothing) {
  const struct {
    const char* name;
    std::string resumed;
  } cases[] = {
      {"the old id", Reply("partial", Partial("old1", Bitmap({0, 2})))},
      {"a lost chunk", Reply("partial", Partial("new1", Bitmap({0})))},
      {"another chunk size", Reply("partial", Partial("new1", "01", kSize, 1))},
      {"a removal pause",
       Reply("partial", Partial("new1", Bitmap({0, 2})) +
                            R"(,"removal_pause_id":"0123456789abcdef0123456789abcdef")")},
      {"an upper-case bitmap", Reply("partial", Partial("new1", "0A"))},
      {"not partial", Reply("unknown", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Holds(Reply("partial", Partial("old1", Bitmap({0, 2}))), c.resumed);
    auto sent = Send();
    ASSERT_TRUE(sent.err);
    // sendTrackedItem turns any push error except a batch cancel into ErrLANNoReceipt, so this
    // error does not tell the cases apart. The checks that no chunk and no completion went out
    // carry the proof.
    EXPECT_TRUE(sent.err->Is(ErrLANNoReceipt)) << sent.err->message();
    EXPECT_TRUE(Chunks().empty());
    EXPECT_EQ(peerServer->Count(std::string(kMultipart) + "new1/complete"), 0u);
  }
}

TEST_F(ResumeTest, AnItemTheReceiverHoldsWholeIsDeliveredWithoutARequestMore) {
  peerServer->Script(testing::kReceiptPath, standin::Answer{.body = Reply("delivered", "")});
  auto sent = Send();
  ASSERT_FALSE(sent.err) << sent.err->message();
  // The delivered item counts with its full size although none of its bytes were sent in this
  // call.
  EXPECT_EQ(sent.result.Bytes, kSize);
  EXPECT_EQ(peerServer->Count(std::string(kMultipart) + "old1/resume"), 0u);
  EXPECT_TRUE(Chunks().empty());
}

// The rejoin record of an item whose receiver session is t1 (5 chunks).
class RejoinTest : public ResumeTest {
 protected:
  // Builds the rejoin record directly, without a batch around it, so the tests can call track and
  // verify themselves. The item gets its batch, size and registration before the record is made
  // from it.
  void SetUp() override {
    ResumeTest::SetUp();
    auto found = sender->receiptPeer(Context::Background(), peer);
    ASSERT_TRUE(found) << found.error().message();
    ep = *found;
    item.batchID = kBatch;
    item.batchTotal = 1;
    item.size = kSize;
    Register(item);
    rejoin = std::make_shared<lanRejoin>(ep, item, file.Digest);
  }
  // Counts receipt queries, which is how the tests tell a new search from a result that was used
  // again.
  size_t Queries() { return peerServer->Count(testing::kReceiptPath); }

  receiptEndpoint ep;
  uploadItem item;
  // Shared because the tracked transport is handed the same record that the test calls track on.
  std::shared_ptr<lanRejoin> rejoin;
};

TEST_F(RejoinTest, TheReceiversOwnSessionProvesWhichChunksItHolds) {
  // This one time is passed to each of the chunk checks below, as if their attempts had all failed
  // together before the search began.
  auto before = std::chrono::steady_clock::now();
  auto none = rejoin->verify(Context::Background(), before, 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrLANNoReceipt)) << "no session tracked yet";
  // The size of 1310620 bytes needs 5 chunks of 262144, so a count of 4 is refused. Chunks of 1000
  // bytes would need 1311, so 5 is refused there as well.
  EXPECT_FALSE(rejoin->track("t1", kChunk, 4)) << "a count that does not fit the size";
  EXPECT_FALSE(rejoin->track("t/1", kChunk, 5));
  EXPECT_FALSE(rejoin->track("t1", 1000, 5));
  ASSERT_TRUE(rejoin->track("t1", kChunk, 5));

  peerServer->Script(testing::kReceiptPath,
                     standin::Answer{.body = Reply("partial", Partial("t1", Bitmap({0, 3})))});
  // Valid indexes run from 0 to 4, so 5 is an error and not a chunk that is merely missing.
  auto outside = rejoin->verify(Context::Background(), before, 5);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().Is(ErrLANNoReceipt));

  auto held = rejoin->verify(Context::Background(), before, 3);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(*held);
  // sendTrackedItem takes this address over after the push, so that the next items go where the
  // receiver answered.
  EXPECT_EQ(rejoin->movedTo(), ep.addr);
  // A search that began after the failed attempt serves the others too.
  auto missing = rejoin->verify(Context::Background(), before, 1);
  ASSERT_TRUE(missing);
  // False is a successful answer: bit 1 of "09" is clear, so the session is proven and the chunk
  // is not held. A failed result would mean that the session itself could not be proven.
  EXPECT_FALSE(*missing);
  EXPECT_EQ(Queries(), 1u);

  // A paused item does not search.
  ASSERT_TRUE(item.task.Control("paused"));
  auto paused = rejoin->verify(Context::Background(), std::chrono::steady_clock::now(), 1);
  ASSERT_FALSE(paused);
  // A pause gives ErrLANSessionWait, which keeps it distinct from the ErrLANNoReceipt of a session
  // that is gone.
  EXPECT_TRUE(paused.error().Is(ErrLANSessionWait));
  EXPECT_EQ(Queries(), 1u);
}

TEST_F(RejoinTest, AReceiverBackWithAnotherSessionFailsEveryLaterVerification) {
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"another id", Reply("partial", Partial("t9", Bitmap({0})))},
      {"another chunk size", Reply("partial", Partial("t1", "01", 2 * kSize, 1))},
      {"a removal pause",
       Reply("partial", Partial("t1", Bitmap({0})) +
                            R"(,"removal_pause_id":"0123456789abcdef0123456789abcdef")")},
      {"delivered", Reply("delivered", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A final failure stays with its record, so each case needs a new one, tracked on t1 again.
    auto r = std::make_shared<lanRejoin>(ep, item, file.Digest);
    ASSERT_TRUE(r->track("t1", kChunk, 5));
    peerServer->Script(testing::kReceiptPath, standin::Answer{.body = c.reply});
    // The server's count keeps growing from case to case, so each case compares with its own
    // starting point.
    const size_t before = Queries();
    auto first = r->verify(Context::Background(), std::chrono::steady_clock::now(), 0);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().Is(ErrLANNoReceipt)) << first.error().message();
    auto again = r->verify(Context::Background(), std::chrono::steady_clock::now(), 0);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrLANNoReceipt));
    EXPECT_EQ(Queries(), before + 1) << "a final failure is not searched again";
  }
}

TEST_F(RejoinTest, AChunkTheReceiverListsAfterACutAnswerIsCountedAndNotSentAgain) {
  ASSERT_TRUE(rejoin->track("t1", kChunk, 5));
  // The range reader captures this shared string, which keeps the bytes alive for as long as the
  // item can open a range.
  auto data = std::make_shared<const std::string>(testing::PatternBytes(0, kSize));
  item.openRange = [data](int64_t off, int64_t len) -> Result<std::unique_ptr<ReadCloser>> {
    return OpenBytes(data, static_cast<uint64_t>(off), static_cast<uint64_t>(len));
  };
  HTTPClient pinned = newPinnedLANClient(sender->io(), peer.lan_cert_fp, Duration{0});
  // Wraps the pinned client in the tracked transport the same way sendTrackedItem does for an
  // item, with the rejoin record attached.
  HTTPClient client(
      pinned.Direct(), pinned.TLS(), pinned.Timeout(),
      std::make_shared<trackedTransport>(pinned.Decorator(), ep, file.Digest, rejoin));
  // The receiver goes away while it answers the chunk, having stored it.
  const std::string chunk = std::string(kMultipart) + "t1/2";
  peerServer->Script(
      chunk, standin::Answer{
                 .status = 400, .body = R"({"ok":false,"error":"x"})", .closeAfter = size_t{0}});
  peerServer->Script(testing::kReceiptPath,
                     standin::Answer{.body = Reply("partial", Partial("t1", Bitmap({2})))});
  auto session = sender->beginLANRecovery(Cfg(), peer, item);
  ASSERT_TRUE(session);
  // Chunk 2 starts at 2 * 262144 = 524288 and has the full length. The answer breaks off, the
  // record's search finds bit 2 set in "04", and put succeeds without a second request.
  Status st = (*session)->put(Context::Background(), client, "https://" + ep.addr + chunk, 2,
                              2 * kChunk, kChunk);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(peerServer->Count(chunk), 1u);
  EXPECT_EQ(Queries(), 1u);
  // The chunk's bytes count towards the task's progress once, although its own answer never
  // confirmed them.
  EXPECT_EQ(item.task.View().Bytes, kChunk);
  pinned.CloseIdleConnections();

  // Without a rejoin record the same answer is the receiver's refusal.
  auto plain = sender->beginLANRecovery(Cfg(), peer, item);
  // The pinned client is used here without the tracked transport, so nothing looks the chunk up.
  // The request count rises by just one, which shows that the refusal is not retried.
  Status refused = (*plain)->put(Context::Background(), pinned, "https://" + ep.addr + chunk, 2,
                                 2 * kChunk, kChunk);
  EXPECT_FALSE(refused);
  EXPECT_EQ(peerServer->Count(chunk), 2u);
}

TEST_F(RejoinTest, ASearchCutOffByTheAttemptsLimitIsKept) {
  ASSERT_TRUE(rejoin->track("t1", kChunk, 5));
  auto proxy = faultproxy::Proxy::Start({.upstreamPort = peerServer->Port()});
  ASSERT_TRUE(proxy);
  (*proxy)->Refuse();
  // The refusing proxy becomes the record's known address and the configured routes are cleared,
  // so the search has to turn to rediscovery.
  rejoin->ep.addr = (*proxy)->Address();
  rejoin->ep.peer.lan_addrs = std::vector<std::string>{rejoin->ep.addr};
  rejoin->ep.cfg.Routes.clear();
  std::mutex callsMu;
  int calls = 0;
  // A rediscovery that ignores its context and stalls past the limit.
  sender->SetLANRediscovery([&](const Context&) {
    {
      // The hook may run on another thread than the test, so the counter is guarded here and where
      // it is read at the end.
      std::lock_guard lock(callsMu);
      ++calls;
    }
    std::this_thread::sleep_for(600ms);
    protocol::DeviceInfo elsewhere = peer;
    elsewhere.lan_addrs = std::vector<std::string>{"127.0.0.2:9"};
    return std::vector{elsewhere};
  });
  // The limit of 300 ms runs out halfway through the 600 ms stall, so the attempt ends while
  // rediscovery is still busy.
  auto [attempt, release] = WithTimeout(Context::Background(), 300ms);
  auto cut = rejoin->verify(attempt, std::chrono::steady_clock::now(), 0);
  release();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrDeadlineExceeded)) << cut.error().message();
  // This context has no deadline of its own, so the deadline error can only be the result of the
  // earlier search, and the call count of 1 confirms that no second rediscovery ran.
  auto later = rejoin->verify(Context::Background(), std::chrono::steady_clock::now(), 0);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().Is(ErrDeadlineExceeded));
  std::lock_guard lock(callsMu);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace murvane::sender
