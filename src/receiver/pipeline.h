// PipelinedCopy: copies a body stream into a file through a small ring of
// buffers, so that reading the stream (for a LAN body: the socket read and
// the TLS decryption, on the caller's thread), its SHA-256 and the file
// write run at the same time instead of one after another.
//
// The caller's thread fills one piece at a time and hands it on; a hasher
// and a writer thread each take every piece in order, and a piece is filled
// again only once both are done with it, so memory stays at `pieces` times
// `pieceBytes` whatever the body's size. The outcome is that of a plain
// copy: every byte read reaches the hasher and the file in order, the count
// is the bytes read, and the first error (a read, or a write) ends the copy
// and is returned. When a worker thread cannot be started the copy runs on
// the caller's thread alone.
//
//   Sha256Hasher hasher;
//   receiver::CopyResult r = receiver::PipelinedCopy(body, file.fd(), &hasher);
//   if (r.error) return Fail(*r.error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/crypto.h"
#include "core/error.h"
#include "receiver/ingestor.h"

namespace murvane::receiver {

struct PipelineOptions {
  size_t pieceBytes = 512 * 1024;
  size_t pieces = 4;
  // The size the body was announced with, or -1. A body announced to fit in
  // one piece is copied on the caller's thread with a buffer of its size:
  // starting two threads and mapping the ring costs more than the copy. A
  // body longer than announced is still copied whole (the caller compares
  // the count).
  int64_t expectedBytes = -1;
};

struct [[nodiscard]] CopyResult {
  int64_t bytes = 0;           // bytes read from the stream
  std::optional<Error> error;  // the first failed read or write
};

// Copies in to its end into fd (written in order from its current offset),
// feeding every byte to hasher when one is given.
[[nodiscard]] CopyResult PipelinedCopy(Reader& in, int fd, Sha256Hasher* hasher,
                                       PipelineOptions options = {});

}  // namespace murvane::receiver
