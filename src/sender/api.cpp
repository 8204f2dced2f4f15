/*
 * Turns failed replies into errors that keep their status, code and message, and picks the text a
 * user sees for a failure. parseAPIError fills an APIError from a body, and ToError hides its
 * fields as JSON beneath the visible text. AsAPIError walks an error tree back to those fields,
 * and FriendlyError uses it to choose a text by code. The writer and the reader of that hidden
 * node must agree on its shape and its JSON names. Device ordering and the upload worker count are
 * separate calculations that use none of this.
 */
#include "sender/api.h"

#include <algorithm>

#include "core/json.h"
#include "core/text.h"
#include "sender/errors.h"
#include "sender/messages.h"

namespace murvane::sender {

const Error ErrAPI = Error::Sentinel("api error");

namespace {

// The fields ride in a node below the visible message, as JSON; the message
// of that node is never shown (the visible text is the node above it).
Error Payload(const APIError& e) {
  OrderedJson j = OrderedJson::object();
  j["status"] = e.StatusCode;
  j["code"] = e.Code;
  j["message"] = e.Message;
  return Error(WriteJson(j));
}

std::optional<APIError> FromPayload(const Error& payload) {
  auto j = ParseJson(payload.message());
  if (!j || !j->is_object()) {
    return std::nullopt;
  }
  APIError e;
  int64_t status = 0;
  if (!ReadField(*j, "status", status) || !ReadField(*j, "code", e.Code) ||
      !ReadField(*j, "message", e.Message)) {
    return std::nullopt;
  }
  e.StatusCode = static_cast<int>(status);
  return e;
}

}  // namespace

std::string APIError::Text() const {
  std::string out = "HTTP " + std::to_string(StatusCode);
  if (!Code.empty()) {
    out += " (" + Code + ")";
  }
  if (!Message.empty()) {
    out += ": " + Message;
  }
  return out;
}

Error APIError::ToError() const {
  // Builds a text node whose cause is a join, with ErrAPI as the join's cause and the payload as
  // its joined side. AsAPIError looks for exactly this shape, so the order of the Join arguments
  // matters.
  return Error::WithCause(Text(), Error::Join(ErrAPI, Payload(*this)));
}

std::optional<APIError> AsAPIError(const Error& err) {
  // Also ends the recursion early for branches that hold no API error.
  if (!err.Is(ErrAPI)) {
    return std::nullopt;
  }
  // The node whose cause is the join of ErrAPI and the payload.
  if (const Error* c = err.cause(); c != nullptr && c->cause() != nullptr &&
                                    c->joined() != nullptr && c->cause()->SameAs(ErrAPI)) {
    return FromPayload(*c->joined());
  }
  // Searches depth first, cause before joined side, so of two joined API errors the first one is
  // returned.
  for (const Error* below : {err.cause(), err.joined()}) {
    if (below != nullptr) {
      if (auto found = AsAPIError(*below)) {
        return found;
      }
    }
  }
  return std::nullopt;
}

Error parseAPIError(int status, std::string_view body) {
  // The cut comes before decoding, so a JSON reply longer than the limit normally fails to parse
  // and its cut text becomes the message.
  body = body.substr(0, std::min(body.size(), kAPIErrorBodyLimit));
  APIError e;
  e.StatusCode = status;
  auto reply = protocol::DecodeRecord<protocol::ErrorResponse>(body);
  if (!reply || (reply->code.empty() && reply->error.empty())) {
    e.Message = std::string(TrimSpace(body));
  } else {
    e.Code = reply->code;
    e.Message = reply->error;
  }
  return e.ToError();
}

std::string FriendlyError(const Error& err) {
  // Sentinels win over any API error in the same tree, and their own message is returned without
  // the prefixes that wrapping added.
  for (const Error* s : {&ErrLANNoReceipt, &ErrChannelUnavailable, &ErrStorageGrantInvalid,
                         &ErrStorageNotAuthorized}) {
    if (err.Is(*s)) {
      return s->message();
    }
  }
  if (auto api = AsAPIError(err)) {
    if (api->Code == "UNAUTHORIZED") {
      return std::string(messages::kUnauthorized);
    }
    if (api->Code == "RECEIVER_TIMEOUT") {
      return std::string(messages::kReceiverTimeout);
    }
    if (api->Code == "TARGET_NOT_FOUND") {
      return std::string(messages::kTargetNotFound);
    }
    if (api->Code == "OFFLINE_QUOTA_FULL") {
      return std::string(messages::kOfflineQuotaFull);
    }
    if (api->Code == "TARGET_OFFLINE_TOO_LARGE") {
      return api->Message.empty() ? std::string(messages::kOfflineTooLarge) : api->Message;
    }
    // An unlisted code shows the server's message. With none, the full error text is used, such as
    // "HTTP 400 (ROUTE_DISABLED)".
    if (!api->Message.empty()) {
      return api->Message;
    }
  }
  return err.message();
}

std::string FriendlyError(const std::optional<Error>& err) {
  return err ? FriendlyError(*err) : std::string();
}

std::vector<protocol::DeviceInfo> RemoteDevices(std::vector<protocol::DeviceInfo> devices,
                                                std::string_view localID) {
  std::erase_if(devices, [&](const protocol::DeviceInfo& d) {
    return d.device_id.empty() || d.device_id == localID;
  });
  // Holds the lower-case name beside the device, so it is computed once and not in each
  // comparison.
  struct Keyed {
    protocol::DeviceInfo d;
    std::string lower;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(devices.size());
  for (auto& d : devices) {
    std::string lower = ToLower(d.name);
    keyed.push_back({std::move(d), std::move(lower)});
  }
  // Each key decides only when all earlier ones are equal; the device id comes last, so the order
  // of equal names does not depend on the input.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.d.LANFound != b.d.LANFound) {
      return a.d.LANFound;
    }
    if (a.d.online != b.d.online) {
      return a.d.online;
    }
    if (a.d.last_seen != b.d.last_seen) {
      return a.d.last_seen > b.d.last_seen;
    }
    if (a.lower == b.lower) {
      return a.d.device_id < b.d.device_id;
    }
    return a.lower < b.lower;
  });
  std::vector<protocol::DeviceInfo> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) {
    out.push_back(std::move(k.d));
  }
  return out;
}

int EffectiveMultipartWorkers(int64_t size, int requested, std::string_view kind) {
  constexpr int64_t kMiB = 1024 * 1024;
  if (kind == "text" || size <= 2 * kMiB) {
    return 1;
  }
  // Zero or a negative request means the default of 6.
  if (requested < 1) {
    requested = 6;
  }
  requested = std::min(requested, 12);
  if (requested == 1) {
    return 1;
  }
  // Smaller files get a lower cap: 10 MiB with 8 requested gives cap 6 and 20 pieces of 512 KiB,
  // so 6 workers.
  int64_t cap = size <= 5 * kMiB ? 4 : size <= 15 * kMiB ? 6 : requested;
  int64_t pieces = (size + 512 * 1024 - 1) / (512 * 1024);
  int64_t n = std::min<int64_t>({requested, cap, pieces});
  return static_cast<int>(std::max<int64_t>(n, 1));
}

}  // namespace murvane::sender
