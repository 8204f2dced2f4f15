// ApproveFiles: may these local files leave this PC as one batch?
//
// All or nothing: the first path that fails rejects the whole list with a
// message that says so. A path must be absolute ("/..." here) with no ".."
// component (backslashes count as separators for that test); it must name a
// regular file, not a folder, link, FIFO or device; and the file opened must
// still be the one examined. Opening never follows a final link and never
// blocks, so a swapped link or a FIFO can neither redirect nor stall the check.
// Nothing stays open afterwards.
//
//   auto files = ApproveFiles(paths);
//   if (!files) return ShowError(files.error().message());
//   for (auto& f : *files) total += f.size;
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace murvane::clipboard {

// The status of an approved file, read through the opened file.
struct FileStatus {
  std::string name;  // the last element of the path
  uint64_t size = 0;
  mode_t mode = 0;
  WallTime mod_time;
  dev_t device = 0;  // device and inode together identify the file
  ino_t inode = 0;
};

[[nodiscard]] bool SameFile(const FileStatus& a, const FileStatus& b);

// One status per path, in order; or the refusal of the whole batch.
[[nodiscard]] Result<std::vector<FileStatus>> ApproveFiles(const std::vector<std::string>& paths);

// Runs between examining a path and opening it, so a test can swap the file
// in that window; nullptr removes it.
void SetApproveFilesHookForTesting(std::function<void(const std::string& path)> hook);

}  // namespace murvane::clipboard
