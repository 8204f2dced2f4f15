#include "app/records/outbox.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/notices/notice_messages.h"
#include "app/records/records_test_util.h"
#include "core/signals.h"
#include "tests/standin/standin.h"

namespace murvane::app {
namespace {

using namespace std::chrono_literals;

class OutboxTest : public testing::RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    auto s = standin::Server::Start({.plain = true});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    config::Config c;
    // The space and the plus sign show the query escaping: they must arrive as "pc+1%2Bx".
    c.DeviceID = "pc 1+x";
    c.Token = "token-abc";
    // The extra slash has to be trimmed before the path is appended, or the scripted paths would
    // not match.
    c.ServerURL = server_->URL("") + "/";
    store_ = std::make_unique<config::Store>(app_ / "config.json", c);
    client_ = std::make_unique<net::DirectClient>();
    box_ = std::make_unique<outbox>(outboxDeps{.client = client_.get(), .clock = &clock_});
  }
  void TearDown() override {
    // The outbox holds a plain pointer to the client, so it is destroyed first.
    box_.reset();
    client_.reset();
    server_.reset();
    RecordsTest::TearDown();
  }
  void List(std::string body) {
    server_->Script(std::string(kOutboxPath),
                    standin::Answer{.status = 200, .body = std::move(body)});
  }
  Result<std::vector<PendingFile>> Load(const std::string& id = "") {
    return box_->load(Context::Background(), *store_, id);
  }
  // Of the seven items only "t 1#" and "t4" can be withdrawn. t2 is in flight, t3 expires in the
  // current second, t4 one second later, and the last three IDs are malformed. The lower-case
  // "items" also exercises the lookup in any letter case.
  std::string Listing() {
    return R"({"items":[{"transfer_id":"t 1#","filename":"a.txt","expires_at":0,"in_flight":false},)"
           R"({"transfer_id":"t2","filename":"b.txt","in_flight":true},)"
           R"({"transfer_id":"t3","filename":"c.txt","expires_at":)" +
           std::to_string(UnixSeconds(clock_.Now())) + R"(},{"transfer_id":"t4","expires_at":)" +
           std::to_string(UnixSeconds(clock_.Now()) + 1) +
           R"(},{"transfer_id":"a/b"},{"transfer_id":".."},{"transfer_id":"a\\b"}]})";
  }
  // The path of "t 1#" as pathEscape must write it: space is 0x20 and '#' is 0x23.
  const std::string itemPath_ = std::string(kOutboxPath) + "/t%201%23";

  std::unique_ptr<standin::Server> server_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<net::DirectClient> client_;
  std::unique_ptr<outbox> box_;
};

TEST_F(OutboxTest, ListsAndWithdrawsWithTheServersRequests) {
  List(Listing());
  auto items = Load();
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 7u);
  EXPECT_EQ((*items)[0], (PendingFile{"t 1#", "a.txt", 0, false}));
  EXPECT_TRUE((*items)[1].InFlight);

  auto log = server_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/api/v1/relay/outgoing?device_id=pc+1%2Bx");
  EXPECT_EQ(log[0].headers.Value("Authorization"), "Bearer token-abc");
  EXPECT_EQ(log[0].bodyBytes, 0u);

  // Not listed, in flight, expired this second, or a malformed ID: refused
  // before any request.
  for (const char* id : {"missing", "t2", "t3", "a/b", "..", "a\\b"}) {
    auto r = Load(id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Is(errOutboxStale)) << id;
    EXPECT_EQ(r.error().message(), notice_text::kOutboxStale);
  }
  // Still only the first listing. The refusals also left the remembered list alone, which the
  // withdrawal below depends on.
  EXPECT_EQ(server_->Log().size(), 1u);

  // "Ok" is neither the exact name nor all lower case, so it is found only by the case-insensitive
  // search.
  server_->Script(itemPath_, standin::Answer{.status = 200, .body = R"({"Ok":true})"});
  List(R"({"Items":[{"transfer_id":"t2","in_flight":false}]})");
  auto after = Load("t 1#");
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].ID, "t2");
  log = server_->Log();
  // The first listing, the DELETE and the listing that follows it.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].method, "DELETE");
  EXPECT_EQ(log[1].target, "/api/v1/relay/outgoing/t%201%23?device_id=pc+1%2Bx");
  EXPECT_EQ(log[1].headers.Value("Authorization"), "Bearer token-abc");
  EXPECT_EQ(log[1].bodyBytes, 0u);
  EXPECT_EQ(log[2].method, "GET");

  // t2 is listed again, now withdrawable; but the server or group changed.
  ASSERT_TRUE(store_->Update([&](config::Config& c) { c.ServerURL = server_->URL("/x"); }));
  // t2 is still in the remembered list and no longer in flight, so only the changed server URL can
  // cause the refusal.
  auto moved = Load("t2");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(errOutboxStale));
  EXPECT_EQ(server_->Log().size(), 3u);
}

TEST_F(OutboxTest, UnconfirmedWithdrawalsAndBadAnswers) {
  List(Listing());
  ASSERT_TRUE(Load());
  server_->Script(itemPath_, standin::Answer{.status = 200, .body = R"({"ok":false})"});
  auto r = Load("t 1#");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), notice_text::kOutboxUnconfirmed);
  // The one request counted is the listing at the start of the test.
  EXPECT_EQ(server_->Count(kOutboxPath), 1u) << "no list after an unconfirmed withdrawal";

  // The kept list was emptied by that load: a withdrawal needs a new list.
  EXPECT_TRUE(Load("t 1#").error().Is(errOutboxStale));

  // A redirect is the final answer; its target is never contacted.
  auto other = standin::Server::Start({.plain = true});
  ASSERT_TRUE(other);
  (*other)->Script(std::string(kOutboxPath), standin::Answer{.status = 200, .body = Listing()});
  server_->Script(
      std::string(kOutboxPath),
      standin::Answer{.status = 302, .headers = {{"Location", (*other)->URL(kOutboxPath)}}});
  r = Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), notice_text::kOutboxStatus);
  EXPECT_TRUE((*other)->Log().empty());

  // One byte over the list cap does not decode; at the cap it does.
  std::string padded = R"({"items":[]})";
  // The JSON takes 12 bytes, so 4194292 spaces fill it up to the cap. Trailing spaces are valid
  // JSON, which leaves the length as the only difference between the two cases.
  List(padded + std::string(kOutboxListBodyMax - padded.size(), ' '));
  auto atCap = Load();
  ASSERT_TRUE(atCap) << atCap.error().message();
  List(padded + std::string(kOutboxListBodyMax + 1 - padded.size(), ' '));
  r = Load();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("decode"), std::string::npos) << r.error().message();
  // One member of the wrong type fails the whole list; the item is not skipped.
  List(R"({"items":[{"transfer_id":5}]})");
  EXPECT_FALSE(Load());
}

TEST_F(OutboxTest, WithoutServerOrTokenNothingIsAsked) {
  for (auto change : std::vector<std::function<void(config::Config&)>>{
           [](config::Config& c) { c.ServerURL.clear(); },
           [](config::Config& c) { c.Disconnect = true; },
           [](config::Config& c) { c.Token.clear(); }}) {
    ASSERT_TRUE(store_->Update(change));
    auto r = Load();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    // The load just before stored an empty list, so no ID can be withdrawn.
    EXPECT_TRUE(Load("t 1#").error().Is(errOutboxStale));
  }
  EXPECT_TRUE(server_->Log().empty());
}

TEST_F(OutboxTest, TheLaterOfTwoOverlappingLoadsWins) {
  Latch release;
  std::atomic<int> arrivals{0};
  server_->Route(std::string(kOutboxPath), [&](const standin::Recorded&) {
    // Only the first request sees 0 and waits; later ones are answered at once, so the second load
    // overtakes the first.
    if (arrivals++ == 0) release.WaitFor(20s);
    return standin::Answer{.status = 200, .body = Listing()};
  });
  Result<std::vector<PendingFile>> first = Fail("not run");
  std::thread slow([&] { first = Load(); });
  // Once its request has arrived, the first load has already taken its version, so the second is
  // certain to be the later one.
  ASSERT_TRUE(server_->WaitForArrivals(kOutboxPath, 1));
  auto second = Load();
  release.Fire();
  slow.join();
  ASSERT_TRUE(second) << second.error().message();
  // The first load received a valid list too. It fails only because the version moved on while it
  // waited.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), notice_text::kOutboxChanged);
  // The second's list is kept: a withdrawal from it is accepted.
  server_->Script(itemPath_, standin::Answer{.status = 200, .body = R"({"ok":true})"});
  EXPECT_TRUE(Load("t 1#"));
}

TEST_F(OutboxTest, AStalledServerEndsAtTheTimeLimit) {
  // Shared with the handler, which may still be waking from it when the
  // test ends.
  auto release = std::make_shared<Latch>();
  // The handler waits 30 seconds, well past the outbox's limit of 8, so the client has to give up
  // first.
  server_->Route(std::string(kOutboxPath), [this, release](const standin::Recorded&) {
    (void)release->WaitFor(30s);
    return standin::Answer{.status = 200, .body = Listing()};
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = Load();
  auto took = std::chrono::steady_clock::now() - t0;
  release->Fire();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
  // The lower bound leaves half a second of slack under the limit. The upper one stays below the
  // handler's 30 seconds, so a late answer cannot pass for a timeout.
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace murvane::app
