/*
 * Turns each record into an ordered JSON object and reads it back. Every ToJson starts from an
 * empty object and adds its keys in a fixed order, with Put for keys written whatever they hold
 * and PutOmit for keys left out at zero or empty. Every DecodeJson takes one path: HasFields
 * settles null and wrong types, then a Fields chain reads key after key until one fails. Nested
 * records go out through their own ToJson and come in through ReadField. A new field needs a line
 * in both functions, under the same key.
 */
#include "protocol/records.h"

namespace murvane::protocol {
namespace {

// Helpers that write one key each, so every ToJson reads like its key list.

void Put(OrderedJson& o, const char* key, const std::string& v) { o[key] = v; }
void Put(OrderedJson& o, const char* key, int64_t v) { o[key] = v; }
// Without this overload a flag would convert to int64_t and be written as 1 or 0. A string literal
// passed as the value would also land here, since pointer to bool beats the conversion to
// std::string, so pass a std::string.
void Put(OrderedJson& o, const char* key, bool v) { o[key] = v; }

// A list that is written even when absent: null for nullopt, else an array.
void Put(OrderedJson& o, const char* key, const StringList& v) {
  // Both arms are spelled as OrderedJson because the conditional needs one common type.
  o[key] = v ? OrderedJson(*v) : OrderedJson(nullptr);
}

template <typename T>
OrderedJson RecordArray(const std::vector<T>& items) {
  // Starts as an array, not as a default value, so that an empty list comes out as [] and not as
  // null.
  OrderedJson a = OrderedJson::array();
  for (const T& item : items) {
    // ToJson is looked up by the type of the item when the template is instantiated, so any record
    // with a ToJson in this namespace works here.
    a.push_back(ToJson(item));
  }
  return a;
}

void PutOmit(OrderedJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// There is no bool version: a flag passed here would become a number, and false would vanish.
// Flags go through Put.
void PutOmit(OrderedJson& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}
// Being no template, this wins over the one below for string lists, whose items have to be stored
// as they are and not sent through RecordArray.
void PutOmit(OrderedJson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}
template <typename T>
void PutOmit(OrderedJson& o, const char* key, const std::vector<T>& v) {
  if (!v.empty()) o[key] = RecordArray(v);
}

// Reads the listed keys of one object in turn and keeps the first failure.
class Fields {
 public:
  // Holds only a reference and a view, so obj and where must outlive the reader. The decoders use
  // it as a temporary within one return statement.
  Fields(const OrderedJson& obj, std::string_view where) : obj_(obj), where_(where) {}

  template <typename T>
  Fields& operator()(std::string_view key, T& out) {
    // After a failure the remaining calls do nothing. Keys read earlier stay in the record and
    // later ones keep their old values: for {"ok":true,"mode":7,"bytes":5} as a LANPushResponse,
    // ok is set, mode fails and bytes is left alone. Callers should drop the record on failure.
    if (status_) {
      status_ = ReadField(obj_, key, out, where_);
    }
    // Returning the reader itself allows the chain. Calls run left to right, so the error reported
    // is the first in the chain's order, not in the order of the message.
    return *this;
  }

  // Returns a copy, because the reader is gone once the decoder's return statement ends.
  [[nodiscard]] Status status() const { return status_; }

 private:
  const OrderedJson& obj_;
  std::string_view where_;
  Status status_ = Ok();
};

// Null keeps the record as it is; anything but an object is refused.
// Returns true when there are fields to read.
bool HasFields(const OrderedJson& v, std::string_view where, Status& st) {
  st = RequireObject(v, where);
  // False has two meanings that st tells apart: a success for null, a failure for a wrong type.
  // Decoders can therefore return st as it is in both cases.
  return st && v.is_object();
}

}  // namespace

OrderedJson ToJson(const DeviceInfo& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "device_id", v.device_id);
  Put(o, "name", v.name);
  Put(o, "platform", v.platform);
  Put(o, "online", v.online);
  Put(o, "lan_addrs", v.lan_addrs);
  Put(o, "lan_cert_fp", v.lan_cert_fp);
  Put(o, "last_seen", v.last_seen);
  return o;
}

// The runtime fields have no key here, so decoding over an existing DeviceInfo leaves its
// LANFound, LANChecking and the like as they were.
Status DecodeJson(const OrderedJson& v, std::string_view where, DeviceInfo& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("device_id", out.device_id)("name", out.name)("platform", out.platform)(
             "online", out.online)("lan_addrs", out.lan_addrs)("lan_cert_fp", out.lan_cert_fp)(
             "last_seen", out.last_seen)
      .status();
}

OrderedJson ToJson(const TransferMeta& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "transfer_id", v.transfer_id);
  Put(o, "batch_id", v.batch_id);
  Put(o, "batch_index", v.batch_index);
  Put(o, "batch_total", v.batch_total);
  Put(o, "from_device_id", v.from_device_id);
  Put(o, "from_device_name", v.from_device_name);
  Put(o, "to_device_id", v.to_device_id);
  Put(o, "kind", v.kind);
  Put(o, "filename", v.filename);
  Put(o, "mime_type", v.mime_type);
  // Written even when 0, so an empty file still states its size, and -1 goes out as -1.
  Put(o, "size", v.size);
  Put(o, "mode", v.mode);
  // When present, this key stands between mode and created_at; an item with no sync source,
  // relay_v or chunk_size ends with created_at.
  PutOmit(o, "sync_source", v.sync_source);
  Put(o, "created_at", v.created_at);
  PutOmit(o, "relay_v", v.relay_v);
  PutOmit(o, "chunk_size", v.chunk_size);
  return o;
}

// kind and sync_source are stored as received; bringing them to the known words is the work of
// NormalizeKind and NormalizeSyncSource, which are not called here. GroupGeneration is not
// touched.
Status DecodeJson(const OrderedJson& v, std::string_view where, TransferMeta& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("transfer_id", out.transfer_id)("batch_id", out.batch_id)(
             "batch_index", out.batch_index)("batch_total", out.batch_total)(
             "from_device_id", out.from_device_id)("from_device_name", out.from_device_name)(
             "to_device_id", out.to_device_id)("kind", out.kind)("filename", out.filename)(
             "mime_type", out.mime_type)("size", out.size)("mode", out.mode)(
             "sync_source", out.sync_source)("created_at", out.created_at)("relay_v", out.relay_v)(
             "chunk_size", out.chunk_size)
      .status();
}

OrderedJson ToJson(const WSHello& v) {
  OrderedJson o = OrderedJson::object();
  // Written as the caller set it; nothing here fills in a message name, so an unset type goes out
  // as "".
  Put(o, "type", v.type);
  Put(o, "device_id", v.device_id);
  Put(o, "name", v.name);
  Put(o, "platform", v.platform);
  Put(o, "lan_addrs", v.lan_addrs);
  Put(o, "lan_cert_fp", v.lan_cert_fp);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, WSHello& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("type", out.type)("device_id", out.device_id)("name", out.name)(
             "platform", out.platform)("lan_addrs", out.lan_addrs)("lan_cert_fp", out.lan_cert_fp)
      .status();
}

OrderedJson ToJson(const WSUpdateLAN& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "type", v.type);
  // nullopt gives null and an empty list gives [], so the two remain distinct for the receiver.
  Put(o, "lan_addrs", v.lan_addrs);
  Put(o, "lan_cert_fp", v.lan_cert_fp);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, WSUpdateLAN& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("type", out.type)("lan_addrs", out.lan_addrs)("lan_cert_fp",
                                                                        out.lan_cert_fp)
      .status();
}

OrderedJson ToJson(const WSP2PAnswer& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "type", v.type);
  Put(o, "session_id", v.session_id);
  Put(o, "candidates", v.candidates);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, WSP2PAnswer& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("type", out.type)("session_id", out.session_id)("candidates",
                                                                          out.candidates)
      .status();
}

// Here the lists are plain vectors, so an empty one leaves its key out, unlike the candidates of
// WSP2PAnswer, which are written as null or [].
OrderedJson ToJson(const WSServerMessage& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "type", v.type);
  PutOmit(o, "devices", v.devices);
  PutOmit(o, "pending_items", v.pending_items);
  // Presence decides, not content: an engaged transfer with only default values is still written
  // as a whole object.
  if (v.transfer) {
    o["transfer"] = ToJson(*v.transfer);
  }
  PutOmit(o, "session_id", v.session_id);
  PutOmit(o, "request_id", v.request_id);
  PutOmit(o, "from_device_id", v.from_device_id);
  PutOmit(o, "to_device_id", v.to_device_id);
  PutOmit(o, "candidates", v.candidates);
  return o;
}

// All server messages share this one struct, and type is not examined here. Keys that a message
// does not carry leave their fields as they were, so decode each message into a fresh record.
Status DecodeJson(const OrderedJson& v, std::string_view where, WSServerMessage& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("type", out.type)("devices", out.devices)(
             "pending_items", out.pending_items)("transfer", out.transfer)(
             "session_id", out.session_id)("request_id", out.request_id)(
             "from_device_id", out.from_device_id)("to_device_id", out.to_device_id)("candidates",
                                                                                     out.candidates)
      .status();
}

OrderedJson ToJson(const P2POfferRequest& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "session_id", v.session_id);
  Put(o, "from_device_id", v.from_device_id);
  Put(o, "to_device_id", v.to_device_id);
  Put(o, "candidates", v.candidates);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, P2POfferRequest& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("session_id", out.session_id)("from_device_id", out.from_device_id)(
             "to_device_id", out.to_device_id)("candidates", out.candidates)
      .status();
}

// Only ok is certain to appear: a refusal with code "BAD" and nothing else becomes
// {"ok":false,"code":"BAD"}.
OrderedJson ToJson(const P2POfferResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  PutOmit(o, "session_id", v.session_id);
  PutOmit(o, "candidates", v.candidates);
  PutOmit(o, "code", v.code);
  PutOmit(o, "error", v.error);
  return o;
}

// A missing ok keeps the default false in a fresh record, so an answer without it reads as a
// refusal.
Status DecodeJson(const OrderedJson& v, std::string_view where, P2POfferResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("session_id", out.session_id)("candidates", out.candidates)(
             "code", out.code)("error", out.error)
      .status();
}

OrderedJson ToJson(const DiscoveryReply& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "device_id", v.device_id);
  Put(o, "name", v.name);
  Put(o, "platform", v.platform);
  Put(o, "lan_port", v.lan_port);
  Put(o, "lan_cert_fp", v.lan_cert_fp);
  Put(o, "nonce", v.nonce);
  // Copied from the record like any other text; the signature has to be in place before this call.
  Put(o, "sig", v.sig);
  return o;
}

// Success means that the keys had the right types. sig is only stored here, not compared with
// anything.
Status DecodeJson(const OrderedJson& v, std::string_view where, DiscoveryReply& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("device_id", out.device_id)("name", out.name)("platform", out.platform)(
             "lan_port", out.lan_port)("lan_cert_fp", out.lan_cert_fp)("nonce", out.nonce)("sig",
                                                                                           out.sig)
      .status();
}

OrderedJson ToJson(const LANPingResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  Put(o, "device_id", v.device_id);
  Put(o, "name", v.name);
  Put(o, "platform", v.platform);
  return o;
}

// Keys that the LAN server appends after these four have no call in the chain and do not disturb
// the decoding.
Status DecodeJson(const OrderedJson& v, std::string_view where, LANPingResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("device_id", out.device_id)("name", out.name)("platform",
                                                                                      out.platform)
      .status();
}

OrderedJson ToJson(const LANPushResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  Put(o, "mode", v.mode);
  Put(o, "bytes", v.bytes);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, LANPushResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("mode", out.mode)("bytes", out.bytes).status();
}

OrderedJson ToJson(const RelayPushResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  PutOmit(o, "transfer_id", v.transfer_id);
  PutOmit(o, "mode", v.mode);
  // Stays in the answer even at 0, so a failed push still reads {"ok":false,"bytes":0,...}.
  Put(o, "bytes", v.bytes);
  PutOmit(o, "code", v.code);
  PutOmit(o, "error", v.error);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, RelayPushResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("transfer_id", out.transfer_id)("mode", out.mode)(
             "bytes", out.bytes)("code", out.code)("error", out.error)
      .status();
}

OrderedJson ToJson(const MultipartInitResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  PutOmit(o, "transfer_id", v.transfer_id);
  PutOmit(o, "mode", v.mode);
  // A failed start has no chunk layout, so with both numbers at 0 the answer shrinks to ok, code
  // and error.
  PutOmit(o, "chunk_size", v.chunk_size);
  PutOmit(o, "chunk_count", v.chunk_count);
  PutOmit(o, "code", v.code);
  PutOmit(o, "error", v.error);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, MultipartInitResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("transfer_id", out.transfer_id)("mode", out.mode)(
             "chunk_size", out.chunk_size)("chunk_count", out.chunk_count)("code", out.code)(
             "error", out.error)
      .status();
}

OrderedJson ToJson(const MultipartChunkResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  // Written even when 0, as leaving it out would hide which chunk an answer with index 0 refers
  // to.
  Put(o, "chunk_index", v.chunk_index);
  PutOmit(o, "bytes", v.bytes);
  PutOmit(o, "code", v.code);
  PutOmit(o, "error", v.error);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, MultipartChunkResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("chunk_index", out.chunk_index)("bytes", out.bytes)(
             "code", out.code)("error", out.error)
      .status();
}

OrderedJson ToJson(const ServerConfigResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  Put(o, "max_offline_mb", v.max_offline_mb);
  Put(o, "min_offline_mb", v.min_offline_mb);
  Put(o, "max_offline_file_bytes", v.max_offline_file_bytes);
  Put(o, "max_offline_total_bytes", v.max_offline_total_bytes);
  Put(o, "offline_ttl_seconds", v.offline_ttl_seconds);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, ServerConfigResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("max_offline_mb", out.max_offline_mb)(
             "min_offline_mb", out.min_offline_mb)("max_offline_file_bytes",
                                                   out.max_offline_file_bytes)(
             "max_offline_total_bytes", out.max_offline_total_bytes)("offline_ttl_seconds",
                                                                     out.offline_ttl_seconds)
      .status();
}

OrderedJson ToJson(const ServerConfigUpdateRequest& v) {
  OrderedJson o = OrderedJson::object();
  // An omitted 0 means that this request cannot ask for a zero lifetime or, below, a zero total.
  // max_offline_mb is sent even when 0, so callers must fill it in: setting it alone to 50 gives
  // {"max_offline_mb":50}.
  PutOmit(o, "offline_ttl_seconds", v.offline_ttl_seconds);
  Put(o, "max_offline_mb", v.max_offline_mb);
  PutOmit(o, "max_offline_total_mb", v.max_offline_total_mb);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, ServerConfigUpdateRequest& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("offline_ttl_seconds", out.offline_ttl_seconds)(
             "max_offline_mb", out.max_offline_mb)("max_offline_total_mb", out.max_offline_total_mb)
      .status();
}

OrderedJson ToJson(const ErrorResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  PutOmit(o, "code", v.code);
  // Uses Put so that readers find the key even without a text: the shortest answer is
  // {"ok":false,"error":""}.
  Put(o, "error", v.error);
  return o;
}

Status DecodeJson(const OrderedJson& v, std::string_view where, ErrorResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("code", out.code)("error", out.error).status();
}

OrderedJson ToJson(const DevicesResponse& v) {
  OrderedJson o = OrderedJson::object();
  Put(o, "ok", v.ok);
  // Done by hand because the nullable Put takes only string lists. The rule is the same: null for
  // nullopt, [] for an engaged empty list.
  o["devices"] = v.devices ? RecordArray(*v.devices) : OrderedJson(nullptr);
  return o;
}

// In a fresh record an absent or null devices key leaves nullopt, while [] engages an empty list,
// so callers can tell no list from no devices.
Status DecodeJson(const OrderedJson& v, std::string_view where, DevicesResponse& out) {
  Status st;
  if (!HasFields(v, where, st)) return st;
  return Fields(v, where)("ok", out.ok)("devices", out.devices).status();
}

}  // namespace murvane::protocol
