// File helpers: errors that name the operation and the path, reads with a
// size bound, and atomic small-file writes.
//
// WriteFileAtomic writes to a temporary file in the same folder, flushes it
// to disk, closes it, renames it over the target and flushes the folder, so a
// crash at any point leaves either the old or the new content. Once the
// rename is done the write has happened: a folder flush that fails after it
// is logged, never reported as a failed write.
//
//   if (auto st = WriteFileAtomic(dir / "state.json", text, 0600); !st) ...
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane {

namespace fs = std::filesystem;

// Identity of "the file does not exist" (ENOENT), at any wrapping depth.
extern const Error ErrNotExist;
// Identity of "permission denied" (EACCES, EPERM).
extern const Error ErrPermission;

// "<op> <path>: <reason>", with the identity of the errno where there is one.
[[nodiscard]] Error PathError(std::string_view op, const fs::path& path, int err);
// The lower-case system text for err ("no such file or directory").
[[nodiscard]] std::string ErrnoText(int err);

// Reads a whole file; fails when it holds more than max_bytes.
[[nodiscard]] Result<std::string> ReadFile(const fs::path& path,
                                           size_t max_bytes = std::numeric_limits<size_t>::max());

// Writes all of data to fd, retrying short writes and interrupts.
[[nodiscard]] Status WriteAll(int fd, std::string_view data);
// fsync of an open folder so that a rename in it is durable.
[[nodiscard]] Status SyncDirectory(const fs::path& dir);
// How the flush of a folder went after a file in it got its name.
enum class FolderFlush { kDone, kUnsupported, kFailed };
// Flushes dir after a rename or link in it. The name is in place whatever
// this reports, so callers go on as after a write that happened: EINVAL and
// EBADF (file systems that offer no folder flush) count as unsupported and
// are logged once per process; any other failure is logged as one warning.
FolderFlush FlushFolderAfterRename(const fs::path& dir);
// Tests only: when set, the errno it returns (0 for success) stands in for
// the fsync of a folder, in SyncDirectory and FlushFolderAfterRename alike.
void SetFolderSyncFaultForTesting(std::function<int(const fs::path& dir)> fault);
// Creates dir and its missing parents with mode (existing ones are kept).
[[nodiscard]] Status MkdirAll(const fs::path& dir, mode_t mode);

// Writes data to path atomically with the given mode (see above).
[[nodiscard]] Status WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode);

}  // namespace murvane
