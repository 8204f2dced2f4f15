// The records that every channel exchanges: LAN HTTPS answers, relay session
// messages, the peer-to-peer offer, UDP discovery replies and the in-memory
// clipboard snapshot.
//
// Encoding (ToJson, then core's WriteJson) writes the keys in the order of
// the struct, leaves out the fields documented as omitted when they hold
// their zero value, and never writes runtime fields. Lists that are not
// omitted are std::optional: nullopt encodes as null and an engaged empty
// list as [], so a decoded record encodes back exactly as it arrived.
// Decoding (DecodeJson, found by argument-dependent lookup, so lists and
// optionals of records work through core's templates) is strict about types,
// ignores unknown keys and keeps the current value for a null or absent key.
//
//   auto reply = DecodeRecord<LANPushResponse>(R"({"ok":true,"mode":"lan","bytes":5})");
//   if (!reply) return Fail(Error::Wrap("read push reply", reply.error()));
//   std::string body = EncodeRecord(ErrorResponse{.code = "BAD", .error = "no"});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace murvane::protocol {

using StringList = std::optional<std::vector<std::string>>;

// A known device.
struct DeviceInfo {
  static constexpr std::string_view kName = "DeviceInfo";

  std::string device_id{};
  std::string name{};
  std::string platform{};  // this client reports "windows"
  bool online = false;     // reachable through the relay server
  StringList lan_addrs{};
  std::string lan_cert_fp{};
  int64_t last_seen = 0;  // Unix seconds; 0 or less means never

  // Runtime only, never encoded.
  bool LANFound = false;     // found on the LAN by discovery or probing
  bool LANChecking = false;  // a LAN check of this device is under way
  Duration LANDiscovery{0};  // from the start of a discovery pass to its answer
  bool PublicKnown = false;  // the relay's list last reported it online
  bool LANOnly = false;      // to be reached over the LAN only

  // The presence label: LAN state first, then relay presence, then the
  // last-seen time in local time ("离线 · 03-07 09:05").
  [[nodiscard]] std::string Presence() const;
  // name when it is set and differs from the id, else "设备".
  [[nodiscard]] std::string DisplayName() const;
  // "…" and at most the last six characters of the id, never its first;
  // "自动选择" for the empty id.
  [[nodiscard]] std::string Hint() const;
};

// The short label of a device id: "…" and at most its last six characters,
// never its first; "自动选择" for the empty id. Used for device hints and in
// log lines, which never carry a whole id.
[[nodiscard]] std::string ShortDeviceLabel(std::string_view device_id);

// One item of a batch, the unit of every transfer.
struct TransferMeta {
  static constexpr std::string_view kName = "TransferMeta";

  std::string transfer_id{};
  std::string batch_id{};
  int64_t batch_index = 0;
  int64_t batch_total = 0;
  std::string from_device_id{};
  std::string from_device_name{};
  std::string to_device_id{};
  std::string kind{};
  std::string filename{};
  std::string mime_type{};
  int64_t size = 0;  // -1: not given
  std::string mode{};
  std::string sync_source{};  // omitted when empty
  int64_t created_at = 0;     // Unix seconds
  int64_t relay_v = 0;        // omitted when 0
  int64_t chunk_size = 0;     // omitted when 0

  // Runtime only: the group generation under which the item was admitted;
  // nullopt when it is not bound to one.
  std::optional<uint64_t> GroupGeneration{};
};

// What a clipboard offers; in memory only, never JSON.
struct ClipboardSnapshot {
  std::string Kind{};  // "text", "image", "empty" or another kind
  std::string MimeType{};
  std::string Filename{};
  std::string Message{};  // a text for the user, such as why nothing is offered
  std::string Body{};     // raw bytes
};

// Relay session: first message of a session.
struct WSHello {
  static constexpr std::string_view kName = "WSHello";

  std::string type{};
  std::string device_id{};
  std::string name{};
  std::string platform{};
  StringList lan_addrs{};
  std::string lan_cert_fp{};
};

// Relay session: the LAN addresses changed.
struct WSUpdateLAN {
  static constexpr std::string_view kName = "WSUpdateLAN";

  std::string type{};
  StringList lan_addrs{};
  std::string lan_cert_fp{};
};

// Relay session: answer to a peer-to-peer offer.
struct WSP2PAnswer {
  static constexpr std::string_view kName = "WSP2PAnswer";

  std::string type{};
  std::string session_id{};
  StringList candidates{};
};

// Relay session: every message from the server. All but type are omitted
// when empty.
struct WSServerMessage {
  static constexpr std::string_view kName = "WSServerMessage";

  std::string type{};
  std::vector<DeviceInfo> devices{};
  std::vector<TransferMeta> pending_items{};
  std::optional<TransferMeta> transfer{};
  std::string session_id{};
  std::string request_id{};
  std::string from_device_id{};
  std::string to_device_id{};
  std::vector<std::string> candidates{};
};

// Peer-to-peer offer posted to the relay server.
struct P2POfferRequest {
  static constexpr std::string_view kName = "P2POfferRequest";

  std::string session_id{};
  std::string from_device_id{};
  std::string to_device_id{};
  StringList candidates{};
};

// Its answer; all but ok omitted when empty.
struct P2POfferResponse {
  static constexpr std::string_view kName = "P2POfferResponse";

  bool ok = false;
  std::string session_id{};
  std::vector<std::string> candidates{};
  std::string code{};
  std::string error{};
};

// UDP discovery reply.
struct DiscoveryReply {
  static constexpr std::string_view kName = "DiscoveryReply";

  std::string device_id{};
  std::string name{};
  std::string platform{};
  int64_t lan_port = 0;
  std::string lan_cert_fp{};
  std::string nonce{};
  std::string sig{};
};

// LAN ping answer. The LAN server appends its further keys to the object
// that ToJson returns; they follow the four listed here.
struct LANPingResponse {
  static constexpr std::string_view kName = "LANPingResponse";

  bool ok = false;
  std::string device_id{};
  std::string name{};
  std::string platform{};
};

// LAN push answer.
struct LANPushResponse {
  static constexpr std::string_view kName = "LANPushResponse";

  bool ok = false;
  std::string mode{};
  int64_t bytes = 0;
};

// Push answer of the relay server, and of a completed LAN multipart upload.
// transfer_id, mode, code and error are omitted when empty.
struct RelayPushResponse {
  static constexpr std::string_view kName = "RelayPushResponse";

  bool ok = false;
  std::string transfer_id{};
  std::string mode{};
  int64_t bytes = 0;
  std::string code{};
  std::string error{};
};

// Start of a multipart upload (LAN and relay); all but ok omitted when zero.
struct MultipartInitResponse {
  static constexpr std::string_view kName = "MultipartInitResponse";

  bool ok = false;
  std::string transfer_id{};
  std::string mode{};
  int64_t chunk_size = 0;
  int64_t chunk_count = 0;
  std::string code{};
  std::string error{};
};

// Answer to one uploaded chunk; bytes, code and error omitted when zero.
struct MultipartChunkResponse {
  static constexpr std::string_view kName = "MultipartChunkResponse";

  bool ok = false;
  int64_t chunk_index = 0;
  int64_t bytes = 0;
  std::string code{};
  std::string error{};
};

// The relay server's offline-storage limits.
struct ServerConfigResponse {
  static constexpr std::string_view kName = "ServerConfigResponse";

  bool ok = false;
  int64_t max_offline_mb = 0;
  int64_t min_offline_mb = 0;
  int64_t max_offline_file_bytes = 0;
  int64_t max_offline_total_bytes = 0;
  int64_t offline_ttl_seconds = 0;
};

// Change of those limits; offline_ttl_seconds and max_offline_total_mb are
// omitted when 0.
struct ServerConfigUpdateRequest {
  static constexpr std::string_view kName = "ServerConfigUpdateRequest";

  int64_t offline_ttl_seconds = 0;
  int64_t max_offline_mb = 0;
  int64_t max_offline_total_mb = 0;
};

// Every error answer: ok false, code omitted when empty, error always
// written (possibly empty).
struct ErrorResponse {
  static constexpr std::string_view kName = "ErrorResponse";

  bool ok = false;
  std::string code{};
  std::string error{};
};

// Device list of the relay server.
struct DevicesResponse {
  static constexpr std::string_view kName = "DevicesResponse";

  bool ok = false;
  std::optional<std::vector<DeviceInfo>> devices{};
};

// Encoding. Strings are stored as given; WriteJson replaces invalid UTF-8.
[[nodiscard]] OrderedJson ToJson(const DeviceInfo& v);
[[nodiscard]] OrderedJson ToJson(const TransferMeta& v);
[[nodiscard]] OrderedJson ToJson(const WSHello& v);
[[nodiscard]] OrderedJson ToJson(const WSUpdateLAN& v);
[[nodiscard]] OrderedJson ToJson(const WSP2PAnswer& v);
[[nodiscard]] OrderedJson ToJson(const WSServerMessage& v);
[[nodiscard]] OrderedJson ToJson(const P2POfferRequest& v);
[[nodiscard]] OrderedJson ToJson(const P2POfferResponse& v);
[[nodiscard]] OrderedJson ToJson(const DiscoveryReply& v);
[[nodiscard]] OrderedJson ToJson(const LANPingResponse& v);
[[nodiscard]] OrderedJson ToJson(const LANPushResponse& v);
[[nodiscard]] OrderedJson ToJson(const RelayPushResponse& v);
[[nodiscard]] OrderedJson ToJson(const MultipartInitResponse& v);
[[nodiscard]] OrderedJson ToJson(const MultipartChunkResponse& v);
[[nodiscard]] OrderedJson ToJson(const ServerConfigResponse& v);
[[nodiscard]] OrderedJson ToJson(const ServerConfigUpdateRequest& v);
[[nodiscard]] OrderedJson ToJson(const ErrorResponse& v);
[[nodiscard]] OrderedJson ToJson(const DevicesResponse& v);

// Decoding into out, which keeps the values of keys that are absent or null.
// v must be an object or null (null leaves out unchanged); `where` names the
// value in errors ("DevicesResponse.devices").
Status DecodeJson(const OrderedJson& v, std::string_view where, DeviceInfo& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, TransferMeta& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, WSHello& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, WSUpdateLAN& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, WSP2PAnswer& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, WSServerMessage& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, P2POfferRequest& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, P2POfferResponse& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, DiscoveryReply& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, LANPingResponse& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, LANPushResponse& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, RelayPushResponse& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, MultipartInitResponse& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, MultipartChunkResponse& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, ServerConfigResponse& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, ServerConfigUpdateRequest& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, ErrorResponse& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, DevicesResponse& out);

// Decodes a whole message: the top level must be a JSON object.
template <typename T>
[[nodiscard]] Status DecodeMessage(const OrderedJson& v, T& out) {
  if (!v.is_object()) {
    return Fail(JsonTypeError(v, T::kName, "object"));
  }
  return DecodeJson(v, T::kName, out);
}

// Parses text and decodes it as one message of type T.
template <typename T>
[[nodiscard]] Result<T> DecodeRecord(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) {
    return Fail(parsed.error());
  }
  T out{};
  if (auto st = DecodeMessage(*parsed, out); !st) {
    return Fail(st.error());
  }
  return out;
}

// The compact JSON text of a record.
template <typename T>
[[nodiscard]] std::string EncodeRecord(const T& v) {
  return WriteJson(ToJson(v));
}

}  // namespace murvane::protocol
