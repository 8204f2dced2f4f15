#include "net/errors.h"

#include <optional>

namespace murvane::net {

const Error ErrDNS = Error::Sentinel("name resolution failed");
const Error ErrDial = Error::Sentinel("dial failed");
const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrCertificate = Error::Sentinel("tls: certificate verification failed");
const Error ErrNotTLS = Error::Sentinel("tls: first record does not look like a TLS handshake");
const Error ErrEOF = Error::Sentinel("EOF");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrRead = Error::Sentinel("read");
const Error ErrWrite = Error::Sentinel("write");
const Error ErrConnReset = Error::Sentinel("connection reset by peer");
const Error ErrBrokenPipe = Error::Sentinel("broken pipe");
const Error ErrConnClosed = Error::Sentinel("use of closed network connection");
const Error ErrHeaderTooLarge = Error::Sentinel("response header too large");
const Error ErrBodyTooLarge = Error::Sentinel("response body too large");
const Error ErrBadRequest = Error::Sentinel("invalid request");
const Error ErrClientClosed = Error::Sentinel("http client closed");

Error Tagged(std::string message, std::initializer_list<Error> tags, const Error* cause) {
  // The tags and the cause hang below one node that carries the message;
  // Error::Is searches joined causes, so each of them is found.
  std::optional<Error> below;
  if (cause != nullptr) {
    below = *cause;
  }
  for (const Error& tag : tags) {
    below = below ? Error::Join(tag, *below) : tag;
  }
  if (!below) {
    return Error(std::move(message));
  }
  return Error::WithCause(std::move(message), *below);
}

Error DnsError(std::string_view host, std::string_view reason) {
  std::string message = "lookup ";
  message += host;
  message += ": ";
  message += reason;
  return Tagged(std::move(message), {ErrDNS});
}

}  // namespace murvane::net
