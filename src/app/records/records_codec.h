// Shared pieces of the sealed records (drafts, delivery records, history,
// send notices): sealing that fails with one identity, the one way a record
// file is read and unsealed and the one way it is made durable, the record
// times and the JSON form of clipboard content.
//
//   auto sealed = sealJson(sealer, WriteJson(record));   // errDraftSave on failure
//   if (sealed) st = replaceDurably(tmp, path, *sealed, true);
//   auto json = readSealedJson(sealer, path, 1u << 30);  // plaintext already zeroed
//   std::string at = formatRecordTime(now);      // "2026-12-30T21:05:00.5+08:00"
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "clipboard/win_clipboard.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/sealer.h"

namespace murvane::app {

// draftCrypt through the sealer; every failure, either way, is errDraftSave
// (the cause is logged, never the data).
[[nodiscard]] Result<Bytes> draftCrypt(platform::Sealer& sealer, std::span<const uint8_t> data,
                                       bool seal);

// RFC 3339 with the local offset and the fraction's trailing zeros dropped;
// the zero time (absent) is "0001-01-01T00:00:00Z".
[[nodiscard]] std::string formatRecordTime(std::optional<WallTime> t);
// The reverse: strict RFC 3339 with "Z" or a numeric offset; the zero time
// reads as absent.
[[nodiscard]] Result<std::optional<WallTime>> parseRecordTime(std::string_view text);

// Content as "Kind", "Text", "PNGBytes" (base64, null when empty), "Files"
// (null when empty) and "Hash".
[[nodiscard]] OrderedJson contentJson(const clipboard::Content& c);
[[nodiscard]] Status decodeContent(const OrderedJson& v, std::string_view where,
                                   clipboard::Content& out);

// Overwrites a plaintext buffer with zeros.
void zeroBytes(Bytes& b);

// Durable file steps. writeTempDurably creates tmp (replacing a left-over
// one unless exclusive), writes data, flushes it to disk and closes it;
// on failure tmp is removed. renameDurably moves tmp over path and flushes
// the folder, so after a crash either the old or the new file is in force,
// never an empty one.
//
// Once the rename (or the link) is done the record is written: callers
// update their memory and index as for any write that happened. A folder
// flush that fails afterwards is logged as one warning, and one that the
// file system does not offer (EINVAL, EBADF) counts as unsupported; neither
// fails the write.
[[nodiscard]] Status writeTempDurably(const std::filesystem::path& tmp,
                                      std::span<const uint8_t> data, mode_t mode, bool exclusive);
// Fails only when the rename fails; tmp is then removed and path untouched.
[[nodiscard]] Status renameDurably(const std::filesystem::path& tmp,
                                   const std::filesystem::path& path);

// The whole durable write of a record: writeTempDurably(tmp, data, 0600,
// exclusive), then renameDurably(tmp, path). Either way tmp is gone when it
// fails, and a failure means path still holds what it held before.
[[nodiscard]] Status replaceDurably(const std::filesystem::path& tmp,
                                    const std::filesystem::path& path,
                                    std::span<const uint8_t> data, bool exclusive);
// Publishes a complete tmp under path with link(), which fails when path is
// taken, removes tmp and flushes the folder. Fails only when the link fails,
// so a failure means nothing was published.
[[nodiscard]] Status linkDurably(const std::filesystem::path& tmp,
                                 const std::filesystem::path& path);

// A record's JSON text sealed; the text is zeroed either way. Fails as
// draftCrypt does (errDraftSave).
[[nodiscard]] Result<Bytes> sealJson(platform::Sealer& sealer, std::string json);
// The plaintext of the sealed file at path, read whole when it holds at most
// limit bytes. Fails with the read error, or errDraftSave when the file does
// not unseal. The caller zeroes the plaintext.
[[nodiscard]] Result<Bytes> readSealedFile(platform::Sealer& sealer,
                                           const std::filesystem::path& path, size_t limit);
// readSealedFile parsed as JSON, the plaintext zeroed; fails as
// readSealedFile does, or with the parse error.
[[nodiscard]] Result<OrderedJson> readSealedJson(platform::Sealer& sealer,
                                                 const std::filesystem::path& path, size_t limit);

// How the scan of a record folder ended: the folder could not be opened
// (nothing was visited), or a listing error stopped it after the files
// before it.
struct folderScan {
  std::error_code openError;
  bool stopped = false;
};
// Calls visit with the path of every regular file directly in dir (a link
// is not followed), in listing order. visit may remove the file it is given.
folderScan scanRecordFolder(const std::filesystem::path& dir,
                            const std::function<void(const std::filesystem::path&)>& visit);

// Called at each named step of a durable write ("create", "write", "sync",
// "rename", "syncdir"), so a test can stop the process at that point.
void setRecordStepHookForTesting(std::function<void(std::string_view step)> hook);
void recordStep(std::string_view step);

}  // namespace murvane::app
