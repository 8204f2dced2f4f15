// ItemStore: the staging folder of one group, GroupDir/items/.
//
// Each item has a folder named by its transfer id holding "meta.json" (the
// record below) and either "body" (a v1 item: one body, multipart uploads
// assembled) or "chunks/data" (a chunked v2 transfer: the chunks not yet
// acknowledged by the receiver in one file, see ChunkFile). Bodies are
// written to ".part" files and renamed into place only once their length has
// been checked and they are on disk; a chunk counts once its slot and bytes
// match; a record is written atomically. Load at start-up therefore drops
// every ".part" file and every folder whose record is missing or unreadable,
// and keeps the rest. A v2 record's position is where the receiver was when
// the record was written; the chunk file's position record, newer, wins. Folders of the earlier
// layout, one file "chunks/<n>" per chunk, are moved into the chunk file as they load.
//
//   ItemStore store(host.GroupDir(group));
//   auto items = store.Load();               // start-up
//   store.Save(record);                      // after body and fsync
//   store.Remove(id);                        // committed, withdrawn or expired
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "protocol/records.h"
#include "relayd/chunk_file.h"

namespace murvane::relayd {

// meta.json of one item.
struct ItemRecord {
  protocol::TransferMeta meta;  // relay_v 1: staged body; relay_v 2: chunked
  std::string receipt_id;       // v1: the receipt a commit must quote
  int64_t staged_at = 0;        // Unix seconds
  int64_t expires_at = 0;       // Unix seconds; 0: none
  // v2 only.
  int64_t next = 0;        // chunks the receiver acknowledged
  std::string pull_id;     // the receiver's pull id, once bound
  bool done = false;       // every chunk acknowledged
  bool cancelled = false;  // deleted by one side: 410 to both
  int64_t touched_at = 0;  // Unix seconds of the last request
};

[[nodiscard]] std::string EncodeItemRecord(const ItemRecord& r);
// Strict: a record that does not name a valid id, a relay version 1 or 2, or
// a sane size is refused.
[[nodiscard]] Result<ItemRecord> DecodeItemRecord(std::string_view text);

class ItemStore {
 public:
  explicit ItemStore(std::filesystem::path groupDir) : root_(std::move(groupDir) / "items") {}

  struct Loaded {
    ItemRecord record;
    std::vector<StoredChunk> chunks;  // v2: the whole chunks held ahead of the receiver
    uint64_t positionSequence = 0;    // v2: of the chunk file's newest position record
  };
  // Start-up clean-up and load (see above). Only a failure to list the
  // folder is an error; a bad item is dropped and logged.
  [[nodiscard]] Result<std::vector<Loaded>> Load();

  // Paths; id must have passed ValidTransferId.
  [[nodiscard]] std::filesystem::path ItemDir(const std::string& id) const { return root_ / id; }
  [[nodiscard]] std::filesystem::path BodyPath(const std::string& id) const {
    return root_ / id / "body";
  }
  [[nodiscard]] std::filesystem::path BodyPartPath(const std::string& id) const {
    return root_ / id / "body.part";
  }
  [[nodiscard]] std::filesystem::path ChunksDir(const std::string& id) const {
    return root_ / id / "chunks";
  }
  [[nodiscard]] std::filesystem::path ChunkFilePath(const std::string& id) const {
    return ChunksDir(id) / "data";
  }

  // Makes the item's folder (0700), and its chunks folder with an empty
  // chunk file when chunked.
  [[nodiscard]] Status Create(const std::string& id, bool chunked);
  // Writes meta.json atomically.
  [[nodiscard]] Status Save(const ItemRecord& r);
  // Removes the item's folder and all it holds.
  void Remove(const std::string& id);

 private:
  // The whole chunks a v2 transfer holds ahead of its receiver; moves r's
  // position (and last request) on to what the chunk file's position record
  // holds.
  [[nodiscard]] Status LoadChunks(Loaded& l);
  // Moves the chunks of [from, to) that the earlier layout kept one per file
  // into the chunk file, then removes those files.
  [[nodiscard]] Status MoveLandedChunks(const std::string& id, int64_t from, int64_t to,
                                        const std::function<int64_t(int64_t)>& lengthOf);

  std::filesystem::path root_;
};

// Moves a checked, fsynced ".part" file into place and makes the rename
// durable.
[[nodiscard]] Status CommitPart(const std::filesystem::path& part,
                                const std::filesystem::path& final);

}  // namespace murvane::relayd
