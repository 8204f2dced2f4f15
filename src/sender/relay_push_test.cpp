#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "sender/api.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/relay_test_util.h"
#include "sender/route_rules.h"

namespace murvane::sender {
namespace {

using testing::PatternBytes;
using testing::PatternItem;
using testing::Requests;

standin::Answer Json(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The strings are joined without escaping, so mode and id must not contain quotes or backslashes.
std::string Receipt(uint64_t bytes, const std::string& mode, const std::string& id) {
  return R"({"ok":true,"delivered":true,"bytes":)" + std::to_string(bytes) + R"(,"mode":")" + mode +
         R"(","transfer_id":")" + id + R"("})";
}

class RelayPushTest : public testing::RelayFixture {
 public:
  // Builds n items that share the batch id b_1 and carry their position as index, which the
  // handlers later read back from a request header.
  std::vector<uploadItem> Items(int n, int64_t size, const std::string& kind = "file") {
    std::vector<uploadItem> items;
    for (int i = 0; i < n; ++i) {
      items.push_back(PatternItem("b_1", i, n, "f" + std::to_string(i), size, kind));
      Register(items.back());
    }
    return items;
  }
  // The relay multipart interface for items of size bytes, every request
  // held until `hold` are in flight at once (or a while passed).
  void Multipart(int64_t size, int hold) {
    // Rounds up so that a partial last chunk gets its own route: 2097153 bytes give 2621440 /
    // 524288 = 5 chunks, numbered 0 to 4.
    const int64_t count = (size + 524287) / 524288;
    server->Script(
        "/api/v1/relay/multipart/init",
        Json(200, R"({"ok":true,"transfer_id":"m1","mode":"offline","chunk_size":524288})"));
    // The handlers outlive this call, so hold and size are captured by value. Every transfer gets
    // the id m1, which means several items of one batch share these chunk routes.
    for (int64_t i = 0; i < count; ++i) {
      server->Route("/api/v1/relay/multipart/m1/" + std::to_string(i),
                    [this, hold](const standin::Recorded&) {
                      Hold(hold);
                      return Json(200, R"({"ok":true})");
                    });
    }
    server->Route("/api/v1/relay/multipart/m1/complete", [size](const standin::Recorded&) {
      return Json(202, Receipt(static_cast<uint64_t>(size), "offline", "m1"));
    });
  }
  // Holds a payload request until n have arrived; counts how many are
  // held at once.
  void Hold(int n) {
    // The lock is released while waiting, which lets other requests enter and be counted. holding
    // never goes down within a run, so once n have arrived later requests pass straight through,
    // while active falls again and maxActive keeps the peak. After two seconds the wait gives up,
    // so a sender with too few workers fails the comparison and does not hang the test.
    std::unique_lock lock(holdMu);
    ++holding;
    ++active;
    maxActive = std::max(maxActive, active);
    holdCv.notify_all();
    holdCv.wait_for(lock, std::chrono::seconds(2), [&] { return holding >= n; });
    --active;
  }

  std::mutex holdMu;
  std::condition_variable holdCv;
  int holding = 0;
  int active = 0;
  int maxActive = 0;
};

TEST_F(RelayPushTest, TextEmptyAndOfflineItemsGoByTheSinglePush) {
  // The mode follows the target's current state, so the same route serves both halves of the test.
  // The transfer id is built from the batch index.
  server->Route("/api/v1/relay/push", [this](const standin::Recorded& r) {
    const bool offline = !target.online;
    return Json(offline ? 202 : 200,
                Receipt(r.bodyBytes, offline ? "offline" : "stream",
                        "p" + std::string(r.headers.Value("X-Murvane-Batch-Index"))));
  });
  auto s = Plain();
  auto items = Items(2, 0);
  // The batch now holds a 5-byte text and an empty file. The target is online, yet neither
  // qualifies for the chunked upload: the first because of its kind, the second because of its
  // size.
  items[0] = PatternItem("b_1", 0, 2, "clipboard.txt", 5, "text");
  Register(items[0]);
  auto out = s->sendBatchRelay(Context::Background(), "b_1", items, Cfg(), target);
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.result.Mode, "stream");
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 2u);

  target.online = false;
  // Large enough to span several chunks but below the 2 MiB threshold, so an offline file of this
  // size still travels in one request. The body is compared byte for byte.
  const int64_t size = 1500000;
  auto one = Items(1, size);
  auto offline = s->sendBatchRelay(Context::Background(), "b_1", one, Cfg(), target);
  ASSERT_TRUE(offline.ok()) << offline.err->message();
  EXPECT_EQ(offline.result.Mode, "offline");
  EXPECT_EQ(offline.result.Bytes, size);
  EXPECT_EQ(Requests(*server, "/api/v1/relay/push").back().body, PatternBytes(0, size));
  EXPECT_TRUE(Requests(*server, "/api/v2/").empty());
}

TEST_F(RelayPushTest, TwoMebibytesGoInOneRequestAndOneByteMoreInChunks) {
  target.online = false;
  // Exactly four chunks of 524288 bytes. One byte more crosses the threshold and needs a fifth
  // chunk, index 4, which carries that single byte.
  const int64_t limit = 2097152;
  server->Route("/api/v1/relay/push", [](const standin::Recorded& r) {
    return Json(202, Receipt(r.bodyBytes, "offline", "p"));
  });
  Multipart(limit + 1, 1);
  auto s = Plain();
  auto whole = Items(1, limit);
  ASSERT_TRUE(s->sendBatchRelay(Context::Background(), "b_1", whole, Cfg(), target).ok());
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 1u);
  EXPECT_EQ(server->Count("/api/v1/relay/multipart/init"), 0u);

  auto chunked = Items(1, limit + 1);
  auto out = s->sendBatchRelay(Context::Background(), "b_1", chunked, Cfg(), target);
  ASSERT_TRUE(out.ok()) << out.err->message();
  auto init = Requests(*server, "/api/v1/relay/multipart/init");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].headers.Value("X-Murvane-Chunk-Size"), "524288");
  EXPECT_EQ(init[0].headers.Value("X-Murvane-Chunk-Count"), "5");
  EXPECT_EQ(server->Count("/api/v1/relay/multipart/m1/4"), 1u);

  // A budget of one sends it in one request.
  Change([](config::Config& c) { c.RelayMaxThreads = 1; });
  // Same size as the chunked item, but with one thread there is nothing to run in parallel. The
  // count of 2 includes the push of the first item above.
  auto single = Items(1, limit + 1);
  ASSERT_TRUE(s->sendBatchRelay(Context::Background(), "b_1", single, Cfg(), target).ok());
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 2u);
}

TEST_F(RelayPushTest, ItemAndChunkWorkersFollowTheThreadBudget) {
  struct Case {
    int64_t threads;
    int items;
    int64_t size;
    int want;  // requests in flight at most
  };
  // A setting of 0 gives the default of 6, and 20 is capped at 12. In the third row each 3 MiB
  // item has 6 chunks, enough to keep its 4 workers busy, so 3 times 4 makes 12. In the last row
  // the items are too small for multipart, and only the 4 item workers count.
  const Case cases[] = {
      {0, 1, 20 * 1024 * 1024, 6},
      {20, 1, 20 * 1024 * 1024, 12},
      {12, 3, 3 * 1024 * 1024, 12},  // 3 item workers with 4 chunks each
      {6, 10, 100, 4},               // 4 item workers with a budget of 1
  };
  target.online = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    // Each case gets a new server, so routes and request counts from the previous one cannot leak
    // in. It has to be in place before the configuration is changed, because ServerURL is taken
    // from it.
    auto fresh = standin::Server::Start({.identity = server->identity()});
    ASSERT_TRUE(fresh);
    server = std::move(*fresh);
    // holding must start from zero, or requests would no longer wait for each other and the peak
    // would come out too low. active needs no reset, as each request lowers it again on leaving.
    holding = 0;
    maxActive = 0;
    Change([&](config::Config& cf) {
      cf.ServerURL = server->URL("");
      cf.RelayMaxThreads = c.threads;
    });
    Multipart(c.size, c.want);
    server->Route("/api/v1/relay/push", [&](const standin::Recorded& r) {
      Hold(c.want);
      return Json(202, Receipt(r.bodyBytes, "offline", "p"));
    });
    auto s = Plain();
    auto items = Items(c.items, c.size);
    auto out = s->sendBatchRelay(Context::Background(), "b_1", items, Cfg(), target);
    ASSERT_TRUE(out.ok()) << out.err->message();
    // Equality checks both directions: too many requests at once fail, and so does leaving part of
    // the budget unused.
    EXPECT_EQ(maxActive, c.want);
    EXPECT_EQ(out.result.Count, c.items);
  }
}

// Each case answers by batch index, so the expected winner does not depend on which of the two
// items finishes first.
TEST_F(RelayPushTest, TheBatchFoldsItsItems) {
  struct Case {
    const char* name;
    std::function<standin::Answer(int index, const standin::Recorded&)> answer;
    std::function<void(const PushOutcome&)> check;
  };
  // A 409 with this code counts as a refusal by route, the weakest kind of failure in the fold.
  // The index in the text shows which item's refusal was reported.
  auto refusal = [](int i) {
    return Json(409, R"({"ok":false,"code":"ROUTE_DISABLED","error":"refused )" +
                         std::to_string(i) + R"("})");
  };
  const Case cases[] = {
      {"offline and stream",
       [](int i, const standin::Recorded& r) {
         // The item at index 0 is offline and the one at index 1 is streamed. The batch reports
         // offline, but takes the transfer id "b" from the later item and adds up 5 + 5 bytes.
         return i == 0 ? Json(202, Receipt(r.bodyBytes, "offline", "a"))
                       : Json(200, Receipt(r.bodyBytes, "stream", "b"));
       },
       [](const PushOutcome& o) {
         ASSERT_TRUE(o.ok());
         EXPECT_EQ(o.result.Mode, "offline");
         EXPECT_EQ(o.result.TransferID, "b");
         EXPECT_EQ(o.result.Bytes, 10);
         EXPECT_FALSE(o.result.peerConfirmed);
       }},
      {"refusal and timeout",
       [&](int i, const standin::Recorded&) {
         // The timeout sits at index 1, behind a refusal, and still has to win because it is a
         // real failure and not a refusal by route.
         return i == 0 ? refusal(0) : Json(408, R"({"ok":false,"code":"TIMEOUT","error":"slow"})");
       },
       [](const PushOutcome& o) {
         ASSERT_FALSE(o.ok());
         EXPECT_FALSE(routeRejected(*o.err));
         EXPECT_NE(o.err->message().find("slow"), std::string::npos) << o.err->message();
       }},
      {"two refusals", [&](int i, const standin::Recorded&) { return refusal(i); },
       [](const PushOutcome& o) {
         ASSERT_FALSE(o.ok());
         EXPECT_NE(o.err->message().find("refused 1"), std::string::npos) << o.err->message();
       }},
      {"no receipt beats all",
       [&](int i, const standin::Recorded&) {
         // The 504 with DELIVERY_UNCONFIRMED turns into ErrLANNoReceipt. It outranks the refusal
         // because the item may have arrived, which the sender must not report as a plain
         // rejection.
         return i == 1 ? Json(504, R"({"ok":false,"code":"DELIVERY_UNCONFIRMED"})") : refusal(i);
       },
       [](const PushOutcome& o) {
         ASSERT_FALSE(o.ok());
         EXPECT_TRUE(o.err->Is(ErrLANNoReceipt));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->Route("/api/v1/relay/push", [&](const standin::Recorded& r) {
      return c.answer(std::stoi(std::string(r.headers.Value("X-Murvane-Batch-Index"))), r);
    });
    auto s = Plain();
    // Text items are always sent by the single push, so every answer above comes from this one
    // route even though the target is online.
    auto items = Items(2, 5, "text");
    c.check(s->sendBatchRelay(Context::Background(), "b_1", items, Cfg(), target));
  }
}

// With a chunk size of 1, an item of 1 GiB has 1073741824 chunks. Building a list of them up front
// would exhaust time or memory, so chunks have to be worked out as they are needed.
TEST_F(RelayPushTest, AOneByteChunkSizeIsTakenWithoutAListOfChunks) {
  target.online = false;
  server->Script("/api/v1/relay/multipart/init",
                 Json(200, R"({"ok":true,"transfer_id":"m1","mode":"offline","chunk_size":1})"));
  // Every chunk that could be sent early is refused with 413, so the upload ends whichever worker
  // gets its answer first. 64 routes are far more than the workers should reach.
  for (int i = 0; i < 64; ++i) {
    server->Script("/api/v1/relay/multipart/m1/" + std::to_string(i),
                   Json(413, R"({"ok":false,"code":"TOO_LARGE","error":"no"})"));
  }
  auto s = Plain();
  auto items = Items(1, int64_t{1} << 30);
  auto out = s->sendBatchRelay(Context::Background(), "b_1", items, Cfg(), target);
  ASSERT_FALSE(out.ok());
  auto api = AsAPIError(*out.err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 413);
  // Six matches the number of workers a thread setting of 0 gives. Each may have one request under
  // way when the first refusal arrives, but none may start another or retry.
  EXPECT_LE(Requests(*server, "/api/v1/relay/multipart/m1/").size(), 6u)
      << "no chunk after the first refusal but those already running";
  // A refused upload must not be completed, or the server would be asked to finish a transfer that
  // lacks its chunks.
  EXPECT_EQ(server->Count("/api/v1/relay/multipart/m1/complete"), 0u);
}

}  // namespace
}  // namespace murvane::sender
