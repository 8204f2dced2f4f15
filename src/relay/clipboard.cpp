// Answers to a phone's pull of this PC's clipboard over the relay server:
// the request is checked, confirmed as still pending, produced by the
// application and posted, re-checking the route before every 32 KiB.
#include <utility>

#include <atomic>
#include <regex>

#include "config/config.h"
#include "config/routes.h"
#include "core/encoding.h"
#include "core/id_patterns.h"
#include "core/json.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"
#include "relay/client.h"
#include "relay/internal.h"
#include "relay/messages.h"

namespace murvane::relay {

using namespace std::chrono_literals;

namespace {

constexpr Duration kAnswerLimit = 10s;
constexpr size_t kRememberedRequests = 256;
constexpr size_t kMaxClipboardBody = 25u << 20;  // 26,214,400 bytes
constexpr size_t kBodyPiece = 32768;
constexpr size_t kReplyBytes = 1024;

const Error errClipboardRevoked = Error::Sentinel(std::string(kMsgClipboardRevoked));
const Error errClipboardUnconfirmed = Error::Sentinel(std::string(kMsgClipboardUnconfirmed));
const Error errClipboardIncomplete = Error::Sentinel(std::string(kMsgClipboardIncomplete));

// "cp_" and 24 lower-case hex digits.
bool ValidRequestID(std::string_view q) {
  return q.starts_with("cp_") && IsLowerHex(q.substr(3), 24);
}

std::string PullURL(const config::Config& c, const std::string& q) {
  return std::string(config::TrimTrailingSlashes(c.ServerURL)) + "/api/v1/clipboard/pull/" +
         EscapePathSegment(q);
}

// The answer's body, handed out in pieces of at most 32 KiB, each after
// the route check passed again.
struct clipboardBody {
  std::string_view src;
  bool gone = false;
  std::function<bool()> allowed;
  std::atomic<bool> complete{false};
  std::optional<Error> failure;

  Result<size_t> Read(std::span<char> b) {
    if (gone || !allowed()) {
      gone = true;
      failure = errClipboardRevoked;
      return Fail(errClipboardRevoked);
    }
    size_t n = std::min({b.size(), kBodyPiece, src.size()});
    std::copy_n(src.data(), n, b.data());
    src.remove_prefix(n);
    if (src.empty()) {
      complete = true;
    }
    return n;
  }
};

}  // namespace

int Client::clipboardRoute(const Context& x, const std::string& f, const config::Config& c) const {
  if (!x.Alive()) {
    return 0;
  }
  config::Config n = opts_.Store != nullptr
                         ? opts_.Store->Network()
                         : (opts_.GetConfig ? opts_.GetConfig() : config::Config{});
  if (n.ServerURL.empty() || n.Token.empty() || n.DeviceID.empty() || n.ServerURL != c.ServerURL ||
      n.Token != c.Token || n.DeviceID != c.DeviceID || n.GroupGeneration != c.GroupGeneration) {
    return 0;
  }
  if (f == n.DeviceID || !IsIDToken(f)) {
    return 0;
  }
  if (n.Hidden(f)) {
    return 0;
  }
  if (auto it = n.Routes.find(f); it != n.Routes.end() && it->second.Conflict != 0) {
    return 0;
  }
  {
    std::shared_lock lock(mu_);
    if (!status_.Connected) {
      return 0;
    }
    int listed = 0;
    bool android = false;
    for (const auto& d : status_.Devices) {
      if (d.device_id == f) {
        ++listed;
        android = d.platform == "android";
      }
    }
    if (listed != 1 || !android) {
      return 0;
    }
  }
  return config::Allowed(n, f) & 6;
}

void Client::requestClipboard(const Context& x, const std::string& q, const std::string& f,
                              const config::Config& c) {
  if (!ValidRequestID(q)) {
    return;
  }
  if (clipboardRoute(x, f, c) == 0) {
    return;
  }
  if (clipboardRequestKnown(q)) {
    return;
  }
  if (!opts_.OnClipboardPull) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      logf("relay clipboard pull: no producer");
    }
    return;
  }
  if (clipboardSlots_.fetch_add(1) >= kClipboardSlots) {
    clipboardSlots_.fetch_sub(1);
    return;
  }
  {
    std::lock_guard lock(clipMu_);
    if (clipboardRequests_.size() >= kRememberedRequests) {
      // The earliest taken: the lowest sequence number.
      auto oldest =
          std::min_element(clipboardOrder_.begin(), clipboardOrder_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      clipboardRequests_.erase(oldest->first);
      clipboardOrder_.erase(oldest);
    }
    clipboardRequests_[q] = clock_->Monotonic();
    clipboardOrder_[q] = ++clipboardSeq_;
  }
  auto [a, endA] = WithTimeout(x, kAnswerLimit);
  wg.Go([this, a = a, endA = endA, q, f, c]() mutable { clipboardAnswer(a, endA, q, f, c); });
}

size_t Client::clipboardRequestCount() const {
  std::lock_guard lock(clipMu_);
  return clipboardRequests_.size();
}

bool Client::clipboardRequestKnown(const std::string& id) const {
  std::lock_guard lock(clipMu_);
  return clipboardRequests_.count(id) != 0;
}

void Client::clipboardAnswer(Context a, CancelFunc endA, std::string q, std::string f,
                             config::Config c) {
  struct Release {
    Client* self;
    CancelFunc end;
    ~Release() {
      end();
      self->clipboardSlots_.fetch_sub(1);
    }
  } release{this, endA};

  int m = clipboardRoute(a, f, c);
  if (m == 0) {
    return;
  }
  std::function<bool()> pending = [this, a, q, f, c, m]() -> bool {
    if (clipboardRoute(a, f, c) != m) {
      return false;
    }
    net::Request req;
    req.method = "HEAD";
    req.url = PullURL(c, q);
    req.headers.Add("Authorization", "Bearer " + c.Token);
    req.headers.Add(std::string(protocol::kHeaderFromId), f);
    req.headers.Add(std::string(protocol::kHeaderToId), c.DeviceID);
    req.tls = tls();
    auto resp = httpClient_->Do(a, std::move(req));
    if (!resp) {
      return false;
    }
    // A 204 has no body: reading its end hands the connection back.
    (void)resp->body.ReadAll(0);
    resp->body.Close();
    if (resp->status != 204) {
      return false;
    }
    return clipboardRoute(a, f, c) == m;
  };
  if (!pending()) {
    return;
  }
  protocol::ClipboardSnapshot snap = opts_.OnClipboardPull(a, f, c, pending);
  if (clipboardRoute(a, f, c) != m) {
    return;
  }
  if (snap.Kind == "empty" || snap.Kind == "error" || snap.Kind == "queued") {
    if (!snap.Body.empty()) {
      return;
    }
    snap.MimeType.clear();
    snap.Filename.clear();
  } else if (snap.Kind == "text" || snap.Kind == "image") {
    if ((m & 4) == 0 || snap.Body.empty() || !pending()) {
      return;
    }
    if (snap.Body.size() > kMaxClipboardBody) {
      snap = protocol::ClipboardSnapshot{.Kind = "error",
                                         .Message = std::string(kMsgClipboardTooLarge)};
    }
  } else {
    return;
  }
  bool hadBody = !snap.Body.empty();
  std::string kind = snap.Kind;
  size_t bytes = snap.Body.size();
  auto st = postClipboard(
      a, q, f, [this, a, f, c, m] { return clipboardRoute(a, f, c) == m; }, c, std::move(snap));
  if (hadBody && opts_.OnClipboardSent) {
    opts_.OnClipboardSent(f, kind, bytes, st ? std::nullopt : std::optional<Error>(st.error()));
  }
}

murvane::Status Client::postClipboard(const Context& a, const std::string& q, const std::string& f,
                                      const std::function<bool()>& check, const config::Config& c,
                                      protocol::ClipboardSnapshot snap) {
  net::Request req;
  req.method = "POST";
  req.url = PullURL(c, q);
  req.tls = tls();
  req.headers.Add("Authorization", "Bearer " + c.Token);
  req.headers.Add(std::string(protocol::kHeaderFromId), c.DeviceID);
  req.headers.Add(std::string(protocol::kHeaderToId), f);
  req.headers.Add(std::string(protocol::kHeaderKind), snap.Kind);
  if (!snap.MimeType.empty()) {
    req.headers.Add(std::string(protocol::kHeaderMime), snap.MimeType);
    req.headers.Add("Content-Type", snap.MimeType);
  }
  if (!snap.Filename.empty()) {
    req.headers.Add(std::string(protocol::kHeaderFilename),
                    protocol::EncodeHeaderValue(snap.Filename));
  }
  if (!snap.Message.empty()) {
    req.headers.Add("X-Murvane-Message", protocol::EncodeHeaderValue(snap.Message));
  }
  auto body = std::make_shared<clipboardBody>();
  body->src = snap.Body;
  body->allowed = check;
  if (!snap.Body.empty()) {
    req.content_length = snap.Body.size();
    req.source = [body](std::span<char> b) { return body->Read(b); };
  }
  auto resp = httpClient_->Do(a, std::move(req));
  if (!resp) {
    if (body->failure) {
      return Fail(*body->failure);
    }
    return Fail(resp.error());
  }
  if (resp->status != 200) {
    resp->body.Close();
    return Fail(Error::WithCause(
        std::string(kMsgClipboardUnconfirmed) + "：HTTP " + std::to_string(resp->status),
        errClipboardUnconfirmed));
  }
  if (!snap.Body.empty() && !body->complete) {
    resp->body.Close();
    return Fail(errClipboardIncomplete);
  }
  std::string reply;
  char buf[kReplyBytes];
  while (reply.size() < kReplyBytes) {
    auto n = resp->body.Read(std::span<char>(buf, kReplyBytes - reply.size()));
    if (!n || *n == 0) {
      break;
    }
    reply.append(buf, *n);
  }
  resp->body.Close();
  auto parsed = ParseJson(reply);
  if (!parsed || !parsed->is_object()) {
    return Fail(errClipboardUnconfirmed);
  }
  auto ok = parsed->find("ok");
  if (ok == parsed->end() || !ok->is_boolean() || !ok->get<bool>()) {
    return Fail(errClipboardUnconfirmed);
  }
  return Ok();
}

}  // namespace murvane::relay
