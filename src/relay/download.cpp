// The download entry: which announced relay items this PC takes, one
// download per item, and the checks of the server's answers.
#include "relay/download.h"

#include <algorithm>

#include "config/route_sync.h"
#include "config/routes.h"
#include "core/deferred.h"
#include "core/id_patterns.h"
#include "core/json.h"
#include "protocol/header_codec.h"
#include "protocol/header_names.h"
#include "protocol/kinds.h"
#include "relay/client.h"
#include "relay/pull.h"
#include "transfer/task.h"

namespace murvane::relay {

namespace {

// Carries an announced item from queue to finished pull and judges the server's answers on the
// way. queuePull drops items validInvitation refuses and queues a job for the rest; that job runs
// pullTransfer, which checks again against the settings then in force. Single-body items go on to
// receiveFor, while chunked ones must pass the route check and admitNewPull before their pull
// runs. The functions that read receipts, headers and framing share no state and judge by their
// arguments alone.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); });
}

}  // namespace

bool validRelayMeta(const std::string& d, const protocol::TransferMeta& m) {
  const std::string& id = m.transfer_id;
  // Size must be above 0, so neither an empty file nor one of unknown size (-1) can be chunked. An
  // index of at least 0 and below the total also forces the total to be 1 or more.
  return m.relay_v == 2 && m.mode == "stream" && m.chunk_size == kRelayChunkBytes && m.size > 0 &&
         m.kind != "text" && !m.batch_id.empty() && m.batch_index >= 0 &&
         m.batch_index < m.batch_total && !m.from_device_id.empty() && m.from_device_id != d &&
         m.to_device_id == d && !id.empty() && id != "." && id != ".." &&
         id.find_first_of("/\\") == std::string::npos;
}

bool validInvitation(const std::string& d, const protocol::TransferMeta& m) {
  // The kind must already be in its normal spelling: "Text" is refused, not repaired, so later
  // code can compare kinds directly, as validRelayMeta does with "text".
  auto kind = protocol::NormalizeKind(m.kind);
  if (m.kind.empty() || !kind || *kind != m.kind) {
    return false;
  }
  if (!IsIDToken(m.transfer_id)) {
    return false;
  }
  // The empty d is ruled out first; otherwise an item without a receiver would match a PC without
  // an id.
  if (d.empty() || m.to_device_id != d || m.from_device_id == d || Blank(m.from_device_id)) {
    return false;
  }
  if (Blank(m.batch_id) || m.batch_index < 0 || m.batch_index >= m.batch_total) {
    return false;
  }
  // Size -1 stands for unknown and goes only with "stream"; 0 passes here, but validRelayMeta
  // still refuses it for version 2.
  if (m.filename.empty() || m.size < -1 || (m.size == -1 && m.mode != "stream")) {
    return false;
  }
  if (!m.sync_source.empty() && protocol::NormalizeSyncSource(m.sync_source) != m.sync_source) {
    return false;
  }
  // Versions 0 and 1 carry the file in one body, so a chunk size on them is a contradiction and
  // refuses the item.
  switch (m.relay_v) {
    case 0:
    case 1:
      return m.chunk_size == 0 && (m.mode == "stream" || m.mode == "offline");
    case 2:
      return validRelayMeta(d, m);
    default:
      return false;
  }
}

Result<relayReceipt> parseRelayReceipt(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc) {
    return Fail(doc.error());
  }
  if (!doc->is_object()) {
    return Fail("receipt is not an object");
  }
  relayReceipt r;
  // A null value counts as absent, so {"next":null} leaves next at -1. The pointer leads into doc
  // and is good only while doc lives.
  auto field = [&](const char* key) -> const OrderedJson* {
    auto it = doc->find(key);
    return it == doc->end() || it->is_null() ? nullptr : &*it;
  };
  auto boolean = [&](const char* key, bool& out) -> murvane::Status {
    if (const OrderedJson* v = field(key)) {
      if (!v->is_boolean()) {
        return Fail(std::string("receipt ") + key + ": not a bool");
      }
      out = v->get<bool>();
    }
    return Ok();
  };
  auto text = [&](const char* key, std::string& out) -> murvane::Status {
    if (const OrderedJson* v = field(key)) {
      if (!v->is_string()) {
        return Fail(std::string("receipt ") + key + ": not a string");
      }
      out = v->get<std::string>();
    }
    return Ok();
  };
  auto integer = [&](const char* key, int64_t& out) -> murvane::Status {
    if (const OrderedJson* v = field(key)) {
      // Signed and unsigned values are read apart so that none wraps: 18446744073709551615 cast to
      // int64_t would become -1, the mark of an absent next, and is refused instead. 1.5 fits
      // neither branch.
      if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
      } else if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(INT64_MAX)) {
        out = static_cast<int64_t>(v->get<uint64_t>());
      } else {
        return Fail(std::string("receipt ") + key + ": not a 64-bit integer");
      }
    }
    return Ok();
  };
  // All six reads run, in this order, before the loop looks at the first status; the first failure
  // in the list is the one reported, and the partly filled r is dropped.
  for (murvane::Status st :
       {boolean("ok", r.ok), text("mode", r.mode), text("transfer_id", r.transferID),
        integer("chunk_size", r.chunkSize), integer("next", r.next), boolean("done", r.done)}) {
    if (!st) {
      return Fail(st.error());
    }
  }
  return r;
}

bool matchesSelection(const net::ResponseHead& head, const protocol::TransferMeta& m) {
  using namespace protocol;
  struct Want {
    std::string_view name;
    std::string value;
  };
  const Want table[] = {
      {kHeaderTransferId, m.transfer_id},
      {kHeaderMode, m.mode},
      {kHeaderFromId, m.from_device_id},
      {kHeaderToId, m.to_device_id},
      {kHeaderFromName, m.from_device_name},
      {kHeaderBatchId, m.batch_id},
      {kHeaderBatchIndex, std::to_string(m.batch_index)},
      {kHeaderBatchTotal, std::to_string(m.batch_total)},
      {kHeaderKind, m.kind},
      {kHeaderFilename, EncodeHeaderValue(m.filename)},
      {kHeaderMime, m.mime_type.empty() ? std::string("application/octet-stream") : m.mime_type},
      {kHeaderSize, std::to_string(m.size)},
      {kHeaderSyncSource, NormalizeSyncSource(m.sync_source)},
  };
  std::vector<std::string> got;
  for (const Want& w : table) {
    // Exactly one value is required, so a repeated header cannot leave open which one counts.
    // Values are collected in table order, which lets got[i] be compared with table[i] below.
    auto v = head.headers.Values(w.name);
    if (v.size() != 1) {
      return false;
    }
    got.push_back(std::move(v[0]));
  }
  // An unknown size must skip this test, since -1 as uint64_t would be a huge length. A missing
  // length passes here; framedBody looks at framing separately.
  if (m.size != -1 && head.content_length && *head.content_length != uint64_t(m.size)) {
    return false;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    // The sender's name travels encoded; it is compared as the user sees it.
    std::string value = table[i].name == kHeaderFromName ? DecodeHeaderValue(got[i]) : got[i];
    if (value != table[i].value) {
      return false;
    }
  }
  return true;
}

bool framedBody(const net::ResponseHead& head) {
  if (head.content_length) {
    return true;
  }
  for (const std::string& v : head.headers.Values("Transfer-Encoding")) {
    // Coding names are case-insensitive, so "Chunked" must count; the search also finds it in a
    // list such as "gzip, chunked".
    std::string lower = v;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return char(std::tolower(ch)); });
    if (lower.find("chunked") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool replyOK(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc || !doc->is_object()) {
    return false;
  }
  auto it = doc->find("ok");
  return it != doc->end() && it->is_boolean() && it->get<bool>();
}

void Client::queueIncoming(const Context& ctx, const config::Config& c,
                           const protocol::TransferMeta& item) {
  queuePull(downloads_, ctx, c, item);
}

void Client::queuePull(SlotQueue& queue, const Context& ctx, const config::Config& c,
                       const protocol::TransferMeta& item) {
  // An item this PC would never take takes no room either.
  if (!validInvitation(c.DeviceID, item)) {
    return;
  }
  // The job may run after this call returns, so it holds copies of ctx, c and item; this is a bare
  // pointer, and the client must outlive the job.
  auto job = [this, ctx, c, item](SlotQueue::Lease& lease) { pullTransfer(ctx, c, item, &lease); };
  if (queue.Add(item.transfer_id, ctx, std::move(job)) == SlotQueue::Added::Refused) {
    logf("relay item ignored: too many downloads");
  }
}

void Client::pullTransfer(const Context& ctx, const config::Config& cfg,
                          protocol::TransferMeta item, SlotQueue::Lease* lease) {
  item.GroupGeneration = cfg.GroupGeneration;
  auto current = [this] { return opts_.GetConfig ? opts_.GetConfig() : config::Config{}; };
  config::Config now = current();
  // cfg is the snapshot the item was announced under, now the current settings. Differing
  // generations mean the item belongs to an earlier device group, and nothing is requested.
  if (now.GroupGeneration != cfg.GroupGeneration) {
    return;
  }
  if (!validInvitation(cfg.DeviceID, item) || !relayAllowed(cfg, item)) {
    return;
  }
  // Single-body items end here and never reach the route check or the pull admission below.
  if (item.relay_v == 0 || item.relay_v == 1) {
    if (auto st = receiveFor(ctx, cfg, item); !st) {
      logf("receive relay " + item.transfer_id + ": " + st.error().message());
    }
    return;
  }
  auto admits = [&](const config::Config& c) {
    return config::Accept(c, item.from_device_id, item.batch_id, item.batch_total,
                          config::ChannelRelay, *clock_);
  };
  if (!admits(now)) {
    // The refusal may rest on outdated routes, so they are synced once and asked again. The sync's
    // own result is ignored because the second admits decides.
    if (opts_.Store != nullptr) {
      (void)config::SyncRoutes(*opts_.Store, ctx);
    }
    now = current();
    // The pull goes on with cfg, so a token or server URL that changed in the meantime ends it.
    if (now.Token != cfg.Token || now.ServerURL != cfg.ServerURL || !admits(now)) {
      return;
    }
  }
  auto admitted = admitNewPull(ctx, cfg, item);
  if (!admitted) {
    logf("relay " + item.transfer_id + ": pull id: " + admitted.error().message());
    return;
  }
  if (admitted->admission != Admission::Entered) {
    return;
  }
  // The lease is null when pullTransfer is called without a queue. Otherwise the pull keeps the
  // bare pointer, so the lease must live until run() is over.
  if (lease != nullptr) {
    admitted->pull->awaitingUser = [lease](bool waiting) {
      waiting ? lease->Idle() : lease->Busy();
    };
  }
  {
    // Destruction runs in reverse order: the receive guard is released first, and only then does
    // the key leave the in-flight set.
    Deferred leave([&] { leaveInFlight(admitted->key); });
    Deferred released = openReceiveGuard(item);
    admitted->pull->run();
  }
}

}  // namespace murvane::relay
