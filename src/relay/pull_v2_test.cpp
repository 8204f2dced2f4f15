// Chunked relay downloads against the stand-in as the relay server, with a
// real receive store and a fake clock: the exchanges, the retries and their
// pauses, publishing and the rounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "relay/download_test_env.h"

namespace murvane::relay {
namespace {

using namespace std::chrono_literals;
using testing::ChunkedItem;
using testing::Eventually;
using testing::Pattern;
using testing::Receiver;
using testing::V2Item;

// Checks for exactly 32 lowercase hex digits, so an empty string, a different length or uppercase
// letters fail.
bool IsHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A record driven directly, as run drives it. Its pauses between tries
// move the fake clock on by their length at once, and are recorded.
class Driven {
 public:
  // prepare: register the task and open the temporary file as a round
  // does (run does both itself).
  Driven(Receiver& rx, const protocol::TransferMeta& item, bool prepare = true) {
    protocol::TransferMeta m = item;
    m.GroupGeneration = 1;
    auto made = newRelayPull(Context::Background(), *rx.client, rx.env->Settings(), m);
    EXPECT_TRUE(made);
    pull = std::move(*made);
    // Tests that call fetch, reconcile or publish directly need both the task and the open file.
    // With prepare false they stay unset until run makes them.
    if (prepare) {
      pull->task = rx.registry.Incoming(m);
      auto temp = rx.aggregator->CreateRelayTemp();
      EXPECT_TRUE(temp);
      pull->path = temp->path();
      pull->file = std::move(*temp);
    }
    FakeClock* clock = &rx.env->clock;
    // The sleeper captures this, so a Driven must stay at its address for as long as the pull may
    // pause. The note is taken before the clock moves, which makes it the text shown during that
    // pause. The lock covers only the two vectors and is released before Advance. The context is
    // checked last, so a cancelled record gets an error here instead of going on to another try.
    pull->sleeper = [this, clock](const Context& c, Duration d) -> murvane::Status {
      {
        std::lock_guard lock(mu_);
        pauses.push_back(d);
        notes.push_back(pull->task.View().Note);
      }
      clock->Advance(d);
      if (auto e = c.Err()) {
        return Fail(*e);
      }
      return Ok();
    };
  }
  // Cancels before cleaning up. A test that runs the pull on its own thread must join that thread
  // first, since the record is destroyed right after this.
  ~Driven() {
    pull->cancel();
    pull->cleanup();
  }
  std::vector<Duration> Pauses() {
    std::lock_guard lock(mu_);
    return pauses;
  }

  std::unique_ptr<relayPull> pull;
  // Filled together with notes, so index i in both describes the same pause. The tests read them
  // without the lock only after fetch has returned or the runner has been joined.
  std::vector<Duration> pauses;
  std::vector<std::string> notes;

 private:
  std::mutex mu_;
};

// A sleeper that blocks until the context ends (the fake clock stays),
// telling the test once it does.
std::function<murvane::Status(const Context&, Duration)> Stall(std::atomic<bool>& stalled) {
  // The flag is held by reference and must outlive the last call of the sleeper, so the tests join
  // their runner while the flag is still in scope.
  return [&stalled](const Context& c, Duration d) {
    stalled = true;
    return c.SleepFor(d);
  };
}

// Compares the path exactly and without the query: an ack sent to "/ack?next=1" counts under
// "/ack", while "/chunk/1" does not count under the item's base path.
size_t Count(Receiver& rx, const std::string& path, const std::string& method = "GET") {
  size_t n = 0;
  for (const auto& r : rx.server->Log()) {
    n += r.path == path && r.method == method;
  }
  return n;
}

TEST(PullV2, FourChunksLandWithOnePullIDAndTheLastAckAfterDelivery) {
  Receiver rx;
  // 1572865 is 3 * 524288 + 1, so chunks 0 to 2 are full and chunk 3 holds a single byte.
  auto item = V2Item(1572865);
  std::string content = Pattern(size_t(item.size));
  ChunkedItem relay(*rx.server, item, content);
  // A live task keeps finished ones in the registry's snapshot.
  auto other = rx.registry.BeginForPeer("keep", 0, 1, "x", "X", 1, false, "X", "pc-1");
  std::atomic<bool> landedBeforeFinalAck{false};
  std::mutex mu;
  std::vector<int64_t> progress;
  // Looks at the receiver at the moment an ack arrives. For next=4, the last one, the file must
  // already be in the receive folder. For earlier acks the task's byte count is noted and checked
  // after the pull.
  relay.onAck = [&](int64_t next) {
    if (next == 4) {
      landedBeforeFinalAck = rx.Received().count("a.bin") == 1;
    }
    if (next < 4) {
      std::lock_guard lock(mu);
      progress.push_back(rx.TaskView("b1:0").Bytes);
    }
  };
  rx.client->pullTransfer(Context::Background(), rx.env->Settings(), item);
  // Before the last ack the shown progress moves by whole chunks only, so each noted value is a
  // multiple of the chunk size. How many early acks arrive is left open.
  for (int64_t bytes : progress) {
    EXPECT_EQ(bytes % kRelayChunkBytes, 0) << bytes;
  }

  EXPECT_EQ(rx.Received(), (std::map<std::string, std::string>{{"a.bin", content}}));
  EXPECT_TRUE(landedBeforeFinalAck);
  EXPECT_EQ(rx.RelayTemps(), 0);
  auto log = rx.Requests(relay.Base());
  // The least possible is one status request, four chunks and the last ack, which makes six. Acks
  // sent in between come on top. The check also guards the use of log[1] below.
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log.front().path, relay.Base() + "/status");
  // The opening status request carries no pull ID. The ID first appears on the second request, and
  // every later one must repeat it.
  EXPECT_EQ(log.front().headers.Value("X-Murvane-Pull-Id"), "");
  EXPECT_EQ(log.front().headers.Value("Authorization"), "Bearer tok");
  std::string pullID = log[1].headers.Value("X-Murvane-Pull-Id");
  EXPECT_TRUE(IsHex32(pullID)) << pullID;
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].headers.Value("X-Murvane-Pull-Id"), pullID) << log[i].target;
  }
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(Count(rx, relay.Base() + "/chunk/" + std::to_string(n)), 1u);
  }
  EXPECT_EQ(log.back().method, "POST");
  // next names the first chunk still wanted, so 4 acknowledges chunks 0 to 3.
  EXPECT_EQ(log.back().target, relay.Base() + "/ack?next=4");
  EXPECT_EQ(relay.Next(), 4);
  auto view = rx.TaskView("b1:0");
  EXPECT_EQ(view.State, "done");
  EXPECT_EQ(view.Bytes, item.size);
}

TEST(PullV2, OneChunkIsAcknowledgedOnlyOnceDelivered) {
  Receiver rx;
  auto item = V2Item(1000);
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  rx.client->pullTransfer(Context::Background(), rx.env->Settings(), item);
  std::vector<std::string> acks;
  for (const auto& r : rx.Requests(relay.Base() + "/ack")) {
    acks.push_back(r.target);
  }
  // The only chunk is also the last one, so its ack is held back until delivery and no earlier ack
  // may show up in the log.
  EXPECT_EQ(acks, std::vector<std::string>{relay.Base() + "/ack?next=1"});
  EXPECT_EQ(rx.Received().size(), 1u);
}

TEST(PullV2, AChunkNotYetUploadedIsAskedForAgainWithGrowingPauses) {
  Receiver rx;
  auto item = V2Item(1000);
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  // Seven 204 answers are used up first and the eighth request gets the real chunk, which gives
  // seven pauses and eight requests.
  relay.OverrideChunk(0, std::vector<standin::Answer>(7, standin::Answer{.status = 204}));
  Driven d(rx, item);
  auto st = d.pull->fetch(d.pull->ctx);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(d.notes.empty());
  EXPECT_EQ(d.notes.back(), "等待发送端上传分块");
  // The pause doubles from 250 ms up to 4 s. The next doubling would be 8 s and is capped at 5 s.
  // Together they take 17.75 s, well within the 90 s window.
  std::vector<Duration> want = {250ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
  EXPECT_EQ(d.pauses, want);
  // written counts chunks, not bytes.
  EXPECT_EQ(d.pull->written, 1);
  EXPECT_EQ(Count(rx, relay.Base() + "/chunk/0"), 8u);
}

TEST(PullV2, AnInterruptedChunkIsFetchedAgainAloneAndTheOthersKept) {
  Receiver rx;
  auto item = V2Item(2 * kRelayChunkBytes);
  std::string content = Pattern(size_t(item.size));
  ChunkedItem relay(*rx.server, item, content);
  // Only the first request for chunk 1 gets the 503. Chunk 0 is already in the temporary file by
  // then and must not be asked for again.
  relay.OverrideChunk(1, {standin::Answer{.status = 503}});
  Driven d(rx, item);
  auto st = d.pull->fetch(d.pull->ctx);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(d.notes, std::vector<std::string>{"分块下载中断，正在重试"});
  EXPECT_EQ(Count(rx, relay.Base() + "/chunk/0"), 1u);
  EXPECT_EQ(Count(rx, relay.Base() + "/chunk/1"), 2u);
  EXPECT_EQ(d.pull->written, 2);
}

TEST(PullV2, BadChunksEndTheFetchWithTheirText) {
  struct Case {
    std::string name;
    std::function<standin::Answer(const std::string& data)> answer;
    std::string text;
    bool transient;
  };
  // The messages number chunks from 1, so chunk/0 is reported as the first. A wrong or missing
  // digest is a final error, while a wrong length or a broken read counts as waiting and may be
  // tried again. The short and cut answers carry no digest either, yet report an unfinished read:
  // completeness is judged before the digest.
  const std::vector<Case> cases = {
      {"wrong digest",
       [](const std::string& data) {
         return standin::Answer{.headers = {{"X-Murvane-SHA256", std::string(64, '0')}},
                                .body = data};
       },
       "第 1 块 SHA-256 校验失败", false},
      {"no digest", [](const std::string& data) { return standin::Answer{.body = data}; },
       "第 1 块 SHA-256 校验失败", false},
      {"one byte extra",
       [](const std::string& data) {
         // The digest matches the data without the extra byte, so the length is what has to give
         // the chunk away.
         return standin::Answer{.headers = {{"X-Murvane-SHA256", HexEncode(Sha256(data))}},
                                .body = data + "x"};
       },
       "等待网络或发送端：第 1 块长度不符", true},
      {"short", [](const std::string& data) { return standin::Answer{.body = data.substr(1)}; },
       "等待网络或发送端：第 1 块未读完：", true},
      {"cut",
       [](const std::string& data) { return standin::Answer{.body = data, .closeAfter = 10}; },
       "等待网络或发送端：第 1 块未读完：", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx;
    auto item = V2Item(1000);
    std::string content = Pattern(1000);
    ChunkedItem relay(*rx.server, item, content);
    relay.OverrideChunk(0, {c.answer(content)});
    Driven d(rx, item);
    // No time for a second try: the chunk's own error comes back.
    d.pull->retryWindow = 100ms;
    // The first pause would be 250 ms, longer than the 100 ms window, so fetch gives up after one
    // request.
    auto st = d.pull->fetch(d.pull->ctx);
    ASSERT_FALSE(st);
    // Only the start of the text is compared, because some messages go on with the details of the
    // read error. A rejected chunk must also leave written at 0.
    EXPECT_EQ(st.error().message().rfind(c.text, 0), 0u) << st.error().message();
    EXPECT_EQ(st.error().Is(errRelayWaiting), c.transient);
    EXPECT_EQ(d.pull->written, 0);
  }
}

TEST(PullV2, ReceiptsThatContradictTheLocalStateEndTheSession) {
  struct Case {
    std::string name;
    std::string doc;
    bool ack;
    std::string text;
  };
  // Left without its closing brace so that each case can add its own fields and close the object.
  const std::string head = R"({"ok":true,"mode":"stream","transfer_id":"t1","chunk_size":524288)";
  // The record is fresh, with nothing written, so next=1 claims a chunk it never stored. A missing
  // next is refused, not read as 0. An unreadable receipt says nothing about the session, so it
  // alone counts as waiting.
  const std::vector<Case> cases = {
      {"next beyond written", head + R"(,"next":1,"done":false})", false,
       "中转会话无效，请重新发送：本地断点与中转回执不符"},
      {"no next", head + "}", false, "中转会话无效，请重新发送：本地断点与中转回执不符"},
      {"another item",
       R"({"ok":true,"mode":"stream","transfer_id":"t2","chunk_size":524288,"next":0})", false,
       "中转会话无效，请重新发送：本地断点与中转回执不符"},
      {"done before delivery", head + R"(,"next":0,"done":true})", false,
       "中转会话无效，请重新发送：本地断点与中转回执不符"},
      {"not JSON", "<html>", false, "等待网络或发送端：读取中转回执失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx;
    auto item = V2Item(2 * kRelayChunkBytes);
    ChunkedItem relay(*rx.server, item, Pattern(size_t(item.size)));
    relay.OverrideStatus(standin::Answer{.body = c.doc});
    Driven d(rx, item);
    // With false, reconcile asks for the status, which is the answer overridden above. With true
    // it sends an ack, as the next test does.
    auto st = d.pull->reconcile(d.pull->ctx, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.text, 0), 0u) << st.error().message();
  }
}

TEST(PullV2, AnAckTheServerHasNotTakenIsWaitedFor) {
  Receiver rx;
  auto item = V2Item(2 * kRelayChunkBytes);
  ChunkedItem relay(*rx.server, item, Pattern(size_t(item.size)));
  // The first ack is answered with next=0 although one chunk is written. A server that is behind
  // is waited for, whereas one that is ahead of the local file ends the session.
  relay.AnswerAcksWith({0});
  Driven d(rx, item);
  // Set by hand to stand for a stored chunk 0, so that reconcile can be tried without a fetch.
  d.pull->written = 1;
  auto st = d.pull->reconcile(d.pull->ctx, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "等待网络或发送端：等待中转确认");
  EXPECT_TRUE(st.error().Is(errRelayWaiting));
  ASSERT_TRUE(d.pull->reconcile(d.pull->ctx, true));
  EXPECT_EQ(d.pull->confirmed, 1);
  EXPECT_EQ(d.pull->task.View().Bytes, kRelayChunkBytes);
}

TEST(PullV2, AChangedTemporaryFileFailsPublishing) {
  Receiver rx;
  auto item = V2Item(1000);
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  Driven d(rx, item);
  ASSERT_TRUE(d.pull->fetch(d.pull->ctx));
  // A second descriptor without O_TRUNC changes one byte and leaves the length at 1000, so only a
  // check of the content can notice. This relies on the pattern not having 0xff at offset 500.
  int fd = ::open(d.pull->path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "\xff", 1, 500), 1);
  ::close(fd);
  // The chunk passed its digest when it was fetched, so publish has to check the file again to see
  // the change. Nothing may reach the receive folder.
  auto st = d.pull->publish(d.pull->ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "中转会话无效，请重新发送：本地临时文件校验失败");
  EXPECT_TRUE(rx.Received().empty());
}

TEST(PullV2, APauseDoesNotCountAgainstTheRetryWindow) {
  Receiver rx;
  auto item = V2Item(1000);
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  // The one 204 forces a retry after the pause. If the 120 s spent paused counted, the 90 s window
  // would be over by then and fetch would fail.
  relay.OverrideChunk(0, {standin::Answer{.status = 204}});
  Driven d(rx, item);
  ASSERT_TRUE(d.pull->task.Control("paused"));
  std::atomic<bool> held{false};
  // Called once the fetch starts to wait on the pause. Moving the clock before that would add no
  // paused time and the test would prove nothing.
  d.pull->waitStarted = [&] { held = true; };
  std::thread resumer([&] {
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    // Let the fetch block on the pause, then keep it paused for 120 s.
    rx.env->clock.Advance(120s);
    (void)d.pull->task.Control("running");
  });
  auto st = d.pull->fetch(d.pull->ctx);
  resumer.join();
  ASSERT_TRUE(st) << st.error().message();
  // The user's pause does not go through the sleeper, so only the wait after the 204 is recorded.
  EXPECT_EQ(d.pauses, std::vector<Duration>{250ms});
}

// Rounds: run against the stand-in, one record as the download entry makes.
class Rounds : public ::testing::Test {
 protected:
  // Leaves the task and the temporary file to run, so a test may use pull->task only once run has
  // got that far. The record works with the fixture's client and must not outlive the fixture.
  std::unique_ptr<relayPull> Record(const protocol::TransferMeta& item) {
    protocol::TransferMeta m = item;
    m.GroupGeneration = 1;
    auto made = newRelayPull(Context::Background(), *rx.client, rx.env->Settings(), m);
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // The fixture is built anew for each test, so no log, registry entry or temporary file carries
  // over.
  Receiver rx;
};

TEST_F(Rounds, AGoneItemEndsCancelled) {
  auto item = V2Item(1000);
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  relay.OverrideStatus(standin::Answer{.status = 410});
  auto pull = Record(item);
  pull->run();
  EXPECT_EQ(pull->task.State(), "cancelled");
  // A 410 means the server has already dropped the item, so there is no session left to delete.
  EXPECT_EQ(Count(rx, relay.Base(), "DELETE"), 0u);
}

TEST_F(Rounds, AUserCancelDeletesTheServerSessionAndTheTemporaryFile) {
  auto item = V2Item(2 * kRelayChunkBytes);
  ChunkedItem relay(*rx.server, item, Pattern(size_t(item.size)));
  // Chunk 0 arrives normally and chunk 1 stays unavailable, so the run stops in its first pause
  // with a partly filled temporary file on disk.
  relay.OverrideChunk(1, std::vector<standin::Answer>(100, standin::Answer{.status = 204}));
  auto pull = Record(item);
  std::atomic<bool> pausing{false};
  pull->sleeper = Stall(pausing);
  std::thread runner([&] { pull->run(); });
  ASSERT_TRUE(Eventually([&] { return pausing.load(); }));
  EXPECT_EQ(rx.RelayTemps(), 1);
  // The fake clock stands still, so nothing but this cancel can end the pause. The task exists by
  // now, since run registers it before it fetches.
  ASSERT_TRUE(pull->task.Control("cancelled"));
  runner.join();
  EXPECT_EQ(Count(rx, relay.Base(), "DELETE"), 1u);
  EXPECT_EQ(rx.RelayTemps(), 0);
  EXPECT_TRUE(rx.Received().empty());
}

TEST_F(Rounds, ChangedSettingsEndTheDownloadWithoutRetry) {
  // The trailing slash shows that the server address is compared as text: even a change that small
  // ends the download.
  const std::vector<std::pair<std::string, std::function<void(config::Config&)>>> changes = {
      {"token", [](config::Config& c) { c.Token = "other"; }},
      {"trailing slash", [](config::Config& c) { c.ServerURL += "/"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Each case gets its own receiver, because the settings are changed and must not leak into the
    // next case.
    Receiver fresh;
    auto item = V2Item(1000);
    ChunkedItem relay(*fresh.server, item, Pattern(1000));
    relay.OverrideChunk(0, std::vector<standin::Answer>(100, standin::Answer{.status = 204}));
    protocol::TransferMeta m = item;
    m.GroupGeneration = 1;
    auto pull =
        std::move(*newRelayPull(Context::Background(), *fresh.client, fresh.env->Settings(), m));
    std::atomic<bool> pausing{false};
    pull->sleeper = Stall(pausing);
    std::thread runner([&] { pull->run(); });
    ASSERT_TRUE(Eventually([&] { return pausing.load(); }));
    // The change has to come first, as the settings handed to cancelRefusedPulls are read again
    // afterwards and decide which pulls end.
    fresh.env->Change(change);
    fresh.client->cancelRefusedPulls(fresh.env->Settings());
    runner.join();
    auto view = pull->task.View();
    EXPECT_EQ(view.State, "failed");
    EXPECT_EQ(view.Note, "公网配置已更改或中转已关闭");
    // No retry is offered, so the temporary file goes too. A failure that can be retried keeps it,
    // as the next test shows.
    EXPECT_FALSE(view.Retryable);
    EXPECT_EQ(fresh.RelayTemps(), 0);
  }
}

TEST_F(Rounds, ABadChunkOffersARetryThatContinuesWithTheSameFile) {
  auto item = V2Item(2 * kRelayChunkBytes);
  std::string content = Pattern(size_t(item.size));
  ChunkedItem relay(*rx.server, item, content);
  // The bytes of the second chunk are right but the digest header is missing, which is enough to
  // refuse it. The override serves one request, so the retry gets the proper answer.
  relay.OverrideChunk(1, {standin::Answer{.body = content.substr(size_t(kRelayChunkBytes))}});
  auto pull = Record(item);
  // While the round waits for the user it says so (its download slot is
  // lent meanwhile), and again when it goes on.
  std::mutex mu;
  std::vector<bool> waits;
  pull->awaitingUser = [&](bool waiting) {
    std::lock_guard lock(mu);
    waits.push_back(waiting);
  };
  std::thread runner([&] { pull->run(); });
  // Watched through the registry: the record's task belongs to its run.
  ASSERT_TRUE(Eventually([&] { return rx.TaskView("b1:0").State == "failed"; }));
  auto view = rx.TaskView("b1:0");
  EXPECT_EQ(view.Note, "第 2 块 SHA-256 校验失败");
  EXPECT_TRUE(view.Retryable);
  // The file stays while the user decides, because the retry continues from the chunks already in
  // it.
  EXPECT_EQ(rx.RelayTemps(), 1);
  // The failed state can be seen before the callback has run, so the test waits for the callback
  // as well before it answers.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return waits == std::vector<bool>{true};
  }));
  // The failure ID ties the answer to this failure of the task.
  ASSERT_TRUE(rx.registry.ResolveFailure(view.ID, view.FailureID, "retry"));
  runner.join();
  EXPECT_EQ(waits, (std::vector<bool>{true, false}));
  EXPECT_EQ(rx.Received(), (std::map<std::string, std::string>{{"a.bin", content}}));
  // Chunk 0 was requested once over both attempts, which shows that the retry did not start from
  // the beginning.
  EXPECT_EQ(Count(rx, relay.Base() + "/chunk/0"), 1u);
  EXPECT_EQ(Count(rx, relay.Base() + "/chunk/1"), 2u);
  EXPECT_EQ(rx.RelayTemps(), 0);
}

TEST_F(Rounds, NinetySecondsWithoutProgressFailWithARetry) {
  auto item = V2Item(1000);
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  // Far more 204 answers than 90 s of pauses can use up, so the chunk never arrives during the
  // test.
  relay.OverrideChunk(0, std::vector<standin::Answer>(1000, standin::Answer{.status = 204}));
  // run registers the task and opens the file itself, hence prepare is false. The recording
  // sleeper moves the clock, so the 90 s pass without real waiting.
  Driven d(rx, item, false);
  MonoTime start = rx.env->clock.Monotonic();
  std::thread runner([&] { d.pull->run(); });
  ASSERT_TRUE(Eventually([&] { return rx.TaskView("b1:0").State == "failed"; }));
  auto failed = rx.TaskView("b1:0");
  Duration waited = rx.env->clock.Monotonic() - start;
  // After a failure with a retry, run goes on waiting for the user. Without the cancel the join
  // would not return.
  d.pull->cancel();
  runner.join();
  EXPECT_TRUE(failed.Retryable);
  EXPECT_EQ(failed.Note, "等待网络或发送端");
  EXPECT_GE(waited, Duration(90s));
  // The window can be overrun by the pause that crosses its end. Chunk pauses reach 5 s, and the
  // bound leaves 6 s.
  EXPECT_LT(waited, Duration(96s));
  // Automatic retries went on meanwhile, the round's own pauses among them.
  auto notes = d.notes;
  EXPECT_NE(std::find(notes.begin(), notes.end(), "等待网络或发送端，正在自动重试"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "等待发送端上传分块"), notes.end());
}

TEST_F(Rounds, TheStoreRefusingFailsWithItsTextAndARetry) {
  auto item = V2Item(1000);
  ChunkedItem relay(*rx.server, item, Pattern(1000));
  // The receive folder cannot be made: a file stands in its place.
  std::string blocker = (rx.dir.path() / "Received").string();
  // The download itself succeeds, so the failure comes from publishing, when the store needs the
  // folder.
  ASSERT_TRUE(WriteFileAtomic(blocker, "x", 0600));
  auto pull = Record(item);
  std::thread runner([&] { pull->run(); });
  // Watched through the registry: the record's task belongs to its run.
  ASSERT_TRUE(Eventually([&] { return rx.TaskView("b1:0").State == "failed"; }));
  auto view = rx.TaskView("b1:0");
  EXPECT_TRUE(view.Retryable);
  // The text comes from the store, so the test only asks that there is one.
  EXPECT_FALSE(view.Note.empty());
  EXPECT_EQ(rx.RelayTemps(), 1);
  // Until here the temporary file was kept for a retry. The cancel gives that up, and run must
  // have removed the file by the time it returns.
  pull->cancel();
  runner.join();
  EXPECT_EQ(rx.RelayTemps(), 0);
  // The only chunk is acknowledged after delivery, and delivery never happened, so the server must
  // not have seen an ack.
  EXPECT_EQ(Count(rx, relay.Base() + "/ack", "POST"), 0u);
}

}  // namespace
}  // namespace murvane::relay
