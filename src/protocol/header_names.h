// Names of the X-Murvane- request and response headers, spelled once for
// every module that writes or reads them. Header names are matched without
// regard to letter case (see Headers), so the spelling here is only the one
// this client writes.
//
//   Headers h;
//   h.Set(kHeaderKind, "text");
//   h.Get(kHeaderKind);   // "text"
#pragma once

#include <string_view>

namespace murvane::protocol {

// One item of a transfer (TransferMeta), on every LAN push and multipart start.
inline constexpr std::string_view kHeaderKind = "X-Murvane-Kind";
inline constexpr std::string_view kHeaderBatchId = "X-Murvane-Batch-Id";
inline constexpr std::string_view kHeaderBatchIndex = "X-Murvane-Batch-Index";
inline constexpr std::string_view kHeaderBatchTotal = "X-Murvane-Batch-Total";
inline constexpr std::string_view kHeaderFromId = "X-Murvane-From-Id";
inline constexpr std::string_view kHeaderFromName = "X-Murvane-From-Name";
inline constexpr std::string_view kHeaderToId = "X-Murvane-To-Id";
inline constexpr std::string_view kHeaderFilename = "X-Murvane-Filename";
inline constexpr std::string_view kHeaderMime = "X-Murvane-Mime";
inline constexpr std::string_view kHeaderSize = "X-Murvane-Size";
inline constexpr std::string_view kHeaderSyncSource = "X-Murvane-Sync-Source";

// Multipart uploads.
inline constexpr std::string_view kHeaderChunkSize = "X-Murvane-Chunk-Size";
inline constexpr std::string_view kHeaderChunkCount = "X-Murvane-Chunk-Count";

// Receipt-backed LAN items.
inline constexpr std::string_view kHeaderReceipt = "X-Murvane-Receipt";
inline constexpr std::string_view kHeaderSHA256 = "X-Murvane-SHA256";
inline constexpr std::string_view kHeaderRestartAfter = "X-Murvane-Restart-After";
inline constexpr std::string_view kHeaderPreviousGap = "X-Murvane-Previous-Gap";
inline constexpr std::string_view kHeaderGapId = "X-Murvane-Gap-Id";

// Control exchanges, LAN control and gap requests.
inline constexpr std::string_view kHeaderTask = "X-Murvane-Task";
inline constexpr std::string_view kHeaderGapEnd = "X-Murvane-Gap-End";
inline constexpr std::string_view kHeaderState = "X-Murvane-State";
inline constexpr std::string_view kHeaderSide = "X-Murvane-Side";
inline constexpr std::string_view kHeaderControlVersion = "X-Murvane-Control-Version";
inline constexpr std::string_view kHeaderResumeId = "X-Murvane-Resume-Id";
inline constexpr std::string_view kHeaderPauseId = "X-Murvane-Pause-Id";
inline constexpr std::string_view kHeaderCancelBatch = "X-Murvane-Cancel-Batch";
inline constexpr std::string_view kHeaderGroup = "X-Murvane-Group";

// Clipboard pulls.
inline constexpr std::string_view kHeaderPullId = "X-Murvane-Pull-Id";
inline constexpr std::string_view kHeaderPullTimeoutMs = "X-Murvane-Pull-Timeout-Ms";
inline constexpr std::string_view kHeaderAcceptFile = "X-Murvane-Accept-File";
inline constexpr std::string_view kHeaderAcceptFiles = "X-Murvane-Accept-Files";
inline constexpr std::string_view kHeaderFileCount = "X-Murvane-File-Count";
inline constexpr std::string_view kHeaderMode = "X-Murvane-Mode";
// Clipboard pull answer: a text for the user, written with EncodeHeaderValue.
inline constexpr std::string_view kHeaderMessage = "X-Murvane-Message";

// The relay channel and the phone pull.
inline constexpr std::string_view kHeaderTransferId = "X-Murvane-Transfer-Id";
inline constexpr std::string_view kHeaderReceiptId = "X-Murvane-Receipt-Id";
inline constexpr std::string_view kHeaderRelay = "X-Murvane-Relay";
inline constexpr std::string_view kHeaderPermit = "X-Murvane-Permit";
inline constexpr std::string_view kHeaderStorage = "X-Murvane-Storage";
inline constexpr std::string_view kHeaderConsentMs = "X-Murvane-Consent-Ms";
inline constexpr std::string_view kHeaderPullHint = "X-Murvane-Pull-Hint";
inline constexpr std::string_view kHeaderPullHints = "X-Murvane-Pull-Hints";
inline constexpr std::string_view kHeaderPullState = "X-Murvane-Pull-State";
inline constexpr std::string_view kHeaderRemovalPause = "X-Murvane-Removal-Pause";

}  // namespace murvane::protocol
