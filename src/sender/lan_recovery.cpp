// The LAN recovery session (windowsLANSession) and the classification of
// chunk failures; the sender's recovery starter and its LAN-only mode.
#include "sender/lan_recovery.h"

#include <algorithm>
#include <vector>

#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/text.h"
#include "net/errors.h"
#include "net/url.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/http_client.h"
#include "sender/internal.h"
#include "sender/json_tokens.h"
#include "sender/messages.h"
#include "sender/tracked_transport.h"

namespace murvane::sender {

const Error ErrLANSessionWait = Error::Sentinel(std::string(messages::kLANSessionWait));

namespace {

constexpr size_t kChunkReceiptLimit = 4096;

bool Hidden(const config::Config& c, const std::string& peer) {
  return std::find(c.HiddenDeviceIDs.begin(), c.HiddenDeviceIDs.end(), peer) !=
         c.HiddenDeviceIDs.end();
}

int64_t NanosOf(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Error ChunkReceiptInvalid() { return Error(std::string(messages::kChunkReceiptInvalid)); }

}  // namespace

bool validChunkReceipt(std::string_view body, int64_t index, int64_t bytes) {
  if (body.size() > kChunkReceiptLimit) {
    return false;
  }
  auto fields = parseReceiptBody(body);
  return fields && receiptFlag(*fields, "ok") &&
         decodeJSONInteger(receiptRaw(*fields, "chunk_index").value_or("")) == index &&
         decodeJSONInteger(receiptRaw(*fields, "bytes").value_or("")) == bytes;
}

bool temporaryLANFailure(const Error& err) {
  if (auto api = AsAPIError(err)) {
    // A reply that named its error is the receiver's judgement, whatever
    // else the error wraps.
    return api->Code.empty() &&
           (api->StatusCode == 502 || api->StatusCode == 503 || api->StatusCode == 504);
  }
  for (const Error* tag : {&net::ErrConnClosed, &net::ErrEOF, &net::ErrUnexpectedEOF,
                           &net::ErrBrokenPipe, &net::ErrConnReset, &net::ErrTimeout,
                           &ErrDeadlineExceeded, &net::ErrDial, &net::ErrRead, &net::ErrWrite}) {
    if (err.Is(*tag)) {
      return true;
    }
  }
  return false;
}

Error trackedChunkError(Response& r) {
  std::string body;
  if (r.Body) {
    uint8_t first = 0;
    auto n = r.Body->Read(std::span<uint8_t>(&first, 1));
    // The receiver announced an answer and went away before its first byte.
    if (!n || *n == 0) {
      if (!n ? temporaryLANFailure(n.error()) : true) {
        return ErrLANSessionWait;
      }
    } else {
      body.push_back(static_cast<char>(first));
      body += ReadAtMost(*r.Body, kAPIErrorBodyLimit - 1).value_or("");
    }
  }
  return parseAPIError(r.status, body);
}

Error pinnedSourceError(const Error& err) {
  if (err.Is(platform::ErrPinnedChanged)) {
    return SourceChangedBecause(err);
  }
  return Error::WithCause(std::string(messages::kSourceBusy), err);
}

Result<size_t> pinnedRangeReader::Read(std::span<uint8_t> out) {
  if (pos_ >= end_ || out.empty()) {
    return size_t{0};
  }
  const auto want =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), end_ - pos_));
  auto n = file_->ReadAt(pos_, out.first(want));
  if (!n) {
    return Fail(pinnedSourceError(n.error()));
  }
  pos_ += static_cast<int64_t>(*n);
  return *n;
}

windowsLANSession::windowsLANSession(senderEngine* s, config::Config cfg, std::string peer,
                                     uploadItem item)
    : s_(s), cfg_(std::move(cfg)), peer_(std::move(peer)), item_(std::move(item)) {}

Status windowsLANSession::check() {
  const config::Config cur = s_->getConfig();
  if (TrimSpace(cur.Token).empty() || !config::SameRoutePeer(cur, cfg_, peer_) ||
      Hidden(cur, peer_) || (config::Allowed(cur, peer_) & 1) == 0) {
    return Fail(ErrChannelUnavailable);
  }
  return Ok();
}

void windowsLANSession::close() { file_.reset(); }

void windowsLANSession::beginRetry() {
  std::lock_guard lock(mu_);
  if (retrying_++ == 0) {
    item_.task.Note(std::string(messages::kRetryingChunks));
    item_.task.ReportReconnect(true);
  }
}

void windowsLANSession::endRetry(bool succeeded) {
  std::lock_guard lock(mu_);
  if (!succeeded) {
    aborted_ = true;
  }
  if (retrying_-- == 1) {
    item_.task.Note("");
    if (!aborted_) {
      item_.task.ReportReconnect(false);
    }
  }
}

Result<std::vector<uint8_t>> windowsLANSession::readChunk(int64_t offset, int64_t length) const {
  std::vector<uint8_t> buf(static_cast<size_t>(std::max<int64_t>(length, 0)));
  auto readFailed = [](const Error& e) {
    if (e.Is(ErrSourceChanged)) {
      return e;
    }
    return Error::Wrap(messages::kReadChunkFailed, e);
  };
  // A pinned session reads its own handle, which is the selected file; the
  // read itself proves that it was not written to meanwhile.
  if (file_) {
    auto n = file_->ReadAt(offset, buf);
    if (!n) {
      return Fail(readFailed(pinnedSourceError(n.error())));
    }
    return buf;
  }
  if (!item_.openRange) {
    return Fail(
        Error::Wrap(messages::kReadChunkFailed, Error("the item cannot be opened by range")));
  }
  auto opened = item_.openRange(offset, length);
  if (!opened) {
    return Fail(opened.error());
  }
  std::unique_ptr<ReadCloser> source = std::move(*opened);
  size_t filled = 0;
  std::optional<Error> failed;
  while (filled < buf.size()) {
    auto n = source->Read(std::span<uint8_t>(buf.data() + filled, buf.size() - filled));
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) {
      failed = Error("unexpected EOF");
      break;
    }
    filled += *n;
  }
  (void)source->Close();
  if (failed) {
    return Fail(readFailed(*failed));
  }
  return buf;
}

Status windowsLANSession::tryPUT(const Context& ctx, const HTTPClient& client,
                                 const std::string& url, int64_t index,
                                 std::span<const uint8_t> data) const {
  if (!net::ParseUrl(url)) {
    return Fail(Error("build chunk PUT request: bad URL"));
  }
  // The body is a string the client sends once; nothing can replay it.
  net::Request req{.method = "PUT", .url = url};
  req.body.assign(reinterpret_cast<const char*>(data.data()), data.size());
  req.headers.Set("Authorization", "Bearer " + cfg_.Token);
  req.headers.Set("Content-Type", "application/octet-stream");
  auto r = client.Do(ctx, std::move(req));
  if (!r) {
    return Fail(r.error());
  }
  internal::Deferred closeReply([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  if (r->status == 200) {
    auto body =
        r->Body ? ReadAtMost(*r->Body, kChunkReceiptLimit + 1) : Result<std::string>(std::string());
    if (!body) {
      return Fail(body.error());
    }
    if (!validChunkReceipt(*body, index, static_cast<int64_t>(data.size()))) {
      return Fail(ChunkReceiptInvalid());
    }
    return Ok();
  }
  auto* tracked = dynamic_cast<trackedTransport*>(client.Decorator().get());
  if (tracked != nullptr && tracked->rejoin() && r->status == 400 && r->content_length &&
      *r->content_length > 0) {
    return Fail(trackedChunkError(*r));
  }
  return Fail(ReplyError(*r));
}

Status windowsLANSession::put(const Context& ctx, const HTTPClient& client, const std::string& url,
                              int64_t index, int64_t offset, int64_t length) {
  const transfer::Task& task = item_.task;
  if (auto st = task.Wait(ctx); !st) {
    return st;
  }
  auto chunk = readChunk(offset, length);
  if (!chunk) {
    return Fail(chunk.error());
  }
  std::shared_ptr<lanRejoin> rejoin;
  if (auto* tracked = dynamic_cast<trackedTransport*>(client.Decorator().get())) {
    rejoin = tracked->rejoin();
  }

  const lanRecoveryTimings& t = s_->lanTimings();
  Clock& clock = ctx.clock();
  Duration budget = t.chunkBudget;
  Duration wait = t.chunkFirstDelay;
  std::optional<MonoTime> previousEnd;
  bool retrying = false;
  bool succeeded = false;
  internal::Deferred leave([&] {
    if (retrying) {
      endRetry(succeeded);
    }
  });
  for (;;) {
    if (auto st = task.Wait(ctx); !st) {
      return st;
    }
    if (auto st = check(); !st) {
      return st;
    }
    const MonoTime start = clock.Monotonic();
    std::optional<Error> err;
    {
      auto [attempt, release] = WithTimeout(ctx, std::min(budget, t.attemptLimit));
      bool held = false;
      if (previousEnd && rejoin) {
        auto verified = rejoin->verify(attempt, *previousEnd, index);
        if (!verified) {
          err = verified.error();
        } else {
          held = *verified;
        }
      }
      if (!err && !held) {
        if (auto st = tryPUT(attempt, client, url, index, *chunk); !st) {
          err = st.error();
        }
      }
      release();
    }
    const MonoTime end = clock.Monotonic();
    if (!err) {
      succeeded = true;
      task.Add(length);
      return Ok();
    }
    if (auto ended = ctx.Err()) {
      return Fail(*ended);
    }
    if (!temporaryLANFailure(*err) && !err->Is(ErrLANSessionWait)) {
      return Fail(*err);
    }
    if (!retrying) {
      retrying = true;
      beginRetry();
    }
    budget -= wait + (end - start);
    if (budget <= Duration::zero()) {
      return Fail(Error::WithCause(std::string(messages::kChunkRecoveryTimeout), *err));
    }
    if (auto st = ctx.SleepFor(wait); !st) {
      return st;
    }
    wait = std::min(2 * wait, t.maxDelay);
    previousEnd = end;
  }
}

Result<std::shared_ptr<windowsLANSession>> senderEngine::beginLANRecovery(
    const config::Config& cfg, const protocol::DeviceInfo& peer, const uploadItem& item) {
  auto session = std::make_shared<windowsLANSession>(this, cfg, peer.device_id, item);
  if (auto st = session->check(); !st) {
    return Fail(st.error());
  }
  if (item.sourcePath.empty()) {
    return session;
  }
  if (!item.source) {
    return Fail(ErrSourceChanged);
  }
  const clipboard::FileStatus& src = *item.source;
  platform::PinnedIdentity want{src.device, src.inode, item.size, NanosOf(src.mod_time)};
  if (src.size != static_cast<uint64_t>(item.size)) {
    return Fail(ErrSourceChanged);
  }
  auto opened = platform::OpenPinnedSource(item.sourcePath, want);
  if (!opened) {
    return Fail(pinnedSourceError(opened.error()));
  }
  session->file_ = std::move(*opened);
  return session;
}

void senderEngine::EnableLANRecovery() {
  if (lanRecovery || direct != nullptr || storage != nullptr || store != nullptr) {
    return;
  }
  // Without a server address the routes leave only the LAN channel.
  getConfig = [inner = std::move(getConfig)] {
    config::Config c = inner();
    c.ServerURL.clear();
    return c;
  };
  lanRecovery = [this](const config::Config& cfg, const protocol::DeviceInfo& peer,
                       const uploadItem& item) -> Result<std::shared_ptr<lanRecoverySession>> {
    auto made = beginLANRecovery(cfg, peer, item);
    if (!made) {
      return Fail(made.error());
    }
    return std::shared_ptr<lanRecoverySession>(std::move(*made));
  };
}

}  // namespace murvane::sender
