// The responder's admission and reception, frame by frame: a scripted
// initiator on the codec drives the frame handler over a real store,
// registry and aggregator, and every frame the handler sends is opened.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/routes.h"
#include "core/json.h"
#include "p2p/errors.h"
#include "p2p/responder_internal.h"
#include "p2p/responder_test_env.h"
#include "transfer/task.h"

namespace murvane::p2p {
namespace {

using internal::frameHandler;
using testing::FileEndOf;
using testing::Pattern;
using testing::StartMeta;

TEST(IncomingMetaTest, FieldsFromTheStart) {
  OfferOptions o;
  o.SessionID = "p2p_00112233aabbccdd";
  o.GroupGeneration = 7;
  struct Case {
    const char* name;
    FileStartMeta in;
    uint16_t idx;
    std::function<void(const protocol::TransferMeta&)> want;
  };
  FileStartMeta base = StartMeta(0, 2, "file", "a.bin", 10);
  auto with = [&](auto fn) {
    FileStartMeta m = base;
    fn(m);
    return m;
  };
  std::vector<Case> cases = {
      {"empty batch id", with([](FileStartMeta& m) { m.BatchID = "  "; }), 3,
       [](const protocol::TransferMeta& t) {
         EXPECT_EQ(t.transfer_id, "p2p_00112233aabbccdd_3");
         EXPECT_EQ(t.batch_id, "b_p2p_00112233aabbccdd");
         EXPECT_EQ(t.mode, "p2p");
         EXPECT_EQ(t.GroupGeneration, std::optional<uint64_t>(7));
       }},
      {"text without name", with([](FileStartMeta& m) {
         m.Kind = " TEXT ";
         m.Filename = "";
       }),
       0,
       [](const protocol::TransferMeta& t) {
         EXPECT_EQ(t.kind, "text");
         EXPECT_EQ(t.filename, "clipboard.txt");
       }},
      {"unknown kind", with([](FileStartMeta& m) {
         m.Kind = "doc";
         m.Filename = " ";
       }),
       0,
       [](const protocol::TransferMeta& t) {
         EXPECT_EQ(t.kind, "file");
         EXPECT_EQ(t.filename, "file.bin");
       }},
      {"total 0, index -1", with([](FileStartMeta& m) {
         m.BatchTotal = 0;
         m.BatchIndex = -1;
       }),
       0,
       [](const protocol::TransferMeta& t) {
         EXPECT_EQ(t.batch_total, 1);
         EXPECT_EQ(t.batch_index, -1);
       }},
      {"blank name and id", with([](FileStartMeta& m) {
         m.FromDeviceName = "   ";
         m.FromDeviceID = "";
       }),
       0, [](const protocol::TransferMeta& t) { EXPECT_EQ(t.from_device_name, "未知设备"); }},
      {"name falls back to id", with([](FileStartMeta& m) { m.FromDeviceName = " "; }), 0,
       [](const protocol::TransferMeta& t) { EXPECT_EQ(t.from_device_name, "phone"); }},
      {"clipboard source", with([](FileStartMeta& m) { m.SyncSource = "Clipboard"; }), 0,
       [](const protocol::TransferMeta& t) { EXPECT_EQ(t.sync_source, "clipboard"); }},
      {"empty source", with([](FileStartMeta& m) { m.SyncSource = ""; }), 0,
       [](const protocol::TransferMeta& t) { EXPECT_EQ(t.sync_source, "share"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.want(internal::incomingMeta(o, c.idx, c.in, WallTime(std::chrono::seconds(1700000000))));
  }
}

class ResponderItemsTest : public ::testing::Test, public testing::ReceiverWorld {
 protected:
  void SetUp() override {
    options = Options();
    link.aead = &linkAead;
    link.send = [this](std::span<const uint8_t> data, const udpEndpoint&) {
      auto f = OpenFrame(readAead, data);
      EXPECT_TRUE(f) << f.error().message();
      if (f) sent.push_back(std::move(*f));
      return true;
    };
    trace = newSessionTrace([this](const std::string& l) { lines.push_back(l); }, clock, "receive",
                            testing::kRespSession, "");
    Make();
  }
  void TearDown() override { handler.reset(); }

  void Make() {
    handler.reset();
    auto s = internal::responderStore::Of(aggregator.get());
    ASSERT_TRUE(s);
    handler = std::make_unique<frameHandler>(ctx, options, link, trace, *s, registry, std::nullopt);
  }

  Result<bool> Frame_(uint8_t type, uint16_t idx, uint32_t seq, std::span<const uint8_t> p) {
    return handler->handleFrame(codec.Make(type, idx, seq, p));
  }
  Result<bool> Start(uint16_t idx, const FileStartMeta& m,
                     std::optional<config::Policy> policy = {}) {
    return Frame_(FILE_START, idx, 0, AsBytes(EncodeFileStart(m, policy, false)));
  }
  void Data(uint16_t idx, uint32_t seq, std::string_view chunk) {
    auto r = Frame_(DATA, idx, seq, AsBytes(chunk));
    ASSERT_TRUE(r) << r.error().message();
  }
  void End(uint16_t idx, std::string_view content, uint32_t chunks) {
    auto r = Frame_(FILE_END, idx, chunks, FileEndOf(content));
    ASSERT_TRUE(r) << r.error().message();
  }
  // Sends content in order, 1200 bytes a chunk, then FILE_END.
  void Send(uint16_t idx, const std::string& content) {
    uint32_t n = 0;
    for (size_t at = 0; at < content.size(); at += kChunkSize, ++n) {
      Data(idx, n, std::string_view(content).substr(at, kChunkSize));
    }
    End(idx, content, n);
  }

  std::vector<Frame> Sent(uint8_t type) {
    std::vector<Frame> out;
    for (const auto& f : sent) {
      if (f.Type == type) out.push_back(f);
    }
    return out;
  }
  std::vector<uint8_t> Receipts(uint16_t idx) {
    std::vector<uint8_t> out;
    for (const auto& f : Sent(FILE_END_ACK)) {
      if (f.FileIdx == idx) out.push_back(f.Payload.at(0));
    }
    return out;
  }
  SACKPayload LastSACK() {
    auto s = Sent(SACK);
    EXPECT_FALSE(s.empty());
    return s.empty() ? SACKPayload{} : *DecodeSACK(s.back().Payload);
  }
  bool HasLine(const std::string& stage, const std::string& detail) {
    for (const auto& l : lines) {
      if (l.find(" stage=" + stage + " ") != std::string::npos &&
          l.find(detail) != std::string::npos)
        return true;
    }
    return false;
  }

  FakeClock clock;
  Context ctx = WithClock(Context::Background(), clock);
  OfferOptions options;
  testing::codecPair codec;
  SessionAEAD linkAead = *NewSessionAEAD(codec.key);
  SessionAEAD readAead = *NewSessionAEAD(codec.key);
  internal::responderLink link;
  sessionTrace trace;
  std::vector<std::string> lines;
  std::vector<Frame> sent;
  std::unique_ptr<frameHandler> handler;
};

TEST_F(ResponderItemsTest, WrongAddressesAreRefusedWithThreeEmptyCloses) {
  for (auto fn : {+[](FileStartMeta& m) { m.ToDeviceID = "someone-else"; },
                  +[](FileStartMeta& m) { m.FromDeviceID = "intruder"; }}) {
    sent.clear();
    Make();
    FileStartMeta m = StartMeta(0, 1, "file", "a.bin", 3);
    fn(m);
    auto r = Start(0, m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRouteDisabled));
    EXPECT_EQ(r.error().message(), "对方当前未开启公网直连");
    auto closes = Sent(CLOSE);
    ASSERT_EQ(closes.size(), 3u);
    EXPECT_EQ(sent.size(), 3u);
    for (const auto& c : closes) EXPECT_TRUE(c.Payload.empty());
  }
  EXPECT_TRUE(registry.Snapshot().empty());
}

TEST_F(ResponderItemsTest, RouteRepliesOfTheExchange) {
  // No server: Accept refuses the tunnel, and with no route there is no
  // exchange either.
  ASSERT_TRUE(store->Update([](config::Config& c) { c.ServerURL = ""; }));
  auto r = Start(0, StartMeta(0, 1, "file", "a.bin", 3));
  ASSERT_FALSE(r);
  auto closes = Sent(CLOSE);
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(std::string(closes[0].Payload.begin(), closes[0].Payload.end()),
            R"({"code":"ROUTE_DISABLED"})");
}

TEST_F(ResponderItemsTest, AnExchangeEndingAtMaskZeroRefusesWithoutReply) {
  config::Policy bad{.Mask = 9, .A = 1, .B = 0, .At = 0, .Source = "phone"};
  auto r = Start(0, StartMeta(0, 1, "file", "a.bin", 3), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRouteDisabled));
  auto closes = Sent(CLOSE);
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_TRUE(closes[0].Payload.empty());
}

TEST_F(ResponderItemsTest, AnAdmittedExchangeAnswersWithThePolicyOnly) {
  ASSERT_TRUE(store->Update([](config::Config& c) { config::SetRoute(c, "phone", 2, ""); }));
  auto r = Start(0, StartMeta(0, 1, "file", "a.bin", 3));
  ASSERT_TRUE(r) << r.error().message();
  auto acks = Sent(FILE_START_ACK);
  ASSERT_EQ(acks.size(), 1u);
  auto reply = ParseJson(std::string(acks[0].Payload.begin(), acks[0].Payload.end()));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)["policy"]["mask"], 2);
}

TEST_F(ResponderItemsTest, ANewGroupGenerationRefusesLaterItems) {
  ASSERT_TRUE(Start(0, StartMeta(0, 2, "file", "a.bin", 0)));
  End(0, "", 0);
  ASSERT_EQ(Receipts(0), (std::vector<uint8_t>{0, 0, 0}));
  // Leaving the group and coming back is a new generation.
  ASSERT_TRUE(store->Update([](config::Config& c) { c.Token = "other"; }));
  ASSERT_TRUE(store->Update([](config::Config& c) { c.Token = testing::kRespToken; }));
  auto r = Start(1, StartMeta(1, 2, "file", "b.bin", 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRouteDisabled));
  EXPECT_EQ(Sent(CLOSE).size(), 3u);
}

TEST_F(ResponderItemsTest, AnIndexOutOfRangeEndsTheSessionSilently) {
  for (auto [index, total] : {std::pair{-1, 2}, std::pair{2, 2}}) {
    auto r = Start(0, StartMeta(index, total, "file", "a.bin", 3));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrRouteDisabled));
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(ResponderItemsTest, OutOfOrderChunksAreHeldAndAcknowledged) {
  std::string content = Pattern(4 * kChunkSize);
  auto chunk = [&](uint32_t k) {
    return std::string_view(content).substr(k * kChunkSize, kChunkSize);
  };
  ASSERT_TRUE(Start(0, StartMeta(0, 1, "file", "four.bin", content.size())));
  Data(0, 0, chunk(0));
  EXPECT_TRUE(Sent(SACK).empty());
  Data(0, 2, chunk(2));
  SACKPayload s = LastSACK();
  EXPECT_EQ(s.Next, 1u);
  EXPECT_EQ(s.Bitmap[0], 0x01);
  EXPECT_EQ(s.Window, 255u);
  Data(0, 3, chunk(3));
  s = LastSACK();
  EXPECT_EQ(s.Next, 1u);
  EXPECT_EQ(s.Bitmap[0], 0x03);
  EXPECT_EQ(s.Window, 254u);
  size_t sacks = Sent(SACK).size();
  Data(0, 1, chunk(1));
  EXPECT_EQ(Sent(SACK).size(), sacks);  // in order again: no SACK of its own
  EXPECT_EQ(handler->current()->expectedSeq, 4u);
  EXPECT_TRUE(handler->current()->outOfOrder.empty());
  End(0, content, 4);
  EXPECT_EQ(Receipts(0), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(ReadReceived("four.bin"), content);
  EXPECT_TRUE(HasLine("first_data", "item=0"));
  EXPECT_TRUE(HasLine("receipt_sent", "item=0"));
}

TEST_F(ResponderItemsTest, TheReorderWindowEndsAt256Ahead) {
  ASSERT_TRUE(Start(0, StartMeta(0, 1, "file", "big.bin", 400 * kChunkSize)));
  Data(0, 256, "x");
  SACKPayload s = LastSACK();
  EXPECT_EQ(s.Bitmap[31], 0x80);  // bit 255
  Data(0, 257, "y");
  EXPECT_EQ(Sent(SACK).size(), 2u);  // answered all the same
  EXPECT_EQ(handler->current()->outOfOrder.size(), 1u);
  s = LastSACK();
  EXPECT_EQ(s.Window, 255u);
}

TEST_F(ResponderItemsTest, EightDuplicatesMakeOneSACK) {
  ASSERT_TRUE(Start(0, StartMeta(0, 1, "file", "d.bin", 10 * kChunkSize)));
  Data(0, 0, Pattern(kChunkSize));
  ASSERT_TRUE(handler->sendSACK());  // as the tick would
  size_t before = Sent(SACK).size();
  for (int i = 0; i < 7; ++i) Data(0, 0, Pattern(kChunkSize));
  EXPECT_EQ(Sent(SACK).size(), before);
  Data(0, 0, Pattern(kChunkSize));
  EXPECT_EQ(Sent(SACK).size(), before + 1);
}

TEST_F(ResponderItemsTest, AnEarlyEndIsAnsweredBySACKAndTheLastChunkCompletes) {
  std::string content = Pattern(2401);
  ASSERT_TRUE(Start(0, StartMeta(0, 1, "file", "early.bin", content.size())));
  Data(0, 0, std::string_view(content).substr(0, 1200));
  Data(0, 1, std::string_view(content).substr(1200, 1200));
  size_t sacks = Sent(SACK).size();
  End(0, content, 3);
  EXPECT_EQ(Sent(SACK).size(), sacks + 1);
  EXPECT_TRUE(Receipts(0).empty());
  Data(0, 2, std::string_view(content).substr(2400));
  EXPECT_EQ(Receipts(0), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(ReadReceived("early.bin"), content);
  EXPECT_EQ(trace.confirmed, 1);
}

TEST_F(ResponderItemsTest, AWrongDigestFailsTheItem) {
  std::string content = Pattern(3000);
  ASSERT_TRUE(Start(0, StartMeta(0, 1, "file", "bad.bin", content.size())));
  transfer::Task task = handler->current()->task;
  std::string path = handler->current()->filePath;
  ASSERT_TRUE(std::filesystem::exists(path));
  uint32_t n = 0;
  for (size_t at = 0; at < content.size(); at += kChunkSize, ++n) {
    Data(0, n, std::string_view(content).substr(at, kChunkSize));
  }
  End(0, Pattern(3000, 1), n);
  EXPECT_TRUE(HasLine("verify_failed", "item=0"));
  EXPECT_EQ(Receipts(0), (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(task.State(), transfer::kFailed);
  EXPECT_EQ(task.View().Note, "传输未完成，请在发送端重新发送");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(PartFiles(), 0);
  EXPECT_TRUE(trace.failed);
  EXPECT_TRUE(Received().empty());
}

TEST_F(ResponderItemsTest, AnEmptyFileIsHandedOver) {
  ASSERT_TRUE(Start(0, StartMeta(0, 1, "file", "empty.bin", 0)));
  End(0, "", 0);
  EXPECT_EQ(Receipts(0), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(Received(), (std::vector<std::string>{"empty.bin"}));
}

TEST_F(ResponderItemsTest, TextIsCappedAt16MiB) {
  for (size_t size : {size_t{16777216}, size_t{16777217}}) {
    SCOPED_TRACE(size);
    uint16_t idx = size == 16777216 ? 0 : 1;
    std::string content(size, 'a');
    ASSERT_TRUE(Start(idx, StartMeta(idx, 2, "text", "", content.size())));
    Send(idx, content);
    // The item over the cap fails at its last chunk; its FILE_END then
    // repeats the receipt.
    auto got = Receipts(idx);
    ASSERT_GE(got.size(), 3u);
    got.resize(3);
    EXPECT_EQ(got, (std::vector<uint8_t>(3, size == 16777216 ? 0 : 1)));
  }
}

TEST_F(ResponderItemsTest, RepeatedStartsRepeatTheirAnswer) {
  ASSERT_TRUE(store->Update([](config::Config& c) { config::SetRoute(c, "phone", 2, ""); }));
  FileStartMeta m = StartMeta(0, 2, "file", "r.bin", 5);
  ASSERT_TRUE(Start(0, m));
  ASSERT_TRUE(Start(0, m));
  auto acks = Sent(FILE_START_ACK);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_FALSE(acks[0].Payload.empty());
  EXPECT_EQ(acks[0].Payload, acks[1].Payload);
  EXPECT_NE(acks[0].NonceCounter, acks[1].NonceCounter);
  Send(0, "hello");
  ASSERT_EQ(Receipts(0), (std::vector<uint8_t>{0, 0, 0}));
  ASSERT_TRUE(Start(0, m));
  EXPECT_EQ(Receipts(0), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Sent(FILE_START_ACK).size(), 2u);
  // A repeated end of a finished item repeats its receipt too.
  End(0, "hello", 1);
  EXPECT_EQ(Receipts(0).size(), 9u);
}

TEST_F(ResponderItemsTest, ANewItemAbortsTheOpenOne) {
  ASSERT_TRUE(Start(1, StartMeta(1, 3, "file", "one.bin", 5000)));
  transfer::Task first = handler->current()->task;
  std::string path = handler->current()->filePath;
  Data(1, 0, Pattern(1200));
  ASSERT_TRUE(Start(2, StartMeta(2, 3, "file", "two.bin", 3)));
  EXPECT_EQ(first.State(), transfer::kFailed);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Receipts(1).empty());
  EXPECT_EQ(handler->finished().count(1), 0u);
  EXPECT_EQ(handler->current()->fileIdx, 2);
  Send(2, "abc");
  EXPECT_EQ(Receipts(2), (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(ResponderItemsTest, APausedItemIgnoresDataAndEndUntilResumed) {
  ASSERT_TRUE(Start(0, StartMeta(0, 1, "file", "p.bin", 5)));
  transfer::Task task = handler->current()->task;
  ASSERT_TRUE(task.Control("paused"));
  Data(0, 0, "hello");
  End(0, "hello", 1);
  EXPECT_EQ(handler->current()->writtenBytes, 0u);
  EXPECT_TRUE(Receipts(0).empty());
  ASSERT_TRUE(task.Control("running"));
  Send(0, "hello");
  EXPECT_EQ(Receipts(0), (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(ReadReceived("p.bin"), "hello");
}

TEST_F(ResponderItemsTest, ACancelledTaskEndsTheSessionOnARepeatedStart) {
  FileStartMeta m = StartMeta(0, 1, "file", "c.bin", 5);
  ASSERT_TRUE(Start(0, m));
  ASSERT_TRUE(handler->current()->task.Control("cancelled"));
  auto r = Start(0, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "传输已取消");
  EXPECT_TRUE(r.error().Is(transfer::ErrCancelled));
}

TEST_F(ResponderItemsTest, AHandOverAfterACancelOrALostServerFailsTheItem) {
  struct Case {
    const char* name;
    std::function<void(transfer::Task&)> change;
  };
  std::vector<Case> cases = {
      {"task cancelled", [](transfer::Task& t) { ASSERT_TRUE(t.Control("cancelled")); }},
      {"route disabled",
       [this](transfer::Task&) {
         ASSERT_TRUE(store->Update([](config::Config& c) { c.ServerURL = ""; }));
       }},
  };
  uint16_t idx = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Start(idx, StartMeta(idx, 2, "file", "late.bin", 5)));
    std::string path = handler->current()->filePath;
    c.change(handler->current()->task);
    Send(idx, "hello");
    EXPECT_TRUE(HasLine("delivery_failed", "item=" + std::to_string(idx)));
    EXPECT_EQ(Receipts(idx), (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_FALSE(std::filesystem::exists(path));
    ++idx;
  }
  EXPECT_TRUE(Received().empty());
}

TEST_F(ResponderItemsTest, WithoutGetConfigNothingIsAdmitted) {
  options.GetConfig = nullptr;
  Make();
  auto r = Start(0, StartMeta(0, 1, "file", "a.bin", 3));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrRouteDisabled));
}

TEST_F(ResponderItemsTest, AnExhaustedCounterEndsTheSessionUnsealed) {
  link.counter = FrameNonceCounter::StartingAfter(0xFFFFFFFFu);
  auto r = Start(0, StartMeta(0, 1, "file", "a.bin", 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "p2p: nonce counter exhausted");
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace murvane::p2p
