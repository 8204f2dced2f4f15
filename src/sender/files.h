// The files of a send: folder expansion, the source information taken at
// selection, and the open that re-proves a selected file at every read.
//
// A selection identity is clipboard::FileStatus as ApproveFiles gives it:
// the same file is the same (device, inode), and a selected file must still
// have its size and modification time (to the nanosecond). openSelectedFile
// checks all of it on every open, so a file replaced by a rename or edited
// after the user picked it is never sent in its place.
//
//   auto paths = sender::ExpandFilePaths({"/home/u/Photos"});
//   auto info = sender::relaySourceInfo(path);                 // at selection
//   auto file = sender::openSelectedFile(path, *info);         // at every open
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clipboard/file_approval.h"
#include "core/result.h"
#include "sender/readers.h"

namespace murvane::sender {

// The regular files named by paths, folders replaced by the regular files
// directly inside them (sorted by name), absolute, each file once: a file
// named twice, by another spelling or a hard link, keeps its first
// occurrence. Blank and unexaminable paths are skipped; nothing found is
// "未找到可发送的文件（空文件夹或路径不存在）".
[[nodiscard]] Result<std::vector<std::string>> ExpandFilePaths(
    const std::vector<std::string>& paths);

// The information of path as read through the opened file.
[[nodiscard]] Result<clipboard::FileStatus> relaySourceInfo(const std::string& path);

// Opens path read-only. With an identity the file is returned only while it
// is still that file: "源文件不可用" when it is gone or no longer a regular
// file, "源文件已改变，请重新选择" when it is another file or changed.
[[nodiscard]] Result<File> openSelectedFile(const std::string& path,
                                            const std::optional<clipboard::FileStatus>& identity);

// The last element of a path ("/" separated).
[[nodiscard]] std::string BaseName(const std::string& path);

}  // namespace murvane::sender
