// The live pull source: what of this PC's clipboard may leave it when a
// paired device pulls it over the LAN.
//
// Text that names a file path is protected (livePathText). Copied files are
// offered only when each is an ordinary file reached from "/" without any
// symbolic link, outside the configuration folder (also when that folder is
// reached under another name, as through a bind mount), not a launcher or
// shortcut, not the portable configuration file, and on a local file system
// (network and FUSE mounts are refused: an sshfs mount cannot be told from a
// local one). The rules are checked when the list is approved and again when
// the LAN server opens each file for streaming, and the open file must still
// be the approved one with a single link.
//
//   auto infos = phoneclip::approveLiveFiles(ctx, store.Path().string(), paths);
//   if (!infos) return errorAnswer(infos.error().message());
//   result.Files = phoneclip::liveSourceFiles(store.Path().string(), paths, *infos);
#pragma once

#include <sys/stat.h>
#include <sys/vfs.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/file_approval.h"
#include "core/context.h"
#include "core/result.h"
#include "lan/clipboard_pull.h"

namespace murvane::phoneclip {

// statfs f_type values of file systems whose files are not local.
inline constexpr long kFsNFS = 0x6969;
inline constexpr long kFsSMB = 0x517B;
inline constexpr long kFsCIFS = 0xFF534D42;
inline constexpr long kFsSMB2 = 0xFE534D42;
inline constexpr long kFsV9P = 0x01021997;
inline constexpr long kFsAFS = 0x5346414F;
inline constexpr long kFsCeph = 0x00C36400;
inline constexpr long kFsFUSE = 0x65735546;

// The shared refusal of a path (its text is live_messages::kNotShareable).
[[nodiscard]] Error errNotShareable();

// False when ctx is cancelled or past its deadline.
[[nodiscard]] bool liveReadPending(const Context& ctx);

// The text names a file path: the path-like pattern anywhere, or a line
// that starts with a slash or backslash or is an absolute Windows path.
[[nodiscard]] bool livePathText(std::string_view text);

// The entry (as lstat saw it) must not be followed.
[[nodiscard]] bool liveReparse(const struct stat& st);

// Whether path may be offered to a requester; conf is the configuration
// file's path, whose folder is never shared.
[[nodiscard]] bool shareablePullPath(const std::string& conf, const std::string& path);

// Every path checked and approved, in order; the first failure refuses the
// whole list.
[[nodiscard]] Result<std::vector<clipboard::FileStatus>> approveLiveFiles(
    const Context& ctx, const std::string& conf, const std::vector<std::string>& paths);

// The approved file opened for streaming, or the refusal: not the approved
// file any more, more than one link, or (kFileBusy) not openable now or
// held open for writing by another process.
[[nodiscard]] Result<std::unique_ptr<lan::LiveFileReader>> openLiveFile(
    const std::string& path, const clipboard::FileStatus& approved);

// The LAN server's record of an approved file.
[[nodiscard]] lan::FileStat liveFileStat(const clipboard::FileStatus& approved);

// One file of the answer per path: its base name, the approved status, and
// an Open that checks the path again before it opens it.
[[nodiscard]] std::vector<lan::LiveClipboardFile> liveSourceFiles(
    const std::string& conf, const std::vector<std::string>& paths,
    const std::vector<clipboard::FileStatus>& approved);

// Tests: replaces statfs (nullptr restores it), so that a FUSE or network
// mount can be shown without mounting one.
void SetLiveStatfsForTesting(std::function<int(const char*, struct statfs*)> fn);

}  // namespace murvane::phoneclip
