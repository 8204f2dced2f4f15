/*
 * Keeps staged items on disk, one folder per transfer id, and rebuilds the list of them at
 * start-up. The record is what makes a folder count: a v1 body has to be in place before Save
 * writes its record, and Load removes folders whose record does not decode or does not fit. For
 * chunked transfers Load also merges the record with the chunk file's position through LoadChunks.
 * The class has no lock and no state but its root path, so nothing here orders calls made for the
 * same id.
 */
#include "relayd/item_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/context.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "relayd/transfer_http.h"

namespace murvane::relayd {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxRecordBytes = 64 << 10;
constexpr std::string_view kRecordName = "meta.json";

bool IsPart(const fs::path& p) { return p.extension() == ".part"; }

// Drops ".part" files (and the temporaries of atomic writes) under dir.
void DropParts(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (IsPart(e.path()) || (name.starts_with(".") && name != kRecordName)) {
      std::error_code rm;
      fs::remove(e.path(), rm);
    }
  }
}

}  // namespace

std::string EncodeItemRecord(const ItemRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["meta"] = protocol::ToJson(r.meta);
  o["receipt_id"] = r.receipt_id;
  o["staged_at"] = r.staged_at;
  o["expires_at"] = r.expires_at;
  o["next"] = r.next;
  o["pull_id"] = r.pull_id;
  o["done"] = r.done;
  o["cancelled"] = r.cancelled;
  o["touched_at"] = r.touched_at;
  return WriteJson(o, {.indent = true, .final_newline = true});
}

// Fields are read first and judged after: transfer id, version and size for both versions, then
// the rules of each version. A failure returns before r is handed out, so callers see a whole
// record or none.
Result<ItemRecord> DecodeItemRecord(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) {
    return Fail(json.error());
  }
  ItemRecord r;
  constexpr std::string_view where = "item";
  if (auto st = RequireObject(*json, where); !st) return Fail(st.error());
  if (!json->contains("meta")) return Fail("item: no meta");
  if (auto st = protocol::DecodeMessage((*json)["meta"], r.meta); !st) return Fail(st.error());
  for (auto st :
       {ReadField(*json, "receipt_id", r.receipt_id, where),
        ReadField(*json, "staged_at", r.staged_at, where),
        ReadField(*json, "expires_at", r.expires_at, where),
        ReadField(*json, "next", r.next, where), ReadField(*json, "pull_id", r.pull_id, where),
        ReadField(*json, "done", r.done, where), ReadField(*json, "cancelled", r.cancelled, where),
        ReadField(*json, "touched_at", r.touched_at, where)}) {
    if (!st) return Fail(st.error());
  }
  const auto& m = r.meta;
  if (!ValidTransferId(m.transfer_id)) return Fail("item: invalid transfer id");
  if (m.relay_v != 1 && m.relay_v != 2) return Fail("item: invalid relay version");
  if (m.size < 0) return Fail("item: invalid size");
  if (m.relay_v == 2) {
    if (m.size == 0 || m.chunk_size != kChunkSize) return Fail("item: invalid chunk geometry");
    // Rounds up without the overflow that adding kChunkSize to a huge size could cause: kChunkSize
    // + 1 bytes give 2 chunks. next may equal count, when every chunk is acknowledged.
    int64_t count = (m.size - 1) / kChunkSize + 1;
    if (r.next < 0 || r.next > count) return Fail("item: invalid next");
    if (!r.pull_id.empty() && !ValidTransferId(r.pull_id)) return Fail("item: invalid pull id");
  } else if (!r.receipt_id.empty() && !ValidTransferId(r.receipt_id)) {
    return Fail("item: invalid receipt id");
  }
  return r;
}

Result<std::vector<ItemStore::Loaded>> ItemStore::Load() {
  std::vector<Loaded> out;
  std::error_code ec;
  if (!fs::exists(root_, ec)) {
    return out;
  }
  // Paths are collected before anything is removed, so the listing is not walked while entries
  // vanish from it.
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(root_, ec)) {
    dirs.push_back(e.path());
  }
  if (ec) {
    return Fail(PathError("list items", root_, ec.value()));
  }
  for (const fs::path& dir : dirs) {
    std::string id = dir.filename().string();
    std::error_code rm;
    if (!ValidTransferId(id) || !fs::is_directory(dir, rm)) {
      fs::remove_all(dir, rm);
      continue;
    }
    DropParts(dir);
    auto text = ReadFile(dir / kRecordName, kMaxRecordBytes);
    auto rec = text ? DecodeItemRecord(*text) : Result<ItemRecord>(Fail(text.error()));
    // Save builds its path from the id inside the record, so a mismatch would later write to a
    // different folder.
    if (rec && rec->meta.transfer_id != id) {
      rec = Fail("item: record names another id");
    }
    Loaded l;
    if (rec) {
      l.record = std::move(*rec);
      if (l.record.meta.relay_v == 1) {
        std::error_code sz;
        auto size = fs::file_size(BodyPath(id), sz);
        if (sz || static_cast<int64_t>(size) != l.record.meta.size) {
          // l.record has taken the value by now; rec is set to a failure only to reach the shared
          // drop below.
          rec = Fail("item: body missing or of the wrong size");
        }
      } else if (auto st = LoadChunks(l); !st) {
        // The record stays: chunks not counted are only sent again.
        Logf("relay items: {}: chunks: {}", id, st.error().message());
      }
    }
    if (!rec) {
      // A folder without a checked record is an upload that never finished
      // (a stream spool, a body cut by a crash): nothing refers to it.
      Logf("relay items: drop {}: {}", id, rec.error().message());
      fs::remove_all(dir, rm);
      continue;
    }
    out.push_back(std::move(l));
  }
  return out;
}

Status ItemStore::Create(const std::string& id, bool chunked) {
  if (!chunked) {
    return MkdirAll(ItemDir(id), 0700);
  }
  if (auto st = MkdirAll(ChunksDir(id), 0700); !st) {
    return st;
  }
  return ChunkFile::Create(ChunkFilePath(id));
}

// Merges the record with the chunk file, then lists the chunks held in the window that starts at
// the resulting position. The order matters: the window depends on next, and old chunk files must
// be moved before Scan can count them. Load keeps the item even when this fails.
Status ItemStore::LoadChunks(Loaded& l) {
  ItemRecord& r = l.record;
  const std::string& id = r.meta.transfer_id;
  const int64_t size = r.meta.size;
  const int64_t count = (size - 1) / kChunkSize + 1;
  if (r.done || r.cancelled) {
    return Ok();  // nothing is fetched any more
  }
  auto position = ChunkFile::ReadPosition(ChunkFilePath(id));
  if (!position) {
    return Fail(position.error());
  }
  if (*position) {
    l.positionSequence = (*position)->sequence;
    // Taken only when it is ahead of the record and short of count, so next never moves back here.
    if ((*position)->next > r.next && (*position)->next < count) {
      r.next = (*position)->next;
    }
    r.touched_at = std::max(r.touched_at, (*position)->touchedAt);
  }
  // Chunks are full except perhaps the last: a size of 2 * kChunkSize + 100 gives 100 for chunk 2.
  auto lengthOf = [&](int64_t n) { return std::min(kChunkSize, size - n * kChunkSize); };
  const int64_t from = r.next;
  const int64_t to = std::min(count, r.next + ChunkFile::kSlots);
  // Folders of the earlier layout have no chunk file yet.
  if (auto st = Create(id, true); !st) {
    return st;
  }
  if (auto st = MoveLandedChunks(id, from, to, lengthOf); !st) {
    return st;
  }
  auto held = ChunkFile::Scan(ChunkFilePath(id), from, to, lengthOf);
  if (!held) {
    return Fail(held.error());
  }
  l.chunks = std::move(*held);
  return Ok();
}

Status ItemStore::MoveLandedChunks(const std::string& id, int64_t from, int64_t to,
                                   const std::function<int64_t(int64_t)>& lengthOf) {
  std::vector<std::pair<int64_t, fs::path>> landed;
  std::error_code listed;
  for (const auto& c : fs::directory_iterator(ChunksDir(id), listed)) {
    if (auto n = ParseIndex(c.path().filename().string())) {
      landed.emplace_back(*n, c.path());
    }
  }
  if (landed.empty()) {
    return Ok();
  }
  // The chunk files stay until the chunk file holds their bytes on disk: a
  // crash on the way leaves them to be moved again at the next start.
  ChunkFile file(ChunkFilePath(id));
  for (const auto& [n, path] : landed) {
    if (n < from || n >= to) {
      continue;  // acknowledged already, or never in the window
    }
    auto bytes = ReadFile(path, static_cast<size_t>(kChunkSize));
    // A file that cannot be read or has the wrong length is not copied, but is still removed with
    // the rest below.
    if (!bytes || static_cast<int64_t>(bytes->size()) != lengthOf(n)) {
      continue;
    }
    auto data = AsBytes(*bytes);
    // A failed write returns before the removal loop, so all the old files remain for another try.
    if (auto st = file.WriteDurably(n, data, Sha256(data), Context::Background()); !st) {
      return st;
    }
  }
  for (const auto& entry : landed) {
    std::error_code rm;
    fs::remove(entry.second, rm);
  }
  Logf("relay items: {}: {} chunk files moved into the chunk file", id, landed.size());
  return SyncDirectory(ChunksDir(id));
}

Status ItemStore::Save(const ItemRecord& r) {
  return WriteFileAtomic(ItemDir(r.meta.transfer_id) / kRecordName, EncodeItemRecord(r), 0600);
}

// A folder that is already gone is no error to remove_all, so a second call does nothing. A real
// failure is only logged; the caller does not hear of it.
void ItemStore::Remove(const std::string& id) {
  std::error_code ec;
  fs::remove_all(ItemDir(id), ec);
  if (ec) {
    Logf("relay items: remove {}: {}", id, ec.message());
  }
}

// rename replaces final in one step, so a reader sees the old file or the whole new one. The
// directory is synced afterwards because the new name is stored there. Both paths must be on one
// filesystem.
Status CommitPart(const fs::path& part, const fs::path& final) {
  if (::rename(part.c_str(), final.c_str()) != 0) {
    return Fail(PathError("rename", part, errno));
  }
  return SyncDirectory(final.parent_path());
}

}  // namespace murvane::relayd
