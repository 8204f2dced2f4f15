// The HTTP vocabulary of the relay's transfers: which request a path names,
// the id and index patterns, query values, and the JSON answers (refusals
// are ErrorResponse records). Everything here reads bytes from the socket
// before anything is authenticated beyond the group token, so it is
// strict and bounded.
//
//   auto path = ParseTransferPath(req.path());
//   if (!path) return false;                     // not a transfer path
//   if (!ValidTransferId(path->id)) return WriteError(w, 400, kCodeInvalidId, "invalid id");
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http_server.h"

namespace murvane::relayd {

// Every chunk of a multipart and of a chunked (v2) upload but the last.
inline constexpr int64_t kChunkSize = 524288;

// Refusal codes of the transfer paths.
inline constexpr std::string_view kCodeInvalidHeaders = "INVALID_HEADERS";
inline constexpr std::string_view kCodeInvalidId = "INVALID_ID";
inline constexpr std::string_view kCodeInvalidIndex = "INVALID_INDEX";
inline constexpr std::string_view kCodeSizeMismatch = "SIZE_MISMATCH";
inline constexpr std::string_view kCodeShaMismatch = "SHA256_MISMATCH";
inline constexpr std::string_view kCodeNotFound = "NOT_FOUND";
inline constexpr std::string_view kCodeTargetNotFound = "TARGET_NOT_FOUND";
inline constexpr std::string_view kCodePermitInvalid = "PERMIT_INVALID";
inline constexpr std::string_view kCodePermitUsed = "PERMIT_USED";
inline constexpr std::string_view kCodeTargetOffline = "TARGET_OFFLINE";
inline constexpr std::string_view kCodeRouteDisabled = "ROUTE_DISABLED";
inline constexpr std::string_view kCodeInFlight = "IN_FLIGHT";
inline constexpr std::string_view kCodeReceiptMismatch = "RECEIPT_MISMATCH";
inline constexpr std::string_view kCodeNotDelivered = "NOT_DELIVERED";
inline constexpr std::string_view kCodeIncomplete = "INCOMPLETE";
inline constexpr std::string_view kCodeWindowFull = "WINDOW_FULL";
inline constexpr std::string_view kCodePullIdMismatch = "PULL_ID_MISMATCH";
inline constexpr std::string_view kCodeGone = "GONE";
inline constexpr std::string_view kCodeBodyTooLarge = "BODY_TOO_LARGE";
inline constexpr std::string_view kCodeOfflineTooLarge = "TARGET_OFFLINE_TOO_LARGE";
inline constexpr std::string_view kCodeQuotaFull = "OFFLINE_QUOTA_FULL";
inline constexpr std::string_view kCodeBusy = "BUSY";
inline constexpr std::string_view kCodeReceiverTimeout = "RECEIVER_TIMEOUT";
inline constexpr std::string_view kCodeDeliveryUnconfirmed = "DELIVERY_UNCONFIRMED";
inline constexpr std::string_view kCodeReceiverGone = "RECEIVER_DISCONNECTED";
inline constexpr std::string_view kCodeSenderGone = "SENDER_DISCONNECTED";
inline constexpr std::string_view kCodeStorageFailed = "STORAGE_FAILED";
inline constexpr std::string_view kCodeShuttingDown = "SHUTTING_DOWN";

// The refusal a client shows as it is: the largest file that is staged for
// an offline device, in MB.
inline constexpr std::string_view kTextOfflineTooLarge =
    "目标设备离线，超过 {}MB 的文件不暂存服务器";

// ^[A-Za-z0-9_-]{1,128}$: transfer, receipt and device ids, pull ids. It
// admits neither "." nor "/" nor "%", so such an id is safe as a file name.
[[nodiscard]] bool ValidTransferId(std::string_view id);

// A chunk index or count as a path or query writes it: 1 to 18 ASCII digits
// (no sign, no blanks).
[[nodiscard]] std::optional<int64_t> ParseIndex(std::string_view text);

// The requests the transfers answer, by the shape of the path alone.
enum class PathKind {
  kPush,               // /api/v1/relay/push
  kMultipartInit,      // /api/v1/relay/multipart/init
  kMultipartChunk,     // /api/v1/relay/multipart/{id}/{index}
  kMultipartComplete,  // /api/v1/relay/multipart/{id}/complete
  kPull,               // /api/v1/relay/pull/{id}
  kCommit,             // /api/v1/relay/commit/{id}
  kAck,                // /api/v1/relay/ack/{id}
  kOutgoing,           // /api/v1/relay/outgoing
  kOutgoingItem,       // /api/v1/relay/outgoing/{id}
  kAuthorize,          // /api/v1/relay/authorize
  kV2Init,             // /api/v2/relay/init
  kV2Session,          // /api/v2/relay/{id}
  kV2Status,           // /api/v2/relay/{id}/status
  kV2Chunk,            // /api/v2/relay/{id}/chunk/{index}
  kV2Ack,              // /api/v2/relay/{id}/ack
};

struct TransferPath {
  PathKind kind;
  std::string id;     // as written in the path; check it with ValidTransferId
  std::string index;  // as written; check it with ParseIndex
};

// The transfer request that path names, or nullopt for any other path (the
// relay's control path included). A path with an empty segment, or with
// more segments than its kind has, names none.
[[nodiscard]] std::optional<TransferPath> ParseTransferPath(std::string_view path);

// The first value of key in the target's query, percent-decoded ("+" is a
// blank); nullopt when absent or badly escaped.
[[nodiscard]] std::optional<std::string> QueryValue(std::string_view target, std::string_view key);

// Answers with a JSON body.
void WriteJsonAnswer(net::ResponseWriter& w, int status, const OrderedJson& body);
// Answers with an ErrorResponse {"ok":false,"code":code,"error":text}.
void WriteError(net::ResponseWriter& w, int status, std::string_view code, std::string_view text);
// {"ok":true}
void WriteOk(net::ResponseWriter& w);

// Reads the request's body into out until out is full or the body ends;
// how many bytes it holds (fewer only at the body's end). Answers 400
// SENDER_DISCONNECTED and returns nullopt when the body cannot be read.
[[nodiscard]] std::optional<size_t> FillFromBody(net::ServerRequest& req, net::ResponseWriter& w,
                                                 std::span<uint8_t> out);

}  // namespace murvane::relayd
