#include "sender/http_client.h"

#include <utility>

#include "net/errors.h"
#include "sender/api.h"

namespace murvane::sender {

namespace {

class netBody final : public ReadCloser {
 public:
  explicit netBody(net::ResponseBody body) : body_(std::move(body)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    return body_.Read(std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
  }
  Status Close() override {
    body_.Close();
    return Ok();
  }

 private:
  net::ResponseBody body_;
};

// A body whose Close also ends the request's time limit.
class limitedBody final : public ReadCloser {
 public:
  limitedBody(std::unique_ptr<ReadCloser> body, CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~limitedBody() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> out) override { return body_->Read(out); }
  Status Close() override {
    if (closed_) {
      return Ok();
    }
    closed_ = true;
    Status st = body_->Close();
    cancel_();
    return st;
  }

 private:
  std::unique_ptr<ReadCloser> body_;
  CancelFunc cancel_;
  bool closed_ = false;
};

}  // namespace

Result<std::string> ReadBody(Response& r, size_t max) {
  if (!r.Body) {
    return std::string();
  }
  auto all = ReadAtMost(*r.Body, max + 1);
  (void)r.Body->Close();
  if (!all) {
    return Fail(all.error());
  }
  if (all->size() > max) {
    return Fail(net::Tagged("response body longer than " + std::to_string(max) + " bytes",
                            {net::ErrBodyTooLarge}));
  }
  return all;
}

Error ReplyError(Response& r) {
  std::string body;
  if (r.Body) {
    body = ReadAtMost(*r.Body, kAPIErrorBodyLimit).value_or("");
  }
  return parseAPIError(r.status, body);
}

Result<Response> directTransport::RoundTrip(const Context& ctx, net::Request req) {
  auto r = client_->Do(ctx, std::move(req));
  if (!r) {
    return Fail(r.error());
  }
  Response out;
  static_cast<net::ResponseHead&>(out) = static_cast<net::ResponseHead&&>(*r);
  out.Body = std::make_unique<netBody>(std::move(r->body));
  return out;
}

HTTPClient::HTTPClient(std::shared_ptr<net::DirectClient> client, net::TlsConfig tls,
                       Duration timeout, std::shared_ptr<Transport> transport)
    : client_(std::move(client)),
      tls_(std::move(tls)),
      timeout_(timeout),
      transport_(transport ? std::move(transport) : std::make_shared<directTransport>(client_)) {}

HTTPClient& HTTPClient::operator=(HTTPClient other) noexcept {
  std::swap(owner_, other.owner_);
  std::swap(client_, other.client_);
  std::swap(tls_, other.tls_);
  std::swap(timeout_, other.timeout_);
  std::swap(transport_, other.transport_);
  // other, holding what this client held, goes now in reverse member order.
  return *this;
}

HTTPClient HTTPClient::HeldBy(std::shared_ptr<const void> owner) const {
  HTTPClient held = *this;
  held.owner_ = std::move(owner);
  return held;
}

Result<Response> HTTPClient::Do(const Context& ctx, net::Request req) const {
  if (!client_) {
    return Fail("http client: not set up");
  }
  req.tls = tls_;
  if (timeout_ <= Duration{0}) {
    return transport_->RoundTrip(ctx, std::move(req));
  }
  auto [limited, cancel] = WithTimeout(ctx, timeout_);
  auto r = transport_->RoundTrip(limited, std::move(req));
  if (!r) {
    cancel();
    return r;
  }
  r->Body = std::make_unique<limitedBody>(std::move(r->Body), cancel);
  return r;
}

void HTTPClient::CloseIdleConnections() const {
  if (client_) {
    client_->CloseIdleConnections();
  }
}

transfer::ControlClient HTTPClient::ControlClient() const {
  transfer::ControlClient c{client_.get(), tls_, {}};
  if (transport_) {
    c.before = [t = transport_](net::Request& req) { return t->BeforeControl(req); };
  }
  return c;
}

}  // namespace murvane::sender
