// ChunkFile: the chunks a chunked (v2) transfer holds ahead of its receiver,
// all in one file ("chunks/data" in the item's folder).
//
// Layout: a table of 32 slots of 64 bytes in the first 4 KiB, then chunk n
// at 4096 + n × 524288. Slot n % 32 names the chunk written there last: its
// index, its length and its SHA-256. A slot counts only while the bytes at
// its chunk's place hash to it, so a write cut short by a crash (torn bytes
// or a torn slot) is simply absent after a restart. A transfer holds at most
// 32 chunks ahead of its receiver, so the slots of held chunks never
// collide; the bytes of acknowledged chunks go back to the file system as
// holes.
//
// Durability is a group commit: a chunk is answered only once an fdatasync
// that began after its write has ended. One writer runs the fdatasync; the
// writers that arrive meanwhile wait and share the next one, so a stream of
// chunks pays for a flush per group rather than per chunk. A failed flush
// marks the file failed for good (the kernel may forget the lost pages'
// error), and every later write is refused.
//
//   ChunkFile file(store.ChunkFilePath(id));
//   if (auto st = file.WriteDurably(n, bytes, Sha256(bytes), ctx); st) answer();
//   auto held = ChunkFile::Scan(path, next, next + 32, lengthOf);   // start-up
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/result.h"

namespace murvane::relayd {

namespace internal {
class UniqueFd;
}

// A chunk found on disk whose bytes match its slot.
struct StoredChunk {
  int64_t index = 0;
  Sha256Digest sha{};
};

class ChunkFile {
 public:
  static constexpr int64_t kSlots = 32;
  static constexpr int64_t kSlotBytes = 64;
  static constexpr int64_t kDataOffset = 4096;

  explicit ChunkFile(std::filesystem::path path);
  ~ChunkFile();
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  // Makes an empty chunk file at path (kept when there is one) and makes
  // its name durable.
  [[nodiscard]] static Status Create(const std::filesystem::path& path);

  // Writes chunk n and its slot, then waits for the group commit that puts
  // them on disk. An error leaves the chunk uncounted; its bytes may be in
  // the file but no scan trusts them unless they are whole.
  [[nodiscard]] Status WriteDurably(int64_t n, std::span<const uint8_t> bytes,
                                    const Sha256Digest& sha, const Context& ctx);
  // Reads chunk n into out (its length).
  [[nodiscard]] Status Read(int64_t n, std::span<uint8_t> out);
  // Gives back the disk of chunks [from, to); a file system without holes
  // keeps them until the file goes.
  void Discard(int64_t from, int64_t to);
  // Lets go of the descriptor (the transfer is finished or deleted);
  // requests still holding it finish on it.
  void Close();

  // The chunks of [from, to) (at most kSlots wide) whose bytes in the file
  // at path match their slot and have lengthOf(index) bytes. A missing file
  // holds none.
  [[nodiscard]] static Result<std::vector<StoredChunk>> Scan(
      const std::filesystem::path& path, int64_t from, int64_t to,
      const std::function<int64_t(int64_t)>& lengthOf);

 private:
  [[nodiscard]] Result<std::shared_ptr<internal::UniqueFd>> Descriptor();
  // Waits until a flush that began after the write numbered ticket ended;
  // runs that flush on fd when no other writer is flushing.
  [[nodiscard]] Status SyncAfter(uint64_t ticket, const internal::UniqueFd& fd, const Context& ctx);

  const std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable flushed_;
  std::shared_ptr<internal::UniqueFd> fd_;
  uint64_t written_ = 0;  // writes done so far, numbered from 1
  uint64_t synced_ = 0;   // writes known to be on disk
  bool syncing_ = false;
  bool failed_ = false;
};

}  // namespace murvane::relayd
