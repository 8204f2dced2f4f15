#include "lan/clipboard_pull.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "lan/messages.h"
#include "lan/server.h"
#include "lan/server_internal.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"

namespace murvane::lan {

using net::ResponseWriter;
using net::ServerRequest;
using protocol::Headers;

namespace {

constexpr std::string_view kClipboardPath = "/api/v1/lan/clipboard";

bool validDeviceID(std::string_view id) {
  if (id.empty() || id.size() > kMaxPullDeviceIDLength) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_';
  });
}

// Absent, or exactly once with the value "1".
std::optional<bool> flagHeader(const Headers& h, std::string_view name) {
  auto v = h.Values(name);
  if (v.empty()) {
    return false;
  }
  if (v.size() != 1 || v[0] != "1") {
    return std::nullopt;
  }
  return true;
}

// 1..15000 written as plain digits: no sign, no leading zero.
std::optional<int64_t> plainTimeoutMs(std::string_view s) {
  if (s.empty() || s.size() > 5 || s[0] == '0' ||
      !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::nullopt;
  }
  int64_t n = 0;
  for (char ch : s) {
    n = n * 10 + (ch - '0');
  }
  if (n < 1 || n > kMaxPullTimeoutMs) {
    return std::nullopt;
  }
  return n;
}

bool validFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !ValidUtf8(name)) {
    return false;
  }
  return name.find_first_of(std::string_view("\\/:\0\r\n", 6)) == std::string_view::npos;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class fdFile final : public LiveFileReader {
 public:
  explicit fdFile(int fd) : fd_(fd) {}
  ~fdFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  fdFile(const fdFile&) = delete;
  fdFile& operator=(const fdFile&) = delete;

  Result<FileStat> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      return Fail("stat: " + ErrnoText(errno));
    }
    return FileStat::From(st);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) {
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) {
        return Fail("read: " + ErrnoText(errno));
      }
    }
  }
  Status Close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) {
      return Fail("close: " + ErrnoText(errno));
    }
    return Ok();
  }

 private:
  int fd_;
};

// The parts of a multipart/mixed body, written through out.
class multipartWriter {
 public:
  multipartWriter(BodyWriter& out, std::string boundary)
      : out_(out), boundary_(std::move(boundary)) {}

  Status BeginPart(const Headers& h) {
    std::string head = first_ ? "" : "\r\n";
    first_ = false;
    head += "--" + boundary_ + "\r\n";
    for (const auto& f : h.fields()) {
      head += f.name + ": " + f.value + "\r\n";
    }
    head += "\r\n";
    return write(head);
  }
  // The closing boundary.
  Status Close() { return write((first_ ? "--" : "\r\n--") + boundary_ + "--\r\n"); }

 private:
  Status write(std::string_view s) {
    auto n = out_.Write(bytesOf(s));
    if (!n) {
      return Fail(n.error());
    }
    return Ok();
  }
  BodyWriter& out_;
  std::string boundary_;
  bool first_ = true;
};

}  // namespace

// ---------------------------------------------------------------- values

std::string LivePullOptions::FileKind(size_t count, int64_t firstSize) const {
  if (AcceptFile && count == 1 && firstSize <= kMaxSingleLiveFile) {
    return "file";
  }
  if (AcceptFile && AcceptFiles) {
    return "files";
  }
  return "";
}

FileStat FileStat::From(const struct stat& st) {
  return FileStat{.Device = static_cast<uint64_t>(st.st_dev),
                  .Inode = static_cast<uint64_t>(st.st_ino),
                  .Mode = static_cast<uint32_t>(st.st_mode),
                  .Size = static_cast<int64_t>(st.st_size),
                  .MtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec),
                  .MtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

Result<FileStat> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  return FileStat::From(st);
}

Result<std::unique_ptr<LiveFileReader>> OpenLiveFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  return std::unique_ptr<LiveFileReader>(std::make_unique<fdFile>(fd));
}

bool LiveClipboardFile::matches(LiveFileReader& f) const {
  if (!Info) {
    return false;
  }
  auto st = f.Stat();
  return st && st->Regular() && st->Device == Info->Device && st->Inode == Info->Inode &&
         st->Size == Info->Size && st->MtimeSec == Info->MtimeSec &&
         st->MtimeNsec == Info->MtimeNsec;
}

bool ValidPullID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

bool LivePullAllowed(std::string_view requester, const config::Config& c,
                     const config::Config& base) {
  if (c.Token.empty() || !config::SameRoutePeer(c, base, requester) ||
      config::WindowsRemoved(c, requester)) {
    return false;
  }
  if (std::find(c.HiddenDeviceIDs.begin(), c.HiddenDeviceIDs.end(), requester) !=
      c.HiddenDeviceIDs.end()) {
    return false;
  }
  if (auto it = c.Routes.find(std::string(requester));
      it != c.Routes.end() && it->second.Conflict != 0) {
    return false;
  }
  return (config::Allowed(c, requester) & config::ChannelLAN) != 0;
}

// ---------------------------------------------------------------- parsing

std::optional<LivePullRequest> parseLivePull(std::string_view target,
                                             std::optional<int64_t> contentLength,
                                             const Headers& headers, std::string_view self) {
  using namespace protocol;
  if (target != kClipboardPath || contentLength != 0 || headers.Has("Transfer-Encoding")) {
    return std::nullopt;
  }
  auto from = headers.Values(kHeaderFromId);
  if (from.size() != 1 || !validDeviceID(from[0]) || !validDeviceID(self) || from[0] == self) {
    return std::nullopt;
  }
  LivePullRequest out;
  out.From = from[0];
  auto acceptFile = flagHeader(headers, kHeaderAcceptFile);
  auto acceptFiles = flagHeader(headers, kHeaderAcceptFiles);
  if (!acceptFile || !acceptFiles || (*acceptFiles && !*acceptFile)) {
    return std::nullopt;
  }
  out.Options.AcceptFile = *acceptFile;
  out.Options.AcceptFiles = *acceptFiles;

  auto timeout = headers.Values(kHeaderPullTimeoutMs);
  if (timeout.size() > 1) {
    return std::nullopt;
  }
  if (timeout.size() == 1) {
    auto ms = plainTimeoutMs(timeout[0]);
    if (!ms) {
      return std::nullopt;
    }
    out.Deadline = std::chrono::milliseconds(*ms);
  }

  auto to = headers.Values(kHeaderToId);
  if (to.empty()) {
    // The older form names only its sender.
    for (const auto& f : headers.fields()) {
      if (f.name.size() >= 10 &&
          EqualFoldAscii(std::string_view(f.name).substr(0, 10), "X-Murvane-") &&
          !EqualFoldAscii(f.name, kHeaderFromId)) {
        return std::nullopt;
      }
    }
  } else if (to.size() > 1 || to[0] != self) {
    return std::nullopt;
  }

  auto pull = headers.Values(kHeaderPullId);
  if (pull.empty()) {
    return out;
  }
  if (pull.size() != 1 || !ValidPullID(pull[0]) || to.empty() || !out.Options.AcceptFile ||
      timeout.empty()) {
    return std::nullopt;
  }
  out.Options.PullID = pull[0];
  return out;
}

// ---------------------------------------------------------------- answers

void clipboardHeaders(Headers& h, std::string_view kind, std::string_view contentType,
                      const config::Config& cfg) {
  using namespace protocol;
  h.Set("Content-Type", contentType);
  h.Set("Cache-Control", "no-store");
  h.Set(kHeaderKind, kind);
  h.Set(kHeaderMime, contentType);
  h.Set(kHeaderFromId, cfg.DeviceID);
  h.Set(kHeaderFromName, EncodeHeaderValue(cfg.DeviceName));
  h.Set(kHeaderMode, "lan");
}

Result<size_t> livePullWriter::Write(std::span<const uint8_t> data) {
  size_t written = 0;
  while (written < data.size()) {
    if (!active_()) {
      return Fail(Error::Wrap("live pull stopped after " + std::to_string(written) + " bytes",
                              ErrContextCanceled));
    }
    auto slice = data.subspan(written, std::min(kLivePullSlice, data.size() - written));
    auto n = w_.Write(slice);
    if (!n) {
      return Fail(n.error());
    }
    written += *n;
    if (*n != slice.size()) {
      return Fail("short write");
    }
  }
  return written;
}

void writeClipboardSnapshot(ResponseWriter& w, Headers h, const protocol::ClipboardSnapshot& snap,
                            const config::Config& cfg, BodyWriter* out) {
  std::string contentType = !snap.MimeType.empty() ? snap.MimeType
                            : snap.Kind == "image" ? "image/png"
                                                   : "text/plain; charset=utf-8";
  clipboardHeaders(h, snap.Kind, contentType, cfg);
  if (!snap.Filename.empty()) {
    h.Set(protocol::kHeaderFilename, protocol::EncodeHeaderValue(snap.Filename));
  }
  if (!snap.Message.empty()) {
    h.Set(protocol::kHeaderMessage, protocol::EncodeHeaderValue(snap.Message));
  }
  if (out == nullptr) {
    w.Respond(200, h, snap.Body);
    return;
  }
  h.Set("Content-Length", std::to_string(snap.Body.size()));
  if (!w.WriteHeader(200, h)) {
    return;
  }
  // A stopped body stays short of its Content-Length; nothing more to say.
  if (auto n = out->Write(bytesOf(snap.Body)); n) {
    (void)w.Finish();
  }
}

void writeLiveFiles(ResponseWriter& w, Headers h, const std::function<bool()>& active,
                    const LivePullOptions& options, const config::Config& cfg,
                    const LiveClipboardResult& result, const std::function<bool()>& recheck) {
  const auto& files = result.Files;
  auto refuse = [&](int status) { w.Respond(status, h, ""); };
  if (files.empty() || files.size() > kMaxLiveFiles) {
    refuse(409);
    return;
  }
  for (const auto& f : files) {
    if (!f.Open || !f.Info || !f.Info->Regular() || f.Info->Size < 0 || !validFileName(f.Name)) {
      refuse(409);
      return;
    }
  }
  const std::string kind = options.FileKind(files.size(), files[0].Info->Size);
  if (kind.empty() || kind != result.Kind) {
    refuse(409);
    return;
  }
  const bool multi = kind == "files";
  std::string contentType = "application/octet-stream";
  std::string boundary;
  if (multi) {
    auto rnd = RandomHex(30);
    if (!rnd) {
      refuse(500);
      return;
    }
    boundary = *rnd;
    contentType = "multipart/mixed; boundary=" + boundary;
  }
  livePullWriter out(w, active);
  multipartWriter parts(out, boundary);
  std::vector<uint8_t> buf(kLivePullSlice);

  for (size_t i = 0; i < files.size(); ++i) {
    const LiveClipboardFile& file = files[i];
    const bool first = i == 0;
    if (!active()) {
      if (first) {
        refuse(403);
      }
      return;
    }
    auto opened = file.Open();
    if (!opened || !*opened || !file.matches(**opened)) {
      if (opened && *opened) {
        (void)(*opened)->Close();
      }
      if (first) {
        refuse(409);
      }
      return;
    }
    LiveFileReader& f = **opened;
    const int64_t size = file.Info->Size;
    if (first) {
      if (!recheck()) {
        (void)f.Close();
        return;
      }
      clipboardHeaders(h, kind, contentType, cfg);
      if (multi) {
        h.Set(protocol::kHeaderFileCount, std::to_string(files.size()));
      } else {
        h.Set(protocol::kHeaderFilename, protocol::EncodeHeaderValue(file.Name));
        h.Set("Content-Length", std::to_string(size));
      }
      if (!w.WriteHeader(200, h)) {
        (void)f.Close();
        return;
      }
    }
    bool copied = true;
    if (multi) {
      Headers part;
      part.Add("Content-Length", std::to_string(size));
      part.Add("Content-Type", "application/octet-stream");
      part.Add(protocol::kHeaderFilename, protocol::EncodeHeaderValue(file.Name));
      copied = static_cast<bool>(parts.BeginPart(part));
    }
    int64_t left = size;
    while (copied && left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      auto n = f.Read(std::span<uint8_t>(buf.data(), want));
      if (!n || *n == 0) {
        copied = n.has_value();  // an early end leaves left above zero
        break;
      }
      if (!out.Write(std::span<const uint8_t>(buf.data(), *n))) {
        copied = false;
        break;
      }
      left -= static_cast<int64_t>(*n);
    }
    const bool sent = copied && left == 0 && file.matches(f);
    if (!f.Close() || !sent) {
      return;
    }
  }
  if (multi && !parts.Close()) {
    return;
  }
  (void)w.Finish();
}

// ---------------------------------------------------------------- server

void Server::SetAuthenticatedClipboardProvider(ClipboardProvider provider) {
  std::unique_lock<std::shared_mutex> lock(clipMu_);
  getClipboard_ = std::move(provider);
  liveClipboard_ = nullptr;
}

void Server::SetClipboardProvider(
    std::function<protocol::ClipboardSnapshot(const std::string&, bool)> p) {
  std::unique_lock<std::shared_mutex> lock(clipMu_);
  if (!p) {
    getClipboard_ = nullptr;
    return;
  }
  getClipboard_ = [p = std::move(p)](const std::string& from, bool authed, const config::Config&) {
    return p(from, authed);
  };
  liveClipboard_ = nullptr;
}

void Server::SetLiveClipboardProvider(LiveClipboardProvider provider) {
  std::unique_lock<std::shared_mutex> lock(clipMu_);
  liveClipboard_ = std::move(provider);
  getClipboard_ = nullptr;
}

void Server::handleClipboardPull(ServerRequest& req, ResponseWriter& w) {
  auto authorized = authorize(req, w, "GET");
  if (!authorized) {
    return;
  }
  config::Config& cfg = *authorized;
  ClipboardProvider provider;
  LiveClipboardProvider live;
  {
    std::shared_lock<std::shared_mutex> lock(clipMu_);
    provider = getClipboard_;
    live = liveClipboard_;
  }
  if (live) {
    serveLiveClipboard(req, w, live, req.arrival(), cfg);
    return;
  }
  protocol::ClipboardSnapshot snap{.Kind = "empty", .Message = std::string(kMsgClipboardEmpty)};
  if (provider) {
    snap = provider(req.headers().Value(protocol::kHeaderFromId), true, cfg);
  }
  config::Config fresh = getConfig_();
  if (fresh.Token != cfg.Token || fresh.GroupGeneration != cfg.GroupGeneration) {
    writeEmpty(w, 401);
    return;
  }
  writeClipboardSnapshot(w, {}, snap, cfg, nullptr);
}

void Server::serveLiveClipboard(ServerRequest& req, ResponseWriter& w,
                                const LiveClipboardProvider& provider, MonoTime arrival,
                                const config::Config& c0) {
  if (req.headers().Values("Authorization").size() != 1) {
    w.Respond(401, {}, "");
    return;
  }
  auto parsed = parseLivePull(req.target(), req.contentLength(), req.headers(), c0.DeviceID);
  if (!parsed) {
    w.Respond(400, {}, "");
    return;
  }
  const std::string& from = parsed->From;
  const MonoTime deadline = arrival + parsed->Deadline;
  auto bounded = WithDeadline(WithClock(req.context(), *clock_), deadline);
  const Context ctx = bounded.first;  // a plain name, which lambdas can capture
  struct cancelAtEnd {
    CancelFunc fn;
    ~cancelAtEnd() { fn(); }
  } endCtx{bounded.second};

  if (exiting_.load() || !LivePullAllowed(from, c0, c0)) {
    w.Respond(403, {}, "");
    return;
  }
  Headers answer;
  auto recheck = [&]() -> bool {
    config::Config c = getConfig_();
    if (exiting_.load() || !LivePullAllowed(from, c, c0)) {
      w.Respond(403, answer, "");
      return false;
    }
    if (ctx.Err() || clock_->Monotonic() >= deadline) {
      w.Respond(504, answer, "");
      return false;
    }
    return true;
  };
  if (!recheck()) {
    return;
  }
  LivePullOptions options = parsed->Options;
  options.RemoteAddr = req.remoteAddr();
  LiveClipboardResult result = provider(ctx, from, c0, options);
  if (!recheck()) {
    return;
  }
  answer.Set(protocol::kHeaderToId, from);
  // Streaming is bounded by the requester staying and the permission, not
  // by the deadline.
  Context reqCtx = req.context();
  auto active = [&, reqCtx]() -> bool {
    if (reqCtx.Err()) {
      return false;
    }
    config::Config c = getConfig_();
    return !exiting_.load() && LivePullAllowed(from, c, c0);
  };
  if (!result.Files.empty() || result.Kind == "file" || result.Kind == "files") {
    writeLiveFiles(w, answer, active, options, c0, result, recheck);
    return;
  }
  livePullWriter out(w, active);
  writeClipboardSnapshot(w, answer, result, c0, &out);
}

}  // namespace murvane::lan
