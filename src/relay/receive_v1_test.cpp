// Single-body relay receives against the stand-in as the relay server, with
// a real receive store: the response checks, the size rule, the receipts
// and the memory of delivered items.
#include <gtest/gtest.h>

#include <thread>

#include "relay/download_test_env.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ItemHeaders;
using testing::Pattern;
using testing::Receiver;
using testing::V1Item;

const char kPull[] = "/api/v1/relay/pull/v1";
const char kCommit[] = "/api/v1/relay/commit/v1";
const char kAck[] = "/api/v1/relay/ack/v1";
const char kOK[] = R"({"ok":true})";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class ReceiveV1 : public ::testing::Test {
 protected:
  void SetUp() override {
    rx.server->Script(kCommit, standin::Answer{.body = kOK});
    rx.server->Script(kAck, standin::Answer{.body = kOK});
  }
  // The server's answer: the item's headers (edited), then extra ones.
  void Serve(const protocol::TransferMeta& m, const std::string& body, HeaderList extra = {},
             const std::function<void(HeaderList&)>& edit = nullptr, bool chunked = false) {
    HeaderList h = ItemHeaders(m);
    if (edit) {
      edit(h);
    }
    h.insert(h.end(), extra.begin(), extra.end());
    rx.server->Script(kPull, standin::Answer{.headers = h, .body = body, .chunked = chunked});
  }
  murvane::Status Receive(const protocol::TransferMeta& m) {
    return rx.client->receiveFor(Context::Background(), rx.env->Settings(), Bound(m));
  }
  static protocol::TransferMeta Bound(protocol::TransferMeta m) {
    m.GroupGeneration = 1;
    return m;
  }
  size_t Count(const std::string& path, const std::string& method) {
    size_t n = 0;
    for (const auto& r : rx.server->Log()) {
      n += r.path == path && r.method == method;
    }
    return n;
  }
  std::string Error(const murvane::Status& st) { return st ? "" : st.error().message(); }

  Receiver rx;
};

TEST_F(ReceiveV1, ACommittedStreamItemLandsAndIsConfirmed) {
  auto item = V1Item(1000);
  std::string body = Pattern(1000);
  Serve(item, body, {{"X-Murvane-Receipt", "commit-v1"}});
  ASSERT_TRUE(Receive(item));
  EXPECT_EQ(rx.Received(), (std::map<std::string, std::string>{{"a b.txt", body}}));
  auto pulls = rx.Requests(kPull);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].headers.Value("Authorization"), "Bearer tok");
  EXPECT_EQ(pulls[0].headers.Value("X-Murvane-Receipt"), "commit-v1");
  auto commits = rx.Requests(kCommit);
  ASSERT_EQ(commits.size(), 1u);
  const auto& c = commits[0].headers;
  EXPECT_EQ(commits[0].method, "POST");
  EXPECT_EQ(c.Value("X-Murvane-From-Id"), "pc-1");
  EXPECT_EQ(c.Value("X-Murvane-To-Id"), "A");
  EXPECT_EQ(c.Value("X-Murvane-Batch-Id"), "b1");
  EXPECT_EQ(c.Value("X-Murvane-Batch-Index"), "0");
  EXPECT_EQ(c.Value("X-Murvane-Batch-Total"), "1");
  EXPECT_EQ(c.Value("X-Murvane-Size"), "1000");
  EXPECT_EQ(c.Value("X-Murvane-Receipt-Id"), "");
  EXPECT_EQ(c.Value("Authorization"), "Bearer tok");
}

TEST_F(ReceiveV1, ATextLandsOnTheClipboard) {
  auto item = V1Item(5);
  item.kind = "text";
  item.filename = "clip.txt";
  Serve(item, "hello");
  uint32_t before = rx.memory->Sequence();
  ASSERT_TRUE(Receive(item));
  EXPECT_TRUE(Eventually([&] { return rx.memory->Sequence() != before; }));
  EXPECT_TRUE(rx.Received().empty());
}

TEST_F(ReceiveV1, ResponsesThatDescribeAnotherItemAreRefused) {
  auto item = V1Item(1000);
  std::string body = Pattern(1000);
  struct Case {
    std::string name;
    std::function<void(HeaderList&)> edit;
  };
  std::vector<Case> cases;
  for (const auto& [name, value] : ItemHeaders(item)) {
    std::string n = name;
    cases.push_back({n + " missing", [n](HeaderList& h) {
                       std::erase_if(h, [&](const auto& f) { return f.first == n; });
                     }});
    cases.push_back({n + " twice", [n](HeaderList& h) {
                       auto it = std::find_if(h.begin(), h.end(),
                                              [&](const auto& f) { return f.first == n; });
                       h.push_back(*it);
                     }});
    cases.push_back({n + " different", [n](HeaderList& h) {
                       for (auto& f : h) {
                         if (f.first == n) {
                           f.second += "9";
                         }
                       }
                     }});
  }
  cases.push_back({"two receipt values", [](HeaderList& h) {
                     h.push_back({"X-Murvane-Receipt", "commit-v1"});
                     h.push_back({"X-Murvane-Receipt", "commit-v1"});
                   }});
  cases.push_back({"another receipt", [](HeaderList& h) {
                     h.push_back({"X-Murvane-Receipt", "commit-v2"});
                   }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(item, body, {}, c.edit);
    EXPECT_EQ(Error(Receive(item)), "中转响应与所选项目不符");
  }
  EXPECT_TRUE(rx.Received().empty());
  EXPECT_EQ(Count(kCommit, "POST"), 0u);
  // The untouched answer is taken.
  Serve(item, body);
  EXPECT_TRUE(Receive(item));
}

TEST_F(ReceiveV1, DefaultsOfMimeAndSyncSourceAreExpected) {
  auto item = V1Item(3);
  item.mime_type.clear();
  auto headers = ItemHeaders(item);
  EXPECT_EQ(
      std::count(headers.begin(), headers.end(),
                 std::pair<std::string, std::string>{"X-Murvane-Mime", "application/octet-stream"}),
      1);
  EXPECT_EQ(std::count(headers.begin(), headers.end(),
                       std::pair<std::string, std::string>{"X-Murvane-Sync-Source", "share"}),
            1);
  Serve(item, "abc");
  EXPECT_TRUE(Receive(item));
  auto other = V1Item(3, "stream", "v2x");
  other.sync_source = "clipboard";
  rx.server->Script("/api/v1/relay/pull/v2x",
                    standin::Answer{.headers = ItemHeaders(item), .body = "abc"});
  auto st = rx.client->receiveFor(Context::Background(), rx.env->Settings(), Bound(other));
  EXPECT_EQ(Error(st), "中转响应与所选项目不符");
}

TEST_F(ReceiveV1, TheBodyMustMatchTheAnnouncedSize) {
  struct Case {
    std::string name;
    int64_t size;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one byte more", 10, Pattern(11), "中转正文大于所选大小"},
      {"exactly the size", 10, Pattern(10), ""},
      {"unknown size, any length", -1, Pattern(70000), ""},
      {"unknown size, empty", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = V1Item(c.size, "stream", "v1");
    item.filename = "f" + std::to_string(c.body.size()) + ".bin";
    item.batch_id = "b-" + std::to_string(c.body.size()) + "-" + std::to_string(c.size);
    // Sent chunked: a stated length that differs is refused before the body.
    Serve(item, c.body, {}, nullptr, true);
    // Past the memory of the last delivery of this transfer id.
    rx.env->clock.Advance(601s);
    EXPECT_EQ(Error(Receive(item)), c.error);
    EXPECT_EQ(rx.Received().count(item.filename), c.error.empty() ? 1u : 0u);
  }
}

TEST_F(ReceiveV1, ReceiptsFollowTheServersOffer) {
  struct Case {
    std::string name;
    std::string mode;
    HeaderList extra;
    std::string error;
    size_t commits;
    size_t acks;
    std::string receiptID;
  };
  std::string id128(128, 'a');
  const std::vector<Case> cases = {
      {"stream without receipt", "stream", {}, "", 0, 0, ""},
      {"offline without receipt", "offline", {}, "", 0, 1, ""},
      {"offline committed",
       "offline",
       {{"X-Murvane-Receipt", "commit-v1"}, {"X-Murvane-Receipt-Id", id128}},
       "",
       1,
       0,
       id128},
      {"offline commit without id",
       "offline",
       {{"X-Murvane-Receipt", "commit-v1"}},
       "暂存领取凭据无效",
       0,
       0,
       ""},
      {"offline commit with a bad id",
       "offline",
       {{"X-Murvane-Receipt", "commit-v1"}, {"X-Murvane-Receipt-Id", "a.b"}},
       "暂存领取凭据无效",
       0,
       0,
       ""},
      {"offline commit with a long id",
       "offline",
       {{"X-Murvane-Receipt", "commit-v1"}, {"X-Murvane-Receipt-Id", id128 + "a"}},
       "暂存领取凭据无效",
       0,
       0,
       ""},
      {"offline commit with two ids",
       "offline",
       {{"X-Murvane-Receipt", "commit-v1"},
        {"X-Murvane-Receipt-Id", "r1"},
        {"X-Murvane-Receipt-Id", "r1"}},
       "暂存领取凭据无效",
       0,
       0,
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver fresh;
    fresh.server->Script(kCommit, standin::Answer{.body = kOK});
    fresh.server->Script(kAck, standin::Answer{.body = kOK});
    auto item = V1Item(4, c.mode);
    HeaderList h = ItemHeaders(item);
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    fresh.server->Script(kPull, standin::Answer{.headers = h, .body = "abcd"});
    auto st = fresh.client->receiveFor(Context::Background(), fresh.env->Settings(), Bound(item));
    EXPECT_EQ(Error(st), c.error);
    auto commits = fresh.Requests(kCommit);
    EXPECT_EQ(commits.size(), c.commits);
    if (!commits.empty()) {
      EXPECT_EQ(commits[0].headers.Value("X-Murvane-Receipt-Id"), c.receiptID);
    }
    size_t acks = 0;
    for (const auto& r : fresh.Requests(kAck)) {
      acks += r.method == "DELETE";
    }
    EXPECT_EQ(acks, c.acks);
    ++n;
  }
  EXPECT_EQ(n, 7);
}

TEST_F(ReceiveV1, AnAnswerOtherThan200EndsTheSession) {
  auto item = V1Item(4);
  rx.server->Script(kPull, standin::Answer{.status = 404});
  auto st = Receive(item);
  EXPECT_EQ(Error(st), "中转会话无效，请重新发送：HTTP 404");
  EXPECT_TRUE(st.error().Is(errRelaySessionInvalid));
}

TEST_F(ReceiveV1, ASecondReceiveOfTheSameItemIsRefusedWhileTheFirstRuns) {
  auto item = V1Item(4);
  HeaderList h = ItemHeaders(item);
  rx.server->Script(kPull, standin::Answer{.headers = h, .body = "abcd", .delay = 1h});
  murvane::Status first = Ok();
  std::thread runner([&] { first = Receive(item); });
  ASSERT_TRUE(rx.server->WaitForArrivals(kPull, 1));
  EXPECT_EQ(Error(Receive(item)), "此项正在领取");
  ASSERT_TRUE(rx.serverClock.WaitForTimers(1));
  rx.serverClock.Advance(1h);
  runner.join();
  EXPECT_TRUE(first) << Error(first);
  EXPECT_EQ(rx.Requests(kPull).size(), 1u);
}

TEST_F(ReceiveV1, AnUnconfirmedCommitIsSentAgainOnTheNextAnnouncement) {
  auto item = V1Item(4);
  Serve(item, "abcd", {{"X-Murvane-Receipt", "commit-v1"}});
  rx.server->Script(kCommit, std::vector<standin::Answer>{standin::Answer{.status = 500},
                                                          standin::Answer{.body = kOK}});
  ASSERT_TRUE(Receive(item));
  EXPECT_TRUE(rx.env->WaitLog("relay v1 published, receipt unconfirmed: 中转回执未确认：HTTP 500"));
  EXPECT_EQ(rx.Received().size(), 1u);
  // Announced again within 600 s: the same commit goes out, nothing is
  // downloaded again.
  ASSERT_TRUE(Receive(item));
  ASSERT_TRUE(Receive(item));
  EXPECT_EQ(rx.Requests(kPull).size(), 1u);
  auto commits = rx.Requests(kCommit);
  ASSERT_EQ(commits.size(), 2u);
  for (const char* h :
       {"X-Murvane-From-Id", "X-Murvane-To-Id", "X-Murvane-Batch-Id", "X-Murvane-Size"}) {
    EXPECT_EQ(commits[1].headers.Value(h), commits[0].headers.Value(h)) << h;
  }
  EXPECT_EQ(rx.Received().size(), 1u);
}

}  // namespace
}  // namespace murvane::relay
