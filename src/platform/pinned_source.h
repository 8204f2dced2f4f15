// A source file pinned for an upload: opened once, without following a
// symbolic link, and refused unless it is still the file the user selected.
//
// Windows keeps writers out of such a file with its sharing mode; Linux
// cannot. So the open tries a read lease (which fails while anyone holds the
// file open for writing) and every range read compares the file's size and
// modification time before and after it: a file written in place fails that
// read with ErrPinnedChanged. A rename or removal of the path does no harm,
// as the handle keeps the file that was selected.
//
//   auto src = platform::OpenPinnedSource(path, {dev, ino, size, mtimeNs});
//   if (!src && src.error().Is(platform::ErrPinnedChanged)) { /* reselect */ }
//   auto n = (*src)->ReadAt(offset, buf);   // fills buf or fails
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"

namespace murvane::platform {

// The path is a link, or the file is not (or no longer) the selected one.
extern const Error ErrPinnedChanged;
// The file cannot be opened, or another process has it open for writing.
extern const Error ErrPinnedUnavailable;

// What the selected file was: identity, size and modification time.
struct PinnedIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // nanoseconds since the Unix epoch
};

class PinnedSource {
 public:
  PinnedSource(int fd, PinnedIdentity identity) : fd_(fd), identity_(identity) {}
  ~PinnedSource();
  PinnedSource(const PinnedSource&) = delete;
  PinnedSource& operator=(const PinnedSource&) = delete;

  // Fills out with the bytes at offset; any number of threads may read at
  // once. ErrPinnedChanged when the file changed during the read or ends
  // before the range does; ErrPinnedUnavailable when the read itself fails.
  [[nodiscard]] Result<size_t> ReadAt(int64_t offset, std::span<uint8_t> out) const;
  // The file still has the selected size and modification time.
  [[nodiscard]] Status Verify() const;
  [[nodiscard]] const PinnedIdentity& identity() const { return identity_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  PinnedIdentity identity_;
};

// Opens path read-only and non-blocking without following a final link;
// ErrPinnedChanged for a link or a file other than want, ErrPinnedUnavailable
// when the open fails or a writer holds the file.
[[nodiscard]] Result<std::unique_ptr<PinnedSource>> OpenPinnedSource(const std::string& path,
                                                                     const PinnedIdentity& want);

}  // namespace murvane::platform
