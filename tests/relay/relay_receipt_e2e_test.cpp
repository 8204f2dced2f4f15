// Receipts of relay downloads against the real murvane-relay: device B (a
// relay client in the test process with a real receive store) reaches the
// relay through a recording stand-in that passes everything on, its
// WebSocket session included, and drops the receipts the test names; device
// A, the sender's engine in the test process, talks to the relay directly.
// A receipt lost after delivery is sent again when the relay announces the
// item once more, without a second download.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "net/tls.h"
#include "p2p/send.h"
#include "relay/receiving_client.h"
#include "relay/relay_fixture.h"
#include "relay/relay_process.h"
#include "sender/files.h"
#include "sender/sender.h"
#include "standin/standin.h"

namespace murvane::e2e {
namespace {

constexpr std::string_view kUnconfirmed = " published, receipt unconfirmed: ";

bool IsHex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

class RelayReceiptE2E : public RelayFixture {
 protected:
  void SetUp() override {
    RelayFixture::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // The stand-in shows the relay's own certificate, so B trusts it as it
    // would trust the relay.
    auto identity = standin::LoadIdentity((relay_.data() / "tls" / "cert.pem").string(),
                                          (relay_.data() / "tls" / "key.pem").string());
    ASSERT_TRUE(identity) << identity.error().message();
    auto front = standin::Server::Start({.identity = *identity});
    ASSERT_TRUE(front) << front.error().message();
    front_ = std::move(*front);
    front_->Forward("/", {relay_.port(), identity->fingerprint});
    target_.device_id = "pc-b";
    target_.name = "Home PC";
  }
  void TearDown() override { front_.reset(); }

  // B, whose server is the stand-in.
  std::unique_ptr<DeviceB> MakeB() {
    return std::make_unique<DeviceB>(relay_.dir() / "b", front_->URL(""), relay_.Token(), roots_);
  }
  // What the stand-in passed or answered, by method and a path prefix.
  std::vector<standin::Recorded> Requests(const std::string& method, const std::string& prefix) {
    std::vector<standin::Recorded> out;
    for (auto& r : front_->Log()) {
      if (r.method == method && r.path.starts_with(prefix)) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  static bool Logged(DeviceB& b, const std::string& line) {
    auto logs = b.Logs();
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  static bool LoggedPrefix(DeviceB& b, const std::string& prefix) {
    auto logs = b.Logs();
    return std::any_of(logs.begin(), logs.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }
  size_t OutgoingOfA() {
    auto list = relay_.Call("GET", "/api/v1/relay/outgoing?device_id=pc-a").json();
    return list.contains("items") ? list["items"].size() : size_t(999);
  }

  std::unique_ptr<standin::Server> front_;
};

// A stored item's commit is lost once: B has the file and says so in its
// log; the next session's welcome announces the item again, and B sends the
// commit again instead of downloading it a second time.
TEST_F(RelayReceiptE2E, ALostCommitIsSentAgainWhenTheItemIsAnnouncedAgain) {
  // B is known to the relay from an earlier session, and gone now.
  ASSERT_TRUE(KnownAndGone(relay_, MakeB()));
  target_.online = false;
  const std::string bytes = Pattern(300000, 21);
  auto sent = SendFile(File("stored.bin", bytes));
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  ASSERT_EQ(sent.result.Mode, "offline");
  const std::string id = sent.result.TransferID;
  ASSERT_FALSE(id.empty());
  const std::string commit = "/api/v1/relay/commit/" + id;
  std::atomic<int> commits{0};
  front_->Intercept([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
    if (r.method == "POST" && r.path == commit && commits++ == 0) {
      return standin::Answer{.status = 502, .body = "dropped"};
    }
    return std::nullopt;
  });

  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(
      Eventually([&] { return LoggedPrefix(*b, "relay " + id + std::string(kUnconfirmed)); }, 60s));
  ASSERT_EQ(b->Received().count("stored.bin"), 1u);
  EXPECT_TRUE(b->Received()["stored.bin"] == bytes);
  EXPECT_TRUE(Logged(*b, "relay " + id + std::string(kUnconfirmed) + "中转回执未确认：HTTP 502"));
  // Unconfirmed, the relay still keeps the item for B.
  EXPECT_EQ(OutgoingOfA(), 1u);

  // The session breaks; the next welcome brings the item once more.
  const size_t sessions = front_->Count("/api/v1/ws");
  front_->CutWebSockets();
  ASSERT_TRUE(front_->WaitForArrivals(commit, 2, std::chrono::seconds(60)));
  ASSERT_TRUE(Eventually([&] { return Logged(*b, "relay " + id + " receipt confirmed"); }));
  EXPECT_GT(front_->Count("/api/v1/ws"), sessions);
  auto both = Requests("POST", commit);
  ASSERT_EQ(both.size(), 2u);
  for (const auto& c : both) {
    EXPECT_EQ(c.headers.Value("X-Murvane-From-Id"), "pc-b");
    EXPECT_EQ(c.headers.Value("X-Murvane-To-Id"), "pc-a");
    EXPECT_EQ(c.headers.Value("X-Murvane-Size"), std::to_string(bytes.size()));
    EXPECT_EQ(c.headers.Value("X-Murvane-Batch-Index"), "0");
    EXPECT_EQ(c.headers.Value("X-Murvane-Batch-Total"), "1");
    EXPECT_FALSE(c.headers.Value("X-Murvane-Batch-Id").empty());
    EXPECT_FALSE(c.headers.Value("X-Murvane-Receipt-Id").empty());
  }
  EXPECT_EQ(both[1].headers.Value("X-Murvane-Receipt-Id"),
            both[0].headers.Value("X-Murvane-Receipt-Id"));
  EXPECT_TRUE(both[1].forwarded);
  // Downloaded once, landed once, and A's staged item is gone.
  EXPECT_EQ(Requests("GET", "/api/v1/relay/pull/" + id).size(), 1u);
  EXPECT_EQ(b->Received().size(), 1u);
  EXPECT_TRUE(Eventually([&] { return OutgoingOfA() == 0; }));
}

// Every final acknowledgement of a chunked item is held back until the test
// releases them: B publishes the file, and once its session breaks and the
// relay announces the item again, B sends the same final acknowledgement
// with the same pull id; no chunk is fetched twice and A's send ends done.
TEST_F(RelayReceiptE2E, AHeldFinalAckIsSentAgainWithTheSamePullID) {
  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(b->Online());
  target_.online = true;
  std::atomic<bool> hold{true};
  front_->Intercept([&](const standin::Recorded& r) -> std::optional<standin::Answer> {
    if (r.method == "POST" && r.target.ends_with("/ack?next=4") && hold.load()) {
      return standin::Answer{.status = 502, .body = "held"};
    }
    return std::nullopt;
  });
  const std::string bytes = Pattern(1572865, 23);
  sender::PushOutcome sent;
  std::thread a([&] { sent = SendFile(File("four.bin", bytes)); });

  std::string id;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& line : b->Logs()) {
          if (line.starts_with("relay ") && line.find(kUnconfirmed) != std::string::npos) {
            id = line.substr(6, line.find(kUnconfirmed) - 6);
            return true;
          }
        }
        return false;
      },
      60s));
  const std::string base = "/api/v2/relay/" + id;
  ASSERT_EQ(b->Received().count("four.bin"), 1u);
  EXPECT_TRUE(b->Received()["four.bin"] == bytes);
  const size_t held = Requests("POST", base + "/ack").size();
  const size_t chunkGets = Requests("GET", base + "/chunk/").size();

  hold = false;
  front_->CutWebSockets();
  ASSERT_TRUE(Eventually(
      [&] {
        auto acks = Requests("POST", base + "/ack");
        return acks.size() > held && acks.back().forwarded;
      },
      60s));
  a.join();
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  EXPECT_TRUE(sent.result.peerConfirmed);
  EXPECT_TRUE(Eventually([&] { return Logged(*b, "relay " + id + " receipt confirmed"); }));

  // One pull id on every chunk and acknowledgement, none on the state query.
  auto acks = Requests("POST", base + "/ack");
  EXPECT_EQ(acks.back().target, base + "/ack?next=4");
  const std::string pullID = acks.back().headers.Value("X-Murvane-Pull-Id");
  EXPECT_TRUE(IsHex32(pullID)) << pullID;
  for (const auto& r : acks) {
    EXPECT_EQ(r.headers.Value("X-Murvane-Pull-Id"), pullID) << r.target;
  }
  // Each chunk came once (a chunk not uploaded yet is answered 204 and
  // asked for again), and none after the file was published.
  EXPECT_EQ(Requests("GET", base + "/chunk/").size(), chunkGets);
  for (int n = 0; n < 4; ++n) {
    size_t fetched = 0;
    for (const auto& r : Requests("GET", base + "/chunk/" + std::to_string(n))) {
      fetched += r.status == 200;
      EXPECT_EQ(r.headers.Value("X-Murvane-Pull-Id"), pullID);
    }
    EXPECT_EQ(fetched, 1u) << "chunk " << n;
  }
  auto states = Requests("GET", base + "/status");
  ASSERT_FALSE(states.empty());
  for (const auto& r : states) {
    EXPECT_FALSE(r.headers.Has("X-Murvane-Pull-Id"));
  }
  EXPECT_EQ(b->Received().size(), 1u);
  EXPECT_EQ(b->RelayTemps(), 0);
  for (const auto& l : b->Logs()) {
    EXPECT_FALSE(l.starts_with("relay v2 ")) << l;
  }
}

// A large chunked item: at no moment are more than six of its chunk
// requests open at the relay's door, and it lands byte for byte.
TEST_F(RelayReceiptE2E, ALargeItemKeepsAtMostSixChunkRequestsOpen) {
  auto b = MakeB();
  b->Start();
  ASSERT_TRUE(b->Online());
  target_.online = true;
  const std::string bytes = Pattern(64u << 20, 29);
  auto sent = SendFile(File("large.bin", bytes));
  ASSERT_TRUE(sent.ok()) << sent.err->message();
  ASSERT_TRUE(Eventually([&] { return b->Received().count("large.bin") == 1; }, 120s));
  EXPECT_TRUE(b->Received()["large.bin"] == bytes);

  // Each chunk request is open from its arrival until its answer; at equal
  // times an answer counts as gone before an arrival.
  std::vector<std::pair<MonoTime, int>> edges;
  std::set<std::string> chunks;
  for (const auto& r : front_->Log()) {
    if (r.method == "GET" && r.path.find("/chunk/") != std::string::npos) {
      edges.emplace_back(r.arrival, 1);
      edges.emplace_back(r.answered, -1);
      chunks.insert(r.path);
    }
  }
  std::sort(edges.begin(), edges.end());
  int open = 0;
  int most = 0;
  for (const auto& [at, step] : edges) {
    open += step;
    most = std::max(most, open);
  }
  EXPECT_EQ(chunks.size(), 128u);
  EXPECT_LE(most, 6);
}

}  // namespace
}  // namespace murvane::e2e
