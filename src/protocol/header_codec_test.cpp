#include "protocol/header_codec.h"

#include <gtest/gtest.h>

#include <limits>

#include "protocol/header_names.h"

namespace murvane::protocol {
namespace {

using namespace std::chrono_literals;

TEST(HeadersTest, NamesMatchInAnyCaseAndKeepEveryValue) {
  Headers h;
  EXPECT_FALSE(h.Get("X-Murvane-Kind").has_value());
  h.Add("x-murvane-kind", "text");
  h.Add("X-MURVANE-KIND", "image");
  h.Add("X-Murvane-Mime", "");

  EXPECT_EQ(h.Get("X-Murvane-Kind"), "text");
  EXPECT_EQ(h.Values("x-Murvane-kind"), (std::vector<std::string>{"text", "image"}));
  // Present with an empty value is not the same as absent.
  EXPECT_EQ(h.Get("x-murvane-mime"), "");
  EXPECT_FALSE(h.Get("X-Murvane-Size").has_value());

  h.Set("X-Murvane-KIND", "video");
  EXPECT_EQ(h.Values("X-Murvane-Kind"), (std::vector<std::string>{"video"}));
  h.Del("x-murvane-kind");
  EXPECT_FALSE(h.Has("X-Murvane-Kind"));
  EXPECT_TRUE(h.Has("X-Murvane-Mime"));
}

TEST(HeaderValueTest, EncodeEscapesAllButUnreserved) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"x/y%z", "x%2Fy%25z"},
      {"中", "%E4%B8%AD"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHeaderValue(c.in), c.want) << c.in;
  }
}

TEST(HeaderValueTest, EncodeThenDecodeGivesTheText) {
  const std::string texts[] = {
      "报告 final+v2/中文 名.txt",         "a+b", "100%", "%20", "+ +", "~tilde~", "plain",
      std::string("nul\x00 and \xfe", 11),
  };
  for (const auto& t : texts) {
    std::string encoded = EncodeHeaderValue(t);
    EXPECT_EQ(encoded.find_first_of("+ "), std::string::npos) << encoded;
    for (char c : encoded) {
      EXPECT_LT(static_cast<unsigned char>(c), 0x80) << encoded;
    }
    EXPECT_EQ(DecodeHeaderValue(encoded), t) << encoded;
  }
}

TEST(HeaderValueTest, DecodeRules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"a+b", "a b"},        // no %20: a plus is a blank
      {"a+b%20c", "a+b c"},  // %20 present: a plus is a plus
      {"%E4%b8%aD", "中"},   // hex digits in either case
      {"a%2Bb", "a+b"},
      {"50%", "50%"},          // lone percent sign at the end
      {"%zz+1", "%zz+1"},      // malformed escape: left as received
      {"a%20b%2", "a%20b%2"},  // malformed after %20: left as received
      {"%2", "%2"},
      {"%", "%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeHeaderValue(c.in), c.want) << c.in;
  }
}

TEST(DecimalTest, AcceptsWhatAStrictDecimalParserAccepts) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"١", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecimalInt64(c.in), c.want) << c.in;
  }
}

class TransferHeadersTest : public ::testing::Test {
 protected:
  FakeClock clock_{WallTime(std::chrono::seconds(1'700'000'000) + 123456789ns)};
};

TEST_F(TransferHeadersTest, NoHeadersGivesTheDefaults) {
  auto meta = ParseTransferMetaFromHeaders(Headers{}, "lan", clock_);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->kind, "file");
  EXPECT_EQ(meta->batch_index, 0);
  EXPECT_EQ(meta->batch_total, 1);
  EXPECT_EQ(meta->size, -1);
  EXPECT_EQ(meta->filename, "file.bin");
  EXPECT_EQ(meta->from_device_name, "未知设备");
  EXPECT_EQ(meta->from_device_id, "");
  EXPECT_EQ(meta->batch_id, "b_1700000000123456789");
  EXPECT_EQ(meta->sync_source, "share");
  EXPECT_EQ(meta->mode, "lan");
  EXPECT_EQ(meta->created_at, 1'700'000'000);
  EXPECT_EQ(meta->transfer_id, "");
  EXPECT_EQ(meta->to_device_id, "");
  EXPECT_EQ(meta->mime_type, "");
  EXPECT_EQ(meta->relay_v, 0);
  EXPECT_EQ(meta->chunk_size, 0);
  EXPECT_FALSE(meta->GroupGeneration.has_value());

  // A later push without a batch id gets a fresh one.
  clock_.Advance(1500ms);
  auto later = ParseTransferMetaFromHeaders(Headers{}, "lan", clock_);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->batch_id, "b_1700000001623456789");
  EXPECT_EQ(later->created_at, 1'700'000'001);
}

TEST_F(TransferHeadersTest, EveryHeaderIsTrimmedAndRead) {
  Headers h{
      {"x-murvane-kind", " Image "},
      {"X-MURVANE-BATCH-ID", "\u3000batch-7 "},
      {"x-murvane-batch-index", " 2 "},
      {"x-murvane-batch-total", "3\t"},
      {"x-murvane-from-id", " dev-a "},
      {"x-murvane-from-name", " " + EncodeHeaderValue("张三 的电脑+1") + " "},
      {"x-murvane-to-id", " dev-b "},
      {"x-murvane-filename", " " + EncodeHeaderValue("照片 1.png") + " "},
      {"x-murvane-mime", " image/png "},
      {"x-murvane-size", " +1024 "},
      {"x-murvane-sync-source", " CLIPBOARD "},
  };
  auto meta = ParseTransferMetaFromHeaders(h, "relay", clock_);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->kind, "image");
  EXPECT_EQ(meta->batch_id, "batch-7");
  EXPECT_EQ(meta->batch_index, 2);
  EXPECT_EQ(meta->batch_total, 3);
  EXPECT_EQ(meta->from_device_id, "dev-a");
  EXPECT_EQ(meta->from_device_name, "张三 的电脑+1");
  EXPECT_EQ(meta->to_device_id, "dev-b");
  EXPECT_EQ(meta->filename, "照片 1.png");
  EXPECT_EQ(meta->mime_type, "image/png");
  EXPECT_EQ(meta->size, 1024);
  EXPECT_EQ(meta->sync_source, "clipboard");
  EXPECT_EQ(meta->mode, "relay");
}

TEST_F(TransferHeadersTest, AcceptedValues) {
  struct Case {
    const char* name;
    Headers headers;
    std::function<void(const TransferMeta&)> check;
  };
  const Case cases[] = {
      {"upper-case TEXT gets the text file name",
       {{kHeaderKind, "TEXT"}},
       [](const TransferMeta& m) {
         EXPECT_EQ(m.kind, "text");
         EXPECT_EQ(m.filename, "clipboard.txt");
       }},
      {"blank file name gets the default",
       {{kHeaderKind, "video"}, {kHeaderFilename, " \u3000 "}},
       [](const TransferMeta& m) { EXPECT_EQ(m.filename, "file.bin"); }},
      {"index just below total",
       {{kHeaderBatchIndex, "1"}, {kHeaderBatchTotal, "2"}},
       [](const TransferMeta& m) {
         EXPECT_EQ(m.batch_index, 1);
         EXPECT_EQ(m.batch_total, 2);
       }},
      {"size -1 means not given",
       {{kHeaderSize, "-1"}},
       [](const TransferMeta& m) { EXPECT_EQ(m.size, -1); }},
      {"empty size header means not given",
       {{kHeaderSize, "  "}},
       [](const TransferMeta& m) { EXPECT_EQ(m.size, -1); }},
      {"size 0", {{kHeaderSize, "0"}}, [](const TransferMeta& m) { EXPECT_EQ(m.size, 0); }},
      {"plus in a file name stays a plus",
       {{kHeaderFilename, "a+b.txt"}},
       [](const TransferMeta& m) { EXPECT_EQ(m.filename, "a+b.txt"); }},
      {"malformed escape in a file name stands as sent",
       {{kHeaderFilename, " 100%.txt "}},
       [](const TransferMeta& m) { EXPECT_EQ(m.filename, "100%.txt"); }},
      {"sender name with a plus and no %20 decodes the plus as a blank",
       {{kHeaderFromName, "Li+Lei"}},
       [](const TransferMeta& m) { EXPECT_EQ(m.from_device_name, "Li Lei"); }},
      {"no sender name falls back to the sender id",
       {{kHeaderFromName, "  "}, {kHeaderFromId, " phone-1 "}},
       [](const TransferMeta& m) {
         EXPECT_EQ(m.from_device_name, "phone-1");
         EXPECT_EQ(m.from_device_id, "phone-1");
       }},
      {"unknown sync source is a share",
       {{kHeaderSyncSource, "drop"}},
       [](const TransferMeta& m) { EXPECT_EQ(m.sync_source, "share"); }},
      {"first of several values wins",
       {{kHeaderBatchTotal, "4"}, {kHeaderBatchTotal, "x"}},
       [](const TransferMeta& m) { EXPECT_EQ(m.batch_total, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = ParseTransferMetaFromHeaders(c.headers, "lan", clock_);
    ASSERT_TRUE(meta) << meta.error().message();
    c.check(*meta);
  }
}

TEST_F(TransferHeadersTest, FirstBadHeaderIsReported) {
  struct Case {
    Headers headers;
    std::string want;
  };
  const Case cases[] = {
      {{{kHeaderKind, "audio"}}, R"(invalid kind "audio")"},
      {{{kHeaderKind, " AUDIO\n"}}, R"(invalid kind "audio")"},
      {{{kHeaderBatchIndex, "-1"}}, R"(invalid X-Murvane-Batch-Index: "-1")"},
      {{{kHeaderBatchIndex, " 1 x "}}, R"(invalid X-Murvane-Batch-Index: "1 x")"},
      {{{kHeaderBatchIndex, "a\"b"}}, R"(invalid X-Murvane-Batch-Index: "a\"b")"},
      {{{kHeaderBatchTotal, "0"}}, R"(invalid X-Murvane-Batch-Total: "0")"},
      {{{kHeaderBatchTotal, "-3"}}, R"(invalid X-Murvane-Batch-Total: "-3")"},
      {{{kHeaderBatchTotal, "two"}}, R"(invalid X-Murvane-Batch-Total: "two")"},
      {{{kHeaderBatchIndex, "2"}, {kHeaderBatchTotal, "2"}},
       "X-Murvane-Batch-Index (2) must be < X-Murvane-Batch-Total (2)"},
      {{{kHeaderBatchIndex, "5"}}, "X-Murvane-Batch-Index (5) must be < X-Murvane-Batch-Total (1)"},
      {{{kHeaderSize, "-2"}}, R"(invalid X-Murvane-Size: "-2")"},
      {{{kHeaderSize, "1.5"}}, R"(invalid X-Murvane-Size: "1.5")"},
      {{{kHeaderSize, "9223372036854775808"}}, R"(invalid X-Murvane-Size: "9223372036854775808")"},
      // Order of the checks: kind, index, total, index < total, size.
      {{{kHeaderSize, "x"}, {kHeaderKind, "audio"}}, R"(invalid kind "audio")"},
      {{{kHeaderSize, "x"}, {kHeaderBatchIndex, "x"}}, R"(invalid X-Murvane-Batch-Index: "x")"},
      {{{kHeaderBatchIndex, "9"}, {kHeaderBatchTotal, "x"}},
       R"(invalid X-Murvane-Batch-Total: "x")"},
      {{{kHeaderSize, "x"}, {kHeaderBatchIndex, "3"}},
       "X-Murvane-Batch-Index (3) must be < X-Murvane-Batch-Total (1)"},
  };
  for (const auto& c : cases) {
    auto meta = ParseTransferMetaFromHeaders(c.headers, "lan", clock_);
    ASSERT_FALSE(meta) << c.want;
    EXPECT_EQ(meta.error().message(), c.want);
  }
}

}  // namespace
}  // namespace murvane::protocol
