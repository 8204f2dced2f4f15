// The transfer headers: the one fixed set of request headers by which every
// upload of the sender describes its item, to a LAN peer or to the relay.
//
// applyMurvaneHeaders writes all thirteen, in this order, each exactly once
// (replacing an earlier value) and also when its value is empty: the bearer
// token, the content type, the sending device's id and name, the receiving
// device's id, the batch id, index and total, the kind, the file name, the
// MIME type, the size and the sync source. Names and the file name are
// header-encoded (a space as "%20", a "+" as "%2B", other bytes percent-
// encoded); ids, kind, MIME type and sync source go as they are; a negative
// size (length unknown) keeps its minus sign.
//
//   net::Request req{.method = "POST", .url = url};
//   applyMurvaneHeaders(req.headers, cfg, target, item);
//   req.headers.Get("X-Murvane-Size");   // "0" for an empty item
#pragma once

#include "config/config.h"
#include "net/direct_client.h"
#include "protocol/records.h"

namespace murvane::sender {

struct uploadItem;

void applyMurvaneHeaders(net::Headers& header, const config::Config& cfg,
                         const protocol::DeviceInfo& target, const uploadItem& item);

}  // namespace murvane::sender
