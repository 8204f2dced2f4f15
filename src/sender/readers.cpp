#include "sender/readers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace murvane::sender {

namespace {

Error InvalidArgument(std::string_view op) {
  return Error(std::string(op) + ": " + ErrnoText(EINVAL));
}

class bytesReader final : public ReadCloser {
 public:
  bytesReader(std::shared_ptr<const std::string> data, uint64_t offset, uint64_t length)
      : data_(std::move(data)) {
    pos_ = std::min<uint64_t>(offset, data_->size());
    end_ = pos_ + std::min<uint64_t>(length, data_->size() - pos_);
  }
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), end_ - pos_));
    std::memcpy(out.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<const std::string> data_;
  uint64_t pos_ = 0;
  uint64_t end_ = 0;
};

// read(2) without interrupts; the error names the operation.
Result<size_t> ReadFd(int fd, std::span<uint8_t> out, int64_t offset = -1) {
  for (;;) {
    ssize_t n = offset < 0 ? ::read(fd, out.data(), out.size())
                           : ::pread(fd, out.data(), out.size(), offset);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return Fail("read: " + ErrnoText(errno));
    }
  }
}

}  // namespace

Result<std::string> ReadAtMost(ReadCloser& r, size_t max) {
  std::string out;
  std::vector<uint8_t> chunk(std::min<size_t>(max, 64 * 1024) + 1);
  while (out.size() < max) {
    size_t room = std::min(chunk.size(), max - out.size());
    auto n = r.Read(std::span<uint8_t>(chunk.data(), room));
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return out;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.Release();
  }
  return *this;
}

File::~File() { (void)Close(); }

Status File::Close() {
  if (fd_ < 0) {
    return Fail(InvalidArgument("close"));
  }
  int fd = Release();
  if (::close(fd) != 0) {
    return Fail("close: " + ErrnoText(errno));
  }
  return Ok();
}

std::unique_ptr<ReadCloser> OpenBytes(std::shared_ptr<const std::string> data, uint64_t offset,
                                      uint64_t length) {
  return std::make_unique<bytesReader>(std::move(data), offset, length);
}

bufferedFileCloser::bufferedFileCloser(File f) : file_(std::move(f)), buf_(kBufferBytes) {}

Result<size_t> bufferedFileCloser::Read(std::span<uint8_t> out) {
  if (!file_) {
    return Fail(InvalidArgument("read"));
  }
  if (start_ == end_) {
    if (eof_ || out.empty()) {
      return size_t{0};
    }
    // A read as large as the buffer goes straight to the caller.
    if (out.size() >= buf_.size()) {
      auto n = ReadFd(file_.fd(), out);
      if (n && *n == 0) {
        eof_ = true;
      }
      return n;
    }
    auto n = ReadFd(file_.fd(), buf_);
    if (!n) {
      return n;
    }
    if (*n == 0) {
      eof_ = true;
      return size_t{0};
    }
    start_ = 0;
    end_ = *n;
  }
  size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

Status bufferedFileCloser::Close() { return file_.Close(); }

sectionFileCloser::sectionFileCloser(File f, int64_t offset, int64_t length)
    : file_(std::move(f)),
      pos_(std::max<int64_t>(offset, 0)),
      end_(pos_ + std::max<int64_t>(length, 0)) {}

Result<size_t> sectionFileCloser::Read(std::span<uint8_t> out) {
  if (!file_) {
    return Fail(InvalidArgument("read"));
  }
  if (pos_ >= end_ || out.empty()) {
    return size_t{0};
  }
  size_t want =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), end_ - pos_));
  auto n = ReadFd(file_.fd(), out.first(want), pos_);
  if (n) {
    pos_ += static_cast<int64_t>(*n);
  }
  return n;
}

Status sectionFileCloser::Close() { return file_.Close(); }

}  // namespace murvane::sender
