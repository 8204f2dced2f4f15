/*
 * Keeps clipboard items in a map and lets one session at a time read and change them. Open claims
 * a flag and, if configured, a file lock, and the session gives both back when it is destroyed.
 * Opening, reading, emptying and writing ask the fault hook first and then work on the shared
 * state under the board's mutex.
 */
#include "platform/clipboard_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.h"

namespace murvane::platform {

class MemoryClipboard::Session final : public ClipboardSession {
 public:
  Session(MemoryClipboard& board, int lock_fd) : board_(board), lock_fd_(lock_fd) {}
  ~Session() override {
    // The file lock goes first: if the flag fell first, an Open on another thread could still meet
    // this lock and fail.
    if (lock_fd_ >= 0) {
      ::close(lock_fd_);  // releases the flock
    }
    std::lock_guard lock(board_.mu_);
    board_.open_ = false;
  }

  bool IsFormatAvailable(uint32_t format) override {
    std::lock_guard lock(board_.mu_);
    return board_.items_.contains(format);
  }

  Result<ClipboardItem> GetData(uint32_t format, uint64_t max_bytes) override {
    // Asked before mu_ is taken, because FaultFor locks the same non-recursive mutex.
    if (auto err = board_.FaultFor("get", format)) {
      return Fail(*err);
    }
    std::lock_guard lock(board_.mu_);
    auto it = board_.items_.find(format);
    if (it == board_.items_.end()) {
      return Fail("the clipboard has no data in this format");
    }
    ClipboardItem item;
    item.size = it->second.size();
    // An item of exactly max_bytes is still copied.
    if (item.size <= max_bytes) {
      item.bytes = it->second;
    }
    return item;
  }

  Status Empty() override {
    if (auto err = board_.FaultFor("empty", 0)) {
      return Fail(*err);
    }
    std::lock_guard lock(board_.mu_);
    board_.items_.clear();
    // Counts even when the clipboard was already empty.
    board_.sequence_.fetch_add(1);
    return Ok();
  }

  Status SetData(uint32_t format, Bytes data) override {
    if (auto err = board_.FaultFor("set", format)) {
      return Fail(*err);
    }
    std::lock_guard lock(board_.mu_);
    board_.items_[format] = std::move(data);
    board_.sequence_.fetch_add(1);
    return Ok();
  }

 private:
  MemoryClipboard& board_;
  int lock_fd_;
};

MemoryClipboard::MemoryClipboard() = default;

MemoryClipboard::MemoryClipboard(std::filesystem::path lock_file)
    : lock_file_(std::move(lock_file)) {}

MemoryClipboard::~MemoryClipboard() = default;

uint32_t MemoryClipboard::Sequence() const { return sequence_.load(); }

void MemoryClipboard::SetFaultForTesting(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

// The hook is copied out and called without the lock, so it may itself use the clipboard, for
// example call Sequence or SetFaultForTesting.
std::optional<Error> MemoryClipboard::FaultFor(std::string_view op, uint32_t format) {
  Fault fault;
  {
    std::lock_guard lock(mu_);
    fault = fault_;
  }
  return fault ? fault(op, format) : std::nullopt;
}

Result<std::unique_ptr<ClipboardSession>> MemoryClipboard::Open() {
  if (auto err = FaultFor("open", 0)) {
    return Fail(*err);
  }
  const Error held("access denied: the clipboard is held open by another program");
  {
    std::lock_guard lock(mu_);
    if (open_) {
      return Fail(held);
    }
    // Claimed before the lock file work, so a second thread fails at once; a failure below gives
    // it back.
    open_ = true;
  }
  int fd = -1;
  if (lock_file_) {
    // Every open gets a lock of its own, so two boards on one file conflict even within one
    // process.
    fd = ::open(lock_file_->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::optional<Error> failure;
    if (fd < 0) {
      failure = PathError("open", *lock_file_, errno);
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      failure = errno == EWOULDBLOCK ? held : PathError("flock", *lock_file_, errno);
      ::close(fd);
    }
    if (failure) {
      std::lock_guard lock(mu_);
      open_ = false;
      return Fail(*failure);
    }
  }
  return std::unique_ptr<ClipboardSession>(std::make_unique<Session>(*this, fd));
}

}  // namespace murvane::platform
