#include "sender/multipart.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "net/url.h"
#include "protocol/header_names.h"
#include "protocol/records.h"
#include "sender/api.h"
#include "sender/delivery.h"
#include "sender/errors.h"
#include "sender/http_client.h"
#include "sender/internal.h"
#include "sender/messages.h"
#include "sender/sender.h"
#include "sender/transfer_headers.h"

namespace murvane::sender {

namespace {

constexpr size_t kInitReplyLimit = 65536;
constexpr size_t kChunkReplyLimit = 4096;

}  // namespace

bool ClientRefusal(const Error& err) {
  auto api = AsAPIError(err);
  return api && api->StatusCode >= 400 && api->StatusCode <= 499;
}

int64_t chunkPlan::CountFor(int64_t size, int64_t chunkSize) {
  if (size <= 0 || chunkSize <= 0) {
    return 1;
  }
  return std::max<int64_t>(1, size / chunkSize + (size % chunkSize != 0 ? 1 : 0));
}

chunkPlan chunkPlan::For(int64_t size, int64_t replyChunkSize, int64_t proposed) {
  chunkPlan p;
  p.size = size;
  p.chunkSize = replyChunkSize > 0 ? replyChunkSize : std::max<int64_t>(proposed, 1);
  p.count = CountFor(size, p.chunkSize);
  return p;
}

int64_t chunkPlan::Offset(int64_t i) const {
  // i < count, so i * chunkSize < size unless the item is empty: no overflow.
  if (i <= 0 || size <= 0) {
    return 0;
  }
  return i * chunkSize;
}

int64_t chunkPlan::Length(int64_t i) const {
  const int64_t offset = Offset(i);
  return std::max<int64_t>(0, std::min(chunkSize, size - offset));
}

std::optional<int64_t> chunkQueue::Take() {
  int64_t i = next_.load(std::memory_order_relaxed);
  while (i < count_) {
    if (next_.compare_exchange_weak(i, i + 1, std::memory_order_relaxed)) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<Error> runChunkPool(const Context& ctx, const chunkPlan& plan,
                                  const chunkPool& pool) {
  auto [child, cancel] = WithCancel(ctx);
  chunkQueue queue(plan.count);
  std::mutex mu;
  std::optional<Error> first;
  const int64_t workers = std::min<int64_t>(plan.count, std::max(pool.workers, 1));

  auto worker = [&, child = child, cancel = cancel] {
    while (auto index = queue.Take()) {
      const int64_t offset = plan.Offset(*index);
      const int64_t length = plan.Length(*index);
      std::optional<Error> err;
      for (int attempt = 0; attempt < std::max(pool.attempts, 1); ++attempt) {
        if (!child.Alive()) {
          return;  // the upload is over: nothing of this worker's to report
        }
        Status st = pool.put(child, *index, offset, length);
        if (st) {
          err.reset();
          break;
        }
        err = st.error();
        if (pool.final && pool.final(*err)) {
          break;
        }
      }
      if (err) {
        if (!child.Alive()) {
          return;
        }
        std::lock_guard lock(mu);
        if (!first) {
          first = *err;
        }
        cancel();
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int64_t i = 0; i < workers; ++i) {
    threads.emplace_back(worker);
  }
  for (auto& t : threads) {
    t.join();
  }
  cancel();
  return first;
}

std::string escapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string multipartChunkURL(std::string_view base, std::string_view column,
                              std::string_view transferID, int64_t index) {
  return std::string(base) + "/api/v1/" + std::string(column) + "/multipart/" +
         escapePathSegment(transferID) + "/" + std::to_string(index);
}

std::string multipartCompleteURL(std::string_view base, std::string_view column,
                                 std::string_view transferID) {
  return std::string(base) + "/api/v1/" + std::string(column) + "/multipart/" +
         escapePathSegment(transferID) + "/complete";
}

std::string lanChunkURL(std::string_view base, std::string_view transferID, int64_t index) {
  return multipartChunkURL(base, "lan", transferID, index);
}

std::string lanCompleteURL(std::string_view base, std::string_view transferID) {
  return multipartCompleteURL(base, "lan", transferID);
}

Status senderEngine::uploadMultipartChunkWithClient(const Context& ctx, const HTTPClient& client,
                                                    const std::string& token,
                                                    const std::string& url, int64_t offset,
                                                    const uploadItem& item, int64_t length) {
  if (auto st = item.task.Wait(ctx); !st) {
    return st;
  }
  if (!item.openRange) {
    return Fail("open chunk range: the item cannot be opened by range");
  }
  auto opened = item.openRange(offset, length);
  if (!opened) {
    return Fail(Error::Wrap(
        "open chunk range [" + std::to_string(offset) + ":" + std::to_string(offset + length) + "]",
        opened.error()));
  }
  std::shared_ptr<ReadCloser> range = std::move(*opened);
  internal::Deferred close([&range] { (void)range->Close(); });
  if (auto parsed = net::ParseUrl(url); !parsed) {
    return Fail(Error::Wrap("build chunk PUT request", parsed.error()));
  }
  net::Request req{.method = "PUT", .url = url};
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Content-Type", "application/octet-stream");
  req.content_length = static_cast<uint64_t>(std::max<int64_t>(length, 0));
  req.source = [range](std::span<char> buf) -> Result<size_t> {
    return range->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  };
  auto r = client.Do(ctx, std::move(req));
  if (!r) {
    return Fail(r.error());
  }
  internal::Deferred closeReply([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  if (r->status != 200) {
    return Fail(ReplyError(*r));
  }
  item.task.Add(length);
  if (r->Body) {
    (void)ReadAtMost(*r->Body, kChunkReplyLimit);
  }
  return Ok();
}

PushOutcome senderEngine::pushLANMultipart(const Context& ctx, const std::string& addr,
                                           const HTTPClient& client, int workers,
                                           const config::Config& cfg,
                                           const protocol::DeviceInfo& target,
                                           const uploadItem& item) {
  std::shared_ptr<lanRecoverySession> session;
  if (lanRecovery) {
    auto made = lanRecovery(cfg, target, item);
    if (!made) {
      return {{}, made.error()};
    }
    session = *made;
  }
  PushOutcome out =
      lanMultipartUpload(ctx, addr, client, workers, cfg, target, item, session.get());
  if (session) {
    session->close();
    // A session's upload leaves no error for another route to mend.
    if (out.err && item.task) {
      item.task.Fail(FriendlyError(*out.err), nullptr);
    }
  }
  return out;
}

PushOutcome senderEngine::lanMultipartUpload(const Context& ctx, const std::string& addr,
                                             const HTTPClient& client, int workers,
                                             const config::Config& cfg,
                                             const protocol::DeviceInfo& target,
                                             const uploadItem& item, lanRecoverySession* session) {
  multipartRoute route;
  route.base = "https://" + addr;
  route.column = "lan";
  route.label = "LAN multipart";
  route.client = &client;
  route.lan = true;
  route.proposedChunkSize = kLANChunkSize;
  route.fallback = [&](int status, const Error& api) -> std::optional<PushOutcome> {
    auto fields = AsAPIError(api);
    // An older receiver knows no multipart: it takes the item in one piece.
    if (status != 404 || !(session == nullptr || !fields || fields->Code.empty())) {
      return std::nullopt;
    }
    if (session != nullptr) {
      if (auto st = session->check(); !st) {
        return PushOutcome{{}, st.error()};
      }
    }
    return doPush(ctx, route.base + "/api/v1/lan/push", client, true, cfg, target, item);
  };
  route.accept = [&](const protocol::MultipartInitResponse& reply,
                     const chunkPlan& plan) -> Status {
    if (session != nullptr) {
      const bool fits = plan.chunkSize <= kLANMaxChunkSize && plan.count <= kLANMaxChunkCount &&
                        reply.chunk_size >= 0 &&
                        (reply.chunk_count == 0 || reply.chunk_count == plan.count) &&
                        (reply.mode.empty() || reply.mode == "lan");
      if (!fits) {
        return Fail(Error(std::string(messages::kInvalidLANChunks)));
      }
    }
    if (lanSessionTracker* tracker = client.SessionTracker()) {
      return tracker->trackLANSession(reply.transfer_id, plan.chunkSize, plan.count);
    }
    return Ok();
  };
  route.pool.workers = workers < 1 ? 4 : workers;
  if (session != nullptr) {
    route.pool.attempts = 1;
    route.put = [&](const Context& c, const std::string& url, int64_t index, int64_t offset,
                    int64_t length) { return session->put(c, client, url, index, offset, length); };
    route.beforeComplete = [session] { return session->check(); };
  } else {
    route.pool.attempts = kChunkAttempts;
    route.pool.final = ClientRefusal;
  }
  return multipartUpload(ctx, route, cfg, target, item);
}

PushOutcome senderEngine::multipartUpload(const Context& ctx, const multipartRoute& route,
                                          const config::Config& cfg,
                                          const protocol::DeviceInfo& target,
                                          const uploadItem& item) {
  const std::string label(route.label);
  const HTTPClient& client = *route.client;
  const std::string initURL =
      route.base + "/api/v1/" + std::string(route.column) + "/multipart/init";
  if (auto parsed = net::ParseUrl(initURL); !parsed) {
    return {{}, Error::Wrap("build " + label + " init request", parsed.error())};
  }
  net::Request init{.method = "POST", .url = initURL};
  applyMurvaneHeaders(init.headers, cfg, target, item);
  if (route.permit) {
    init.headers.Set(std::string(protocol::kHeaderPermit), *route.permit);
  }
  init.headers.Set(std::string(protocol::kHeaderChunkSize),
                   std::to_string(route.proposedChunkSize));
  init.headers.Set(std::string(protocol::kHeaderChunkCount),
                   std::to_string(chunkPlan::CountFor(item.size, route.proposedChunkSize)));
  auto r = client.Do(ctx, std::move(init));
  if (!r) {
    return {{}, Error::Wrap(label + " init", r.error())};
  }
  internal::Deferred closeInit([&r] {
    if (r->Body) {
      (void)r->Body->Close();
    }
  });
  if (r->status != 200) {
    Error api = ReplyError(*r);
    if (route.fallback) {
      if (auto pushed = route.fallback(r->status, api)) {
        return *pushed;
      }
    }
    return {{}, api};
  }
  auto body = r->Body ? ReadAtMost(*r->Body, kInitReplyLimit) : Result<std::string>(std::string());
  if (!body) {
    return {{}, Error::Wrap("decode " + label + " init response", body.error())};
  }
  auto reply = protocol::DecodeRecord<protocol::MultipartInitResponse>(*body);
  if (!reply) {
    return {{}, Error::Wrap("decode " + label + " init response", reply.error())};
  }
  if (!reply->ok || TrimSpace(reply->transfer_id).empty()) {
    return {{}, APIError{200, reply->code, reply->error}.ToError()};
  }
  const std::string transferID = reply->transfer_id;

  // The receiver's chunk size is taken as it comes (a route's accept may
  // bound it): the pool hands out indexes from a counter and the geometry
  // cannot overflow, so even a chunk size of 1 costs no memory per chunk.
  const chunkPlan plan = chunkPlan::For(item.size, reply->chunk_size, route.proposedChunkSize);
  if (route.accept) {
    if (auto st = route.accept(*reply, plan); !st) {
      return {{}, st.error()};
    }
  }

  chunkPool pool = route.pool;
  pool.put = [&](const Context& c, int64_t index, int64_t offset, int64_t length) {
    const std::string url = multipartChunkURL(route.base, route.column, transferID, index);
    if (route.put) {
      return route.put(c, url, index, offset, length);
    }
    return uploadMultipartChunkWithClient(c, client, cfg.Token, url, offset, item, length);
  };
  if (auto failed = runChunkPool(ctx, plan, pool)) {
    return {{}, *failed};
  }
  if (auto st = item.task.Wait(ctx); !st) {
    return {{}, st.error()};
  }
  if (route.beforeComplete) {
    if (auto st = route.beforeComplete(); !st) {
      return {{}, st.error()};
    }
  }

  const std::string completeURL = multipartCompleteURL(route.base, route.column, transferID);
  if (auto parsed = net::ParseUrl(completeURL); !parsed) {
    return {{}, Error::Wrap("build " + label + " complete request", parsed.error())};
  }
  net::Request complete{.method = "POST", .url = completeURL};
  complete.headers.Set("Authorization", "Bearer " + cfg.Token);
  return doDelivery(ctx, client, std::move(complete), item.size, route.lan, transferID);
}

}  // namespace murvane::sender
