// The outbox: items this PC staged on the relay server that wait for the
// receiver to pick them up, and their withdrawal.
//
// `load` lists them (and first withdraws one, when asked). A withdrawal is
// sent only for an item of the last list that is still withdrawable, fetched
// in the same connection context; the later of two overlapping loads is the
// only one whose list stays. The lock is never held during a request.
//
//   app::outbox box({.client = &net::DefaultDirectClient()});
//   auto items = box.load(ctx, store, "");          // list
//   auto after = box.load(ctx, store, items->at(0).ID);  // withdraw, then list
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/store.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "net/direct_client.h"

namespace murvane::app {

inline constexpr std::string_view kOutboxPath = "/api/v1/relay/outgoing";
inline constexpr size_t kOutboxWithdrawBodyMax = 1'024;
inline constexpr size_t kOutboxListBodyMax = 4'194'304;
inline constexpr Duration kOutboxTimeLimit = std::chrono::seconds(8);

extern const Error errOutboxStale;        // not listed, in flight, expired or a malformed ID
extern const Error errOutboxStatus;       // the server answered another status than 200
extern const Error errOutboxUnconfirmed;  // the withdrawal's answer did not confirm it
extern const Error errOutboxChanged;      // the context or another load changed things

// A staged item as the server lists it.
struct PendingFile {
  std::string ID;         // "transfer_id"
  std::string Name;       // "filename"
  int64_t Expires = 0;    // "expires_at", Unix seconds; 0: no expiry
  bool InFlight = false;  // "in_flight"
  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};

// Decodes a list answer: an object whose member "Items" (any letter case) is
// the list.
[[nodiscard]] Result<std::vector<PendingFile>> decodePendingFiles(std::string_view body);

struct outboxDeps {
  // The relay server's client (system trust, verification on; no proxy, no
  // redirect followed).
  net::DirectClient* client = nullptr;
  net::TlsConfig tls{};
  Clock* clock = &SystemClock();
};

class outbox {
 public:
  explicit outbox(outboxDeps deps);
  outbox(const outbox&) = delete;
  outbox& operator=(const outbox&) = delete;

  // Lists the staged items; with a withdraw ID, withdraws that item first.
  [[nodiscard]] Result<std::vector<PendingFile>> load(const Context& ctx,
                                                      const config::Store& store,
                                                      const std::string& withdrawID);

 private:
  [[nodiscard]] Result<std::vector<PendingFile>> pendingFiles(const Context& ctx,
                                                              const std::string& withdrawID,
                                                              const config::Config& s);
  [[nodiscard]] bool withdrawableLocked(const std::string& id, const config::Config& s) const;

  outboxDeps deps_;
  std::mutex mu_;
  uint64_t version_ = 0;
  std::string server_;
  std::string device_;
  uint64_t generation_ = 0;
  std::vector<PendingFile> items_;
};

}  // namespace murvane::app
