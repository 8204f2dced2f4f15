// Live clipboard pull: what a paired device gets from
// GET /api/v1/lan/clipboard once the application has installed a live
// clipboard provider.
//
// Promises: the request is parsed strictly (one bad header is a bare 400);
// the requester must be allowed to pull (LivePullAllowed) before the provider
// runs, after it returns and before every slice of at most 256 KiB that is
// streamed, so a change of pairing, route, peer list or token stops a pull at
// once; the whole decision is bounded by a deadline of at most 15 s (504).
// Files are streamed, never loaded whole: one as a plain byte stream, several
// as multipart/mixed, each checked against what the provider examined
// (`matches`) before and after it is sent. A stream that stops early ends
// short of its length or its closing boundary, so the peer never mistakes it
// for a complete answer.
//
//   server->SetLiveClipboardProvider([](const Context& ctx, const std::string& from,
//       const config::Config& c0, const lan::LivePullOptions& o) {
//     return lan::LiveClipboardResult{{.Kind = "text", .Body = "hello"}, {}}; });
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "net/http_server.h"
#include "protocol/headers.h"
#include "protocol/records.h"

namespace murvane::lan {

inline constexpr Duration kDefaultPullDeadline = std::chrono::seconds(15);
inline constexpr int64_t kMaxPullTimeoutMs = 15'000;
inline constexpr size_t kMaxPullDeviceIDLength = 128;
inline constexpr size_t kMaxLiveFiles = 1000;
inline constexpr int64_t kMaxSingleLiveFile = 26'214'400;
inline constexpr size_t kLivePullSlice = 262'144;

// What the request asked for; handed to the provider.
struct LivePullOptions {
  bool AcceptFile = false;   // takes one file as a plain byte stream
  bool AcceptFiles = false;  // takes several files as multipart/mixed
  std::string RemoteAddr;    // the requester's address and port as seen here
  std::string PullID;        // the requester's pull ticket id, or empty

  // "file" for one file of at most 25 MiB when AcceptFile holds, else
  // "files" when both accept flags hold, else "" (nothing acceptable).
  [[nodiscard]] std::string FileKind(size_t count, int64_t firstSize) const;
};

// A file's status as the provider examined it.
struct FileStat {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint32_t Mode = 0;  // st_mode
  int64_t Size = 0;
  int64_t MtimeSec = 0;
  int64_t MtimeNsec = 0;

  [[nodiscard]] bool Regular() const { return S_ISREG(Mode); }
  [[nodiscard]] static FileStat From(const struct stat& st);
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

// The status of the file at path (following links).
[[nodiscard]] Result<FileStat> StatPath(const std::string& path);

// An open file being streamed; the server closes it.
class LiveFileReader {
 public:
  virtual ~LiveFileReader() = default;
  [[nodiscard]] virtual Result<FileStat> Stat() = 0;
  // Up to buf.size() bytes; 0 at the end.
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

// Opens path read-only.
[[nodiscard]] Result<std::unique_ptr<LiveFileReader>> OpenLiveFile(const std::string& path);

struct LiveClipboardFile {
  std::string Name;              // the name to announce
  std::optional<FileStat> Info;  // the file as the provider examined it
  std::function<Result<std::unique_ptr<LiveFileReader>>()> Open;

  // The open file is still the file the provider examined: same identity,
  // regular, same size and the same modification time to the nanosecond.
  [[nodiscard]] bool matches(LiveFileReader& f) const;
};

// The provider's answer: a snapshot (text, image, or a message with kind
// "error"), or files with kind "file" or "files".
struct LiveClipboardResult : protocol::ClipboardSnapshot {
  std::vector<LiveClipboardFile> Files;
};

// Called once per live pull with a context that ends at the pull's deadline;
// must return soon after it ends. Refusals are kind "error" with a Message.
using LiveClipboardProvider = std::function<LiveClipboardResult(
    const Context& ctx, const std::string& from, const config::Config& atAuth,
    const LivePullOptions& options)>;

// Exactly 32 characters, each 0-9 or a-f.
[[nodiscard]] bool ValidPullID(std::string_view id);

// Whether requester may pull under the current configuration c, for work
// started under base: a token is set, the requester's route identity is the
// same as in base, it is neither removed nor hidden, its route has no open
// conflict and allows LAN.
[[nodiscard]] bool LivePullAllowed(std::string_view requester, const config::Config& c,
                                   const config::Config& base);

// A well-formed live pull request.
struct LivePullRequest {
  std::string From;                          // the requester's device id
  LivePullOptions Options;                   // RemoteAddr left empty
  Duration Deadline = kDefaultPullDeadline;  // measured from the request's arrival
};

// nullopt when the request is malformed. target is the request target as
// sent; contentLength is nullopt for a body without a declared length.
[[nodiscard]] std::optional<LivePullRequest> parseLivePull(std::string_view target,
                                                           std::optional<int64_t> contentLength,
                                                           const protocol::Headers& headers,
                                                           std::string_view self);

// The seven headers of every 200 clipboard answer.
void clipboardHeaders(protocol::Headers& h, std::string_view kind, std::string_view contentType,
                      const config::Config& cfg);

// Where answer bodies go.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Writes all of data or fails; the count says how much went out.
  [[nodiscard]] virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// The body of a live answer: written in slices of at most 256 KiB, each
// only while active() holds; stops with ErrContextCanceled otherwise.
class livePullWriter final : public BodyWriter {
 public:
  livePullWriter(net::ResponseWriter& w, std::function<bool()> active)
      : w_(w), active_(std::move(active)) {}
  [[nodiscard]] Result<size_t> Write(std::span<const uint8_t> data) override;

 private:
  net::ResponseWriter& w_;
  std::function<bool()> active_;
};

// The snapshot answer (200 with the clipboard headers, the name and message
// headers and Content-Length) on top of the headers already in h. The body
// goes through out when given, else in one piece.
void writeClipboardSnapshot(net::ResponseWriter& w, protocol::Headers h,
                            const protocol::ClipboardSnapshot& snap, const config::Config& cfg,
                            BodyWriter* out);

// The files answer. h holds the headers set so far (they go out with every
// status); recheck answers the refusal itself and returns false when the
// pull may no longer go on.
void writeLiveFiles(net::ResponseWriter& w, protocol::Headers h,
                    const std::function<bool()>& active, const LivePullOptions& options,
                    const config::Config& cfg, const LiveClipboardResult& result,
                    const std::function<bool()>& recheck);

}  // namespace murvane::lan
