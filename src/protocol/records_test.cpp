#include "protocol/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace murvane::protocol {
namespace {

using namespace std::chrono_literals;

// One encoding case: the record's text, what it must be, and the text that
// decoding the expected JSON and encoding it again gives.
struct EncodeCase {
  std::string name;
  std::string got;
  std::string want;
  std::function<Result<std::string>(std::string_view)> reencode;
};

template <typename T>
EncodeCase Case(std::string name, const T& value, std::string want) {
  return {std::move(name), EncodeRecord(value), std::move(want),
          [](std::string_view text) -> Result<std::string> {
            auto decoded = DecodeRecord<T>(text);
            if (!decoded) return Fail(decoded.error());
            return EncodeRecord(*decoded);
          }};
}

DeviceInfo SampleDevice() {
  DeviceInfo d;
  d.device_id = "pc-1";
  d.name = "<书房>&电脑";
  d.platform = "windows";
  d.online = true;
  d.lan_addrs = std::vector<std::string>{"192.168.1.5:18443"};
  d.lan_cert_fp = "ab12";
  d.last_seen = 1'700'000'000;
  // Runtime state never reaches the wire.
  d.LANFound = true;
  d.LANChecking = true;
  d.LANDiscovery = 250ms;
  d.PublicKnown = true;
  d.LANOnly = true;
  return d;
}

TransferMeta SampleMeta() {
  TransferMeta m;
  m.transfer_id = "t1";
  m.batch_id = "b1";
  m.batch_index = 1;
  m.batch_total = 2;
  m.from_device_id = "a";
  m.from_device_name = "A";
  m.to_device_id = "b";
  m.kind = "text";
  m.filename = "x.txt";
  m.mime_type = "text/plain";
  m.size = -1;
  m.mode = "relay";
  m.sync_source = "clipboard";
  m.created_at = 1'700'000'000;
  m.relay_v = 2;
  m.chunk_size = 4096;
  m.GroupGeneration = 7;
  return m;
}

constexpr std::string_view kZeroMeta =
    R"({"transfer_id":"","batch_id":"","batch_index":0,"batch_total":0,"from_device_id":"",)"
    R"("from_device_name":"","to_device_id":"","kind":"","filename":"","mime_type":"",)"
    R"("size":0,"mode":"","created_at":0})";

constexpr std::string_view kSampleMeta =
    R"({"transfer_id":"t1","batch_id":"b1","batch_index":1,"batch_total":2,)"
    R"("from_device_id":"a","from_device_name":"A","to_device_id":"b","kind":"text",)"
    R"("filename":"x.txt","mime_type":"text/plain","size":-1,"mode":"relay",)"
    R"("sync_source":"clipboard","created_at":1700000000,"relay_v":2,"chunk_size":4096})";

constexpr std::string_view kSampleDevice =
    R"({"device_id":"pc-1","name":"\u003c书房\u003e\u0026电脑","platform":"windows",)"
    R"("online":true,"lan_addrs":["192.168.1.5:18443"],"lan_cert_fp":"ab12",)"
    R"("last_seen":1700000000})";

std::vector<EncodeCase> EncodeCases() {
  const std::string meta(kSampleMeta);
  const std::string device(kSampleDevice);
  DeviceInfo no_addrs;
  DeviceInfo empty_addrs;
  empty_addrs.lan_addrs.emplace();

  WSServerMessage full_server;
  full_server.type = "welcome";
  full_server.devices = {SampleDevice()};
  full_server.pending_items = {SampleMeta()};
  full_server.transfer = SampleMeta();
  full_server.session_id = "s";
  full_server.request_id = "r";
  full_server.from_device_id = "f";
  full_server.to_device_id = "t";
  full_server.candidates = {"1.2.3.4:5"};

  WSServerMessage server_with_zero_transfer;
  server_with_zero_transfer.type = "incoming_transfer";
  server_with_zero_transfer.transfer.emplace();

  DevicesResponse devices;
  devices.ok = true;
  devices.devices = std::vector<DeviceInfo>{SampleDevice()};
  DevicesResponse no_devices_list;
  DevicesResponse empty_devices_list;
  empty_devices_list.devices.emplace();

  return {
      Case("DeviceInfo without runtime fields", SampleDevice(), device),
      Case("DeviceInfo absent address list", no_addrs,
           R"({"device_id":"","name":"","platform":"","online":false,"lan_addrs":null,)"
           R"("lan_cert_fp":"","last_seen":0})"),
      Case("DeviceInfo empty address list", empty_addrs,
           R"({"device_id":"","name":"","platform":"","online":false,"lan_addrs":[],)"
           R"("lan_cert_fp":"","last_seen":0})"),
      Case("TransferMeta zero omits sync_source relay_v chunk_size", TransferMeta{},
           std::string(kZeroMeta)),
      Case("TransferMeta full without GroupGeneration", SampleMeta(), meta),
      Case("WSHello", WSHello{"hello", "pc-1", "PC", "windows", std::nullopt, "fp"},
           R"({"type":"hello","device_id":"pc-1","name":"PC","platform":"windows",)"
           R"("lan_addrs":null,"lan_cert_fp":"fp"})"),
      Case("WSUpdateLAN", WSUpdateLAN{"update_lan", std::vector<std::string>{"a", "b"}, ""},
           R"({"type":"update_lan","lan_addrs":["a","b"],"lan_cert_fp":""})"),
      Case("WSP2PAnswer", WSP2PAnswer{"p2p_answer", "s1", std::vector<std::string>{}},
           R"({"type":"p2p_answer","session_id":"s1","candidates":[]})"),
      Case("WSServerMessage only type", WSServerMessage{.type = "devices_updated"},
           R"({"type":"devices_updated"})"),
      Case("WSServerMessage every key", full_server,
           R"({"type":"welcome","devices":[)" + device + R"(],"pending_items":[)" + meta +
               R"(],"transfer":)" + meta +
               R"(,"session_id":"s","request_id":"r","from_device_id":"f",)"
               R"("to_device_id":"t","candidates":["1.2.3.4:5"]})"),
      Case("WSServerMessage present zero transfer is written", server_with_zero_transfer,
           R"({"type":"incoming_transfer","transfer":)" + std::string(kZeroMeta) + "}"),
      Case("P2POfferRequest", P2POfferRequest{"s", "a", "b", std::nullopt},
           R"({"session_id":"s","from_device_id":"a","to_device_id":"b","candidates":null})"),
      Case("P2POfferResponse zero", P2POfferResponse{}, R"({"ok":false})"),
      Case("P2POfferResponse full", P2POfferResponse{true, "s", {"c"}, "X", "e"},
           R"({"ok":true,"session_id":"s","candidates":["c"],"code":"X","error":"e"})"),
      Case("DiscoveryReply", DiscoveryReply{"d", "n", "windows", 18443, "fp", "no", "sg"},
           R"({"device_id":"d","name":"n","platform":"windows","lan_port":18443,)"
           R"("lan_cert_fp":"fp","nonce":"no","sig":"sg"})"),
      Case("LANPingResponse", LANPingResponse{true, "d", "n", "windows"},
           R"({"ok":true,"device_id":"d","name":"n","platform":"windows"})"),
      Case("LANPushResponse zero", LANPushResponse{}, R"({"ok":false,"mode":"","bytes":0})"),
      Case("RelayPushResponse zero keeps bytes", RelayPushResponse{}, R"({"ok":false,"bytes":0})"),
      Case("RelayPushResponse full", RelayPushResponse{true, "t", "relay", 9, "C", "E"},
           R"({"ok":true,"transfer_id":"t","mode":"relay","bytes":9,"code":"C","error":"E"})"),
      Case("MultipartInitResponse zero", MultipartInitResponse{}, R"({"ok":false})"),
      Case("MultipartInitResponse full", MultipartInitResponse{true, "t", "lan", 8, 3, "C", "E"},
           R"({"ok":true,"transfer_id":"t","mode":"lan","chunk_size":8,"chunk_count":3,)"
           R"("code":"C","error":"E"})"),
      Case("MultipartChunkResponse zero keeps chunk_index", MultipartChunkResponse{},
           R"({"ok":false,"chunk_index":0})"),
      Case("MultipartChunkResponse full", MultipartChunkResponse{true, 2, 5, "C", "E"},
           R"({"ok":true,"chunk_index":2,"bytes":5,"code":"C","error":"E"})"),
      Case("ServerConfigResponse", ServerConfigResponse{true, 1, 2, 3, 4, 5},
           R"({"ok":true,"max_offline_mb":1,"min_offline_mb":2,"max_offline_file_bytes":3,)"
           R"("max_offline_total_bytes":4,"offline_ttl_seconds":5})"),
      Case("ServerConfigUpdateRequest zero", ServerConfigUpdateRequest{},
           R"({"max_offline_mb":0})"),
      Case("ServerConfigUpdateRequest full", ServerConfigUpdateRequest{60, 10, 100},
           R"({"offline_ttl_seconds":60,"max_offline_mb":10,"max_offline_total_mb":100})"),
      Case("ErrorResponse always has error", ErrorResponse{}, R"({"ok":false,"error":""})"),
      Case("ErrorResponse with code", ErrorResponse{false, "INVALID_HEADERS", "a<b"},
           R"({"ok":false,"code":"INVALID_HEADERS","error":"a\u003cb"})"),
      Case("DevicesResponse list", devices, R"({"ok":true,"devices":[)" + device + "]}"),
      Case("DevicesResponse absent list", no_devices_list, R"({"ok":false,"devices":null})"),
      Case("DevicesResponse empty list", empty_devices_list, R"({"ok":false,"devices":[]})"),
  };
}

TEST(RecordsTest, EncodeInOrderWithOmitRulesAndRoundTrip) {
  for (const auto& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    auto again = c.reencode(c.want);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, c.want);
  }
}

TEST(RecordsTest, DecodeFillsFieldsAndIgnoresUnknownAndRuntimeKeys) {
  auto msg = DecodeRecord<WSServerMessage>(
      R"({"type":"welcome","extra":{"x":[1,2]},"LANFound":true,)"
      R"("devices":[{"device_id":"p","LANFound":true,"LANOnly":true,"lan_addrs":null},null],)"
      R"("pending_items":[{"kind":"file","size":-1,"GroupGeneration":4}],"transfer":null})");
  ASSERT_TRUE(msg) << msg.error().message();
  ASSERT_EQ(msg->devices.size(), 2u);
  EXPECT_EQ(msg->devices[0].device_id, "p");
  EXPECT_FALSE(msg->devices[0].LANFound);
  EXPECT_FALSE(msg->devices[0].LANOnly);
  EXPECT_FALSE(msg->devices[0].lan_addrs.has_value());
  EXPECT_EQ(msg->devices[1].device_id, "");  // a null element is a zero record
  ASSERT_EQ(msg->pending_items.size(), 1u);
  EXPECT_EQ(msg->pending_items[0].size, -1);
  EXPECT_FALSE(msg->pending_items[0].GroupGeneration.has_value());
  EXPECT_FALSE(msg->transfer.has_value());
}

TEST(RecordsTest, NullAndAbsentKeysKeepCurrentValues) {
  TransferMeta m = SampleMeta();
  auto json = ParseJson(R"({"kind":null,"batch_id":"b2","unknown":1})");
  ASSERT_TRUE(json);
  ASSERT_TRUE(DecodeJson(*json, "TransferMeta", m));
  EXPECT_EQ(m.kind, "text");
  EXPECT_EQ(m.batch_id, "b2");
  EXPECT_EQ(m.filename, "x.txt");
  EXPECT_EQ(m.GroupGeneration, 7u);
}

TEST(RecordsTest, DecodeIsStrict) {
  struct Case {
    std::string json;
    std::function<Status(std::string_view)> decode;
    std::string want;
  };
  auto as = []<typename T>(T*) {
    return [](std::string_view text) -> Status {
      auto r = DecodeRecord<T>(text);
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  auto meta = as(static_cast<TransferMeta*>(nullptr));
  auto device = as(static_cast<DeviceInfo*>(nullptr));
  auto server = as(static_cast<WSServerMessage*>(nullptr));
  auto error = as(static_cast<ErrorResponse*>(nullptr));
  auto devices = as(static_cast<DevicesResponse*>(nullptr));
  const Case cases[] = {
      {R"({"size":1.5})", meta,
       "json: cannot unmarshal number 1.5 into field TransferMeta.size of type int64"},
      {R"({"batch_index":"1"})", meta,
       "json: cannot unmarshal string into field TransferMeta.batch_index of type int64"},
      {R"({"size":9223372036854775808})", meta,
       "json: cannot unmarshal number 9223372036854775808 into field TransferMeta.size of type "
       "int64"},
      {R"({"kind":7})", meta,
       "json: cannot unmarshal number 7 into field TransferMeta.kind of type string"},
      {R"({"online":"true"})", device,
       "json: cannot unmarshal string into field DeviceInfo.online of type bool"},
      {R"({"lan_addrs":"10.0.0.1"})", device,
       "json: cannot unmarshal string into field DeviceInfo.lan_addrs of type array"},
      {R"({"lan_addrs":["a",1]})", device,
       "json: cannot unmarshal number 1 into field DeviceInfo.lan_addrs of type string"},
      {R"({"devices":[{"last_seen":"x"}]})", server,
       "json: cannot unmarshal string into field WSServerMessage.devices.last_seen of type int64"},
      {R"({"transfer":[]})", server,
       "json: cannot unmarshal array into field WSServerMessage.transfer of type object"},
      {R"({"devices":{}})", devices,
       "json: cannot unmarshal object into field DevicesResponse.devices of type array"},
      {R"([])", error, "json: cannot unmarshal array into field ErrorResponse of type object"},
      {R"(null)", error, "json: cannot unmarshal null into field ErrorResponse of type object"},
      {R"("ok")", error, "json: cannot unmarshal string into field ErrorResponse of type object"},
  };
  for (const auto& c : cases) {
    Status st = c.decode(c.json);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_FALSE(DecodeRecord<ErrorResponse>(R"({"ok":false)"));
}

}  // namespace
}  // namespace murvane::protocol
