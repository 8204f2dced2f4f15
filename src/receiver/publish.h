// Publishing: moving a received file into a folder under its sender's name,
// made safe and unique, without ever replacing or writing to an existing file.
//
// moveNoReplace is the one move primitive: a rename that refuses an existing
// target (renameat2 with RENAME_NOREPLACE; link + unlink where the file
// system lacks that flag). Across file systems the bytes are copied into an
// anonymous temporary file in the target folder, which gets its name only
// when complete (linkat, which never replaces either), so a crash or a failed
// check leaves nothing behind.
//
//   auto path = receiver::PublishFile(staged, receive_dir, meta.filename, check);
//   if (!path) return Fail(path.error());        // the staged file is kept
//   auto pulled = receiver::PublishPullFile(download_path, "../x/plan.txt");  // ".../plan.txt"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "receiver/ingestor.h"

namespace murvane::receiver {

// Identities of a move's failure: the target exists, or it lies on another
// file system.
extern const Error ErrExist;
extern const Error ErrCrossDevice;

// Moves source to target unless target exists (ErrExist) or lies on another
// file system (ErrCrossDevice).
[[nodiscard]] Status moveNoReplace(const std::string& source, const std::string& target);

// Moves source into dir under name, or "name (n).ext" for the first free n up
// to 9999; the new path. "同名文件太多: <name>" when all are taken.
[[nodiscard]] Result<std::string> moveUnique(const std::string& source,
                                             const std::filesystem::path& dir,
                                             const std::string& name);

// Copies source into dir under the first free form of name, asking check
// (when set) before every read and once after the copy. On success the
// source is removed; on failure it is kept and no temporary file remains.
[[nodiscard]] Result<std::string> checkedCopyAcrossVolumes(const std::string& source,
                                                           const std::filesystem::path& dir,
                                                           const std::string& name,
                                                           const CheckFunc& check);

// Creates dir (0700) and moves source into it under SanitizeFilename of
// filename, copying when dir lies on another file system; the new path.
[[nodiscard]] Result<std::string> PublishFile(const std::string& source,
                                              const std::filesystem::path& dir,
                                              std::string_view filename, const CheckFunc& check);

// Renames a downloaded file inside its own folder to the safe, unique form
// of the sender's name.
[[nodiscard]] Result<std::string> PublishPullFile(const std::string& path,
                                                  std::string_view filename);

namespace internal {
// Makes the cross-volume copy use a named ".murvane-*.part" temporary, as on
// file systems without anonymous temporary files (tests of that path only).
void ForceNamedTemporaryForTesting(bool on);
}  // namespace internal

}  // namespace murvane::receiver
