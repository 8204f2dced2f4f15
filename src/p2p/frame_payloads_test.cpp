#include "p2p/frame_payloads.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"

namespace murvane::p2p {
namespace {

std::span<const uint8_t> B(std::string_view s) { return AsBytes(s); }

TEST(SACKPayload, RoundTripAndLayout) {
  SACKBitmap bitmap{};
  bitmap[0] = 0x03;   // chunks next+1 and next+2 held
  bitmap[31] = 0x80;  // chunk next+256 held
  auto payload = EncodeSACK(0x00010002, bitmap, 253);
  EXPECT_EQ(HexEncode(payload),
            "00010002"
            "03" +
                std::string(60, '0') + "80" + "000000fd");
  auto decoded = DecodeSACK(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Next, 0x00010002u);
  EXPECT_EQ(decoded->Window, 253u);
  EXPECT_EQ(decoded->Bitmap, bitmap);
}

TEST(FileEndPayload, RoundTripAndLayout) {
  Sha256Digest digest = Sha256(std::string_view("content"));
  auto payload = EncodeFileEnd(0x0102030405060708, digest);
  EXPECT_EQ(HexEncode(payload).substr(0, 16), "0102030405060708");
  auto decoded = DecodeFileEnd(payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Length, 0x0102030405060708u);
  EXPECT_EQ(decoded->SHA256, digest);
}

TEST(BinaryPayloads, RefuseEveryOtherLength) {
  for (size_t n : {0, 1, 39, 41, 80}) {
    SCOPED_TRACE(n);
    Bytes payload(n);
    auto sack = DecodeSACK(payload);
    ASSERT_FALSE(sack);
    EXPECT_EQ(sack.error().message(), "invalid SACK payload length " + std::to_string(n));
    auto end = DecodeFileEnd(payload);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "invalid FILE_END payload length " + std::to_string(n));
  }
  EXPECT_EQ(DecodeFileEndAck(Bytes{1}), FileEndAckFailed);
  EXPECT_EQ(DecodeFileEndAck(Bytes{0}), FileEndAckDelivered);
  EXPECT_EQ(DecodeFileEndAck(Bytes{}), std::nullopt);
  EXPECT_EQ(DecodeFileEndAck(Bytes{0, 0}), std::nullopt);
}

FileStartMeta SampleMeta() {
  FileStartMeta m;
  m.BatchID = "b1";
  m.BatchIndex = 0;
  m.BatchTotal = 1;
  m.FromDeviceID = "pc-1";
  m.FromDeviceName = "Desk";
  m.ToDeviceID = "android-1";
  m.Kind = "file";
  m.Filename = "<a&b>.txt";
  m.MimeType = "text/plain";
  m.Size = 2401;
  m.SyncSource = "share";
  return m;
}

TEST(FileStart, KeysInWireOrder) {
  const std::string meta_json =
      R"({"batch_id":"b1","batch_index":0,"batch_total":1,"from_device_id":"pc-1",)"
      R"("from_device_name":"Desk","to_device_id":"android-1","kind":"file",)"
      R"("filename":"\u003ca\u0026b\u003e.txt","mime_type":"text/plain","size":2401,)"
      R"("sync_source":"share")";
  config::Policy policy{3, 2, 1, 1700000000000, "pc-1"};

  EXPECT_EQ(EncodeFileStart(SampleMeta(), std::nullopt, false), meta_json + "}");
  EXPECT_EQ(EncodeFileStart(SampleMeta(), policy, true),
            meta_json + R"(,"policy":{"mask":3,"a":2,"b":1,"at":1700000000000,"source":"pc-1"},)"
                        R"("explicit_pull":true})");
  EXPECT_EQ(EncodeFileStart(SampleMeta(), std::nullopt, true),
            meta_json + R"(,"explicit_pull":true})");
}

TEST(FileStart, DecodesTheMetadataOnly) {
  config::Policy policy{3, 2, 1, 5, "pc-1"};
  std::string payload = EncodeFileStart(SampleMeta(), policy, true);
  auto meta = DecodeFileStartMeta(B(payload));
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(*meta, SampleMeta());

  // The same payload read as a route reply yields the sender's policy.
  auto reply = DecodeRouteReply(B(payload));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Policy, policy);
  EXPECT_EQ(reply->Code, "");
}

TEST(FileStart, DecodeCases) {
  struct Case {
    std::string payload;
    bool ok;
    int64_t size;
  } cases[] = {
      {R"({"size":7,"unknown":[1,2]})", true, 7},
      {R"({"size":null})", true, 0},
      {"null", true, 0},
      {R"({"size":-1})", true, -1},
      {R"({"size":"7"})", false, 0},
      {R"({"size":1.5})", false, 0},
      {R"({"batch_index":"0"})", false, 0},
      {R"({"kind":3})", false, 0},
      {"[]", false, 0},
      {R"("text")", false, 0},
      {"", false, 0},
      {R"({"size":7)", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto meta = DecodeFileStartMeta(B(c.payload));
    ASSERT_EQ(meta.has_value(), c.ok) << (meta ? "" : meta.error().message());
    if (meta) {
      EXPECT_EQ(meta->Size, c.size);
    } else {
      EXPECT_TRUE(meta.error().message().starts_with("decode FILE_START: "))
          << meta.error().message();
    }
  }
}

TEST(RouteReply, OmitsEmptyKeys) {
  config::Policy policy{1, 0, 4, 9, "android-1"};
  EXPECT_EQ(EncodeRouteReply({}), "{}");
  EXPECT_EQ(EncodeRouteReply({std::nullopt, std::string(RouteDisabledCode)}),
            R"({"code":"ROUTE_DISABLED"})");
  EXPECT_EQ(EncodeRouteReply({policy, ""}),
            R"({"policy":{"mask":1,"a":0,"b":4,"at":9,"source":"android-1"}})");
  EXPECT_EQ(EncodeRouteReply({policy, "ROUTE_DISABLED"}),
            R"({"policy":{"mask":1,"a":0,"b":4,"at":9,"source":"android-1"},)"
            R"("code":"ROUTE_DISABLED"})");
}

TEST(RouteReply, DecodeCases) {
  struct Case {
    std::string payload;
    bool ok;
    bool has_policy;
    std::string code;
  } cases[] = {
      {R"({"code":"ROUTE_DISABLED"})", true, false, "ROUTE_DISABLED"},
      {R"({"policy":{"mask":2}})", true, true, ""},
      {R"({"policy":{}})", true, true, ""},
      {R"({"policy":null,"code":""})", true, false, ""},
      {"{}", true, false, ""},
      {R"({"policy":"x"})", false, false, ""},
      {R"({"policy":{"mask":"2"}})", false, false, ""},
      {R"({"code":1})", false, false, ""},
      {"", false, false, ""},
      {"[1]", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto reply = DecodeRouteReply(B(c.payload));
    ASSERT_EQ(reply.has_value(), c.ok);
    if (reply) {
      EXPECT_EQ(reply->Policy.has_value(), c.has_policy);
      EXPECT_EQ(reply->Code, c.code);
    }
  }
}

}  // namespace
}  // namespace murvane::p2p
