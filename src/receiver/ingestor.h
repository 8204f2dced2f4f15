// The ingestor contract: how the channels (LAN server, receipt book, relay
// client, peer-to-peer tunnel) hand received items to the receive store.
//
// `TransferIngestor` (Ingest) is what every ingestor offers; the other
// interfaces are optional capabilities that a channel discovers with
// dynamic_cast and uses when present. `Aggregator` offers all of them.
// Until a file-taking call succeeds the file stays the caller's; on success
// it has been moved into the receive folder (or deleted as a repeat).
//
//   auto* ingestor = static_cast<receiver::TransferIngestor*>(aggregator.get());
//   auto taken = ingestor->Ingest(meta, body);      // taken.bytes, taken.status
//   if (auto* t = dynamic_cast<receiver::ReceiveTracker*>(ingestor)) end = t->BeginReceive(meta);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/result.h"
#include "protocol/records.h"

namespace murvane::receiver {

// A last-moment acceptance test of an item: an error means "no longer take it".
using CheckFunc = std::function<Status()>;
// Ends a tracked receive; runs at most once, however often it is called.
using EndFunc = std::function<void()>;

// A body stream. Read fills up to buf.size() bytes and returns the count;
// 0 means the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// An open file with its path; closes on destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Writes all of data.
  [[nodiscard]] Status Write(std::span<const uint8_t> data);
  // Closes once; later calls succeed without doing anything.
  [[nodiscard]] Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads an open file descriptor from its current offset (not owned).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// What Ingest took: the bytes read from the body (also on failure) and
// whether the item was staged and committed.
struct [[nodiscard]] IngestResult {
  int64_t bytes = 0;
  Status status;
  explicit operator bool() const { return status.has_value(); }
};

class TransferIngestor {
 public:
  virtual ~TransferIngestor() = default;
  // Reads the body to its end and takes the item; returns once it is staged.
  virtual IngestResult Ingest(protocol::TransferMeta meta, Reader& body) = 0;
};

class CheckedIngestor {
 public:
  virtual ~CheckedIngestor() = default;
  // Ingest, with check asked once more right before the item is recorded.
  virtual IngestResult IngestChecked(protocol::TransferMeta meta, Reader& body,
                                     CheckFunc check) = 0;
};

class CachedFileIngestor {
 public:
  virtual ~CachedFileIngestor() = default;
  // A new, empty file in the receive cache, open for writing.
  [[nodiscard]] virtual Result<File> CreateCacheFile(std::string_view batch_id,
                                                     std::string_view filename) = 0;
  // Takes a completed file whose digest the caller does not know.
  [[nodiscard]] virtual Status IngestCachedFile(protocol::TransferMeta meta,
                                                const std::string& path, int64_t size) = 0;
};

class VerifiedFileIngestor {
 public:
  virtual ~VerifiedFileIngestor() = default;
  // Takes a completed file with its SHA-256; check runs before the commit.
  [[nodiscard]] virtual Status IngestVerifiedFile(protocol::TransferMeta meta,
                                                  const std::string& path, int64_t size,
                                                  const Sha256Digest& digest, CheckFunc check) = 0;
};

class LANReceiptIngestor {
 public:
  virtual ~LANReceiptIngestor() = default;
  // IngestVerifiedFile for a file that arrived with a LAN receipt.
  [[nodiscard]] virtual Status IngestLANReceiptFile(protocol::TransferMeta meta,
                                                    const std::string& path, int64_t size,
                                                    const Sha256Digest& digest,
                                                    CheckFunc check) = 0;
};

class RelayFileIngestor {
 public:
  virtual ~RelayFileIngestor() = default;
  // A new, empty temporary file in the receive cache for a relay download.
  [[nodiscard]] virtual Result<File> CreateRelayTemp() = 0;
  // Takes a downloaded file, which must be a regular file of meta.size bytes.
  [[nodiscard]] virtual Status IngestRelayFile(protocol::TransferMeta meta,
                                               const std::string& path) = 0;
};

class ReceiveTracker {
 public:
  virtual ~ReceiveTracker() = default;
  // Marks the item's batch as receiving until the returned function runs.
  [[nodiscard]] virtual EndFunc BeginReceive(const protocol::TransferMeta& meta) = 0;
};

class LANReceiptBatchHolder {
 public:
  virtual ~LANReceiptBatchHolder() = default;
  // The sender reported a pause: keep the batch open for another LAN gap.
  virtual void HoldLANReceiptBatch(const protocol::TransferMeta& last) = 0;
};

class LANReceiptBatchEnder {
 public:
  virtual ~LANReceiptBatchEnder() = default;
  // No further items will come: report what arrived as saved and partial.
  virtual void EndLANReceiptBatch(const protocol::TransferMeta& last) = 0;
};

}  // namespace murvane::receiver
