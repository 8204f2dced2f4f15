#include "p2p/send.h"

#include "core/text.h"
#include "p2p/errors.h"

namespace murvane::p2p {

const Error ErrEmptyBatch = Error::Sentinel("p2p: empty batch");
const Error ErrMissingServer = Error::Sentinel("p2p: missing server_url or token");
const Error ErrBatchTooLarge = Error::Sentinel("p2p: batch too large");
const Error ErrMissingStore = Error::Sentinel("p2p: missing config store");

Status CheckBeforeSetup(const Context& ctx, const SendOptions& options) {
  if (options.Items.empty()) {
    return Fail(ErrEmptyBatch);
  }
  if (TrimSpace(options.ServerURL).empty() || TrimSpace(options.Token).empty()) {
    return Fail(ErrMissingServer);
  }
  if (auto err = ctx.Err()) {
    return Fail(*err);
  }
  if (options.Permission) {
    if (auto st = options.Permission(); !st) {
      return st;
    }
  }
  return Ok();
}

BatchOutcome StandInSendBatch(const Context& ctx, const SendOptions& options) {
  if (auto st = CheckBeforeSetup(ctx, options); !st) {
    return {{}, st.error()};
  }
  // No socket, no offer: the set-up fails as a tunnel without a socket does.
  Error why("p2p: tunnel not built");
  return {{},
          Error::WithCause(ErrSocketUnavailable.message() + ": " + why.message(),
                           Error::Join(ErrSocketUnavailable, why))};
}

}  // namespace murvane::p2p
