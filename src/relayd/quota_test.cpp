// The group's bounds on what its uploads keep: every body on disk counts
// against its staging quota (staged items, stream spools, multipart bodies,
// the chunks a v2 transfer holds), and its storage permits are bounded.
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "relayd/transfer_test_env.h"

namespace murvane::relayd::testing {
namespace {

constexpr int64_t kKiB = 1 << 10;
constexpr int64_t kMiB = 1 << 20;

// A push whose body is sent chunked, without a declared size.
int PushOfUnknownSize(Bench& b, const std::string& body) {
  size_t off = 0;
  net::Request r{
      .method = "POST", .url = b.URL("/api/v1/relay/push"), .headers = ItemHeaders({.size = -1})};
  r.source = [&](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), body.size() - off);
    std::memcpy(buf.data(), body.data() + off, n);
    off += n;
    return n;
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  net::DirectClient fresh;
  auto res = fresh.Fetch(ctx, std::move(r), 1 << 20);
  cancel();
  return res ? res->status : -1;
}

TEST(TransfersQuota, BodiesPassingThroughCountLikeStagedOnes) {
  Bench b;
  b.host.limits.quotaBytes = kMiB;
  b.host.v2.insert("B");
  struct Case {
    const char* what;
    const char* path;
    int64_t size;
  } refused[] = {
      {"a stream push to an online receiver", "/api/v1/relay/push", 2 * kMiB},
      {"an online multipart upload", "/api/v1/relay/multipart/init", 2 * kMiB},
      // Up to 32 chunks ahead of the receiver: 16 MiB of a 40 MiB item.
      {"a v2 transfer", "/api/v2/relay/init", 40 * kMiB},
  };
  for (const auto& c : refused) {
    auto r = b.Do("POST", c.path, ItemHeaders({.size = c.size}), "");
    EXPECT_EQ(r.status, 507) << c.what << ": " << r.body;
    EXPECT_EQ(Bench::Json(r)["code"], "OFFLINE_QUOTA_FULL") << c.what;
  }
  // Of unknown size, refused once what arrived passes the room.
  EXPECT_EQ(PushOfUnknownSize(b, Pattern(2 * kMiB, 4)), 507);
  EXPECT_TRUE(b.FoldersBecome(0));
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), kMiB);

  // While a v2 transfer and an online multipart upload run, what they may
  // hold is not free for staging.
  auto v2 = b.Do("POST", "/api/v2/relay/init", ItemHeaders({.size = 512 * kKiB}), "");
  ASSERT_EQ(v2.status, 200) << v2.body;
  std::string v2id = Bench::Json(v2)["transfer_id"];
  auto mp = b.Do("POST", "/api/v1/relay/multipart/init", ItemHeaders({.size = 300 * kKiB}), "");
  ASSERT_EQ(mp.status, 200) << mp.body;
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), kMiB - 812 * kKiB);
  b.host.roster.insert("C");
  auto staged = b.Do("POST", "/api/v1/relay/push", ItemHeaders({.to = "C", .size = 300 * kKiB}),
                     Pattern(300 * kKiB, 1));
  EXPECT_EQ(staged.status, 507) << staged.body;
  // The v2 transfer deleted and the multipart upload abandoned: room again.
  ASSERT_EQ(b.Do("DELETE", "/api/v2/relay/" + v2id).status, 200);
  b.host.clk.Advance(std::chrono::minutes(15));
  b.transfers->Sweep();
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), kMiB);
  staged = b.Do("POST", "/api/v1/relay/push", ItemHeaders({.to = "C", .size = 300 * kKiB}),
                Pattern(300 * kKiB, 1));
  EXPECT_EQ(staged.status, 202) << staged.body;
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), kMiB - 300 * kKiB);
}

TEST(TransfersQuota, AnUnfinishedV2TransferCountsAgainAfterARestart) {
  Bench b;
  b.host.v2.insert("B");
  auto v2 = b.Do("POST", "/api/v2/relay/init", ItemHeaders({.size = 3 * kMiB}), "");
  ASSERT_EQ(v2.status, 200) << v2.body;
  const int64_t quota = b.host.limits.quotaBytes;
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), quota - 3 * kMiB);
  b.Restart();
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), quota - 3 * kMiB);
}

TEST(TransfersQuota, PermitsPastTheGroupsBoundAreRefusedUntilSomeExpire) {
  Bench b;
  b.host.limits.maxPermits = 8;
  auto authorize = [&](int64_t index) {
    auto h = ItemHeaders({.index = index, .total = 100, .size = 5});
    h.Set("X-Murvane-Storage", "allow");
    return b.Do("POST", "/api/v1/relay/authorize", h);
  };
  for (int64_t i = 0; i < 8; ++i) {
    ASSERT_EQ(authorize(i).status, 200) << i;
  }
  auto refused = authorize(8);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Bench::Json(refused)["code"], "BUSY");
  // Ten minutes on they have expired, and make room without a sweep.
  b.host.clk.Advance(std::chrono::minutes(10));
  EXPECT_EQ(authorize(8).status, 200);
  size_t files = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator(b.host.GroupDir(kGroup) / "permits")) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace murvane::relayd::testing
