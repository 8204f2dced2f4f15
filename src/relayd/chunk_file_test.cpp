// The chunk file: what a scan after a crash trusts (whole chunks only), the
// group commit under many writers, the places of the ring and of files made
// before it, and holes for acknowledged chunks of the latter.
#include "relayd/chunk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/test_temp_dir.h"

namespace murvane::relayd::testing {
namespace {

constexpr int64_t kChunk = 524288;

std::vector<uint8_t> ChunkBytes(int64_t n, int64_t length) {
  std::vector<uint8_t> out(static_cast<size_t>(length));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>((static_cast<uint64_t>(n) * 131 + i * 7) & 0xff);
  }
  return out;
}

// Writes chunk n into the file with its slot, durably.
void Store(ChunkFile& file, int64_t n, int64_t length = kChunk) {
  auto bytes = ChunkBytes(n, length);
  ASSERT_TRUE(
      file.WriteDurably(n, bytes, Sha256(std::span<const uint8_t>(bytes)), Context::Background()));
}

// Overwrites length bytes at offset of the file at path with the byte x.
void Spoil(const std::filesystem::path& path, int64_t offset, int64_t length, uint8_t x) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(length), x);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), length);
  ::close(fd);
}

std::vector<int64_t> Indices(const Result<std::vector<StoredChunk>>& found) {
  std::vector<int64_t> out;
  if (found) {
    for (const auto& c : *found) out.push_back(c.index);
  }
  return out;
}

auto FullLength = [](int64_t) { return kChunk; };

struct Fixture : ::testing::Test {
  murvane::testing::TempDir dir;
  std::filesystem::path path = dir.path() / "data";
  void SetUp() override { ASSERT_TRUE(ChunkFile::Create(path)); }
};

using ChunkFileTest = Fixture;

TEST_F(ChunkFileTest, AScanTrustsOnlyChunksWhoseBytesMatchTheirSlot) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::vector<int64_t> found;
  };
  const int64_t slot3 = 3 * ChunkFile::kSlotBytes;
  const int64_t data3 = ChunkFile::kDataOffset + 3 * kChunk;
  std::vector<Case> cases = {
      {"untouched", [](const auto&) {}, {2, 3, 4}},
      {"bytes torn in the middle", [&](const auto& p) { Spoil(p, data3 + 1000, 512, 0); }, {2, 4}},
      {"bytes never written (a hole)",
       [&](const auto& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, data3, kChunk), 0);
         ::close(fd);
       },
       {2, 4}},
      {"slot torn in its digest", [&](const auto& p) { Spoil(p, slot3 + 40, 8, 0xee); }, {2, 4}},
      {"slot names another length", [&](const auto& p) { Spoil(p, slot3 + 8, 1, 0x10); }, {2, 4}},
      {"file cut inside the last chunk",
       [&](const auto& p) {
         ASSERT_EQ(::truncate(p.c_str(), ChunkFile::kDataOffset + 4 * kChunk + 10), 0);
       },
       {2, 3}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    ASSERT_TRUE(ChunkFile::Create(path));
    {
      ChunkFile file(path);
      for (int64_t n : {2, 3, 4}) Store(file, n);
    }
    c.damage(path);
    EXPECT_EQ(Indices(ChunkFile::Scan(path, 0, 32, FullLength)), c.found) << c.name;
  }
}

TEST_F(ChunkFileTest, AScanKeepsToItsRangeAndTheLengthOfEachChunk) {
  ChunkFile file(path);
  Store(file, 1);
  Store(file, 40);  // slot 8, after chunk 8 was acknowledged
  Store(file, 41, 1000);
  // Chunk 1 lies before the receiver's position; 41 is the last, short one.
  auto lengthOf = [](int64_t n) { return n == 41 ? int64_t{1000} : kChunk; };
  EXPECT_EQ(Indices(ChunkFile::Scan(path, 10, 42, lengthOf)), (std::vector<int64_t>{40, 41}));
  EXPECT_EQ(Indices(ChunkFile::Scan(path, 10, 42, FullLength)), (std::vector<int64_t>{40}));
  EXPECT_EQ(Indices(ChunkFile::Scan(path, 0, 32, lengthOf)), (std::vector<int64_t>{1}));
  EXPECT_TRUE(ChunkFile::Scan(dir.path() / "missing", 0, 32, FullLength)->empty());
}

TEST_F(ChunkFileTest, WritersAtTheSameTimeShareFlushesAndAllLand) {
  ChunkFile file(path);
  std::vector<std::thread> writers;
  for (int64_t n = 0; n < 32; ++n) {
    writers.emplace_back([&file, n] { Store(file, n); });
  }
  for (auto& t : writers) t.join();
  auto found = ChunkFile::Scan(path, 0, 32, FullLength);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 32u);
  for (const auto& c : *found) {
    std::vector<uint8_t> back(kChunk);
    ASSERT_TRUE(file.Read(c.index, back));
    EXPECT_TRUE(back == ChunkBytes(c.index, kChunk)) << c.index;
  }
}

// The newest whole position record wins; a torn newest one leaves the one
// before it; a file reopened goes on numbering from what it found.
TEST_F(ChunkFileTest, APositionIsTheNewestWholeRecordOrTheOneBefore) {
  auto write = [&](ChunkFile& file, int64_t next) {
    ASSERT_TRUE(file.WritePositionDurably(next, 1000 + next, Context::Background()));
  };
  auto nextOnDisk = [&]() -> int64_t {
    auto p = ChunkFile::ReadPosition(path);
    return p && *p ? (*p)->next : -1;
  };
  EXPECT_EQ(nextOnDisk(), -1) << "a new file has no position";
  {
    ChunkFile file(path);
    Store(file, 5);
    for (int64_t next : {3, 5, 6}) write(file, next);
  }
  EXPECT_EQ(nextOnDisk(), 6);
  EXPECT_EQ((*ChunkFile::ReadPosition(path))->touchedAt, 1006);
  EXPECT_EQ(Indices(ChunkFile::Scan(path, 0, 32, FullLength)), (std::vector<int64_t>{5}));

  auto found = ChunkFile::ReadPosition(path);
  ASSERT_TRUE(found && *found);
  {
    ChunkFile file(path);
    file.ResumePosition((*found)->sequence);
    write(file, 9);
  }
  EXPECT_EQ(nextOnDisk(), 9) << "a reopened file's record is the newest";

  // Record 9 (sequence 4) went into the first place, over record 5.
  const int64_t newest = ChunkFile::kPositionOffset;
  const int64_t older = ChunkFile::kPositionOffset + 64;
  Spoil(path, newest + 12, 4, 0x7f);
  EXPECT_EQ(nextOnDisk(), 6) << "a torn newest record leaves the one before";
  Spoil(path, older + 40, 1, 0x01);
  EXPECT_EQ(nextOnDisk(), -1) << "no whole record, no position";
}

// Bytes the file at path holds on disk.
int64_t Allocated(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

// The bytes at offset of the file at path.
std::vector<uint8_t> BytesAt(const std::filesystem::path& p, int64_t offset, int64_t length) {
  std::vector<uint8_t> out(static_cast<size_t>(length));
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::pread(fd, out.data(), out.size(), offset) != length) {
    out.clear();
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// A file made now takes the window's places in turn; one made before the
// ring (an empty file without its mark) keeps chunk n at its own offset,
// and both read back and scan alike.
TEST_F(ChunkFileTest, ChunksLieInTheirPlaceOfTheRingOrOfTheOldLayout) {
  struct Case {
    const char* name;
    bool landed;
    int64_t offsetOf40;
  };
  for (const Case& c : {Case{"ring", false, ChunkFile::kDataOffset + 8 * kChunk},
                        Case{"made before the ring", true, ChunkFile::kDataOffset + 40 * kChunk}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.landed) {
      std::ofstream(path).close();
    } else {
      ASSERT_TRUE(ChunkFile::Create(path));
    }
    {
      ChunkFile file(path);
      Store(file, 40);
      Store(file, 41);
      std::vector<uint8_t> back(kChunk);
      ASSERT_TRUE(file.Read(40, back));
      EXPECT_TRUE(back == ChunkBytes(40, kChunk));
    }
    EXPECT_TRUE(BytesAt(path, c.offsetOf40, kChunk) == ChunkBytes(40, kChunk));
    EXPECT_EQ(Indices(ChunkFile::Scan(path, 10, 42, FullLength)), (std::vector<int64_t>{40, 41}));
    // Making it again (as a start-up does) keeps its layout and its chunks.
    ASSERT_TRUE(ChunkFile::Create(path));
    EXPECT_EQ(Indices(ChunkFile::Scan(path, 10, 42, FullLength)), (std::vector<int64_t>{40, 41}));
  }
}

TEST_F(ChunkFileTest, ARingTakesNoMoreDiskThanTheWindowHowFarTheTransferGoes) {
  ChunkFile file(path);
  for (int64_t n = 0; n < 70; ++n) Store(file, n);
  EXPECT_LE(Allocated(path), ChunkFile::kDataOffset + ChunkFile::kSlots * kChunk + 65536);
  EXPECT_EQ(Indices(ChunkFile::Scan(path, 38, 70, FullLength)).size(), 32u);
  EXPECT_TRUE(Indices(ChunkFile::Scan(path, 0, 32, FullLength)).empty())
      << "the places of chunks 0 to 31 hold later ones";
}

TEST_F(ChunkFileTest, DiscardedChunksOfAnOldFileGiveTheirDiskBack) {
  std::filesystem::remove(path);
  std::ofstream(path).close();  // made before the ring
  ChunkFile file(path);
  for (int64_t n = 0; n < 4; ++n) Store(file, n);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  file.Discard(0, 3);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_LE((before.st_blocks - after.st_blocks) * 512, 3 * kChunk);
  EXPECT_GE((before.st_blocks - after.st_blocks) * 512, 3 * kChunk - 4096);
  EXPECT_EQ(Indices(ChunkFile::Scan(path, 0, 32, FullLength)), (std::vector<int64_t>{3}));
}

}  // namespace
}  // namespace murvane::relayd::testing
