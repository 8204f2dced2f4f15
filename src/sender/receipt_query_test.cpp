// Receipt queries against the stand-in: the request, and the judgement of
// every reply shape, which fails closed; the partial state of an item.
#include <gtest/gtest.h>

#include <string>

#include "sender/errors.h"
#include "sender/receipt.h"
#include "sender/tracked_test_util.h"

namespace murvane::sender {
namespace {

using testing::kBatch;
using testing::kReceiptPath;

const std::string kDigest(64, 'c');
constexpr int64_t kSize = 1000;

// A reply for item index of total with the item's identity, then extra.
std::string Reply(const std::string& state, int64_t index, int64_t total,
                  const std::string& extra = "", int64_t size = kSize) {
  return R"({"ok":true,"state":")" + state + R"(","batch_id":")" + kBatch +
         R"(","from_id":"me","to_id":"peer-1","sha256":")" + kDigest + R"(","batch_index":)" +
         std::to_string(index) + R"(,"batch_total":)" + std::to_string(total) + R"(,"bytes":)" +
         std::to_string(size) + extra + "}";
}

class ReceiptQueryTest : public testing::ReceiptPeerFixture {
 protected:
  void Answer(const std::string& body) {
    peerServer->Script(kReceiptPath, standin::Answer{.body = body});
  }
  LANReceiptAnswer Check(int64_t index, int64_t total) {
    return sender->CheckLANReceipt(Context::Background(), peer, kBatch, index, total, kSize,
                                   kDigest);
  }
  LANReceiptAnswer Status(int64_t index, int64_t total) {
    return sender->LANReceiptStatus(Context::Background(), peer, kBatch, index, total, kSize,
                                    kDigest);
  }
  murvane::Status Recheck(int64_t index, int64_t total) {
    return sender->RecheckLANBatch(Context::Background(), peer, kBatch, index, total, kSize,
                                   kDigest);
  }
};

TEST_F(ReceiptQueryTest, AsksWithTheItemsIdentity) {
  Answer(Reply("delivered", 1, 3));
  auto got = Check(1, 3);
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_TRUE(got.delivered);
  auto reqs = testing::Requests(*peerServer, kReceiptPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  const std::pair<const char*, std::string> want[] = {
      {"Authorization", "Bearer tok-123"}, {"X-Murvane-Receipt", "1"},
      {"X-Murvane-SHA256", kDigest},       {"X-Murvane-From-Id", "me"},
      {"X-Murvane-To-Id", "peer-1"},       {"X-Murvane-Batch-Id", kBatch},
      {"X-Murvane-Batch-Index", "1"},      {"X-Murvane-Batch-Total", "3"},
      {"X-Murvane-Size", "1000"}};
  size_t murvaneHeaders = 0;
  for (const auto& f : reqs[0].headers.fields()) {
    murvaneHeaders += f.name.starts_with("X-Murvane-") ? 1 : 0;
  }
  EXPECT_EQ(murvaneHeaders, 8u);
  for (const auto& [name, value] : want) {
    EXPECT_EQ(reqs[0].headers.Value(name), value) << name;
  }

  // An identity that names no tracked item is not asked.
  auto bad = sender->CheckLANReceipt(Context::Background(), peer, kBatch, 3, 3, kSize, kDigest);
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(bad.err->Is(ErrLANInvalidList));
  EXPECT_EQ(peerServer->Count(kReceiptPath), 1u);
}

TEST_F(ReceiptQueryTest, RepliesOutsideTheAcceptedShapesAreNoReceipt) {
  const std::string gap(32, 'a');
  const std::string upperGap(32, 'A');
  struct Case {
    const char* name;
    std::string body;
    int64_t index = 0;
    int64_t total = 2;
  };
  const Case cases[] = {
      {"bytes one short", Reply("delivered", 0, 2, "", kSize - 1)},
      {"ok twice in another case", Reply("delivered", 0, 2, R"(,"OK":true)")},
      {"ok as a string", R"({"ok":"true","state":"delivered"})"},
      {"no ok", R"({"state":"delivered"})"},
      {"restart id on the last item", Reply("delivered", 1, 2, R"(,"restart_id":")" + gap + "\"")},
      {"restart id beside a gap id",
       Reply("delivered", 0, 2, R"(,"restart_id":")" + gap + R"(","gap_id":")" + gap + "\"")},
      {"restart id of 31 digits",
       Reply("delivered", 0, 2, R"(,"restart_id":")" + gap.substr(1) + "\"")},
      {"gap id in upper case", Reply("delivered", 0, 2, R"(,"gap_id":")" + upperGap + "\"")},
      {"gap_cancelled not a flag", Reply("delivered", 0, 2, R"(,"gap_cancelled":"true")")},
      {"unknown with a gap field and a gap id",
       Reply("unknown", 0, 2, R"(,"gap_cancelled":true,"gap_id":")" + gap + "\"")},
      {"another sender", R"({"ok":true,"state":"delivered","batch_id":")" + std::string(kBatch) +
                             R"(","from_id":"you","to_id":"peer-1","sha256":")" + kDigest +
                             R"(","batch_index":0,"batch_total":2,"bytes":1000})"},
      {"index with a leading zero", Reply("delivered", 0, 2, "")},
      {"a state in another case", Reply("Delivered", 0, 2)},
      {"removal pause without a partial state",
       Reply("delivered", 0, 2, R"(,"removal_pause_id":")" + gap + "\"")},
      {"partial without its fields", Reply("partial", 0, 2)},
      {"trailing bytes", Reply("delivered", 0, 2) + "x"},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    if (std::string(c.name) == "index with a leading zero") {
      body.replace(body.find("\"batch_index\":0"), 15, "\"batch_index\":00");
    }
    Answer(body);
    auto got = Status(c.index, c.total);
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_TRUE(got.err->Is(ErrLANNoReceipt)) << c.name << ": " << got.err->message();
    EXPECT_FALSE(got.cancelled) << c.name;
  }
}

TEST_F(ReceiptQueryTest, GapsAndCancelsAreJudgedForGapCapableBatches) {
  const std::string gap(32, 'e');
  // An earlier item's restart id and gap id are handed over.
  Answer(Reply("delivered", 0, 3, R"(,"restart_id":")" + gap + "\""));
  lanGapStatus status;
  auto r =
      sender->inspectLANReceipt(Context::Background(), peer, kBatch, 0, 3, kSize, kDigest, &status);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(status.restart, gap);
  Answer(Reply("delivered", 0, 3, R"(,"gap_id":")" + gap + R"(","gap_cancelled":false)"));
  lanGapStatus next;
  r = sender->inspectLANReceipt(Context::Background(), peer, kBatch, 0, 3, kSize, kDigest, &next);
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(next.id, gap);

  // Unknown, without gap fields or identity: not delivered, no error.
  Answer(R"({"ok":true,"state":"unknown"})");
  auto unknown = Check(0, 2);
  EXPECT_FALSE(unknown.err);
  EXPECT_FALSE(unknown.delivered);
  EXPECT_TRUE(Recheck(0, 2).error().Is(ErrLANNoReceipt)) << "not delivered: the batch waits";

  // A cancel the receiver could not confirm.
  Answer(Reply("delivered", 0, 2, R"(,"gap_cancel_unconfirmed":true)"));
  auto unclear = Status(0, 2);
  ASSERT_TRUE(unclear.err);
  EXPECT_TRUE(unclear.err->Is(ErrLANCancelUnclear));
  EXPECT_TRUE(unclear.delivered);
  auto plain = Check(0, 2);
  EXPECT_FALSE(plain.err) << "without a status the delivery stands";
  EXPECT_TRUE(plain.delivered);
  Answer(Reply("delivered", 0, 1, R"(,"gap_cancel_unconfirmed":true)"));
  EXPECT_TRUE(Status(0, 1).err->Is(ErrLANNoReceipt)) << "a one-item batch has no gaps";

  // The receiver cancelled the batch.
  Answer(Reply("unknown", 1, 2, R"(,"gap_cancelled":true)"));
  auto cancelled = Status(1, 2);
  EXPECT_FALSE(cancelled.err);
  EXPECT_TRUE(cancelled.cancelled);
  auto recheck = Recheck(1, 2);
  ASSERT_FALSE(recheck);
  EXPECT_TRUE(recheck.error().Is(ErrLANBatchCancelled));
  EXPECT_EQ(recheck.error().message(), "对方已取消本批传输，不再发送");
  Answer(Reply("delivered", 0, 2, R"(,"gap_cancelled":true)"));
  EXPECT_TRUE(Recheck(0, 2).error().Is(ErrLANBatchCancelled));
  Answer(Reply("delivered", 0, 2));
  EXPECT_TRUE(Recheck(0, 2));

  // A receiver without gaps is not asked at all.
  Ping(R"("receipt_version":1,"resume_version":1)");
  const size_t asked = peerServer->Count(kReceiptPath);
  EXPECT_TRUE(Recheck(0, 2));
  EXPECT_EQ(peerServer->Count(kReceiptPath), asked);
  // Nor is a receiver without receipts.
  Ping(R"("receipt_version":"1")");
  EXPECT_TRUE(Check(0, 2).err->Is(ErrLANNoReceipt));
  EXPECT_EQ(peerServer->Count(kReceiptPath), asked);
}

TEST_F(ReceiptQueryTest, APartialItemComesWithWhatTheReceiverHolds) {
  const int64_t size = 10 * 262144;
  Answer(Reply("partial", 0, 2,
               R"(,"transfer_id":"lanmp_1","chunk_size":262144,"chunk_count":10,)"
               R"("received":"0302","removal_pause_id":")" +
                   std::string(32, 'f') + "\"",
               size));
  auto got = sender->InspectLANReceipt(Context::Background(), peer, kBatch, 0, 2, size, kDigest);
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_FALSE(got.delivered);
  ASSERT_TRUE(got.partial);
  EXPECT_EQ(got.partial->transferID, "lanmp_1");
  EXPECT_EQ(got.partial->removalPause, std::string(32, 'f'));
  EXPECT_EQ(got.partial->ReceivedBytes, 3 * 262144);
  EXPECT_TRUE(got.partial->has(0) && got.partial->has(1) && got.partial->has(9));
  EXPECT_FALSE(got.partial->has(2) || got.partial->has(10) || got.partial->has(-1));

  Ping(R"("receipt_version":1)");
  got = sender->InspectLANReceipt(Context::Background(), peer, kBatch, 0, 2, size, kDigest);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(ErrLANNoReceipt)) << "only a resumable receiver holds partial items";
}

TEST(LANPartialReply, IsReadStrictly) {
  auto fields = [](const std::string& extra) {
    auto f = parseReceiptBody(R"({"transfer_id":"lanmp_a-B_9")" + extra + "}");
    EXPECT_TRUE(f) << extra;
    return f.value_or(receiptFields{});
  };
  auto ten = parseLANPartial(fields(R"(,"chunk_size":262144,"chunk_count":1,"received":"01")"), 10,
                             std::nullopt);
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->ReceivedBytes, 10);
  EXPECT_EQ(ten->count, 1);
  EXPECT_TRUE(ten->has(0));

  struct Case {
    const char* name;
    std::string extra;
    int64_t size = 10;
  };
  const Case refused[] = {
      {"upper-case received", R"(,"chunk_size":262144,"chunk_count":10,"received":"0A02")",
       10 * 262144},
      {"short received", R"(,"chunk_size":262144,"chunk_count":10,"received":"03")", 10 * 262144},
      {"a bit past the last chunk", R"(,"chunk_size":262144,"chunk_count":10,"received":"0304")",
       10 * 262144},
      {"chunk size 262143", R"(,"chunk_size":262143,"chunk_count":1,"received":"01")"},
      {"chunk size 16777217", R"(,"chunk_size":16777217,"chunk_count":1,"received":"01")"},
      {"a count that does not fit the size",
       R"(,"chunk_size":262144,"chunk_count":2,"received":"01")"},
      {"a fractional chunk size", R"(,"chunk_size":262144.0,"chunk_count":1,"received":"01")"},
      {"an empty item", R"(,"chunk_size":262144,"chunk_count":1,"received":"01")", 0},
      {"a removal pause in upper case",
       R"(,"chunk_size":262144,"chunk_count":1,"received":"01","removal_pause_id":")" +
           std::string(32, 'F') + "\""},
  };
  for (const auto& c : refused) {
    auto p = parseLANPartial(fields(c.extra), c.size, std::nullopt);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().Is(ErrLANNoReceipt)) << c.name;
  }
  auto badID = parseReceiptBody(
      R"({"transfer_id":"a/b","chunk_size":262144,"chunk_count":1,"received":"01"})");
  ASSERT_TRUE(badID);
  EXPECT_FALSE(parseLANPartial(*badID, 10, std::nullopt));

  // The reply to a resume request: a new id, the same geometry, nothing lost.
  const int64_t size = 10 * 262144;
  LANPartial before;
  before.transferID = "lanmp_old";
  before.chunkSize = 262144;
  before.count = 10;
  before.bitmap = {0x03, 0x02};
  auto resumed = [&](const std::string& id, const std::string& received,
                     const std::string& extra = "") {
    auto f = parseReceiptBody(R"({"transfer_id":")" + id +
                              R"(","chunk_size":262144,"chunk_count":10,"received":")" + received +
                              "\"" + extra + "}");
    EXPECT_TRUE(f);
    return parseLANPartial(f.value_or(receiptFields{}), size, before);
  };
  EXPECT_TRUE(resumed("lanmp_new", "0702"));
  EXPECT_FALSE(resumed("lanmp_old", "0302")) << "the same session";
  EXPECT_FALSE(resumed("lanmp_new", "0102")) << "a chunk was lost";
  EXPECT_FALSE(
      resumed("lanmp_new", "0302", R"(,"removal_pause_id":")" + std::string(32, 'a') + "\""));
}

}  // namespace
}  // namespace murvane::sender
