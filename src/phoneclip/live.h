// Live pull answers: what a LAN answer of a live pull may carry beyond the
// plain kinds of decode: one file, several files in a multipart body, or
// the note that the source queued a transfer of its own. Files go to the
// caller's Stage function as they stream in and are never held in memory.
//
// liveReader wraps the answer body so that every read that returns data
// re-arms the pull's idle timer.
//
//   liveReader body(resp.body, [&] { idle.Reset(); });
//   auto snap = phoneclip::decodeLive(answer, body, stage, /*desktop=*/true);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "net/direct_client.h"
#include "phoneclip/reader.h"
#include "protocol/records.h"

namespace murvane::phoneclip {

// Keeps one pulled file: must read exactly size bytes from reader; its
// error ends the pull as it is.
using StageFunc = std::function<Status(const std::string& name, int64_t size, Reader& reader)>;

// What decodeLive needs of the answer besides its body.
struct LiveAnswer {
  net::Headers headers;
  std::optional<uint64_t> contentLength;
  // The transport undid a content coding on its own (this client never
  // does; kept so that the rule stays visible).
  bool decompressed = false;
};

class liveReader final : public Reader {
 public:
  liveReader(Reader& body, std::function<void()> rearm) : body_(body), rearm_(std::move(rearm)) {}
  Result<size_t> Read(std::span<char> out) override {
    auto n = body_.Read(out);
    if (n && *n > 0 && rearm_) {
      rearm_();
    }
    return n;
  }

 private:
  Reader& body_;
  std::function<void()> rearm_;
};

[[nodiscard]] Result<protocol::ClipboardSnapshot> decodeLive(const LiveAnswer& answer, Reader& body,
                                                             const StageFunc& stage, bool desktop);

// One file of a live answer: its header fields, its body, and single for a
// one-file answer (then at most 25 MiB).
[[nodiscard]] Status stageFile(const net::Headers& headers, Reader& body, const StageFunc& stage,
                               bool single);

// The file name rule of pulled files: percent escapes decoded as in a URL
// path segment ("+" stays), then a plain local name that no shell treats
// as a link; nullopt when refused.
[[nodiscard]] std::optional<std::string> pulledFileName(std::string_view raw);

}  // namespace murvane::phoneclip
