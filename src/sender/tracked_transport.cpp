#include "sender/tracked_transport.h"

#include <utility>

#include "core/text.h"
#include "net/url.h"
#include "protocol/header_names.h"
#include "sender/errors.h"
#include "sender/lan_recovery.h"

namespace murvane::sender {

namespace {

constexpr std::string_view kPushPath = "/api/v1/lan/push";
constexpr std::string_view kInitPath = "/api/v1/lan/multipart/init";

// A reply body that must be done with within the reply limit: its Close
// stops the timer and ends the request's context.
class trackedReplyBody final : public ReadCloser {
 public:
  trackedReplyBody(std::unique_ptr<ReadCloser> body, std::shared_ptr<Timer> timer,
                   CancelFunc cancel)
      : body_(std::move(body)), timer_(std::move(timer)), cancel_(std::move(cancel)) {}
  ~trackedReplyBody() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> out) override { return body_->Read(out); }
  Status Close() override {
    if (closed_) {
      return Ok();
    }
    closed_ = true;
    Status st = body_ ? body_->Close() : Ok();
    timer_->Stop();
    cancel_();
    return st;
  }

 private:
  std::unique_ptr<ReadCloser> body_;
  std::shared_ptr<Timer> timer_;
  CancelFunc cancel_;
  bool closed_ = false;
};

// headers without any field named name (ignoring letter case).
net::Headers Without(const net::Headers& headers, std::string_view name) {
  net::Headers out;
  for (const auto& f : headers.fields()) {
    if (!EqualFoldAscii(f.name, name)) {
      out.Add(f.name, f.value);
    }
  }
  return out;
}

std::string PathOf(const std::string& url) {
  auto parsed = net::ParseUrl(url);
  if (!parsed) {
    return "";
  }
  const std::string& target = parsed->target;
  return target.substr(0, std::min(target.find('?'), target.size()));
}

}  // namespace

void trackedTransport::follow(net::Request& req) const {
  if (!rejoin_) {
    return;
  }
  const std::string moved = rejoin_->movedTo();
  if (moved.empty()) {
    return;
  }
  auto parsed = net::ParseUrl(req.url);
  if (parsed && parsed->host_port != moved) {
    // The client sets Host from the URL.
    req.url = parsed->scheme + "://" + moved + parsed->target;
  }
}

Result<Response> trackedTransport::RoundTrip(const Context& ctx, net::Request req) {
  if (auto st = endpoint_.check(); !st) {
    return Fail(st.error());
  }
  follow(req);
  const std::string path = PathOf(req.url);
  if (path == kPushPath || path == kInitPath) {
    req.headers.Set(std::string(protocol::kHeaderReceipt), "1");
    req.headers.Set(std::string(protocol::kHeaderSHA256), digest_);
    auto optional = [&req](std::string_view name, const std::string& value) {
      if (value.empty()) {
        req.headers = Without(req.headers, name);
      } else {
        req.headers.Set(std::string(name), value);
      }
    };
    optional(protocol::kHeaderRestartAfter, endpoint_.restartAfter);
    optional(protocol::kHeaderPreviousGap, endpoint_.previousGap);
    optional(protocol::kHeaderGapId, endpoint_.nextGap);
  }
  auto [rctx, cancel] = WithCancel(ctx);
  auto r = next_->RoundTrip(rctx, std::move(req));
  if (!r) {
    cancel(r.error());
    return r;
  }
  if (path == kInitPath && r->status == 404) {
    cancel();
    if (r->Body) {
      (void)r->Body->Close();
    }
    return Fail(ErrLANNoReceipt);
  }
  auto timer = ctx.clock().AfterFunc(kTrackedReplyLimit, [cancel = cancel] { cancel(); });
  r->Body = std::make_unique<trackedReplyBody>(std::move(r->Body), std::move(timer), cancel);
  return r;
}

Status trackedTransport::BeforeControl(net::Request& req) {
  if (auto st = endpoint_.check(); !st) {
    return st;
  }
  follow(req);
  return next_->BeforeControl(req);
}

Status trackedTransport::trackLANSession(const std::string& transferID, int64_t chunkSize,
                                         int64_t chunkCount) {
  if (!rejoin_) {
    return Ok();
  }
  return rejoin_->track(transferID, chunkSize, chunkCount);
}

}  // namespace murvane::sender
