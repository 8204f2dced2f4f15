// Failure identities of the direct HTTP client.
//
// Every error the client returns says which step failed by wrapping one or
// more of these tags (test them with Error::Is); the message stays readable
// ("Get \"https://relay.example/api\": dial tcp 10.0.0.5:443: i/o timeout").
// Cancellation and context deadlines are core's ErrContextCanceled and
// ErrDeadlineExceeded, wrapped the same way.
//
//   auto r = client.Fetch(ctx, std::move(req), 1 << 20);
//   if (!r && r.error().Is(net::ErrDial)) { /* nothing answered the connect */ }
//   if (!r && r.error().Is(net::ErrBodyTooLarge)) { /* the answer was over the limit */ }
//   if (!r && r.error().Is(net::ErrWrite)) { /* the upload broke off at the socket */ }
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace murvane::net {

// The host name could not be resolved.
extern const Error ErrDNS;
// The failed operation was the TCP connect ("dial"), including resolving.
extern const Error ErrDial;
// A network step ran out of time ("i/o timeout").
extern const Error ErrTimeout;
// The server's certificate failed verification (chain, host name or pin).
extern const Error ErrCertificate;
// The server did not answer in TLS at all (its first bytes were no TLS record).
extern const Error ErrNotTLS;
// The connection ended cleanly before anything of the answer arrived ("EOF").
extern const Error ErrEOF;
// The connection ended in the middle of a message ("unexpected EOF").
extern const Error ErrUnexpectedEOF;
// A read on an established connection failed at the socket ("read"), and a
// write on it failed ("write"); the reason is tagged beside them.
extern const Error ErrRead;
extern const Error ErrWrite;
// The peer reset the connection (ECONNRESET).
extern const Error ErrConnReset;
// The connection was already broken when written to (EPIPE).
extern const Error ErrBrokenPipe;
// The connection had been closed on this side ("use of closed network
// connection"): a read of a response body after it was closed.
extern const Error ErrConnClosed;
// The response header is larger than the client allows.
extern const Error ErrHeaderTooLarge;
// The response body is larger than the caller's limit.
extern const Error ErrBodyTooLarge;
// The request itself cannot be sent (bad URL, header or body length).
extern const Error ErrBadRequest;
// The client was shut down while the request ran.
extern const Error ErrClientClosed;

// An error with message that is each of tags and, when given, wraps cause.
[[nodiscard]] Error Tagged(std::string message, std::initializer_list<Error> tags,
                           const Error* cause = nullptr);

// A resolver failure for host, for Resolver implementations:
// "lookup <host>: <reason>", tagged ErrDNS.
[[nodiscard]] Error DnsError(std::string_view host, std::string_view reason);

}  // namespace murvane::net
