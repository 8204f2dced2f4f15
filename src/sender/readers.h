// Readable, closable streams: the bodies an upload sends and the response
// bodies it reads, and the two file readers a send opens.
//
// bufferedFileCloser reads a whole file through a 512 KiB buffer;
// sectionFileCloser reads one byte range of it. Both own their file: Close
// closes it, and a second Close (or a Close without a file) fails with the
// system's "invalid argument".
//
//   auto body = OpenBytes(text);
//   auto n = body->Read(buf);   // 0 at the end
//   (void)body->Close();
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace murvane::sender {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Up to out.size() bytes; 0 at the end of the stream.
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual Status Close() = 0;
};

// Reads at most max bytes; the rest stays unread.
[[nodiscard]] Result<std::string> ReadAtMost(ReadCloser& r, size_t max);

// An open file descriptor that closes itself.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the file; EINVAL when there is none.
  Status Close();

 private:
  int fd_ = -1;
};

// A reader over bytes shared by every stream opened on them.
[[nodiscard]] std::unique_ptr<ReadCloser> OpenBytes(std::shared_ptr<const std::string> data,
                                                    uint64_t offset = 0,
                                                    uint64_t length = UINT64_MAX);

class bufferedFileCloser final : public ReadCloser {
 public:
  static constexpr size_t kBufferBytes = 524288;
  explicit bufferedFileCloser(File f);
  Result<size_t> Read(std::span<uint8_t> out) override;
  Status Close() override;

 private:
  File file_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

class sectionFileCloser final : public ReadCloser {
 public:
  sectionFileCloser(File f, int64_t offset, int64_t length);
  Result<size_t> Read(std::span<uint8_t> out) override;
  Status Close() override;
  // The open file (-1 once closed), for a fresh look at what is read.
  [[nodiscard]] int fd() const { return file_.fd(); }

 private:
  File file_;
  int64_t pos_;
  int64_t end_;
};

}  // namespace murvane::sender
