#include "receiver/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "receiver/test_util.h"

namespace murvane::receiver {
namespace {

using testing::ChunkReader;
using testing::TempDir;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>((i * 131) ^ (i >> 11));
  }
  return s;
}

// An endless stream of bytes; counts what it handed out.
class Endless final : public Reader {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::memset(buf.data(), 'z', buf.size());
    given += buf.size();
    return buf.size();
  }
  size_t given = 0;
};

TEST(PipelinedCopy, WritesAndHashesEveryByteInOrder) {
  struct Case {
    size_t size;
    size_t readSize;  // the stream hands out at most this much per read
    PipelineOptions options;
    bool hash;
  } cases[] = {
      {0, 4096, {}, true},
      {1, 4096, {}, true},
      {4 * 512 * 1024, 65536, {}, true},  // pieces exactly full, ring full
      {3 * 1024 * 1024 + 17, 7000, {}, true},
      {1'000'003, 333, {.pieceBytes = 4096, .pieces = 2}, true},
      {1'000'003, 1 << 20, {.pieceBytes = 100'000, .pieces = 3}, false},
      // Announced to fit one piece: copied on the caller's thread, and the
      // whole body still arrives when it is not the size announced.
      {4096, 4096, {.expectedBytes = 4096}, true},
      {0, 4096, {.expectedBytes = 0}, true},
      {4096, 1000, {.expectedBytes = 100}, true},
      {100, 4096, {.expectedBytes = 4096}, true},
      {2 * 512 * 1024, 65536, {.expectedBytes = 512 * 1024}, true},  // one piece: the ring
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, pieces of " +
                 std::to_string(c.options.pieceBytes));
    TempDir dir;
    const std::string data = Pattern(c.size);
    fs::path out = dir.path() / "out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ChunkReader in(data, c.readSize);
    Sha256Hasher hasher;
    CopyResult r = PipelinedCopy(in, fd, c.hash ? &hasher : nullptr, c.options);
    ::close(fd);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.bytes, static_cast<int64_t>(c.size));
    EXPECT_TRUE(testing::ReadText(out) == data) << "the file differs from the stream";
    if (c.hash) {
      EXPECT_EQ(HexEncode(hasher.Finish()), Sha256Hex(data));
    }
  }
}

TEST(PipelinedCopy, AFailedReadOrWriteEndsTheCopyWithItsError) {
  TempDir dir;
  {
    int fd = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ChunkReader in(Pattern(5'000'000), 65536, 3'000'000);
    Sha256Hasher hasher;
    CopyResult r = PipelinedCopy(in, fd, &hasher);
    ::close(fd);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "connection reset");
    EXPECT_EQ(r.bytes, 3'000'000);
  }
  {
    // A full disk: the writer fails, and the reader stops within the ring
    // instead of reading the rest of an endless body.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Endless in;
    Sha256Hasher hasher;
    PipelineOptions options{.pieceBytes = 65536, .pieces = 4};
    CopyResult r = PipelinedCopy(in, fd, &hasher, options);
    ::close(fd);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message().find("no space"), std::string::npos) << r.error->message();
    EXPECT_LE(in.given, (options.pieces + 1) * options.pieceBytes);
    EXPECT_EQ(r.bytes, static_cast<int64_t>(in.given));
  }
}

}  // namespace
}  // namespace murvane::receiver
