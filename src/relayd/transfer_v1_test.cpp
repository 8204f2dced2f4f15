// The v1 items end to end: pushes staged for an offline receiver and
// streamed to an online one, the pull with its headers, commit and ack,
// the outgoing list, permits and the refusals.
#include <cstring>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/text.h"
#include "relayd/transfer_test_env.h"

namespace murvane::relayd::testing {
namespace {

using std::chrono::seconds;

// A missing header gives the text "<absent>", so a failed comparison prints something readable and
// a test can compare against it to show that a header was not sent.
std::string Header(const net::BufferedResponse& r, std::string_view name) {
  auto v = r.headers.Get(name);
  return v ? std::string(*v) : std::string("<absent>");
}

// Counts fields whose name matches without regard to case, as HTTP names do. Header yields one
// value, so a header sent twice would go unnoticed without this count.
size_t HeaderCount(const net::BufferedResponse& r, std::string_view name) {
  size_t n = 0;
  for (const auto& f : r.headers.fields()) {
    if (EqualFoldAscii(f.name, name)) ++n;
  }
  return n;
}

// The commit a receiver sends for an item it took.
net::Headers CommitHeaders(const net::BufferedResponse& pull, int64_t bytes) {
  net::Headers h;
  h.Set("X-Murvane-From-Id", Header(pull, "X-Murvane-To-Id"));
  h.Set("X-Murvane-To-Id", Header(pull, "X-Murvane-From-Id"));
  h.Set("X-Murvane-Batch-Id", Header(pull, "X-Murvane-Batch-Id"));
  h.Set("X-Murvane-Batch-Index", Header(pull, "X-Murvane-Batch-Index"));
  h.Set("X-Murvane-Batch-Total", Header(pull, "X-Murvane-Batch-Total"));
  h.Set("X-Murvane-Size", std::to_string(bytes));
  // Copied only when the pull carried one; otherwise Header would put the literal "<absent>" into
  // the commit as a receipt id.
  if (pull.headers.Get("X-Murvane-Receipt-Id")) {
    h.Set("X-Murvane-Receipt-Id", Header(pull, "X-Murvane-Receipt-Id"));
  }
  return h;
}

TEST(TransfersV1, OfflinePushIsStagedListedPulledAndCommitted) {
  Bench b;
  b.host.SetOnline("B", false);
  // 3 << 20 is 3145728 bytes, well under the 50 MiB above which a push to an offline device is
  // refused.
  std::string body = Pattern(3 << 20);
  auto push = b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 3 << 20}), body);
  ASSERT_EQ(push.status, 202) << push.body;
  auto reply = Bench::Json(push);
  EXPECT_EQ(reply["mode"], "offline");
  EXPECT_EQ(reply["bytes"], 3 << 20);
  std::string id = reply["transfer_id"];
  // "rl_" and 32 more characters make 35; the receipt id below has the same shape with "rc_".
  EXPECT_TRUE(id.starts_with("rl_") && id.size() == 35) << id;
  EXPECT_EQ(b.host.SentCount(), 0u);
  // Staged bytes count against the group's room: 2048 MiB less 3 MiB leaves 2045 MiB. The last
  // check of this test expects the full 2048 MiB again after the commit.
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), (int64_t{2048} << 20) - (3 << 20));

  auto out = b.Do("GET", "/api/v1/relay/outgoing?device_id=A");
  ASSERT_EQ(out.status, 200);
  auto items = Bench::Json(out)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["transfer_id"], id);
  EXPECT_EQ(items[0]["filename"], "report final.pdf");
  // A staged item lives for 86400 s, 24 hours. The exact comparison holds because nothing in this
  // test advances the host's clock between the push and this line.
  EXPECT_EQ(items[0]["expires_at"], UnixSeconds(b.host.clk.Now()) + 86400);
  EXPECT_EQ(items[0]["in_flight"], false);
  // The list goes by sender, so B, the receiver of the same item, sees nothing here.
  EXPECT_EQ(Bench::Json(b.Do("GET", "/api/v1/relay/outgoing?device_id=B"))["items"].size(), 0u);

  // B comes online: the welcome lists it; DeviceOnline does not repeat it.
  b.host.SetOnline("B", true);
  // The order matters: PendingItems comes before DeviceOnline, and so no message follows. In the
  // restart test DeviceOnline is called without it and does send one.
  auto pending = b.transfers->PendingItems(kGroup, "B");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["transfer_id"], id);
  EXPECT_EQ(pending[0]["mode"], "offline");
  EXPECT_EQ(pending[0]["relay_v"], 1);
  b.transfers->DeviceOnline(kGroup, "B");
  EXPECT_EQ(b.host.SentCount(), 0u);

  net::Headers ph;
  // Asks for a receipt. The stream test pulls without this header and gets no receipt id back.
  ph.Set("X-Murvane-Receipt", "commit-v1");
  auto pull = b.Do("GET", "/api/v1/relay/pull/" + id, ph);
  ASSERT_EQ(pull.status, 200);
  // A plain boolean check, since EXPECT_EQ would print both 3 MiB strings on a mismatch.
  EXPECT_TRUE(pull.body == body);
  const std::map<std::string, std::string> want = {
      {"X-Murvane-Transfer-Id", id},
      {"X-Murvane-Mode", "offline"},
      {"X-Murvane-From-Id", "A"},
      {"X-Murvane-To-Id", "B"},
      {"X-Murvane-Batch-Id", "b_0123456789ab"},
      {"X-Murvane-Batch-Index", "0"},
      {"X-Murvane-Batch-Total", "1"},
      {"X-Murvane-Kind", "file"},
      {"X-Murvane-Filename", "report%20final.pdf"},
      {"X-Murvane-Size", std::to_string(3 << 20)},
      {"X-Murvane-From-Name", "Work%20PC"},
      {"X-Murvane-Mime", "application/pdf"},
      {"X-Murvane-Sync-Source", "share"},
      {"X-Murvane-Receipt", "commit-v1"},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(Header(pull, name), value) << name;
    EXPECT_EQ(HeaderCount(pull, name), 1u) << name;
  }
  std::string receipt = Header(pull, "X-Murvane-Receipt-Id");
  EXPECT_TRUE(receipt.starts_with("rc_") && receipt.size() == 35) << receipt;

  // A commit that names other bytes or another receipt keeps the item.
  auto bad = CommitHeaders(pull, (3 << 20) - 1);
  EXPECT_EQ(b.Do("POST", "/api/v1/relay/commit/" + id, bad).status, 409);
  // Built afresh so that the size is right again and the receipt is the one wrong value. The
  // made-up id has the proper prefix and length, 3 + 32 characters.
  bad = CommitHeaders(pull, 3 << 20);
  bad.Set("X-Murvane-Receipt-Id", "rc_00000000000000000000000000000000");
  EXPECT_EQ(b.Do("POST", "/api/v1/relay/commit/" + id, bad).status, 409);
  // Both refusals must leave the item in place, because the valid commit below still needs it.
  ASSERT_EQ(b.ItemFolders(), 1u);

  auto commit = b.Do("POST", "/api/v1/relay/commit/" + id, CommitHeaders(pull, 3 << 20));
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(Bench::Json(commit), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(Bench::Json(b.Do("GET", "/api/v1/relay/outgoing?device_id=A"))["items"].size(), 0u);
  EXPECT_EQ(b.ItemFolders(), 0u);
  EXPECT_EQ(b.Do("GET", "/api/v1/relay/pull/" + id).status, 404);
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), int64_t{2048} << 20);
}

TEST(TransfersV1, StagedItemSurvivesRestartAndIsAnnouncedWhenReceiverComesOnline) {
  Bench b;
  b.host.SetOnline("B", false);
  auto push = b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 5}), "hello");
  ASSERT_EQ(push.status, 202);
  std::string id = Bench::Json(push)["transfer_id"];
  // Leftovers of an interrupted upload: a spool without a record, a part file.
  std::filesystem::create_directories(b.ItemsDir() / "rl_leftover");
  { std::ofstream(b.ItemsDir() / "rl_leftover" / "body.part") << "x"; }
  { std::ofstream(b.ItemsDir() / id / "body.part") << "x"; }
  // The new start drops the folder that has no record and the stray part file, but keeps the item
  // beside that part file; the announcement and ack below depend on it.
  b.Restart();
  EXPECT_FALSE(std::filesystem::exists(b.ItemsDir() / "rl_leftover"));
  EXPECT_FALSE(std::filesystem::exists(b.ItemsDir() / id / "body.part"));

  b.host.SetOnline("B", true);
  b.transfers->DeviceOnline(kGroup, "B");
  auto msg = b.host.Message("B");
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["type"], "incoming_transfer");
  EXPECT_EQ((*msg)["transfer"]["transfer_id"], id);
  // An ack needs just the id: no sizes, batch values or receipt as a commit carries. It removes
  // the staged item in the same way.
  auto ack = b.Do("DELETE", "/api/v1/relay/ack/" + id);
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(b.ItemFolders(), 0u);
}

TEST(TransfersV1, StreamToOnlineReceiverIsDeliveredAfterCommit) {
  Bench b;
  std::string body = Pattern(8 << 20, 3);
  // The push is answered after the commit, so it needs its own thread; run inline, it would block
  // before this test could pull. If an ASSERT returns early, the future from std::async waits for
  // the push in its destructor, which runs before body and b, declared earlier, are destroyed.
  auto pushed = std::async(std::launch::async, [&] {
    return b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 8 << 20}), body);
  });
  auto msg = b.host.Message("B");
  ASSERT_TRUE(msg);
  ASSERT_EQ((*msg)["type"], "incoming_transfer");
  // The announcement is where the test learns the id, as the push has not been answered yet.
  std::string id = (*msg)["transfer"]["transfer_id"];
  EXPECT_EQ((*msg)["transfer"]["mode"], "stream");

  auto pull = b.Do("GET", "/api/v1/relay/pull/" + id);
  ASSERT_EQ(pull.status, 200);
  EXPECT_TRUE(pull.body == body);
  EXPECT_EQ(Header(pull, "X-Murvane-Receipt-Id"), "<absent>");
  EXPECT_EQ(b.Do("GET", "/api/v1/relay/pull/" + id).status, 409);  // passed on once
  ASSERT_EQ(b.Do("POST", "/api/v1/relay/commit/" + id, CommitHeaders(pull, 8 << 20)).status, 200);

  auto push = pushed.get();
  ASSERT_EQ(push.status, 200) << push.body;
  auto reply = Bench::Json(push);
  EXPECT_EQ(reply["mode"], "stream");
  EXPECT_EQ(reply["delivered"], true);
  EXPECT_EQ(reply["bytes"], 8 << 20);
  EXPECT_TRUE(b.FoldersBecome(0));
}

TEST(TransfersV1, StreamOfUnknownSizeIsPassedOnChunked) {
  Bench b;
  std::string body = Pattern(300000, 9);
  auto pushed = std::async(std::launch::async, [&] {
    size_t off = 0;
    net::Request r{
        .method = "POST", .url = b.URL("/api/v1/relay/push"), .headers = ItemHeaders({.size = -1})};
    // Hands out the body in pieces as large as the buffer allows. Once off reaches 300000, n is 0,
    // which marks the end of the body.
    r.source = [&](std::span<char> buf) -> Result<size_t> {
      size_t n = std::min(buf.size(), body.size() - off);
      std::memcpy(buf.data(), body.data() + off, n);
      off += n;
      return n;
    };
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(30));
    auto res = b.client.Fetch(ctx, std::move(r), 1 << 20);
    cancel();
    // A failed fetch becomes -1, so the final check against 200 fails instead of reading a missing
    // response.
    return res ? res->status : -1;
  });
  auto msg = b.host.Message("B");
  ASSERT_TRUE(msg);
  std::string id = (*msg)["transfer"]["transfer_id"];
  auto pull = b.Do("GET", "/api/v1/relay/pull/" + id);
  ASSERT_EQ(pull.status, 200);
  // The receiver is told -1 as well, so its commit has to name the bytes it counted itself,
  // 300000.
  EXPECT_EQ(Header(pull, "X-Murvane-Size"), "-1");
  EXPECT_TRUE(pull.body == body);
  ASSERT_EQ(b.Do("POST", "/api/v1/relay/commit/" + id, CommitHeaders(pull, 300000)).status, 200);
  EXPECT_EQ(pushed.get(), 200);
}

TEST(TransfersV1, StreamWithoutPullOrCommitTimesOut) {
  Bench b;
  // Nobody pulls in 20 s.
  auto pushed = std::async(std::launch::async, [&] {
    return b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 4}), "data");
  });
  ASSERT_TRUE(b.host.Message("B"));
  // The clock may move only once the push has set its timer. Advancing earlier would use up the 20
  // s before the timer exists, and pushed.get() would then wait on a deadline nobody reaches.
  ASSERT_TRUE(b.host.clk.WaitForTimers(1));
  b.host.clk.Advance(seconds(20));
  auto push = pushed.get();
  EXPECT_EQ(push.status, 504);
  EXPECT_EQ(Bench::Json(push)["code"], "RECEIVER_TIMEOUT");

  // Pulled, but never committed within 45 s.
  pushed = std::async(std::launch::async, [&] {
    return b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 4}), "data");
  });
  // Index 1 picks the second announcement; the one from the timed-out push still sits at index 0.
  auto msg = b.host.Message("B", 1);
  ASSERT_TRUE(msg);
  auto pull = b.Do("GET", "/api/v1/relay/pull/" + std::string((*msg)["transfer"]["transfer_id"]));
  ASSERT_EQ(pull.status, 200);
  ASSERT_TRUE(b.host.clk.WaitForTimers(2));  // pull timer (spent) and commit timer
  // 45 s is also past the 20 s pull limit, yet the code expected below is DELIVERY_UNCONFIRMED:
  // once the item was pulled, the pull timer no longer decides the outcome.
  b.host.clk.Advance(seconds(45));
  push = pushed.get();
  EXPECT_EQ(push.status, 504);
  EXPECT_EQ(Bench::Json(push)["code"], "DELIVERY_UNCONFIRMED");
  EXPECT_TRUE(b.FoldersBecome(0));
}

TEST(TransfersV1, RefusalsStoreNothing) {
  struct Case {
    const char* name;
    ItemSpec spec;
    std::string body;
    int status;
    const char* code;
  };
  // One byte over the limit: 52428800 + 1. It is sent with an empty body, so the refusal rests on
  // the declared size, and it comes ahead of any SIZE_MISMATCH.
  ItemSpec big{.size = (50 << 20) + 1};
  const std::vector<Case> cases = {
      {"size mismatch", {.size = 6}, "hello", 400, "SIZE_MISMATCH"},
      {"index of total", {.index = 3, .total = 3, .size = 5}, "hello", 400, "INVALID_HEADERS"},
      {"unknown target", {.to = "C", .size = 5}, "hello", 404, "TARGET_NOT_FOUND"},
      {"to self", {.to = "A", .size = 5}, "hello", 404, "TARGET_NOT_FOUND"},
      {"bad sender id", {.from = "..", .size = 5}, "hello", 400, "INVALID_ID"},
      {"route refused", {.to = "R", .size = 5}, "hello", 409, "ROUTE_DISABLED"},
      {"offline too large", big, "", 413, "TARGET_OFFLINE_TOO_LARGE"},
      {"unknown permit",
       {.size = 5, .permit = std::string(64, 'a')},
       "hello",
       403,
       "PERMIT_INVALID"},
  };
  Bench b;
  // R must be in the roster as well as refused; an unknown device gives 404 TARGET_NOT_FOUND, as
  // "C" does, and not 409.
  b.host.roster.insert("R");
  b.host.refused.insert("R");
  // B has to be offline for the 50 MiB limit and, further down, the quota to apply.
  b.host.SetOnline("B", false);
  for (const auto& c : cases) {
    auto r = b.Do("POST", "/api/v1/relay/push", ItemHeaders(c.spec), c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Bench::Json(r)["code"], c.code) << c.name;
  }
  auto r = b.Do("POST", "/api/v1/relay/push", ItemHeaders(big), "");
  EXPECT_EQ(Bench::Json(r)["error"], "目标设备离线，超过 50MB 的文件不暂存服务器");
  // Room for 4 bytes, so the 5 byte push no longer fits and gets 507.
  b.host.limits.quotaBytes = 4;
  r = b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 5}), "hello");
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(Bench::Json(r)["code"], "OFFLINE_QUOTA_FULL");
  // Item folders are named by id, so ids that would act as a path, with ".." or an escaped slash,
  // are refused before any lookup.
  for (const char* id : {"..", "%2F", "a%2Fb"}) {
    EXPECT_EQ(Bench::Json(b.Do("GET", std::string("/api/v1/relay/pull/") + id))["code"],
              "INVALID_ID")
        << id;
  }
  // The longest id accepted is 128 characters: 129 is malformed and gives 400, while 128 is well
  // formed and merely unknown, 404.
  EXPECT_EQ(b.Do("GET", "/api/v1/relay/pull/" + std::string(129, 'a')).status, 400);
  EXPECT_EQ(b.Do("GET", "/api/v1/relay/pull/" + std::string(128, 'a')).status, 404);
  EXPECT_EQ(b.ItemFolders(), 0u);
}

TEST(TransfersV1, StreamPushWaitsForASlotOfTheWaitBound) {
  Bench b;
  // With no wait slots at all, a push to the online B is turned away at once, so it can run on
  // this thread.
  b.host.maxWaits = 0;
  auto r = b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 5}), "hello");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Bench::Json(r)["code"], "BUSY");
}

TEST(TransfersV1, PermitsAreUsedOnceAlsoAcrossARestart) {
  Bench b;
  b.host.SetOnline("B", false);
  auto auth = b.Do("POST", "/api/v1/relay/authorize", [] {
    auto h = ItemHeaders({.size = 5});
    h.Set("X-Murvane-Storage", "allow");
    return h;
  }());
  ASSERT_EQ(auth.status, 200) << auth.body;
  auto granted = Bench::Json(auth);
  // Exactly "ok" and "permit"; the online permit further down adds "online_only" to these two.
  ASSERT_EQ(granted.size(), 2u);
  EXPECT_EQ(granted["ok"], true);
  std::string permit = granted["permit"];
  EXPECT_TRUE(IsLowerHex(permit, 64));
  // Only its digest is kept on disk.
  auto permits = b.host.GroupDir(kGroup) / "permits";
  EXPECT_TRUE(std::filesystem::exists(permits / Sha256Hex(permit)));

  // A permit for another item is refused and stays usable.
  EXPECT_EQ(
      b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 4, .permit = permit}), "data").status,
      403);
  auto push =
      b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 5, .permit = permit}), "hello");
  ASSERT_EQ(push.status, 202) << push.body;
  auto again =
      b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 5, .permit = permit}), "hello");
  // A spent permit is told apart from an unknown one, which gives 403 PERMIT_INVALID, so the
  // record of it must outlast its use.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Bench::Json(again)["code"], "PERMIT_USED");
  // The used mark has to survive on disk. If it lived in memory alone, the same permit would stage
  // a second item here.
  b.Restart();
  again = b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 5, .permit = permit}), "hello");
  EXPECT_EQ(Bench::Json(again)["code"], "PERMIT_USED");
  EXPECT_EQ(b.ItemFolders(), 1u);

  // An online permit: granted only for an online receiver, never staged.
  auto online = ItemHeaders({.size = 5});
  online.Set("X-Murvane-Storage", "online");
  EXPECT_EQ(Bench::Json(b.Do("POST", "/api/v1/relay/authorize", online))["code"], "TARGET_OFFLINE");
  b.host.SetOnline("B", true);
  auto live = Bench::Json(b.Do("POST", "/api/v1/relay/authorize", online));
  // The permit differs from grant to grant, so it is taken from the reply itself; comparing the
  // whole object pins the set of keys.
  EXPECT_EQ(live,
            nlohmann::json({{"ok", true}, {"permit", live["permit"]}, {"online_only", true}}));
  // B goes offline between the grant and the push. The receiver's state is looked at again at the
  // push, and the item is refused although 5 bytes would otherwise be staged.
  b.host.SetOnline("B", false);
  auto staged = b.Do("POST", "/api/v1/relay/push",
                     ItemHeaders({.size = 5, .permit = live["permit"]}), "hello");
  EXPECT_EQ(Bench::Json(staged)["code"], "TARGET_OFFLINE");
  EXPECT_EQ(b.ItemFolders(), 1u);

  // Expired permits go with the sweep.
  b.host.clk.Advance(std::chrono::hours(2));
  b.transfers->Sweep();
  // Two permits were granted above, one spent and one never used; the sweep must remove both
  // files.
  size_t left = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(permits)) ++left;
  EXPECT_EQ(left, 0u);
}

TEST(TransfersV1, OutgoingWithdrawalAndExpiry) {
  Bench b;
  b.host.SetOnline("B", false);
  std::string first =
      Bench::Json(b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 1}), "x"))["transfer_id"];
  std::string second =
      Bench::Json(b.Do("POST", "/api/v1/relay/push", ItemHeaders({.size = 1}), "y"))["transfer_id"];
  // The receiver cannot withdraw the item. It gets 404 as if there were none, and the item stays,
  // since A's request right after succeeds.
  EXPECT_EQ(b.Do("DELETE", "/api/v1/relay/outgoing/" + first + "?device_id=B").status, 404);
  auto del = b.Do("DELETE", "/api/v1/relay/outgoing/" + first + "?device_id=A");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Bench::Json(del), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(b.Do("GET", "/api/v1/relay/pull/" + first).status, 404);
  EXPECT_EQ(b.Do("GET", "/api/v1/relay/outgoing?device_id=..").status, 400);

  // Exactly the 24 hours of the item's lifetime, so it counts as expired at that very second and
  // not one later.
  b.host.clk.Advance(std::chrono::hours(24));
  EXPECT_EQ(Bench::Json(b.Do("GET", "/api/v1/relay/outgoing?device_id=A"))["items"].size(), 0u);
  EXPECT_EQ(b.Do("GET", "/api/v1/relay/pull/" + second).status, 404);
  // The list and the pull already hide the expired item before any sweep; the sweep is what
  // removes its folder.
  b.transfers->Sweep();
  EXPECT_EQ(b.ItemFolders(), 0u);
}

}  // namespace
}  // namespace murvane::relayd::testing
