// The resume of a partly delivered tracked item: the receiver's partial
// state, its resumed multipart session, the missing chunks only
// (putMissing), then the completion.
#include <mutex>
#include <thread>
#include <vector>

#include "net/url.h"
#include "sender/delivery.h"
#include "sender/errors.h"
#include "sender/internal.h"
#include "sender/lan_client.h"
#include "sender/lan_recovery.h"
#include "sender/route_rules.h"

namespace murvane::sender {

Status putMissing(const LANPartial& partial, const Context& ctx, lanRecoverySession& session,
                  const HTTPClient& client, const std::string& prefix, const uploadItem& item) {
  if (partial.ReceivedBytes == item.size) {
    return Ok();
  }
  auto cancellable = WithCancel(ctx);
  const Context c = cancellable.first;
  const CancelFunc cancel = cancellable.second;
  std::vector<int64_t> queue;
  for (int64_t i = 0; i < partial.count; ++i) {
    if (!partial.has(i)) {
      queue.push_back(i);
    }
  }
  std::mutex mu;
  size_t next = 0;
  auto take = [&]() -> std::optional<int64_t> {
    std::lock_guard lock(mu);
    if (next >= queue.size() || !c.Alive()) {
      return std::nullopt;
    }
    return queue[next++];
  };
  const auto workers = static_cast<size_t>(std::min<int64_t>(
      std::max(lanChunkWorkers(item.kind, item.size), 1), static_cast<int64_t>(queue.size())));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (auto i = take()) {
        const int64_t offset = *i * partial.chunkSize;
        const int64_t length = std::min(partial.chunkSize, item.size - offset);
        if (auto st = session.put(c, client, prefix + std::to_string(*i), *i, offset, length);
            !st) {
          cancel(st.error());
          return;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::optional<Error> cause = c.Alive() ? std::nullopt : c.Cause();
  cancel();
  if (cause) {
    return Fail(*cause);
  }
  return Ok();
}

PushOutcome receiptEndpoint::resumeItem(const Context& ctx, const HTTPClient& client,
                                        const std::string& digest, const uploadItem& item) const {
  const Duration queryLimit = s->lanTimings().queryLimit;
  return item.controlled(ctx, client, "", cfg.Token, "lan", [&](const Context& bound) {
    Context withTask = WithLANTask(bound, item.task);
    lanInspection first;
    {
      auto [q, release] = WithTimeout(withTask, queryLimit);
      first = inspect(q, client, digest, std::nullopt, item);
      release();
    }
    if (first.err) {
      return PushOutcome{{}, *first.err};
    }
    if (first.delivered) {
      PushOutcome done;
      done.result.Mode = "lan";
      done.result.Bytes = item.size;
      return done;
    }
    if (!first.partial) {
      return PushOutcome{{}, ErrLANNoReceipt};
    }
    if (auto st = item.task.Wait(withTask); !st) {
      return PushOutcome{{}, st.error()};
    }
    lanInspection resumed;
    {
      auto [q, release] = WithTimeout(withTask, queryLimit);
      resumed = inspect(q, client, digest, first.partial, item);
      release();
    }
    if (resumed.err || !resumed.partial) {
      return PushOutcome{{}, ErrLANNoReceipt};
    }
    const LANPartial& q = *resumed.partial;
    if (lanSessionTracker* tracker = client.SessionTracker()) {
      if (auto st = tracker->trackLANSession(q.transferID, q.chunkSize, q.count); !st) {
        return PushOutcome{{}, st.error()};
      }
    }
    const std::string base = "https://" + addr;
    transfer::StopFunc stop = item.task.Sync(
        withTask, client.ControlClient(), base + std::string(transfer::kLANControlPath), cfg.Token);
    internal::Deferred stopSync([&stop] {
      if (stop) {
        stop();
      }
    });
    item.task.SetBytes(q.ReceivedBytes);
    // The item's reader serves the one handle the send pinned.
    windowsLANSession session(s, cfg, peer.device_id, item);
    const std::string prefix = base + "/api/v1/lan/multipart/" + q.transferID + "/";
    if (auto st = putMissing(q, withTask, session, client, prefix, item); !st) {
      return PushOutcome{{}, st.error()};
    }
    if (auto st = item.task.Wait(withTask); !st) {
      return PushOutcome{{}, st.error()};
    }
    const std::string completeURL = prefix + "complete";
    if (!net::ParseUrl(completeURL)) {
      return PushOutcome{{}, ErrLANNoReceipt};
    }
    net::Request complete{.method = "POST", .url = completeURL};
    complete.headers.Set("Authorization", "Bearer " + cfg.Token);
    return doDelivery(withTask, client, std::move(complete), item.size, true, q.transferID);
  });
}

}  // namespace murvane::sender
