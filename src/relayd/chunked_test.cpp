// Multipart uploads and the chunked v2 transfers, end to end: chunk
// geometry, checks, the receiver's binding and acknowledgements, the
// sender's held status, resume across a restart and deletion by either side.
#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "relayd/item_store.h"
#include "relayd/transfer_test_env.h"

namespace murvane::relayd::testing {
namespace {

using std::chrono::seconds;
constexpr int64_t kChunk = 524288;

net::Headers ChunkHeaders(std::string_view data) {
  net::Headers h;
  h.Set("Content-Type", "application/octet-stream");
  h.Set("X-Murvane-SHA256", Sha256Hex(data));
  return h;
}

// The disk a file takes, holes left out.
int64_t AllocatedBytes(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

net::Headers PullId(const std::string& id) {
  net::Headers h;
  h.Set("X-Murvane-Pull-Id", id);
  return h;
}

TEST(Multipart, OfflineUploadIsAssembledAndStaged) {
  Bench b;
  b.host.SetOnline("B", false);
  const int64_t size = 2 * kChunk + 1000;
  std::string body = Pattern(static_cast<size_t>(size), 5);
  auto init = b.Do("POST", "/api/v1/relay/multipart/init", ItemHeaders({.size = size}));
  ASSERT_EQ(init.status, 200) << init.body;
  auto r = Bench::Json(init);
  EXPECT_EQ(r["mode"], "offline");
  EXPECT_EQ(r["chunk_size"], kChunk);
  EXPECT_EQ(r["chunk_count"], 3);
  std::string id = r["transfer_id"];
  std::string base = "/api/v1/relay/multipart/" + id;

  EXPECT_EQ(b.Do("PUT", base + "/0", {}, body.substr(0, kChunk - 1)).status, 400);
  EXPECT_EQ(b.Do("PUT", base + "/3", {}, "x").status, 400);
  // Chunks in any order; the last is short.
  for (int i : {2, 0}) {
    auto put = b.Do("PUT", base + "/" + std::to_string(i), {}, body.substr(i * kChunk, kChunk));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(Bench::Json(put)["chunk_index"], i);
  }
  auto early = b.Do("POST", base + "/complete");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(Bench::Json(early)["code"], "INCOMPLETE");
  ASSERT_EQ(b.Do("PUT", base + "/1", {}, body.substr(kChunk, kChunk)).status, 200);
  auto done = b.Do("POST", base + "/complete");
  ASSERT_EQ(done.status, 202) << done.body;
  EXPECT_EQ(Bench::Json(done)["bytes"], size);
  EXPECT_EQ(b.transfers->RoomLeft(kGroup), (int64_t{2048} << 20) - size);

  auto pull = b.Do("GET", "/api/v1/relay/pull/" + id);
  ASSERT_EQ(pull.status, 200);
  EXPECT_TRUE(pull.body == body);
  EXPECT_TRUE(pull.headers.Get("X-Murvane-Receipt-Id"));
}

TEST(Multipart, StreamToOnlineReceiverFollowsTheUploadedPrefix) {
  Bench b;
  const int64_t size = 4 * kChunk;
  std::string body = Pattern(static_cast<size_t>(size), 6);
  auto init =
      Bench::Json(b.Do("POST", "/api/v1/relay/multipart/init", ItemHeaders({.size = size})));
  ASSERT_EQ(init["mode"], "stream");
  std::string id = init["transfer_id"];
  auto msg = b.host.Message("B");
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["transfer"]["transfer_id"], id);

  auto pulled =
      std::async(std::launch::async, [&] { return b.Do("GET", "/api/v1/relay/pull/" + id); });
  std::string base = "/api/v1/relay/multipart/" + id;
  for (int i : {1, 0, 3, 2}) {
    ASSERT_EQ(
        b.Do("PUT", base + "/" + std::to_string(i), {}, body.substr(i * kChunk, kChunk)).status,
        200);
  }
  auto completed = std::async(std::launch::async, [&] { return b.Do("POST", base + "/complete"); });
  auto pull = pulled.get();
  ASSERT_EQ(pull.status, 200);
  EXPECT_TRUE(pull.body == body);
  net::Headers commit;
  commit.Set("X-Murvane-From-Id", "B");
  commit.Set("X-Murvane-To-Id", "A");
  commit.Set("X-Murvane-Batch-Id", "b_0123456789ab");
  commit.Set("X-Murvane-Batch-Index", "0");
  commit.Set("X-Murvane-Batch-Total", "1");
  commit.Set("X-Murvane-Size", std::to_string(size));
  ASSERT_EQ(b.Do("POST", "/api/v1/relay/commit/" + id, commit).status, 200);
  auto complete = completed.get();
  ASSERT_EQ(complete.status, 200) << complete.body;
  EXPECT_EQ(Bench::Json(complete)["delivered"], true);
  EXPECT_TRUE(b.FoldersBecome(0));
}

// A v2 transfer from A to B of `chunks` chunks, the last one short.
struct V2 {
  Bench& b;
  int64_t size;
  std::string body;
  std::string id;

  V2(Bench& bench, int64_t chunks) : b(bench), size(chunks * kChunk - 100) {
    body = Pattern(static_cast<size_t>(size), 11);
    b.host.v2.insert("B");
    auto init = b.Do("POST", "/api/v2/relay/init", ItemHeaders({.size = size}));
    EXPECT_EQ(init.status, 200) << init.body;
    auto r = Bench::Json(init);
    EXPECT_EQ(r["mode"], "stream");
    EXPECT_EQ(r["chunk_size"], kChunk);
    EXPECT_EQ(r["next"], 0);
    EXPECT_EQ(r["done"], false);
    id = r["transfer_id"];
  }
  std::string Chunk(int64_t n) const {
    return body.substr(static_cast<size_t>(n * kChunk), kChunk);
  }
  net::BufferedResponse Put(int64_t n) {
    return b.Do("PUT", "/api/v2/relay/" + id + "/chunk/" + std::to_string(n),
                ChunkHeaders(Chunk(n)), Chunk(n));
  }
  net::BufferedResponse Get(int64_t n, const std::string& pull = "p1") {
    return b.Do("GET", "/api/v2/relay/" + id + "/chunk/" + std::to_string(n), PullId(pull));
  }
  net::BufferedResponse Ack(int64_t next, const std::string& pull = "p1") {
    return b.Do("POST", "/api/v2/relay/" + id + "/ack?next=" + std::to_string(next), PullId(pull));
  }
  nlohmann::json Status() { return Bench::Json(b.Do("GET", "/api/v2/relay/" + id + "/status")); }
};

TEST(ChunkedV2, InitAnswersLegacyOrRefusesAnOfflineReceiver) {
  Bench b;
  auto legacy = b.Do("POST", "/api/v2/relay/init", ItemHeaders({.size = 10}));
  EXPECT_EQ(Bench::Json(legacy), nlohmann::json({{"ok", true}, {"mode", "legacy"}}));
  b.host.v2.insert("B");
  EXPECT_EQ(Bench::Json(b.Do("POST", "/api/v2/relay/init",
                             ItemHeaders({.kind = "text", .size = 10})))["mode"],
            "legacy");
  b.host.SetOnline("B", false);
  auto off = b.Do("POST", "/api/v2/relay/init", ItemHeaders({.size = 10}));
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(Bench::Json(off)["code"], "TARGET_OFFLINE");
  EXPECT_EQ(b.ItemFolders(), 0u);
}

TEST(ChunkedV2, ChunksAreCheckedWindowedAndPassedOn) {
  Bench b;
  V2 t(b, 3);
  auto msg = b.host.Message("B");
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["transfer"]["relay_v"], 2);
  EXPECT_EQ((*msg)["transfer"]["chunk_size"], kChunk);

  // A chunk not stored yet: the GET binds p1 and waits for it.
  auto early = std::async(std::launch::async, [&] { return t.Get(0); });
  ASSERT_TRUE(b.host.clk.WaitForTimers(1));
  EXPECT_EQ(t.Get(0, "p2").status, 409);

  // A wrong digest, or a wrong length, stores nothing.
  auto bad = b.Do("PUT", "/api/v2/relay/" + t.id + "/chunk/0", ChunkHeaders("other"), t.Chunk(0));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Bench::Json(bad)["code"], "SHA256_MISMATCH");
  EXPECT_EQ(b.Do("PUT", "/api/v2/relay/" + t.id + "/chunk/0", {}, t.Chunk(0)).status, 400);
  auto shortChunk = t.Chunk(0).substr(1);
  EXPECT_EQ(Bench::Json(b.Do("PUT", "/api/v2/relay/" + t.id + "/chunk/0", ChunkHeaders(shortChunk),
                             shortChunk))["code"],
            "SIZE_MISMATCH");

  auto put = t.Put(0);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Bench::Json(put)["next"], 0);
  auto held = early.get();
  ASSERT_EQ(held.status, 200);
  EXPECT_TRUE(held.body == t.Chunk(0));
  auto got = t.Get(0);
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == t.Chunk(0));
  EXPECT_EQ(std::string(*got.headers.Get("X-Murvane-SHA256")), Sha256Hex(t.Chunk(0)));

  // An acknowledgement past the uploaded prefix keeps the position.
  EXPECT_EQ(Bench::Json(t.Ack(2))["next"], 0);
  EXPECT_EQ(Bench::Json(t.Ack(1))["next"], 1);

  // The sender waits for the receiver with status?after.
  ASSERT_EQ(t.Put(1).status, 200);
  ASSERT_EQ(t.Put(2).status, 200);
  auto waiting = std::async(std::launch::async, [&] {
    return Bench::Json(b.Do("GET", "/api/v2/relay/" + t.id + "/status?after=1"));
  });
  ASSERT_TRUE(b.host.clk.WaitForTimers(1));
  ASSERT_EQ(t.Get(1).status, 200);
  ASSERT_EQ(t.Get(2).status, 200);
  auto last = Bench::Json(t.Ack(3));
  EXPECT_EQ(last["next"], 3);
  EXPECT_EQ(last["done"], true);
  auto seen = waiting.get();
  EXPECT_EQ(seen["done"], true);
  EXPECT_EQ(t.Status()["done"], true);
  // Every chunk is with the receiver: their file is gone.
  EXPECT_FALSE(std::filesystem::exists(b.ItemsDir() / t.id / "chunks" / "data"));
}

TEST(ChunkedV2, HeldStatusAnswersAfterTwentySeconds) {
  Bench b;
  V2 t(b, 2);
  auto waiting = std::async(
      std::launch::async, [&] { return b.Do("GET", "/api/v2/relay/" + t.id + "/status?after=0"); });
  ASSERT_TRUE(b.host.clk.WaitForTimers(1));
  b.host.clk.Advance(seconds(20));
  auto r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Bench::Json(r)["next"], 0);
}

// A chunk the sender has not stored is held ten seconds, then answered 204
// (at once when no wait slot is free, or sixteen such requests of the group
// are held already); deleted meanwhile, 410.
TEST(ChunkedV2, AChunkNotStoredYetIsHeldThenAnswered204) {
  Bench b;
  V2 t(b, 2);
  std::vector<std::future<net::BufferedResponse>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return t.Get(1); }));
  }
  ASSERT_TRUE(b.host.clk.WaitForTimers(16));
  EXPECT_EQ(t.Get(1).status, 204);
  b.host.clk.Advance(seconds(10));
  for (auto& f : waiting) {
    EXPECT_EQ(f.get().status, 204);
  }

  b.host.maxWaits = 0;
  EXPECT_EQ(t.Get(1).status, 204);
  b.host.maxWaits = 64;

  auto deleted = std::async(std::launch::async, [&] { return t.Get(1); });
  ASSERT_TRUE(b.host.clk.WaitForTimers(1));
  ASSERT_EQ(b.Do("DELETE", "/api/v2/relay/" + t.id).status, 200);
  EXPECT_EQ(deleted.get().status, 410);
}

TEST(ChunkedV2, WindowIsBoundedByTheReceiversPosition) {
  Bench b;
  V2 t(b, 40);
  auto far = t.Put(32);
  EXPECT_EQ(far.status, 409);
  EXPECT_EQ(Bench::Json(far)["code"], "WINDOW_FULL");
  EXPECT_EQ(t.Put(31).status, 200);
}

TEST(ChunkedV2, ResumesAfterARestartWhereBothSidesWere) {
  Bench b;
  V2 t(b, 20);
  for (int64_t n = 0; n < 15; ++n) ASSERT_EQ(t.Put(n).status, 200);
  for (int64_t n = 0; n < 10; ++n) ASSERT_EQ(t.Get(n).status, 200);
  ASSERT_EQ(Bench::Json(t.Ack(10))["next"], 10);
  // The chunk file takes no more disk than the places used so far (with
  // the table and what the file system keeps besides).
  EXPECT_LT(AllocatedBytes(b.ItemsDir() / t.id / "chunks" / "data"), 16 * kChunk);
  // A chunk half written when the relay died is not counted.
  { std::ofstream(b.ItemsDir() / t.id / "chunks" / "15.abcd.part") << "partial"; }
  b.Restart();
  EXPECT_EQ(t.Status()["next"], 10);
  EXPECT_FALSE(std::filesystem::exists(b.ItemsDir() / t.id / "chunks" / "15.abcd.part"));
  EXPECT_EQ(t.Get(10, "p9").status, 409);  // still bound to the same receiver
  std::string received;
  for (int64_t n = 0; n < 10; ++n) received += t.Chunk(n);
  for (int64_t n = 15; n < 20; ++n) ASSERT_EQ(t.Put(n).status, 200);
  for (int64_t n = 10; n < 20; ++n) {
    auto got = t.Get(n);
    ASSERT_EQ(got.status, 200) << n;
    received += got.body;
  }
  EXPECT_TRUE(received == t.body);
  EXPECT_EQ(Bench::Json(t.Ack(20))["done"], true);
  EXPECT_EQ(Bench::Json(b.Do("GET", "/api/v2/relay/" + t.id + "/status?after=19"))["done"], true);
}

// Chunks stored one file each by the earlier layout ("chunks/<n>") are
// still served after a restart, from the chunk file they move into; files of
// chunks already acknowledged, of the wrong length or cut short are not.
TEST(ChunkedV2, ChunkFilesOfTheEarlierLayoutAreServedAfterARestart) {
  Bench b;
  V2 t(b, 12);
  for (int64_t n = 0; n < 4; ++n) ASSERT_EQ(t.Put(n).status, 200);
  for (int64_t n = 0; n < 4; ++n) ASSERT_EQ(t.Get(n).status, 200);
  ASSERT_EQ(Bench::Json(t.Ack(4))["next"], 4);
  // The folder as the earlier layout left it: no chunk file, one file per
  // held chunk, and the leftovers of acknowledged and torn ones.
  const auto chunks = b.ItemsDir() / t.id / "chunks";
  std::filesystem::remove(chunks / "data");
  ItemStore store(b.host.GroupDir(kGroup));
  auto landed = DecodeItemRecord(ReadFile(b.ItemsDir() / t.id / "meta.json").value_or(""));
  ASSERT_TRUE(landed);
  landed->next = 4;  // that layout kept the position in the record alone
  ASSERT_TRUE(store.Save(*landed));
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(chunks / name, std::ios::binary) << bytes;
  };
  for (int64_t n : {4, 5, 6, 11}) write(std::to_string(n), t.Chunk(n));
  write("2", t.Chunk(2));                  // acknowledged already
  write("7", t.Chunk(7).substr(0, 1000));  // cut short
  write("8.abcd.part", t.Chunk(8));        // never renamed into place
  b.Restart();

  for (const std::string name : {"2", "4", "5", "6", "7", "11", "8.abcd.part"}) {
    EXPECT_FALSE(std::filesystem::exists(chunks / name)) << name;
  }
  EXPECT_EQ(t.Get(2).status, 409);
  for (int64_t n : {4, 5, 6, 11}) {
    auto got = t.Get(n);
    ASSERT_EQ(got.status, 200) << n;
    EXPECT_TRUE(got.body == t.Chunk(n)) << n;
  }
  // Chunks 7 to 10 were not held: an acknowledgement past 6 keeps the
  // position, and they are sent again.
  EXPECT_EQ(Bench::Json(t.Ack(8))["next"], 4);
  EXPECT_EQ(Bench::Json(t.Ack(7))["next"], 7);
  for (int64_t n = 7; n < 11; ++n) ASSERT_EQ(t.Put(n).status, 200) << n;
  for (int64_t n = 7; n < 11; ++n) EXPECT_TRUE(t.Get(n).body == t.Chunk(n)) << n;
  EXPECT_EQ(Bench::Json(t.Ack(12))["done"], true);
}

TEST(ChunkedV2, DeleteByEitherSideIsGoneForBoth) {
  Bench b;
  V2 t(b, 2);
  ASSERT_EQ(t.Put(0).status, 200);
  auto waiting = std::async(
      std::launch::async, [&] { return b.Do("GET", "/api/v2/relay/" + t.id + "/status?after=0"); });
  ASSERT_TRUE(b.host.clk.WaitForTimers(1));
  ASSERT_EQ(b.Do("DELETE", "/api/v2/relay/" + t.id).status, 200);
  EXPECT_EQ(waiting.get().status, 410);
  EXPECT_EQ(t.Put(1).status, 410);
  EXPECT_EQ(t.Get(0).status, 410);
  b.Restart();
  EXPECT_EQ(b.Do("GET", "/api/v2/relay/" + t.id + "/status").status, 410);
  b.host.clk.Advance(std::chrono::minutes(10));
  b.transfers->Sweep();
  EXPECT_EQ(b.Do("GET", "/api/v2/relay/" + t.id + "/status").status, 404);
  EXPECT_EQ(b.ItemFolders(), 0u);
}

}  // namespace
}  // namespace murvane::relayd::testing
