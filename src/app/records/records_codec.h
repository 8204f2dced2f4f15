// Shared pieces of the sealed records (drafts, delivery records, history):
// sealing that fails with one identity, the record times and the JSON form
// of clipboard content.
//
//   auto blob = sealRecord(sealer, json);        // errDraftSave on any failure
//   auto plain = unsealRecord(sealer, blob);     // caller zeroes *plain
//   std::string at = formatRecordTime(now);      // "2026-12-30T21:05:00.5+08:00"
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
[[nodiscard]] Status writeTempDurably(const std::filesystem::path& tmp,
                                      std::span<const uint8_t> data, mode_t mode, bool exclusive);
[[nodiscard]] Status renameDurably(const std::filesystem::path& tmp,
                                   const std::filesystem::path& path);

// Called at each named step of a durable write ("create", "write", "sync",
// "rename", "syncdir"), so a test can stop the process at that point.
void setRecordStepHookForTesting(std::function<void(std::string_view step)> hook);
void recordStep(std::string_view step);

}  // namespace murvane::app
