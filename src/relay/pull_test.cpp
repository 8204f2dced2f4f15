// The relay pull record: chunk counts, its permission gate, pauses and
// cleanup; the completed-download memory; relay admission.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <thread>

#include "core/crypto.h"
#include "relay/client.h"
#include "relay/pull.h"
#include "relay/test_env.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::Env;

// An item the gate lets through with the unchanged env.Settings(), so each test needs to alter
// only what it is about. Its 10 bytes make a single chunk.
protocol::TransferMeta Item(std::string id = "t1") {
  protocol::TransferMeta m;
  m.transfer_id = std::move(id);
  m.batch_id = "b1";
  m.batch_total = 1;
  m.from_device_id = "A";
  m.to_device_id = "pc-1";
  m.kind = "file";
  m.filename = "a.bin";
  m.size = 10;
  m.mode = "stream";
  m.relay_v = 2;
  m.chunk_size = kRelayChunkBytes;
  m.GroupGeneration = 1;
  return m;
}

TEST(RelayPull, ChunkCount) {
  EXPECT_EQ(chunkCount(1), 1);
  // The boundary: exactly 524288 bytes fill one chunk, and one byte more opens a second.
  EXPECT_EQ(chunkCount(524288), 1);
  EXPECT_EQ(chunkCount(524289), 2);
}

TEST(RelayPull, RecordFromTheSessionSettings) {
  Env env("https://relay.example/");
  auto client = NewWindowsClient(env.MakeOptions());
  // The space shows that the id is escaped in the URL, as "%20".
  auto item = Item("a b");
  auto p = newRelayPull(Context::Background(), *client, env.Settings(), item);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->base, "https://relay.example/api/v2/relay/a%20b");
  // base lost the trailing "/" while server kept it, because the gate compares server unchanged.
  EXPECT_EQ((*p)->server, "https://relay.example/");
  EXPECT_EQ((*p)->token, "tok");
  // 16 random bytes written as hex make 32 digits.
  EXPECT_EQ((*p)->pullID.size(), 32u);
  EXPECT_EQ((*p)->pullID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*p)->count, 1);
  EXPECT_EQ((*p)->retryWindow, Duration(90s));
  item.relay_v = 1;
  auto v1 = newRelayPull(Context::Background(), *client, env.Settings(), item);
  ASSERT_TRUE(v1);
  // Only version 2 items draw a pull id; request leaves its header out when the id is empty.
  EXPECT_TRUE((*v1)->pullID.empty());
}

TEST(RelayPull, AFailedRandomSourceFailsTheRecord) {
  Env env("https://relay.example");
  auto client = NewWindowsClient(env.MakeOptions());
  SetRandomSourceForTesting(
      [](std::span<uint8_t>) -> murvane::Status { return Fail("no entropy"); });
  auto p = newRelayPull(Context::Background(), *client, env.Settings(), Item());
  // The random source is shared by the whole process, so it is put back before the assertions,
  // which may leave the test early.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("no entropy"), std::string::npos);
}

TEST(RelayPull, TheGateRefusesChangedSettings) {
  Env env("https://relay.example");
  auto client = NewWindowsClient(env.MakeOptions());
  auto p = newRelayPull(Context::Background(), *client, env.Settings(), Item());
  ASSERT_TRUE(p);
  // Without this the refusals below would prove nothing, as the gate might be refusing everything.
  EXPECT_TRUE((*p)->allowed(env.Settings()));
  struct Case {
    const char* what;
    std::function<void(config::Config&)> change;
  } cases[] = {
      {"trailing slash", [](config::Config& c) { c.ServerURL += "/"; }},
      {"token", [](config::Config& c) { c.Token = "other"; }},
      {"generation", [](config::Config& c) { c.GroupGeneration = 2; }},
      {"device", [](config::Config& c) { c.DeviceID = "pc-2"; }},
      {"hidden sender", [](config::Config& c) { c.HiddenDeviceIDs = {"A"}; }},
      {"no relay bit", [](config::Config& c) { c.Routes["A"].Mask = 3; }},
      {"conflict", [](config::Config& c) { c.Routes["A"].Conflict = 4; }},
  };
  // Each case changes its own copy of these settings, so no change carries over into the next
  // case.
  config::Config session = env.Settings();
  for (const auto& k : cases) {
    // The gate is asked with the current settings, as the client does.
    config::Config c = session;
    k.change(c);
    env.Change([&](config::Config& cur) { cur = c; });
    EXPECT_FALSE((*p)->allowed(c)) << k.what;
  }
}

// c is the configuration handed to relayAllowed and n the one the client reads for itself. The
// cases that empty a field in both show that equal values aren't enough. Of the masks, 3 lacks the
// bit with value 4 and is refused, while 4 alone passes.
TEST(RelayAllowed, Table) {
  struct Case {
    const char* what;
    std::function<void(config::Config& c, config::Config& n)> change;
    bool want;
  } cases[] = {
      {"same settings", [](config::Config&, config::Config&) {}, true},
      {"token empty", [](config::Config& c, config::Config& n) { c.Token = n.Token = ""; }, false},
      {"token changed", [](config::Config&, config::Config& n) { n.Token = "x"; }, false},
      {"device changed", [](config::Config&, config::Config& n) { n.DeviceID = "x"; }, false},
      {"generation changed", [](config::Config&, config::Config& n) { n.GroupGeneration = 9; },
       false},
      {"server changed", [](config::Config&, config::Config& n) { n.ServerURL += "/"; }, false},
      {"server empty", [](config::Config& c, config::Config& n) { c.ServerURL = n.ServerURL = ""; },
       false},
      {"hidden", [](config::Config&, config::Config& n) { n.HiddenDeviceIDs = {"A"}; }, false},
      {"no relay bit", [](config::Config&, config::Config& n) { n.Routes["A"].Mask = 3; }, false},
      {"relay bit only", [](config::Config&, config::Config& n) { n.Routes["A"].Mask = 4; }, true},
      {"conflict in c", [](config::Config& c, config::Config&) { c.Routes["A"].Conflict = 4; },
       false},
      {"conflict in n", [](config::Config&, config::Config& n) { n.Routes["A"].Conflict = 4; },
       false},
  };
  for (const auto& k : cases) {
    // A new environment and client for each case, so that no settings are left over from the one
    // before.
    Env env("https://relay.example");
    config::Config c = env.Settings();
    config::Config n = env.Settings();
    k.change(c, n);
    env.Change([&](config::Config& cur) { cur = n; });
    auto client = NewWindowsClient(env.MakeOptions());
    EXPECT_EQ(client->relayAllowed(c, Item()), k.want) << k.what;
  }
}

TEST(RelayPull, ChangedSettingsCancelOnlyRefusedDownloads) {
  Env env("https://relay.example");
  auto client = NewWindowsClient(env.MakeOptions());
  auto fromA = Item("a");
  auto fromB = Item("b");
  fromB.from_device_id = "B";
  auto a = newRelayPull(Context::Background(), *client, env.Settings(), fromA);
  auto b = newRelayPull(Context::Background(), *client, env.Settings(), fromB);
  ASSERT_TRUE(a && b);
  auto ka = newPullKey((*a)->server, (*a)->token, fromA);
  auto kb = newPullKey((*b)->server, (*b)->token, fromB);
  // Entered by hand, since no run is started here; the notification can only reach records in the
  // in-flight table.
  client->enterInFlight(ka, a->get());
  client->enterInFlight(kb, b->get());
  // Mask 1 lacks the bit with value 4, so B's route no longer allows the relay, while A's is
  // untouched.
  env.Change([](config::Config& c) { c.Routes["B"].Mask = 1; });
  client->NotifyConfigChanged();
  EXPECT_TRUE((*a)->ctx.Alive());
  EXPECT_FALSE((*b)->ctx.Alive());
  // The table holds bare pointers, so the entries go before the records are destroyed.
  client->leaveInFlight(ka);
  client->leaveInFlight(kb);
}

TEST(RelayPull, APauseMovesLastProgressAndAGroupChangeCancels) {
  Env env("https://relay.example");
  transfer::Registry registry(env.clock);
  auto o = env.MakeOptions();
  o.registry = &registry;
  auto client = NewWindowsClient(std::move(o));
  auto p = newRelayPull(Context::Background(), *client, env.Settings(), Item());
  ASSERT_TRUE(p);
  auto& pull = **p;
  pull.task = registry.Incoming(pull.meta);
  // Paused before wait is called, so that the waiter really blocks.
  ASSERT_TRUE(pull.task.Control("paused"));
  MonoTime before = pull.lastProgress;
  murvane::Status waited;
  Latch started;
  pull.waitStarted = [&] { started.Fire(); };
  std::thread waiter([&] { waited = pull.wait(Context::Background()); });
  // The clock may move only after wait has noted its start. Advancing earlier would leave the
  // pause measured as shorter than 120 s.
  ASSERT_TRUE(started.WaitFor(10s));
  env.clock.Advance(120s);
  ASSERT_TRUE(pull.task.Control("running"));
  // waited is written by the other thread, so it is read only after the join.
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().message();
  // Exact, because the time comes from the test's clock and moves only by Advance.
  EXPECT_EQ(pull.lastProgress - before, Duration(120s));

  env.Change([](config::Config& c) { c.GroupGeneration = 2; });
  // The task is running again, so this call doesn't block; it fails at the gate, where generation
  // 2 meets the item's 1.
  auto st = pull.wait(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrContextCanceled));
  EXPECT_FALSE(pull.ctx.Alive());
}

TEST(RelayPull, CleanupRemovesTheFileAndRemembersADelivery) {
  Env env("https://relay.example/");
  auto client = NewWindowsClient(env.MakeOptions());
  auto dir = std::filesystem::temp_directory_path() / ("relay-pull-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "relay-1.part").string();
  // A real descriptor, because cleanup closes the file before it removes the path.
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  {
    auto p = newRelayPull(Context::Background(), *client, env.Settings(), Item());
    ASSERT_TRUE(p);
    (*p)->file.emplace(fd, path);
    (*p)->path = path;
    (*p)->cleanup();
    EXPECT_FALSE(std::filesystem::exists(path));
    // Not delivered, so the file goes but the item isn't remembered.
    EXPECT_FALSE(client->pullCompleted(newPullKey("https://relay.example", "tok", Item())));
  }
  // A second record without a file: cleanup then has nothing to close or remove and only records
  // the delivery.
  auto p = newRelayPull(Context::Background(), *client, env.Settings(), Item());
  ASSERT_TRUE(p);
  (*p)->delivered = true;
  (*p)->cleanup();
  // The key ignores trailing "/" of the server.
  EXPECT_TRUE(client->pullCompleted(newPullKey("https://relay.example", "tok", Item())));
  // Another token hashes to another group, so the same item id is not taken for completed.
  EXPECT_FALSE(client->pullCompleted(newPullKey("https://relay.example", "other", Item())));
  std::filesystem::remove_all(dir);
}

TEST(CompletedPulls, The257thEntryDropsExpiredOnesThenCutsTo128) {
  Env env("https://relay.example");
  auto client = NewWindowsClient(env.MakeOptions());
  for (int i = 0; i < 200; ++i) {
    client->recordCompletedPull(
        newPullKey("https://relay.example", "tok", Item("old" + std::to_string(i))));
  }
  // Exactly the limit: an entry 600 s old already counts as expired.
  env.clock.Advance(600s);
  for (int i = 0; i < 56; ++i) {
    client->recordCompletedPull(
        newPullKey("https://relay.example", "tok", Item("new" + std::to_string(i))));
  }
  // 200 + 56 = 256 reaches the maximum without passing it, so the expired entries are still there.
  EXPECT_EQ(client->completedPulls(), 256u);
  client->recordCompletedPull(newPullKey("https://relay.example", "tok", Item("x")));
  EXPECT_EQ(client->completedPulls(), 57u);  // the 200 expired ones went

  // 57 + 200 = 257, so the last insert passes the maximum. None of these has expired, which leaves
  // the cut as the only way to shrink the table.
  for (int i = 0; i < 200; ++i) {
    client->recordCompletedPull(
        newPullKey("https://relay.example", "tok", Item("more" + std::to_string(i))));
  }
  EXPECT_LE(client->completedPulls(), 256u);
  EXPECT_GE(client->completedPulls(), 128u);
}

TEST(RefusedPulls, AnItemRefusedForGoodIsNotTakenAgainForADay) {
  Env env("https://relay.example");
  auto client = NewWindowsClient(env.MakeOptions());
  auto key = newPullKey("https://relay.example", "tok", Item());
  client->recordRefusedPull(key);
  // A blank record will do: admitPull stores its address and doesn't look inside.
  relayPull record;
  EXPECT_EQ(client->admitPull(key, &record), Client::Admission::Refused);
  // Another group's item of the same id is its own.
  EXPECT_EQ(client->admitPull(newPullKey("https://relay.example", "other", Item()), &record),
            Client::Admission::Entered);
  // One second short of the day the item is still refused; at exactly 24 h it isn't.
  env.clock.Advance(24h - 1s);
  EXPECT_TRUE(client->pullRefused(key));
  env.clock.Advance(1s);
  // Admission also erases the expired entry.
  EXPECT_EQ(client->admitPull(key, &record), Client::Admission::Entered);
  EXPECT_FALSE(client->pullRefused(key));
}

TEST(RefusedPulls, AFullMemoryKeepsTheLatest) {
  Env env("https://relay.example");
  auto client = NewWindowsClient(env.MakeOptions());
  auto key = [](int i) {
    return newPullKey("https://relay.example", "tok", Item(std::to_string(i)));
  };
  for (int i = 0; i < 257; ++i) {
    client->recordRefusedPull(key(i));
    // A second between entries gives each its own age, so which ones are oldest is certain.
    env.clock.Advance(1s);
  }
  EXPECT_FALSE(client->pullRefused(key(0)));
  // The 257th insert erases the 129 oldest, numbers 0 to 128, and keeps 129 to 256. Nothing here
  // is a day old, so age alone removes none.
  EXPECT_FALSE(client->pullRefused(key(128)));
  for (int i = 129; i < 257; ++i) {
    EXPECT_TRUE(client->pullRefused(key(i))) << i;
  }
}

}  // namespace
}  // namespace murvane::relay
