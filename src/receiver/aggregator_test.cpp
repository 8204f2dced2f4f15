/*
 * Drives an Aggregator through its ingest methods on a hand-moved clock and compares delivery
 * events, receive folder and staging folder with what went in. A test adjusts Options() or
 * config_, calls Make() to get agg_, pushes items and then moves time with Advance() so that flush
 * timers fire. Complete batches, one-item batches and immediate mode need no time to pass, because
 * the push itself delivers; partial batches show up once their timeout is reached.
 * ExpectNothingStaged() closes several tests, since refused, repeated and published bodies alike
 * must be gone from staging.
 */
#include "receiver/aggregator.h"

#include <regex>

#include <gtest/gtest.h>

#include "receiver/test_util.h"

namespace murvane::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ChunkReader;
using testing::Names;
using testing::ReadText;

class AggregatorTest : public testing::AggregatorFixture {
 protected:
  // Only the lease is left in the run folder: nothing staged was kept.
  void ExpectNothingStaged() {
    EXPECT_EQ(Names(staging_->Root()), std::set<std::string>{kLeaseFileName});
  }
};

// The batch has a total of 1, so the first push delivers it at once. Its index, digest and kind
// stay in the batch record, and both later copies are matched against them.
TEST_F(AggregatorTest, RepeatCreatesNoSecondFileAndOneDelivery) {
  int duplicates = 0;
  auto o = Options();
  o.onDuplicate = [&](const protocol::TransferMeta&) { ++duplicates; };
  Make(o);
  auto meta = Meta("b1", 0, 1, "file", "plan.txt");
  auto first = Push(meta, "body");
  ASSERT_TRUE(first) << first.status.error().message();
  auto again = Push(meta, "body");
  ASSERT_TRUE(again) << again.status.error().message();
  // A repeat succeeds and reports its full body length, as a first transfer would.
  EXPECT_EQ(again.bytes, 4);
  // The same item handed over as a finished file: the file is deleted.
  std::string cached = CachedFile("body");
  ASSERT_TRUE(agg_->IngestCachedFile(meta, cached, 4));
  EXPECT_FALSE(fs::exists(cached));

  // One call for the streamed repeat and one for the cached file; the first push was no repeat and
  // is not counted.
  EXPECT_EQ(duplicates, 2);
  EXPECT_EQ(Names(receive_dir_), std::set<std::string>{"plan.txt"});
  EXPECT_EQ(Events().size(), 1u);
  ExpectNothingStaged();
}

// Item 0 of a batch of 3 is on record, and each later push differs from it in one respect:
// content, kind or total. The total is compared ahead of the index, so item 1 announced with total
// 4 is refused although index 1 is still free.
TEST_F(AggregatorTest, BatchConflicts) {
  Make();
  ASSERT_TRUE(Push(Meta("b", 0, 3), "zero"));
  auto other_content = Push(Meta("b", 0, 3), "ZERO");
  ASSERT_FALSE(other_content);
  EXPECT_EQ(other_content.status.error().message(), "批次同一序号的内容不一致");
  // The body is the same as the recorded one, so the digests agree and the kind alone makes this a
  // conflict.
  auto other_kind = Push(Meta("b", 0, 3, "video"), "zero");
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.status.error().message(), "批次同一序号的内容不一致");
  auto other_total = Push(Meta("b", 1, 4), "one");
  ASSERT_FALSE(other_total);
  EXPECT_EQ(other_total.status.error().message(), "批次总数不一致");
  // Failed items leave no trace: the right item 1 is still taken.
  ASSERT_TRUE(Push(Meta("b", 1, 3), "one"));
  EXPECT_EQ(Names(receive_dir_), (std::set<std::string>{"item0.bin", "item1.bin"}));
  ExpectNothingStaged();
}

// The third push brings the waiting items to the total of 3, so delivery needs no Advance(). Items
// wait in arrival order 2, 0, 1, while the event has to list them by index.
TEST_F(AggregatorTest, ArrivalOrderTwoZeroOneDeliversInIndexOrder) {
  Make();
  std::vector<std::string> published;
  for (int64_t index : {2, 0, 1}) {
    // The name follows the index, 'a' + 2 giving c.txt, so sorted paths and sorted transfer ids
    // can be checked against each other.
    auto meta =
        Meta("b", index, 3, "file", std::string(1, static_cast<char>('a' + index)) + ".txt");
    ASSERT_TRUE(Push(meta, "body " + std::to_string(index)));
  }
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const DeliveryEvent& ev = events[0];
  std::vector<std::string> want = {(receive_dir_ / "a.txt").string(),
                                   (receive_dir_ / "b.txt").string(),
                                   (receive_dir_ / "c.txt").string()};
  EXPECT_EQ(ev.Paths, want);
  EXPECT_EQ(ev.TransferIDs, (std::vector<std::string>{"b-0", "b-1", "b-2"}));
  EXPECT_EQ(ev.WrittenAs, "files");
  EXPECT_FALSE(ev.Partial);
  EXPECT_EQ(ev.Count, 3);
  EXPECT_EQ(ev.Kind, "file");
  EXPECT_EQ(ReadText(want[2]), "body 2");
  auto content = clip_->Read();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Files, want);
  // The hash of the written content must be known to the echo guard, or the clipboard write could
  // be taken for a new local copy.
  EXPECT_TRUE(guard_.IsSuppressed(content->Hash));
}

// Each new item restarts the 15 s timeout. Item 2 arrives at 10 s and moves the flush from 15 s to
// 25 s, so nothing is delivered at 24 s and both items go out at 25 s.
TEST_F(AggregatorTest, MissingItemFlushesThePartAfterQuiet) {
  Make();
  ASSERT_TRUE(Push(Meta("b", 0, 3), "zero"));
  Advance(10s);
  ASSERT_TRUE(Push(Meta("b", 2, 3), "two"));
  Advance(14s);
  EXPECT_TRUE(Events().empty());
  Advance(1s);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Partial);
  EXPECT_EQ(events[0].TransferIDs, (std::vector<std::string>{"b-0", "b-2"}));

  // The late item is recorded and delivered alone, again as partial.
  ASSERT_TRUE(Push(Meta("b", 1, 3), "one"));
  Advance(15s);
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].Partial);
  EXPECT_EQ(events[1].TransferIDs, std::vector<std::string>{"b-1"});
  // A repeat of a delivered item is still recognised.
  ASSERT_TRUE(Push(Meta("b", 0, 3), "zero"));
  // A repeat returns before any timer is armed, so even an hour later there is no third event.
  Advance(1h);
  EXPECT_EQ(Events().size(), 2u);
}

// In this mode an item never joins the waiting list: each goes out alone and is not marked
// partial, although the batch announces 3. Repeats are recognised before the mode is looked at, so
// the fourth push adds no event.
TEST_F(AggregatorTest, ImmediateModeDeliversEachItem) {
  config_.Update([](config::Config& c) { c.BatchMode = "immediate"; });
  Make();
  for (int64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(Push(Meta("b", i, 3), "body" + std::to_string(i)));
  }
  ASSERT_TRUE(Push(Meta("b", 1, 3), "body1"));  // a repeat
  Advance(1h);
  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].TransferIDs, std::vector<std::string>{"b-" + std::to_string(i)});
    EXPECT_FALSE(events[i].Partial);
  }
}

// Both items wait under generation 0. Raising it to 1 drops that batch with its timer, so no event
// follows, and an item still stamped 0 no longer matches the configuration.
TEST_F(AggregatorTest, GroupChangeDropsWaitingItems) {
  Make();
  auto meta = Meta("b", 0, 3);
  meta.GroupGeneration = 0;  // stamped by a channel when its transfer began
  ASSERT_TRUE(Push(meta, "zero"));
  ASSERT_TRUE(Push(Meta("b", 1, 3), "one"));
  agg_->GroupChanged(config_.Update([](config::Config& c) { c.GroupGeneration = 1; }));
  Advance(1h);
  EXPECT_TRUE(Events().empty());
  // Their files stay in the receive folder.
  EXPECT_EQ(Names(receive_dir_), (std::set<std::string>{"item0.bin", "item1.bin"}));
  // The rest of the old transfer is refused.
  auto late = Meta("b", 2, 3);
  late.GroupGeneration = 0;
  auto refused = Push(late, "two");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.status.error().Is(ErrGroupChanged));
  EXPECT_EQ(refused.status.error().message(), "接收期间设备组已变更");
}

// An open receive makes the flush re-arm itself for the same 15 s instead of delivering. Eight
// rounds, 120 s in all, pass without an event; the first flush after end() delivers item 0 as
// partial.
TEST_F(AggregatorTest, OpenReceiveKeepsTheBatchFromFlushing) {
  Make();
  ASSERT_TRUE(Push(Meta("b", 0, 2), "zero"));
  auto receiving = Meta("b", 1, 2);
  // The generation is part of the batch key, so it must equal that of the waiting batch for the
  // flush to find this receive.
  receiving.GroupGeneration = 0;
  EndFunc end = agg_->BeginReceive(receiving);
  for (int i = 0; i < 8; ++i) {
    Advance(15s);
  }
  EXPECT_TRUE(Events().empty());
  end();
  end();  // a second call changes nothing
  Advance(15s);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].Partial);
}

// The callback is asked again at each flush. It holds the batch back at 15 s and 30 s; once it
// answers false, the flush at 45 s delivers.
TEST_F(AggregatorTest, BatchActiveKeepsTheBatchOpen) {
  // Atomic because flushes go through the executor and may ask from another thread.
  std::atomic<bool> active{true};
  auto o = Options();
  o.batchActive = [&](const std::string& peer, const std::string& batch) {
    return active.load() && peer == "phone-1" && batch == "b";
  };
  Make(o);
  ASSERT_TRUE(Push(Meta("b", 0, 2), "zero"));
  Advance(15s);
  Advance(15s);
  EXPECT_TRUE(Events().empty());
  active = false;
  Advance(15s);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(AggregatorTest, CloseTwiceStopsEveryTimer) {
  Make();
  ASSERT_TRUE(Push(Meta("b", 0, 2), "zero"));
  agg_->Close();
  agg_->Close();
  // Zero covers the upkeep's own timer as well as the flush timer of batch b.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  Advance(1h);
  EXPECT_TRUE(Events().empty());
  auto after = Push(Meta("c", 0, 1), "late");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.status.error().message(), "接收器已关闭");
  ExpectNothingStaged();
}

// Valid indexes run from 0 to total - 1, with a total of 0 treated as 1. Index 3 of 3 is the first
// one beyond the end.
TEST_F(AggregatorTest, AdmissionOfIndexAndTotal) {
  Make();
  struct Case {
    int64_t index;
    int64_t total;
    bool ok;
  };
  for (const Case& c :
       {Case{0, 0, true}, Case{1, 1, false}, Case{-1, 2, false}, Case{3, 3, false}}) {
    // Each case gets its own batch id, such as adm00 or adm33, so that no case meets the record of
    // another.
    auto meta = Meta("adm" + std::to_string(c.index) + std::to_string(c.total), c.index, c.total);
    auto taken = Push(meta, "x");
    EXPECT_EQ(taken.status.has_value(), c.ok) << c.index << "/" << c.total;
    if (!c.ok) {
      EXPECT_EQ(taken.status.error().message(), "批次序号无效");
    }
  }
  // Total 0 counts as a one-item batch and is delivered at once.
  EXPECT_EQ(Events().size(), 1u);
  ExpectNothingStaged();
  // An empty batch id gets one of its own.
  auto unnamed = Meta("", 0, 1);
  ASSERT_TRUE(Push(unnamed, "y"));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // The clock stands still between the push and this line, so the generated id can be computed
  // exactly.
  EXPECT_EQ(events[1].BatchID, "b_" + std::to_string(UnixNanos(clock_.Now())));
}

// The limit is inclusive: 16,777,216 bytes pass and one more byte is refused. Only the first text
// is delivered.
TEST_F(AggregatorTest, TextSizeLimit) {
  Make();
  std::string text(kMaxTextBytes, 'a');
  auto exact = Push(Meta("t1", 0, 1, "text"), text);
  ASSERT_TRUE(exact) << exact.status.error().message();
  EXPECT_EQ(exact.bytes, kMaxTextBytes);
  auto over = Push(Meta("t2", 0, 1, "text"), text + "b");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.status.error().message(), "text payload exceeds 16777216 bytes");
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(AggregatorTest, TextFilesInTheReceiveFolder) {
  Make();
  // A text in a larger batch lands under its name, or as clipboard.txt.
  ASSERT_TRUE(Push(Meta("m", 0, 3, "text", "note.txt"), "named"));
  auto unnamed = Meta("m", 1, 3, "text");
  unnamed.filename.clear();
  ASSERT_TRUE(Push(unnamed, "unnamed"));
  // Two of three items are enough here, because a file is published when its item is recorded and
  // not when the batch is delivered.
  EXPECT_EQ(ReadText(receive_dir_ / "note.txt"), "named");
  EXPECT_EQ(ReadText(receive_dir_ / "clipboard.txt"), "unnamed");

  // A single text is kept in memory unless the clipboard is off.
  ASSERT_TRUE(Push(Meta("s1", 0, 1, "text"), "in memory"));
  EXPECT_EQ(Names(receive_dir_).size(), 2u);
  // The configuration is read anew for each item, so the change takes effect without building
  // another aggregator.
  config_.Update([](config::Config& c) { c.DisableClipboardWrite = true; });
  ASSERT_TRUE(Push(Meta("s2", 0, 1, "text"), "saved"));
  std::set<std::string> names = Names(receive_dir_);
  names.erase("note.txt");
  names.erase("clipboard.txt");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(*names.begin(), std::regex(R"(Murvane-\d{8}-\d{6}\.txt)")))
      << *names.begin();
  EXPECT_EQ(ReadText(receive_dir_ / *names.begin()), "saved");
}

TEST_F(AggregatorTest, FailedStreamLeavesNothingAndCountsWhatWasRead) {
  Make();
  // The stream breaks at 1,000,000 bytes, inside the second 512 KiB block (524,288 + 475,712), so
  // bytes of a partly filled block must be counted too.
  ChunkReader broken(std::string(2'000'000, 'x'), 7000, 1'000'000);
  auto taken = agg_->Ingest(Meta("b", 0, 1), broken);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.bytes, 1'000'000);
  EXPECT_EQ(taken.status.error().message(), "connection reset");
  ExpectNothingStaged();
  EXPECT_TRUE(Events().empty());
}

// A file handed over by path stays with the caller while ingestion fails and is taken over once it
// succeeds. That is why the same cached file can be offered three times here.
TEST_F(AggregatorTest, HandedOverFiles) {
  Make();
  // Neither argument shapes the path: the "../" does not lead out of the staging root, and the
  // name starts with incoming-.
  auto created = agg_->CreateCacheFile("ignored batch", "../ignored.txt");
  ASSERT_TRUE(created);
  EXPECT_EQ(fs::path(created->path()).parent_path(), staging_->Root());
  EXPECT_TRUE(fs::path(created->path()).filename().string().starts_with("incoming-"));
  EXPECT_EQ(fs::file_size(created->path()), 0u);
  ASSERT_TRUE(created->Close());

  std::string cached = CachedFile("hello");
  auto wrong = agg_->IngestCachedFile(Meta("c", 0, 1), cached, 6);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "接收文件大小不符，预期 6 字节");
  EXPECT_TRUE(fs::exists(cached));  // still the caller's

  auto relay = agg_->CreateRelayTemp();
  ASSERT_TRUE(relay);
  EXPECT_TRUE(fs::path(relay->path()).filename().string().starts_with("relay-"));
  ASSERT_TRUE(relay->Write(AsBytes("relayed")));
  ASSERT_TRUE(relay->Close());
  auto relay_meta = Meta("r", 0, 1);
  relay_meta.size = 9;
  auto bad_relay = agg_->IngestRelayFile(relay_meta, relay->path());
  ASSERT_FALSE(bad_relay);
  EXPECT_EQ(bad_relay.error().message(), "中转文件大小不符，预期 9 字节");
  relay_meta.size = 7;
  // The failed attempt left the temp file in place, so the same path is accepted once the
  // announced size matches its 7 bytes.
  ASSERT_TRUE(agg_->IngestRelayFile(relay_meta, relay->path()));
  EXPECT_EQ(ReadText(receive_dir_ / "item0.bin"), "relayed");

  // A verified file whose check refuses stays with the caller, unrecorded.
  int calls = 0;
  CheckFunc refuse = [&]() -> Status {
    ++calls;
    return Fail("传输已取消");
  };
  auto verified_meta = Meta("v", 0, 1, "file", "v.bin");
  auto refused = agg_->IngestVerifiedFile(verified_meta, cached, 5, Sha256("hello"), refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "传输已取消");
  // The refusal ends the operation before publishing, so the check is not asked a second time.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::exists(cached));
  // A null check means there is nothing to ask. The refused attempt was not recorded, so this one
  // counts as new.
  ASSERT_TRUE(agg_->IngestVerifiedFile(verified_meta, cached, 5, Sha256("hello"), nullptr));
  EXPECT_EQ(ReadText(receive_dir_ / "v.bin"), "hello");
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_EQ(Events().size(), 2u);
}

// The record made at hour 0 expires at hour 24. The repeat at hour 23 is recognised but does not
// extend it, so the upkeep pass at hour 24 removes it and the same body is stored again under a
// numbered name.
TEST_F(AggregatorTest, BatchRecordIsForgottenAfterADay) {
  Make();
  auto meta = Meta("day", 0, 1);
  ASSERT_TRUE(Push(meta, "body"));
  // Time moves one hour at a time, and each step waits for the upkeep to arm its next timer;
  // otherwise the next Advance() could pass before there is a timer to fire.
  auto tick = [&](int hours) {
    for (int i = 0; i < hours; ++i) {
      clock_.Advance(1h);
      ASSERT_TRUE(clock_.WaitForTimers(1));  // the upkeep has run and re-armed
    }
  };
  tick(23);
  ASSERT_TRUE(Push(meta, "body"));
  EXPECT_EQ(Events().size(), 1u);  // recognised as a repeat
  tick(1);
  ASSERT_TRUE(Push(meta, "body"));
  EXPECT_EQ(Events().size(), 2u);  // recorded and delivered again
  EXPECT_EQ(Names(receive_dir_), (std::set<std::string>{"item0 (1).bin", "item0.bin"}));
}

}  // namespace
}  // namespace murvane::receiver
