#include "platform/pinned_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace murvane::platform {

const Error ErrPinnedChanged = Error::Sentinel("pinned source changed");
const Error ErrPinnedUnavailable = Error::Sentinel("pinned source unavailable");

namespace {

int64_t MTimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

Error Changed(const std::string& why) { return Error::WithCause(why, ErrPinnedChanged); }
Error Unavailable(const std::string& why) { return Error::WithCause(why, ErrPinnedUnavailable); }

// Whether a writer holds the file. A read lease is granted only while no
// one has it open for writing; where leases are refused altogether (not the
// owner, a file system without them) the open goes on, said once in the log.
Status NoWriter(int fd) {
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Ok();
  }
  const int err = errno;
  if (err == EAGAIN) {
    return Fail(Unavailable("the file is open for writing"));
  }
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    Logf("read lease refused ({}); writers of a pinned source go unseen at open",
         std::strerror(err));
  }
  return Ok();
}

}  // namespace

PinnedSource::~PinnedSource() { ::close(fd_); }

Status PinnedSource::Verify() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return Fail(Unavailable(std::string("fstat: ") + std::strerror(errno)));
  }
  if (static_cast<int64_t>(st.st_size) != identity_.size || MTimeNs(st) != identity_.mtimeNs) {
    return Fail(Changed("the file was written to"));
  }
  return Ok();
}

Result<size_t> PinnedSource::ReadAt(int64_t offset, std::span<uint8_t> out) const {
  if (auto st = Verify(); !st) {
    return Fail(st.error());
  }
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail(Unavailable(std::string("read: ") + std::strerror(errno)));
    }
    if (n == 0) {
      return Fail(Changed("the file ended early"));
    }
    done += static_cast<size_t>(n);
  }
  // A write during the read shows in the size or the modification time.
  if (auto st = Verify(); !st) {
    return Fail(st.error());
  }
  return done;
}

Result<std::unique_ptr<PinnedSource>> OpenPinnedSource(const std::string& path,
                                                       const PinnedIdentity& want) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return Fail(Changed("the path is a symbolic link"));
    }
    return Fail(Unavailable(std::string("open: ") + std::strerror(err)));
  }
  auto source = std::make_unique<PinnedSource>(fd, want);
  if (auto st = NoWriter(fd); !st) {
    return Fail(st.error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(Changed(std::string("fstat: ") + std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != want.device || st.st_ino != want.inode ||
      static_cast<int64_t>(st.st_size) != want.size || MTimeNs(st) != want.mtimeNs) {
    return Fail(Changed("not the selected file"));
  }
  return source;
}

}  // namespace murvane::platform
